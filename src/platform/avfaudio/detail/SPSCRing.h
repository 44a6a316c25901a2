// A bounded single-producer single-consumer queue of values, lock-free and allocation-free after
// construction: the way commands and notices cross between the main, render and helper threads.
// A slot holds a value only between its push and its pop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace platform::detail {

// When a ring's memory is first touched. `resident`: all of it at construction, on the
// constructing thread, so that no push or pop meets a fresh page (for a ring the render thread
// pushes into). `onDemand`: each slot by the push that first fills it, so that a large capacity
// costs nothing until it fills (for a ring the render thread only pops: the other side has
// touched every slot it reads).
enum class SPSCRingMemory { resident, onDemand };

template <class T>
class SPSCRing {
public:
    explicit SPSCRing(size_t capacity, SPSCRingMemory memory = SPSCRingMemory::resident)
        : capacity_(capacity + 1), slots_(std::make_unique_for_overwrite<Slot[]>(capacity + 1)) {
        if (memory == SPSCRingMemory::resident) std::memset(static_cast<void*>(slots_.get()), 0, capacity_ * sizeof(Slot));
    }
    ~SPSCRing() {
        for (size_t at = head_.load(std::memory_order_relaxed); at != tail_.load(std::memory_order_relaxed);
             at = (at + 1) % capacity_)
            std::destroy_at(slot(at));
    }
    SPSCRing(const SPSCRing&) = delete;
    SPSCRing& operator=(const SPSCRing&) = delete;

    // Producer side. False when the queue is full (the value is left untouched).
    bool push(T&& value) {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        const size_t next = (tail + 1) % capacity_;
        if (next == head_.load(std::memory_order_acquire)) return false;
        ::new (static_cast<void*>(slots_[tail].bytes)) T(std::move(value));
        tail_.store(next, std::memory_order_release);
        return true;
    }
    bool push(const T& value) {
        T copy = value;
        return push(std::move(copy));
    }

    // Consumer side. Moves the oldest value out; false when empty.
    bool pop(T& out) {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        out = std::move(*slot(head));
        std::destroy_at(slot(head));
        head_.store((head + 1) % capacity_, std::memory_order_release);
        return true;
    }

    bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }
    // Consumer side: the oldest value, left in place; null when empty.
    T* front() {
        const size_t head = head_.load(std::memory_order_relaxed);
        return head == tail_.load(std::memory_order_acquire) ? nullptr : slot(head);
    }

private:
    // Raw storage: left unwritten until a value is pushed into it.
    struct Slot {
        alignas(T) unsigned char bytes[sizeof(T)];
    };
    T* slot(size_t at) { return std::launder(reinterpret_cast<T*>(slots_[at].bytes)); }

    const size_t capacity_;
    std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace platform::detail
