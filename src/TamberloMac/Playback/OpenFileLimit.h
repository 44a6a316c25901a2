// The process's limit of open files. A project holds a file per clip and plays, splits and exports
// them through more: as desktop programs do, the editor lifts the soft limit to the hard one at
// start, so that the usual soft limit of 1,024 does not cap a project's size.
#pragma once

namespace tamberlo {

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit now in force (0 when it
// cannot be read). Call once at process start, before any thread opens files.
unsigned long raiseOpenFileLimit();

}  // namespace tamberlo
