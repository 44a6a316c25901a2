// Preloaded into a tool by tool-output-checks.sh: right after the tool creates its output
// exclusively (O_CREAT | O_EXCL) at the path named first in SONORA_RENAME_OVER="OUT:THEIRS", THEIRS
// is renamed over OUT, as another program could do at that moment. A tool that opens OUT again by
// its path then writes into THEIRS; one that writes through the descriptor it made leaves it alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void renameOverIfCreated(const char* path, int flags, int result) {
    if (result < 0 || (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) return;
    const char* spec = getenv("SONORA_RENAME_OVER");
    if (!spec) return;
    const char* colon = strchr(spec, ':');
    if (!colon || size_t(colon - spec) != strlen(path) || strncmp(spec, path, size_t(colon - spec)) != 0) return;
    rename(colon + 1, path);
    unsetenv("SONORA_RENAME_OVER");  // once
}

template <typename Real>
Real real(const char* name) {
    return reinterpret_cast<Real>(dlsym(RTLD_NEXT, name));
}

mode_t modeOf(int flags, va_list arguments) { return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(arguments, int)) : 0; }

int openThrough(const char* symbol, const char* path, int flags, mode_t mode) {
    const int result = real<int (*)(const char*, int, ...)>(symbol)(path, flags, mode);
    renameOverIfCreated(path, flags, result);
    return result;
}

int openAtThrough(const char* symbol, int folder, const char* path, int flags, mode_t mode) {
    const int result = real<int (*)(int, const char*, int, ...)>(symbol)(folder, path, flags, mode);
    renameOverIfCreated(path, flags, result);
    return result;
}

}  // namespace

// The mode argument, present only with O_CREAT or O_TMPFILE.
#define MODE_ARGUMENT(flags)                \
    va_list arguments;                      \
    va_start(arguments, flags);             \
    const mode_t mode = modeOf(flags, arguments); \
    va_end(arguments)

extern "C" {

int open(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags);
    return openThrough("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags);
    return openThrough("open64", path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags);
    return openAtThrough("openat", folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags);
    return openAtThrough("openat64", folder, path, flags, mode);
}

}  // extern "C"
