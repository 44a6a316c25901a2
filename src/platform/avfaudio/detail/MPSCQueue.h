// A bounded multi-producer single-consumer queue of trivially copyable values, lock-free and
// allocation-free after construction: any thread may push (the render thread included), one
// thread pops. Each cell carries a sequence number that says whose turn it is, kept relative to
// the cell's place so that a cell of zeros is a fresh one: the cells come zeroed from the system
// and a queue's memory is touched only as far as it is used.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include <sys/mman.h>
#include <unistd.h>
#include <type_traits>

namespace platform::detail {

template <class T>
class MPSCQueue {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // Holds at least `capacity` values (rounded up to a power of two).
    explicit MPSCQueue(size_t capacity)
        : mask_(std::bit_ceil(capacity < 2 ? size_t(2) : capacity) - 1),
          cells_(allocateZeroed((mask_ + 1) * sizeof(Cell)), Free{(mask_ + 1) * sizeof(Cell)}) {}
    MPSCQueue(const MPSCQueue&) = delete;
    MPSCQueue& operator=(const MPSCQueue&) = delete;

    size_t capacity() const { return mask_ + 1; }

    // Any thread, while producers may push: makes every page of the cells present and writable,
    // their contents unchanged, so that no push (the render thread's included) meets a fresh page.
    void makeResident() {
        const size_t bytes = (mask_ + 1) * sizeof(Cell);
        auto* base = reinterpret_cast<unsigned char*>(cells_.get());
        if (::madvise(base, bytes, kPopulateWrite) == 0) return;
        // Kernels before 5.14: an atomic add of 0 per page writes it without changing a byte.
        const auto page = size_t(::sysconf(_SC_PAGESIZE));
        for (size_t at = 0; at < bytes; at += page)
            std::atomic_ref<size_t>(*reinterpret_cast<size_t*>(base + at)).fetch_add(0, std::memory_order_relaxed);
    }

    // Any thread. False when full (the value is dropped).
    bool push(const T& value) {
        size_t position = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_.get()[position & mask_];
            const size_t sequence = cell.sequence(position & mask_, std::memory_order_acquire);
            const auto difference = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position);
            if (difference == 0) {
                if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    cell.value = value;
                    cell.setSequence(position & mask_, position + 1);
                    return true;
                }
            } else if (difference < 0) {
                return false;
            } else {
                position = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    // How many places producers have taken so far (pushes begun; refused ones take none).
    size_t claimed() const { return tail_.load(std::memory_order_acquire); }
    // The consumer thread only: how many values it has popped.
    size_t popped() const { return head_; }

    // The consumer thread only. False when empty (or the oldest value is still being written).
    bool pop(T& out) {
        // An empty queue is told by its tail, not by the next cell: a cell no producer has reached
        // may lie on a page not touched yet, and the consumer is the render thread.
        if (tail_.load(std::memory_order_relaxed) == head_) return false;
        Cell& cell = cells_.get()[head_ & mask_];
        if (cell.sequence(head_ & mask_, std::memory_order_acquire) != head_ + 1) return false;
        out = cell.value;
        cell.setSequence(head_ & mask_, head_ + mask_ + 1);
        ++head_;
        return true;
    }

private:
#ifdef MADV_POPULATE_WRITE
    static constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
    static constexpr int kPopulateWrite = 23;
#endif
    // Plain data, so that zeroed memory holds cells: the turn is read and written atomically
    // through atomic_ref. It holds the sequence number less the cell's index (modulo 2^64).
    struct Cell {
        alignas(std::atomic_ref<size_t>::required_alignment) size_t turn;
        T value;

        size_t sequence(size_t index, std::memory_order order) { return std::atomic_ref<size_t>(turn).load(order) + index; }
        void setSequence(size_t index, size_t next) {
            std::atomic_ref<size_t>(turn).store(next - index, std::memory_order_release);
        }
    };
    static_assert(std::is_trivial_v<Cell> && alignof(Cell) <= alignof(std::max_align_t));
    // Fresh pages from the system: zero, and not touched until a cell is used.
    static Cell* allocateZeroed(size_t bytes) {
        void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        return static_cast<Cell*>(memory);
    }
    struct Free {
        size_t bytes;
        void operator()(Cell* cells) const { ::munmap(cells, bytes); }
    };
    const size_t mask_;
    std::unique_ptr<Cell, Free> cells_;
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) size_t head_ = 0;
};

}  // namespace platform::detail
