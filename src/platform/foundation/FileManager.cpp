/*
 * Carries out the file manager's calls with std::filesystem and POSIX calls, asking for error
 * codes rather than exceptions, and turns each failure into an NSErrorException through two
 * helpers: failWriting for removing, copying to and creating, and failReading for a copy's source
 * and folder listings. Both map the system's errno to a Cocoa code and a sentence naming the item
 * in curly quotes, and hand on any other errno in the POSIX domain. A regular file is copied
 * through copyFileBytes so that its error is the failing call's own errno.
 */
#include "platform/foundation/FileManager.h"

#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Wraps a name in typographic double quotes, as the platform's messages show it.
std::string quoted(const std::string& name) { return "\u201C" + name + "\u201D"; }

// The last path component; given an item's parent path it yields the folder's own name for the
// messages.
std::string nameOf(const fs::path& p) { return URL(p).lastPathComponent(); }

[[noreturn]] void fail(int64_t code, const std::string& description) {
    throw NSErrorException(NSError{NSCocoaErrorDomain, code, description});
}

// Errors while writing (removing, copying to, creating), by the errno the system gave.
[[noreturn]] void failWriting(const std::error_code& ec, const fs::path& item, const std::string& failure) {
    const std::string name = quoted(nameOf(item));
    const std::string folder = quoted(nameOf(item.parent_path()));
    switch (ec.value()) {
    case ENOENT:
        // Removing something that is not there names the item itself; any other write that fails
        // with ENOENT means the parent folder is missing (creating a/b when a does not exist).
        // Each fail call throws, so no case falls through into the next.
        if (failure == "removed") fail(NSFileNoSuchFileError, name + " couldn\u2019t be removed because it doesn\u2019t exist.");
        fail(NSFileNoSuchFileError,
             name + " couldn\u2019t be " + failure + " because the folder " + folder + " doesn\u2019t exist.");
    case EACCES:
    case EPERM:
        fail(NSFileWriteNoPermissionError,
             "You don\u2019t have permission to save the file " + name + " in the folder " + folder + ".");
    case EEXIST:
        fail(NSFileWriteFileExistsError,
             "The file " + name + " couldn\u2019t be saved because a file with the same name already exists.");
    case ENOSPC:
    case EDQUOT:
        fail(NSFileWriteOutOfSpaceError, "The file " + name + " couldn\u2019t be saved because there isn\u2019t enough space.");
    case EROFS:
        fail(NSFileWriteVolumeReadOnlyError, "The file " + name + " couldn\u2019t be saved because the volume is read only.");
    default:
        // A reason no Cocoa code names (EFBIG: the file-size limit) is handed on as the system's own.
        throw NSErrorException(NSError{NSPOSIXErrorDomain, ec.value(),
                                       name + " couldn\u2019t be " + failure + ": " + ec.message() + "."});
    }
}

// Errors while reading (a copy's source, a folder listing).
[[noreturn]] void failReading(const std::error_code& ec, const fs::path& item) {
    const std::string name = quoted(nameOf(item));
    switch (ec.value()) {
    case ENOENT:
        fail(NSFileReadNoSuchFileError, "The file " + name + " couldn\u2019t be opened because there is no such file.");
    case EACCES:
    case EPERM:
        fail(NSFileReadNoPermissionError,
             "The file " + name + " couldn\u2019t be opened because you don\u2019t have permission to view it.");
    default: fail(NSFileReadUnknownError, "The file " + name + " couldn\u2019t be opened: " + ec.message() + ".");
    }
}

// Lets the checks made here and the errors from std::filesystem and copyFileBytes go through the
// same errno mapping.
std::error_code errnoCode(int value) { return std::error_code(value, std::generic_category()); }

// Copies a regular file's bytes into a new file. The error is the system's own for the call that
// failed: a copy cut short by a full disk or the file-size limit says so (ENOSPC, EFBIG) rather than
// a general input/output error.
std::error_code copyFileBytes(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errnoCode(errno);
    struct stat source {};
    if (::fstat(in, &source) != 0) {
        const int error = errno;
        ::close(in);
        return errnoCode(error);
    }
    // O_EXCL makes the open fail with EEXIST rather than overwrite an item that appeared since the
    // destination was checked. The new file gets the source's permission, set-id and sticky bits
    // (07777 drops the file-type bits), still subject to the umask.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, source.st_mode & 07777);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return errnoCode(error);
    }
    std::vector<char> buffer(1 << 20);
    int error = 0;
    while (error == 0) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            // A read or write cut short by a signal (EINTR) is tried again; any other error ends
            // both loops.
            if (errno != EINTR) error = errno;
            continue;
        }
        if (got == 0) break;
        // write may take fewer bytes than asked, so the rest of the chunk is written again from
        // `done` on.
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t put = ::write(out, buffer.data() + done, size_t(got - done));
            if (put < 0) {
                if (errno != EINTR) error = errno;
                continue;
            }
            done += put;
        }
    }
    ::close(in);
    // The output is closed even after an error, but a failing close, where a delayed write error
    // can surface, is reported only when nothing failed before it.
    if (::close(out) != 0 && error == 0) error = errno;
    return error ? errnoCode(error) : std::error_code();
}

}  // namespace

FileManager& FileManager::defaultManager() {
    // Built on first use, once, thread-safely by the language's rules for local statics.
    static FileManager manager;
    return manager;
}

bool FileManager::fileExists(const std::string& path) const {
    std::error_code ec;
    // Any error from the check counts as absent, as does a symbolic link whose target is gone.
    return !path.empty() && fs::exists(fs::path(path), ec);
}

bool FileManager::fileExists(const std::string& path, bool& isDirectory) const {
    isDirectory = false;
    if (path.empty()) return false;
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(path), ec);
    if (ec || !fs::exists(status)) return false;
    isDirectory = fs::is_directory(status);
    return true;
}

bool FileManager::isReadableFile(const std::string& path) const {
    return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

void FileManager::removeItem(const URL& url) const {
    const fs::path& p = url.filePath();
    std::error_code ec;
    // symlink_status makes a symbolic link count as there even when it dangles; remove_all then
    // removes the link itself, not what it points to.
    const fs::file_status status = fs::symlink_status(p, ec);
    if (ec || !fs::exists(status)) failWriting(errnoCode(ENOENT), p, "removed");
    fs::remove_all(p, ec);
    if (ec) failWriting(ec, p, "removed");
}

void FileManager::removeFile(const URL& url) const {
    const fs::path& p = url.filePath();
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(p, ec);
    if (ec || !fs::exists(status)) failWriting(errnoCode(ENOENT), p, "removed");
    if (fs::is_directory(status)) failWriting(errnoCode(EISDIR), p, "removed");
    // remove() unlinks a file and refuses a non-empty folder; the check above keeps empty ones too.
    fs::remove(p, ec);
    if (ec) failWriting(ec, p, "removed");
}

void FileManager::copyItem(const URL& source, const URL& destination) const {
    const fs::path& from = source.filePath();
    const fs::path& to = destination.filePath();
    std::error_code ec;
    const fs::file_status fromStatus = fs::symlink_status(from, ec);
    if (ec || !fs::exists(fromStatus)) failReading(errnoCode(ENOENT), from);
    // access follows symbolic links, so a link, possibly dangling, is not checked here:
    // copy_symlink copies the link itself. For other items the errno that access set becomes
    // failReading's reason.
    if (::access(from.c_str(), R_OK) != 0 && !fs::is_symlink(fromStatus)) failReading(errnoCode(errno), from);

    // An error here leaves the status unknown, which counts as not there, so only an item known to
    // exist blocks the copy.
    const fs::file_status toStatus = fs::symlink_status(to, ec);
    if (fs::exists(toStatus)) {
        fail(NSFileWriteFileExistsError, quoted(nameOf(from)) + " couldn\u2019t be copied to " +
                                             quoted(nameOf(to.parent_path())) +
                                             " because an item with the same name already exists.");
    }
    ec.clear();
    if (fs::is_symlink(fromStatus)) {
        fs::copy_symlink(from, to, ec);
    } else if (fs::is_directory(fromStatus)) {
        // copy_symlinks copies the links inside the tree as links rather than what they point to.
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    } else {
        // A pipe or a device could block or never end.
        ec = fs::is_regular_file(fromStatus) ? copyFileBytes(from, to) : errnoCode(ENOTSUP);
    }
    if (ec) {
        // A half-written copy would look like a good one to the next reader.
        std::error_code ignored;
        // symlink_status, so that a link just made at the destination is found and removed as
        // well.
        if (fs::exists(fs::symlink_status(to, ignored))) fs::remove_all(to, ignored);
        failWriting(ec, to, "copied");
    }
}

void FileManager::createDirectory(const URL& url, bool withIntermediateDirectories) const {
    const fs::path& p = url.filePath();
    std::error_code ec;
    // status follows links: a link to a folder counts as a folder, and a broken link counts as
    // nothing.
    const fs::file_status status = fs::status(p, ec);
    if (fs::exists(status)) {
        // An existing folder with intermediates wanted returns quietly; without them, or when a
        // file has the name, it fails with EEXIST, which becomes code 516.
        if (withIntermediateDirectories && fs::is_directory(status)) return;
        failWriting(errnoCode(EEXIST), p, "created");
    }
    ec.clear();
    // A missing parent makes create_directory fail with ENOENT, which becomes code 4.
    if (withIntermediateDirectories) fs::create_directories(p, ec);
    else fs::create_directory(p, ec);
    if (ec) failWriting(ec, p, "created");
}

std::vector<std::string> FileManager::contentsOfDirectory(const std::string& path) const {
    const fs::path p(path);
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    if (ec) failReading(ec, p);
    std::vector<std::string> names;
    // On an error, increment turns the iterator into the end iterator, so the loop stops and the
    // error is thrown just after it.
    for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) failReading(ec, p);
    // Sorted by byte value, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    return names;
}

URL FileManager::documentDirectoryURL() const {
    // The environment first, as the desktop's own programs take it; then ~/.config/user-dirs.dirs
    // (which Qt reads), then ~/Documents.
    const char* named = std::getenv("XDG_DOCUMENTS_DIR");
    // Only an absolute value is taken; a relative one falls through to Qt's answer.
    if (named && named[0] == '/') {
        std::string path = fs::path(named).lexically_normal().string();
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return URL(path);
    }
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!folder.isEmpty()) return URL(folder.toStdString());
    const char* home = std::getenv("HOME");
    // With HOME unset or empty the result is /tmp/Documents.
    return URL(std::string(home && *home ? home : "/tmp") + "/Documents");
}

}  // namespace platform
