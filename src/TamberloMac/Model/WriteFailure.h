// Why a write failed, where the system tells: a disk with no space left, the file-size limit, a
// folder the editor may not write into, or one that does not exist. The user reads it in the
// desktop's language after what failed ("导出失败：磁盘空间不足"); the log names it in English.
#pragma once

#include "platform/foundation/NSError.h"

#include <string>

namespace tamberlo {

enum class WriteFailureCause { unknown, noSpace, fileTooLarge, notPermitted, folderMissing,
                               folderInUse /* the documents folder now at its path is another process's */,
                               tooManyOpenFiles /* the process (or the system) has no descriptor left */ };

// Where the failed write went: a folder the user chose (the export's destination) or the editor's
// own documents folder (imports, work files).
enum class WriteTarget { chosenFolder, documentsFolder };

// The cause an errno value names (ENOSPC, EDQUOT; EFBIG; EACCES, EPERM, EROFS; ENOENT, ENOTDIR;
// EMFILE, ENFILE), unknown for any other.
WriteFailureCause writeFailureCauseOfErrno(int error);

// The cause a failed write's error names: the system's reason in the POSIX domain, the file
// manager's codes (no space, no permission, a read-only volume, no such folder) and the audio file
// layer's (no permission, no such folder); unknown for any other.
WriteFailureCause writeFailureCauseOfError(const platform::NSError& error);

// The cause behind a failed write into `folder`, judged from the folder as it is now: one that does
// not exist, one the process may not write into, or one on a file system with (almost) no space
// left. Call it before the failed write's partial files are removed: they may be what filled the disk.
WriteFailureCause writeFailureCauseOfFolder(const std::string& folder);

// For the log: "no space left on the disk", "the file-size limit", ... or "cause unknown".
const char* describe(WriteFailureCause cause);

// What the user reads: the text of what failed (a key of the localization tables: "导出失败",
// "拆分失败", ...) followed by the cause where it is known, both in the desktop's language. The
// cause names the documents folder where the write went there (its disk is full, it is closed to
// writing, it does not exist), since an export writes both there and into the chosen folder.
std::string writeFailureMessage(const std::string& failed, WriteFailureCause cause,
                                WriteTarget target = WriteTarget::chosenFolder);

}  // namespace tamberlo
