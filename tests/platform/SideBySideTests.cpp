#include "platform/avfaudio/detail/SideBySide.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using platform::detail::runSideBySide;

// Every job runs exactly once, whether the batch is run on this thread alone or shared with
// helpers, and all have run when the call returns; a large batch is shared between threads.
TEST(SideBySide, RunsEveryJobOnceAndReturnsWhenAllAreDone) {
    for (const size_t count : {size_t(0), size_t(1), size_t(15), size_t(2000)}) {
        SCOPED_TRACE(std::to_string(count) + " jobs");
        std::vector<std::atomic<int>> runs(count);
        std::vector<std::thread::id> threads(count);
        std::vector<std::function<void()>> jobs;
        for (size_t i = 0; i < count; ++i)
            jobs.push_back([&, i] {
                runs[i].fetch_add(1);
                threads[i] = std::this_thread::get_id();
                // Long enough that a helper thread gets some of the jobs.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            });
        runSideBySide(jobs);
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
        const std::set<std::thread::id> used(threads.begin(), threads.end());
        if (count == 2000 && std::thread::hardware_concurrency() > 1) EXPECT_GT(used.size(), 1u);
        if (count > 0 && count < 16) EXPECT_EQ(used, std::set<std::thread::id>{std::this_thread::get_id()});
    }
}
