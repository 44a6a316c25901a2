/*
 * Runs posted work on one detached background thread, one call at a time in posting order. post
 * wraps the work in a shared Call through make, appends it to a process-wide queue under its mutex
 * and wakes the thread, which pops the front and runs Call::perform with the queue unlocked. Each
 * Call has its own mutex and condition variable, so a poster can wait a bounded time with waitFor,
 * poll done, or read failure once it ran. The queue and thread start on the first call of queue(),
 * from post or isCurrent.
 */
#include "platform/coreaudio/DeviceThread.h"

#include <deque>
#include <thread>

namespace platform::detail::DeviceThread {

namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Call>> calls;
    std::thread::id id;
};

// Never destroyed, and the thread never joined: a sound server may hold it when the process ends.
Queue& queue() {
    // Function-local static initialisation runs once even under concurrent first calls, so every
    // caller shares this one queue and thread.
    static Queue* q = [] {
        auto* created = new Queue;
        std::thread thread([created] {
            for (;;) {
                std::shared_ptr<Call> call;
                {
                    std::unique_lock lock(created->mutex);
                    // The predicate absorbs spurious wake-ups, and the lock is let go before
                    // perform, so posting never waits on a slow call.
                    created->wake.wait(lock, [created] { return !created->calls.empty(); });
                    call = std::move(created->calls.front());
                    created->calls.pop_front();
                }
                call->perform();
            }
        });
        // The id is taken before detach, which leaves the thread object without one; isCurrent
        // compares against it.
        created->id = thread.get_id();
        thread.detach();
        return created;
    }();
    return *q;
}

}  // namespace

void Call::perform() {
    std::exception_ptr failure;
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        // Swapping the work out leaves work_ empty, so a second perform of the same Call runs
        // nothing and only marks it done again.
        work.swap(work_);
    }
    try {
        if (work) work();
    } catch (...) {
        failure = std::current_exception();
    }
    work = nullptr;  // what the work holds is let go of here, before anyone is told
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        failure_ = failure;
    }
    doneWake_.notify_all();
}

bool Call::waitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    // A zero timeout only checks done_; the predicate is tested before any wait.
    return doneWake_.wait_for(lock, timeout, [this] { return done_; });
}

bool Call::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

std::exception_ptr Call::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::shared_ptr<Call> make(std::function<void()> work) {
    auto call = std::make_shared<Call>();
    call->work_ = std::move(work);
    return call;
}

std::shared_ptr<Call> post(std::function<void()> work) {
    auto call = make(std::move(work));
    Queue& q = queue();
    {
        std::lock_guard lock(q.mutex);
        q.calls.push_back(call);
    }
    q.wake.notify_one();
    return call;
}

bool isCurrent() { return std::this_thread::get_id() == queue().id; }

}  // namespace platform::detail::DeviceThread
