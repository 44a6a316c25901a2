// Loaded with LD_PRELOAD by the tests of a mount that answers slowly: close() of a file whose path
// holds a chosen text sleeps first, wherever in the process it is called. The test sets the rules
// at run time through tamberlo_slow_close() (found with dlsym): the files' names, how long, and
// whether only a descriptor read to the file's end (the last close of a file read through) sleeps.
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { kRules = 4 };
static struct {
    char text[128];
    long milliseconds;
    int onlyReadThrough;
} rules[kRules];
static atomic_int ruleCount;

void tamberlo_slow_close(const char* text, long milliseconds, int onlyReadThrough) {
    const int at = atomic_load(&ruleCount);
    if (at >= kRules) return;
    snprintf(rules[at].text, sizeof rules[at].text, "%s", text);
    rules[at].milliseconds = milliseconds;
    rules[at].onlyReadThrough = onlyReadThrough;
    atomic_store(&ruleCount, at + 1);
}

int close(int fd) {
    const int count = atomic_load(&ruleCount);
    if (count > 0) {
        char link[64], path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0) {
            path[n] = 0;
            for (int i = 0; i < count; ++i) {
                if (!strstr(path, rules[i].text)) continue;
                struct stat status;
                if (rules[i].onlyReadThrough &&
                    (fstat(fd, &status) != 0 || lseek(fd, 0, SEEK_CUR) < status.st_size))
                    continue;
                struct timespec pause = {rules[i].milliseconds / 1000, (rules[i].milliseconds % 1000) * 1000000};
                while (nanosleep(&pause, &pause) != 0) {
                }
                break;
            }
        }
    }
    return (int)syscall(SYS_close, fd);
}
