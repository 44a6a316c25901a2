#include "platform/detail/SharedLibraries.h"

#include "platform/foundation/OSLog.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace platform::detail {

SharedLibraryLoader::SharedLibraryLoader(const SharedLibraries& libraries) : libraries_(libraries) {
    for (const char* soname : libraries_.sonames) {
        errno = 0;
        void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const int error = errno;
            const char* text = dlerror();
            failure_ = text ? std::string(text) : std::string(soname);
            // The loader's text ends in the system's words for the cause.
            transient_ = error == EMFILE || error == ENFILE || failure_.ends_with(std::strerror(EMFILE)) ||
                         failure_.ends_with(std::strerror(ENFILE));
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
    if (!failure_.empty())
        os_log(OSLog{"platform", libraries_.name}, OSLogType::error,
               std::string(libraries_.name) + " cannot be loaded: " + failure_ + ". " +
                   (transient_ ? "Too many files are open: a later use tries again." : libraries_.without));
    return failure_;
}

}  // namespace platform::detail
