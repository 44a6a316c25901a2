// Runs independent pieces of main-thread work on the machine's cores and returns when all are done:
// for work that is many small, separate jobs (building the resamplers of thousands of mixer inputs),
// which one thread would do one after another while the window waits.
#pragma once

#include <functional>
#include <vector>

namespace platform::detail {

// Runs every job once, on this thread and up to a few helper threads; the jobs must not touch
// each other's data. Small batches run on this thread alone.
void runSideBySide(const std::vector<std::function<void()>>& jobs);

}  // namespace platform::detail
