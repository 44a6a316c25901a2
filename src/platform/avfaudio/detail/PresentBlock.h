// Memory whose pages are all present when it is handed out, for buffers a render thread reads
// (the players' rings): the kernel maps the whole block in one call, which on a virtual machine
// costs a fraction of taking a fault per page as the first writes touch it, and a block given back
// is kept for the next of its size (up to a bound) instead of being unmapped, which costs every
// processor running the process a flush of its address translations.
#pragma once

#include <cstddef>

namespace platform::detail {

class PresentBlock {
public:
    PresentBlock() = default;
    // At least `bytes` bytes, page-aligned, every page present; its contents are not defined.
    // Throws std::bad_alloc when the system has no memory for it.
    explicit PresentBlock(size_t bytes);
    ~PresentBlock();
    PresentBlock(PresentBlock&& other) noexcept;
    PresentBlock& operator=(PresentBlock&& other) noexcept;
    PresentBlock(const PresentBlock&) = delete;
    PresentBlock& operator=(const PresentBlock&) = delete;

    void* data() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }
    // Gives the block back (kept for reuse or unmapped); empty afterwards.
    void reset();

    // Bytes of blocks given back and kept for reuse (for tests and the log).
    static size_t keptBytes();

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace platform::detail
