// Files this process wrote in full and closed itself, each known by the version it was left in.
// A reader may keep what it learns of such a file (a compressed file's packet table) for later
// opens at once; of any other file only once it has stood unchanged a moment, as another program
// may still be writing it and a change within the file system's time-stamp tick would pass unseen.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Which file, and which version of it: a file written again, cut, replaced or renamed since is
// another version.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;  // nanoseconds
    int64_t changed = 0;   // nanoseconds
    bool operator==(const FileVersion&) const = default;

    // nullopt for anything but a regular file.
    static std::optional<FileVersion> of(const struct stat& status);
    // Of whatever the path names (a pipe, a device, a folder too).
    static FileVersion at(const struct stat& status);
};

// Notes the file at `path`, as it is now, as one this process has just finished writing and closed.
// Only the writer calls it, after its last write: a later change makes another version, which is
// not noted.
void noteWrittenHere(const std::string& path);

// Whether `version` is, unchanged, a file noted by noteWrittenHere.
bool writtenHere(const FileVersion& version);

}  // namespace platform
