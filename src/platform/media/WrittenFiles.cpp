#include "platform/media/WrittenFiles.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace platform {

namespace {

// The most recent files noted: an import of thousands of files keeps the last of them, which are
// the ones played next (about 50 bytes each).
constexpr size_t kNotedFiles = 4096;

struct Noted {
    std::mutex mutex;
    std::deque<FileVersion> versions;  // most recent last, one per file
};

Noted& noted() {
    // Never destroyed: readers on other threads may ask while the process exits.
    static auto* files = new Noted;
    return *files;
}

}  // namespace

std::optional<FileVersion> FileVersion::of(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    return at(status);
}

FileVersion FileVersion::at(const struct stat& status) {
    auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FileVersion{status.st_dev, status.st_ino, status.st_size, ns(status.st_mtim), ns(status.st_ctim)};
}

void noteWrittenHere(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return;
    const std::optional<FileVersion> version = FileVersion::of(status);
    if (!version) return;
    Noted& files = noted();
    std::lock_guard lock(files.mutex);
    std::erase_if(files.versions, [&](const FileVersion& v) { return v.device == version->device && v.inode == version->inode; });
    files.versions.push_back(*version);
    if (files.versions.size() > kNotedFiles) files.versions.pop_front();
}

bool writtenHere(const FileVersion& version) {
    Noted& files = noted();
    std::lock_guard lock(files.mutex);
    return std::find(files.versions.begin(), files.versions.end(), version) != files.versions.end();
}

}  // namespace platform
