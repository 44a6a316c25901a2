// What the kernel says of one of this process's threads, for the watches that tell a call stuck in
// the kernel from one that merely waits for a processor on a loaded machine.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace platform {

// Whether the thread sleeps in the kernel (state S or D in /proc); false when it cannot be read.
bool threadAsleepInKernel(pid_t thread);

// Nanoseconds the thread has run and waited for a processor (/proc's schedstat); -1 without it.
int64_t threadScheduledNs(pid_t thread);

}  // namespace platform
