/*
 * Reads one thread's stat and schedstat files under /proc/self/task. From them it tells whether
 * the thread sleeps in the kernel and how many nanoseconds it has run and waited.
 */
#include "platform/foundation/ThreadState.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// Reads /proc/self/task/<thread>/<name> into text; the bytes read, or -1.
ssize_t readTaskFile(pid_t thread, const char* name, char* text, size_t size) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", int(thread), name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // A single read of at most size - 1 bytes leaves room for the terminator. An empty file counts
    // as unreadable.
    const ssize_t n = ::read(fd, text, size - 1);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    return n;
}

}  // namespace

bool threadAsleepInKernel(pid_t thread) {
    char text[512];
    if (readTaskFile(thread, "stat", text, sizeof text) < 0) return false;
    // The state follows the name, which ends with the last ')'.
    const char* end = std::strrchr(text, ')');
    // When ')' is the last byte, end[1] is the terminator and the test stops there.
    return end && end[1] == ' ' && (end[2] == 'S' || end[2] == 'D');
}

int64_t threadScheduledNs(pid_t thread) {
    char text[128];
    if (readTaskFile(thread, "schedstat", text, sizeof text) < 0) return -1;
    long long running = 0, waiting = 0;
    // The first two schedstat fields are time on a processor and time waiting for one. "500 200 3"
    // gives 700.
    if (std::sscanf(text, "%lld %lld", &running, &waiting) != 2) return -1;
    return running + waiting;
}

}  // namespace platform
