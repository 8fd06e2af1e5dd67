#pragma once
// Objects of one size taken from 2 MiB blocks. The kernel may back such a block with one huge
// page, so filling it costs one page fault instead of 512: a run over a hundred thousand files
// builds as many orders at once, and on a virtual machine the page faults were most of that time.
#include <cstddef>
#include <mutex>

namespace platform {

class SlabAllocator {
public:
    explicit SlabAllocator(std::size_t objectSize);
    // Unmaps the current block if it is empty; a block still holding objects stays mapped.
    ~SlabAllocator();
    SlabAllocator(const SlabAllocator&) = delete;
    SlabAllocator& operator=(const SlabAllocator&) = delete;

    std::size_t ObjectSize() const { return size_; }
    // Memory for one object of ObjectSize() bytes; throws std::bad_alloc.
    void* Allocate();
    // p must come from Allocate of this allocator. A block is unmapped when its last object goes.
    void Free(void* p) noexcept;
    // Blocks now mapped (for tests).
    std::size_t Blocks() const;

private:
    struct Block;
    Block* NewBlock();

    const std::size_t size_;
    mutable std::mutex mutex_;
    Block* current_ = nullptr;
    std::size_t blocks_ = 0;
};

}  // namespace platform
