#include "platform/avfaudio/detail/PresentBlock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace platform::detail {

namespace {

// Blocks kept for reuse, at most: about the rings of two hundred stereo clips at 48 kHz, so that a
// process that played once keeps little more than it needed, and one that plays again maps little.
constexpr size_t kMostKeptBytes = size_t(48) << 20;

size_t pageSize() {
    static const auto page = size_t(::sysconf(_SC_PAGESIZE));
    return page;
}

struct Kept {
    std::mutex mutex;
    std::map<size_t, std::vector<void*>> blocks;  // by size
    size_t bytes = 0;

    static Kept& shared() {
        static Kept* kept = new Kept;  // outlives blocks given back at exit
        return *kept;
    }
    void* take(size_t size) {
        std::lock_guard lock(mutex);
        const auto at = blocks.find(size);
        if (at == blocks.end() || at->second.empty()) return nullptr;
        void* block = at->second.back();
        at->second.pop_back();
        bytes -= size;
        return block;
    }
    bool keep(void* block, size_t size) {
        std::lock_guard lock(mutex);
        if (bytes + size > kMostKeptBytes) return false;
        blocks[size].push_back(block);
        bytes += size;
        return true;
    }
};

void* mapPresent(size_t size) {
    // A private writable mapping is populated for writing: neither the reader's writes nor the
    // render's reads meet a missing page.
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;
}

}  // namespace

PresentBlock::PresentBlock(size_t bytes) {
    const size_t page = pageSize();
    size_ = std::max<size_t>((bytes + page - 1) / page * page, page);
    data_ = Kept::shared().take(size_);
    if (!data_) data_ = mapPresent(size_);
}

PresentBlock::~PresentBlock() { reset(); }

PresentBlock::PresentBlock(PresentBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PresentBlock& PresentBlock::operator=(PresentBlock&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void PresentBlock::reset() {
    if (!data_) return;
    if (!Kept::shared().keep(data_, size_)) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

size_t PresentBlock::keptBytes() {
    auto& kept = Kept::shared();
    std::lock_guard lock(kept.mutex);
    return kept.bytes;
}

}  // namespace platform::detail
