// Loaded with LD_PRELOAD by the tests of a name server that never answers: getaddrinfo() of a name
// ending in ".hangs.test" never returns, wherever in the process it is called; every other name is
// looked up as usual. tamberlo_hung_lookups() (found with dlsym) counts the lookups begun that hang.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdatomic.h>
#include <string.h>
#include <unistd.h>

static atomic_int hung;

int tamberlo_hung_lookups(void) { return atomic_load(&hung); }

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    static const char suffix[] = ".hangs.test";
    const size_t length = node ? strlen(node) : 0;
    if (length >= sizeof suffix - 1 && strcmp(node + length - (sizeof suffix - 1), suffix) == 0) {
        atomic_fetch_add(&hung, 1);
        for (;;) sleep(3600);
    }
    int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**) =
        (int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))dlsym(RTLD_NEXT, "getaddrinfo");
    return real(node, service, hints, result);
}
