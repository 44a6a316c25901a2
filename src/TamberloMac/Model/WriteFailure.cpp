/*
 * Maps a failed write to a WriteFailureCause and turns that cause into text.
 * writeFailureCauseOfError sends POSIX-domain errors to the errno mapping and handles the file
 * manager's and audio file layer's codes itself. writeFailureCauseOfFolder is the fallback when
 * the error names no cause: it looks at the folder as it is now, so it has to run before a failed
 * write's partial files are removed. describe gives the English text for the log, and
 * writeFailureMessage the localized text for the user.
 */
#include "TamberloMac/Model/WriteFailure.h"

#include "TamberloMac/Shell/Localized.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/foundation/FileManager.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tamberlo {

namespace {
// Below this much free space a failed write is put down to a full disk: no encoder needs more
// than this for its next block.
constexpr uint64_t kNearlyFullBytes = 1024 * 1024;

// The cause as the user reads it, in the desktop's language.
std::string causeText(WriteFailureCause cause, WriteTarget target) {
    // The target only changes the wording for noSpace, notPermitted and folderMissing, which then
    // name the documents folder; the other causes read the same either way.
    const bool documents = target == WriteTarget::documentsFolder;
    switch (cause) {
    case WriteFailureCause::noSpace: return localized(documents ? "文稿文件夹所在的磁盘空间不足" : "磁盘空间不足");
    case WriteFailureCause::fileTooLarge: return localized("文件超出了文件大小限制");
    case WriteFailureCause::notPermitted: return localized(documents ? "没有权限写入文稿文件夹" : "没有权限写入这个文件夹");
    case WriteFailureCause::folderMissing: return localized(documents ? "文稿文件夹不存在" : "这个文件夹不存在");
    case WriteFailureCause::folderInUse: return localized("另一个 Tamberlo 正在使用文稿文件夹");
    case WriteFailureCause::tooManyOpenFiles: return localized("打开的文件太多");
    case WriteFailureCause::unknown: break;
    }
    // Unknown gives an empty text, which writeFailureMessage reads as "no cause to show".
    return {};
}
}  // namespace

WriteFailureCause writeFailureCauseOfErrno(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT: return WriteFailureCause::noSpace;
    case EFBIG: return WriteFailureCause::fileTooLarge;
    case EACCES:
    case EPERM:
    case EROFS: return WriteFailureCause::notPermitted;
    case ENOENT:
    case ENOTDIR: return WriteFailureCause::folderMissing;
    case EMFILE:
    case ENFILE: return WriteFailureCause::tooManyOpenFiles;
    default: return WriteFailureCause::unknown;
    }
}

WriteFailureCause writeFailureCauseOfError(const platform::NSError& error) {
    // For this domain the error's code is the errno value itself.
    if (error.domain == platform::NSPOSIXErrorDomain) return writeFailureCauseOfErrno(int(error.code));
    if (error.domain == platform::NSCocoaErrorDomain) {
        switch (error.code) {
        case platform::NSFileWriteOutOfSpaceError: return WriteFailureCause::noSpace;
        case platform::NSFileWriteNoPermissionError:
        case platform::NSFileWriteVolumeReadOnlyError: return WriteFailureCause::notPermitted;
        case platform::NSFileNoSuchFileError: return WriteFailureCause::folderMissing;
        default: return WriteFailureCause::unknown;
        }
    }
    // Only these two audio file codes are recognized; any other OSStatus code stays unknown.
    if (error.domain == platform::NSOSStatusErrorDomain) {
        if (error.code == platform::kAudioFilePermissionsError) return WriteFailureCause::notPermitted;
        if (error.code == platform::kAudioFileFileNotFoundError) return WriteFailureCause::folderMissing;
    }
    return WriteFailureCause::unknown;
}

WriteFailureCause writeFailureCauseOfFolder(const std::string& folder) {
    if (folder.empty()) return WriteFailureCause::unknown;
    std::error_code error;
    // A folder whose status cannot be read (is_directory gives false and sets the error) is
    // reported as missing, the same as a path that is not a directory.
    if (!std::filesystem::is_directory(folder, error)) return WriteFailureCause::folderMissing;
    // If access fails with an errno that the mapping does not name, the check goes on to the free
    // space.
    if (::access(folder.c_str(), W_OK) != 0) {
        const auto cause = writeFailureCauseOfErrno(errno);
        if (cause != WriteFailureCause::unknown) return cause;
    }
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) != 0) return WriteFailureCause::unknown;
    // The superuser may also fill the blocks kept back for it.
    const uint64_t blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    // Example: 200 blocks free × 4096 bytes = 819,200 bytes, which is below 1,048,576, so the
    // cause is noSpace.
    if (uint64_t(blocks) * disk.f_frsize < kNearlyFullBytes) return WriteFailureCause::noSpace;
    return WriteFailureCause::unknown;
}

const char* describe(WriteFailureCause cause) {
    switch (cause) {
    case WriteFailureCause::noSpace: return "no space left on the disk";
    case WriteFailureCause::fileTooLarge: return "the file-size limit";
    case WriteFailureCause::notPermitted: return "not allowed to write there";
    case WriteFailureCause::folderMissing: return "the folder does not exist";
    case WriteFailureCause::folderInUse: return "another process uses the documents folder";
    case WriteFailureCause::tooManyOpenFiles: return "too many open files";
    case WriteFailureCause::unknown: break;
    }
    return "cause unknown";
}

std::string writeFailureMessage(const std::string& failed, WriteFailureCause cause, WriteTarget target) {
    const std::string why = causeText(cause, target);
    // Without a known cause, only the text of what failed is shown, with no separator.
    return why.empty() ? localized(failed) : localized(failed) + localized("：") + why;
}

}  // namespace tamberlo
