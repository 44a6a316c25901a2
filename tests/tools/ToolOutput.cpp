#include "ToolOutput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace tool {

int finishOutput(const char* name, int status) {
    std::cout.flush();
    errno = 0;
    // A write that failed earlier dropped its bytes and left only the stream's error mark: its
    // cause is gone by now. A failing flush here still names its own.
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (flushed && !std::ferror(stdout) && !std::cout.fail()) return status;
    std::fprintf(stderr, "%s: the output was not written whole (%s)\n", name,
                 flushed || error == 0 ? "a write to standard output failed" : std::strerror(error));
    return status != 0 ? status : 1;
}

}  // namespace tool
