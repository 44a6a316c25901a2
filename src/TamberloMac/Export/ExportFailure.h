// Why an export failed, where the system tells: a disk with no space left, or a folder the editor
// may not write into. The sheet shows it in the user's language and the log names it.
#pragma once

#include <string>

namespace tamberlo {

enum class ExportFailureCause { unknown, noSpace, notPermitted };

// The cause an errno value names (ENOSPC, EDQUOT; EACCES, EPERM, EROFS), unknown for any other.
ExportFailureCause exportFailureCauseOfErrno(int error);

// The cause behind a failed write into `folder`, judged from the folder as it is now: one the
// process may not write into, or one on a file system with (almost) no space left. Call it before
// the failed write's partial files are removed: they may be what filled the disk.
ExportFailureCause exportFailureCauseOfFolder(const std::string& folder);

// For the log: "no space left on the disk", "not allowed to write there" or "cause unknown".
const char* describe(ExportFailureCause cause);

// What the user reads: "导出失败", followed by the cause where it is known.
std::string exportFailureMessage(ExportFailureCause cause);

}  // namespace tamberlo
