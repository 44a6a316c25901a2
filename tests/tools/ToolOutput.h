// How every command-line tool here ends: a result cut short on its way out (a full disk, the
// file-size limit) must not pass for a whole one.
#pragma once

namespace tool {

// Flushes standard output (the C++ and the C stream) and returns `status` when everything printed
// on it was written. Otherwise writes "<name>: ..." with the cause on stderr and returns 1 (or
// `status`, when that already is a failure). Call it with main's result, after everything printed.
int finishOutput(const char* name, int status);

}  // namespace tool
