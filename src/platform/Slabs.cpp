#include "platform/Slabs.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace platform {

namespace {

constexpr std::size_t kBlockSize = std::size_t{2} << 20;  // one huge page on x86-64 and arm64
constexpr std::size_t kAlign = alignof(std::max_align_t);

constexpr std::size_t RoundUp(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

constexpr std::size_t kHeader = RoundUp(2 * sizeof(std::size_t), kAlign);  // room for a Block

}  // namespace

// Lives at the start of its block; objects follow it. Blocks are aligned to their size, so an
// object's block is its address rounded down.
struct SlabAllocator::Block {
    std::size_t live = 0;  // objects handed out and not freed yet
    std::size_t used = 0;  // bytes of the block taken, header included
};

SlabAllocator::SlabAllocator(std::size_t objectSize)
    : size_(RoundUp(objectSize ? objectSize : 1, kAlign)) {
    if (kHeader + size_ > kBlockSize)
        throw std::bad_alloc();
}

SlabAllocator::~SlabAllocator() {
    if (current_ && current_->live == 0)
        ::munmap(current_, kBlockSize);
}

SlabAllocator::Block* SlabAllocator::NewBlock() {
    static_assert(sizeof(Block) <= kHeader);
    // Twice the size, then trimmed to an aligned block: mmap promises only page alignment.
    void* raw =
        ::mmap(nullptr, kBlockSize * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = RoundUp(start, kBlockSize);
    if (aligned > start)
        ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + kBlockSize * 2;
    if (end > aligned + kBlockSize)
        ::munmap(reinterpret_cast<void*>(aligned + kBlockSize), end - aligned - kBlockSize);
    void* block = reinterpret_cast<void*>(aligned);
    // Only a hint: without transparent huge pages the block is filled page by page as before.
    ::madvise(block, kBlockSize, MADV_HUGEPAGE);
    ++blocks_;
    return new (block) Block{0, kHeader};
}

void* SlabAllocator::Allocate() {
    std::lock_guard lock(mutex_);
    if (!current_ || current_->used + size_ > kBlockSize) {
        // A full block stays until its last object is freed; an empty one is taken again.
        if (current_ && current_->live == 0)
            current_->used = kHeader;
        else
            current_ = NewBlock();
    }
    void* p = reinterpret_cast<char*>(current_) + current_->used;
    current_->used += size_;
    ++current_->live;
    return p;
}

void SlabAllocator::Free(void* p) noexcept {
    if (!p)
        return;
    auto* block = reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(p) & ~(kBlockSize - 1));
    std::lock_guard lock(mutex_);
    if (--block->live > 0)
        return;
    if (block == current_) {
        block->used = kHeader;
        return;
    }
    ::munmap(block, kBlockSize);
    --blocks_;
}

std::size_t SlabAllocator::Blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}

}  // namespace platform
