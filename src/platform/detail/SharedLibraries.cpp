#include "platform/detail/SharedLibraries.h"

#include "platform/foundation/OSLog.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

namespace platform::detail {

namespace {
constexpr int kOpenFileLimits[] = {EMFILE, ENFILE};

// No library is opened once the process has begun to exit: the dynamic loader then runs the
// loaded libraries' finalizers and marks them as not set up, and a thread still working (a file
// reader let go by a mount that answered at last) that opened a library beside it would set its
// dependencies up a second time, which some abort on. An exit handler registered as the program
// starts (so run among the last, just before the loader's own) waits for an open in progress and
// closes the gate.
struct LoadingGate {
    std::mutex mutex;
    bool closed = false;
};
LoadingGate& loadingGate() {
    static auto* gate = new LoadingGate;  // outlives the threads still working at exit
    return *gate;
}
void closeLoadingGate() {
    LoadingGate& gate = loadingGate();
    const std::lock_guard lock(gate.mutex);
    gate.closed = true;
}
[[maybe_unused]] const bool gateClosesAtExit = std::atexit(closeLoadingGate) == 0;
}  // namespace

bool tooManyOpenFiles(int error) { return std::ranges::find(kOpenFileLimits, error) != std::end(kOpenFileLimits); }

void failForOpenFiles(int error, const std::string& what, const std::string& why) {
    throw NSErrorException(NSError{NSPOSIXErrorDomain, error, what + " now: too many files are open (" + why + ")."});
}

SharedLibraryLoader::SharedLibraryLoader(const SharedLibraries& libraries) : libraries_(libraries) {
    LoadingGate& gate = loadingGate();
    const std::lock_guard lock(gate.mutex);
    if (gate.closed) {
        failure_ = "the process is ending";
        ending_ = true;
        return;
    }
    for (const char* soname : libraries_.sonames) {
        errno = 0;
        void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const int error = errno;
            const char* text = dlerror();
            failure_ = text ? std::string(text) : std::string(soname);
            // The loader's text ends in the system's words for the cause.
            transient_ = tooManyOpenFiles(error) || std::ranges::any_of(kOpenFileLimits, [this](int limit) {
                             return failure_.ends_with(std::strerror(limit));
                         });
            return;
        }
        handles_.push_back(handle);
    }
}

void* SharedLibraryLoader::symbol(size_t library, const char* name) {
    if (!failure_.empty()) return nullptr;
    dlerror();
    void* found = dlsym(handles_.at(library), name);
    if (!found) failure_ = std::string(libraries_.sonames[library]) + " has no function " + name;
    return found;
}

void failToLoad(const char* name, const std::string& failure, OSStatus status) {
    throw NSErrorException(makeOSStatusError(status, std::string(name) + " cannot be loaded: " + failure + "."));
}

std::string SharedLibraryLoader::finish() const {
    // An exiting process has no one to tell.
    if (!failure_.empty() && !ending_)
        os_log(OSLog{"platform", libraries_.name}, libraries_.severity,
               std::string(libraries_.name) + " cannot be loaded: " + failure_ + ". " +
                   (transient_ ? "Too many files are open: a later use tries again." : libraries_.without));
    return failure_;
}

}  // namespace platform::detail
