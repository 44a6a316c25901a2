// Libraries a part of the platform layer loads when it first needs them, rather than every program
// at start-up: opened by their run-time names, their functions looked up into a table of typed
// pointers, once per process. Where a library cannot be opened or lacks a function the table stays
// empty, and the reason (naming the library) is logged once and kept for the callers' errors.
#pragma once

#include "platform/foundation/NSError.h"
#include "platform/foundation/OSLog.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace platform::detail {

// Libraries loaded together.
struct SharedLibraries {
    const char* name;                      // what they are, for messages: "FFmpeg"
    std::span<const char* const> sonames;  // opened in this order, each after those it needs
    const char* without;                   // what cannot be done without them, for the log line
    OSLogType severity = OSLogType::error;  // how that line is logged: lower for what may well be absent
};

// Whether `error` (an errno value) is the process's or the system's limit of open files: no fault
// of what was being opened, and it may pass.
bool tooManyOpenFiles(int error);

// Throws NSErrorException in the POSIX domain with `error`, such a limit: "<what> now: too many
// files are open (<why>)."
[[noreturn]] void failForOpenFiles(int error, const std::string& what, const std::string& why);

// Opens a set's libraries (RTLD_NOW | RTLD_LOCAL, stopping at the first that fails) and finds
// functions in them. The first failure is kept; every lookup after it finds nothing. Whatever was
// opened stays loaded for the rest of the process, even after a failure: unloading a library that
// has set itself up would strand what it allocated. Once the process has begun to exit nothing is
// opened (a failure, not logged).
class SharedLibraryLoader {
public:
    explicit SharedLibraryLoader(const SharedLibraries& libraries);

    // Sets `pointer` to function `name` of the set's library number `library`; null after a failure.
    template <class Function>
    void find(Function& pointer, size_t library, const char* name) {
        pointer = reinterpret_cast<Function>(symbol(library, name));
    }

    // Empty when everything was found; otherwise the failure, which is logged here.
    std::string finish() const;

    // The failure was the process's or the system's limit of open files: it may pass, and a later
    // load may succeed.
    bool transient() const { return transient_; }

private:
    void* symbol(size_t library, const char* name);

    const SharedLibraries& libraries_;
    std::vector<void*> handles_;
    std::string failure_;
    bool transient_ = false;
    bool ending_ = false;  // made after the process began to exit: nothing was opened
};

// Throws NSErrorException with `status`: "<name> cannot be loaded: <failure>."
[[noreturn]] void failToLoad(const char* name, const std::string& failure, OSStatus status);

template <class Table>
struct LoadedLibraries {
    const char* name = "";  // the set's, for messages
    Table table;            // all null unless everything loaded
    std::string failure;    // empty once loaded; otherwise why not, naming the library
    bool transient = false;  // the failure was too many open files: the next call tries again

    // The table, or nullptr with the reason in `why`.
    const Table* get(std::string* why = nullptr) const {
        if (failure.empty()) return &table;
        if (why) *why = failure;
        return nullptr;
    }

    // The table, for code that holds the libraries' objects and so runs only after get() gave it;
    // throws NSErrorException with `status` and the reason when they cannot be loaded.
    const Table& require(OSStatus status) const {
        if (!failure.empty()) failToLoad(name, failure, status);
        return table;
    }
};

// The table of `libraries`, loaded on the first call that succeeds or fails for good (once per
// process, from any thread; one table type per set): `resolve` fills it through the loader, and
// `ready` runs once on a complete table. A load that failed for want of file descriptors is not
// kept: its result is the calling thread's, and the next call tries again.
template <class Table>
const LoadedLibraries<Table>& loadOnce(const SharedLibraries& libraries, void (*resolve)(SharedLibraryLoader&, Table&),
                                       void (*ready)(const Table&) = nullptr) {
    static std::atomic<const LoadedLibraries<Table>*> kept{nullptr};
    if (const auto* done = kept.load(std::memory_order_acquire)) return *done;
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    if (const auto* done = kept.load(std::memory_order_relaxed)) return *done;
    LoadedLibraries<Table> result;
    result.name = libraries.name;
    SharedLibraryLoader loader(libraries);
    resolve(loader, result.table);
    result.failure = loader.finish();
    if (!result.failure.empty()) {
        result.table = {};
        if (loader.transient()) {
            result.transient = true;
            thread_local LoadedLibraries<Table> attempt;
            attempt = std::move(result);
            return attempt;
        }
    } else if (ready) {
        ready(result.table);
    }
    // Never destroyed: what holds the libraries' objects may outlive every static here.
    const auto* done = new LoadedLibraries<Table>(std::move(result));
    kept.store(done, std::memory_order_release);
    return *done;
}

}  // namespace platform::detail
