#include "platform/avfaudio/detail/SideBySide.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace platform::detail {

void runSideBySide(const std::vector<std::function<void()>>& jobs) {
    // A thread costs about as much to start as a few jobs take; below this many per thread the
    // helpers would not pay for themselves.
    constexpr size_t kJobsPerThread = 16;
    constexpr size_t kThreadsAtMost = 8;
    const size_t count = jobs.size();
    const size_t threads = std::min<size_t>(
        {std::max(1u, std::thread::hardware_concurrency()), kThreadsAtMost, (count + kJobsPerThread - 1) / kJobsPerThread});
    if (threads <= 1) {
        for (const auto& job : jobs) job();
        return;
    }
    std::atomic<size_t> next{0};
    const auto run = [&] {
        for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count; i = next.fetch_add(1, std::memory_order_relaxed))
            jobs[i]();
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // no more threads now: the ones running share the rest
        }
    }
    run();
    for (auto& helper : helpers) helper.join();
}

}  // namespace platform::detail
