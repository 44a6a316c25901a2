// The one thread of the process that makes the audio devices' calls that can block: PortAudio's
// set-up and device list, a stream's open, start, abort and close, and ALSA's "does the device
// still open" probe. A sound server that stops answering then holds this thread, never the main
// thread or a stream's watchdog: they post the call and wait for it a bounded moment at most.
// Calls run one at a time in the order posted (PortAudio is not to be called from two threads).
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::detail::DeviceThread {

// A posted call: done once it has run (or thrown).
class Call {
public:
    // Waits up to `timeout` for the call to have run; true when it has.
    bool waitFor(std::chrono::steady_clock::duration timeout);
    bool done() const;
    // The exception the call threw, if it ran and threw.
    std::exception_ptr failure() const;

    // Runs the work here and marks the call done (what the device thread does with it).
    void perform();

private:
    friend std::shared_ptr<Call> make(std::function<void()> work);
    mutable std::mutex mutex_;
    std::condition_variable doneWake_;
    bool done_ = false;
    std::exception_ptr failure_;
    std::function<void()> work_;
};

// Queues `work` for the device thread (started on first use; it lives as long as the process).
std::shared_ptr<Call> post(std::function<void()> work);

// Whether the calling thread is the device thread.
bool isCurrent();

// Makes `work` a call without posting it.
std::shared_ptr<Call> make(std::function<void()> work);

// How long a thread that must keep answering (the main thread) waits for a device call.
constexpr std::chrono::milliseconds kBoundedWait{20};

}  // namespace platform::detail::DeviceThread
