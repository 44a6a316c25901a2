#include "TamberloMac/Export/ExportFailure.h"

#include "TamberloMac/Shell/Localized.h"

#include <cerrno>
#include <cstdint>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tamberlo {

namespace {
// Below this much free space a failed write is put down to a full disk: no encoder needs more
// than this for its next block.
constexpr uint64_t kNearlyFullBytes = 1024 * 1024;
}  // namespace

ExportFailureCause exportFailureCauseOfErrno(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT: return ExportFailureCause::noSpace;
    case EACCES:
    case EPERM:
    case EROFS: return ExportFailureCause::notPermitted;
    default: return ExportFailureCause::unknown;
    }
}

ExportFailureCause exportFailureCauseOfFolder(const std::string& folder) {
    if (folder.empty()) return ExportFailureCause::unknown;
    if (::access(folder.c_str(), W_OK) != 0) {
        const auto cause = exportFailureCauseOfErrno(errno);
        if (cause != ExportFailureCause::unknown) return cause;
    }
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) != 0) return ExportFailureCause::unknown;
    // The superuser may also fill the blocks kept back for it.
    const uint64_t blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    if (uint64_t(blocks) * disk.f_frsize < kNearlyFullBytes) return ExportFailureCause::noSpace;
    return ExportFailureCause::unknown;
}

const char* describe(ExportFailureCause cause) {
    switch (cause) {
    case ExportFailureCause::noSpace: return "no space left on the disk";
    case ExportFailureCause::notPermitted: return "not allowed to write there";
    case ExportFailureCause::unknown: break;
    }
    return "cause unknown";
}

std::string exportFailureMessage(ExportFailureCause cause) {
    switch (cause) {
    case ExportFailureCause::noSpace: return localized("导出失败：磁盘空间不足");
    case ExportFailureCause::notPermitted: return localized("导出失败：没有权限写入这个文件夹");
    case ExportFailureCause::unknown: break;
    }
    return localized("导出失败");
}

}  // namespace tamberlo
