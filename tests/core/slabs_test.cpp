// Objects of one size from 2 MiB blocks: no two overlap, every block goes once its last object
// does, and the allocator holds up under several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/Slabs.h"

using platform::SlabAllocator;

namespace {

constexpr std::size_t kObject = 200;

// Fills an object with its own index so that an overlap shows as a changed value.
void Stamp(void* p, std::uint32_t index) {
    auto* bytes = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i + sizeof index <= kObject; i += sizeof index)
        std::memcpy(bytes + i, &index, sizeof index);
}

bool HasStamp(const void* p, std::uint32_t index) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i + sizeof index <= kObject; i += sizeof index) {
        std::uint32_t v;
        std::memcpy(&v, bytes + i, sizeof v);
        if (v != index)
            return false;
    }
    return true;
}

TEST(Slabs, ObjectsAcrossBlocksNeverOverlapAndBlocksGoWithTheirLastObject) {
    SlabAllocator slabs(kObject);
    EXPECT_GE(slabs.ObjectSize(), kObject);
    // Enough for a few blocks.
    const std::uint32_t count = 3 * (std::uint32_t{2} << 20) / kObject;
    std::vector<void*> objects;
    for (std::uint32_t i = 0; i < count; ++i) {
        void* p = slabs.Allocate();
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
        Stamp(p, i);
        objects.push_back(p);
    }
    EXPECT_GE(slabs.Blocks(), 4u);
    for (std::uint32_t i = 0; i < count; ++i)
        ASSERT_TRUE(HasStamp(objects[i], i)) << "object " << i << " was overwritten";

    // One object of the first block outlives all others: only its block and the current one stay.
    std::vector<std::uint32_t> order(count - 1);
    for (std::uint32_t i = 0; i < count - 1; ++i)
        order[i] = i + 1;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (std::uint32_t i : order)
        slabs.Free(objects[i]);
    EXPECT_EQ(slabs.Blocks(), 2u);
    EXPECT_TRUE(HasStamp(objects[0], 0));
    slabs.Free(objects[0]);
    EXPECT_EQ(slabs.Blocks(), 1u);

    // The empty current block is used again rather than a new one mapped.
    void* again = slabs.Allocate();
    Stamp(again, 1);
    EXPECT_EQ(slabs.Blocks(), 1u);
    slabs.Free(again);
    slabs.Free(nullptr);
}

TEST(Slabs, ThreadsAllocatingAndFreeingTogetherKeepTheirObjects) {
    SlabAllocator slabs(kObject);
    constexpr int kThreads = 4;
    constexpr std::uint32_t kPerThread = 20000;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<void*> mine;
            for (std::uint32_t i = 0; i < kPerThread; ++i) {
                mine.push_back(slabs.Allocate());
                Stamp(mine.back(), t * kPerThread + i);
                // Free every other one at once, so blocks fill and empty while others work.
                if (i % 2 == 1) {
                    slabs.Free(mine.back());
                    mine.pop_back();
                }
            }
            for (std::size_t k = 0; k < mine.size(); ++k)
                failures[t] +=
                    HasStamp(mine[k], t * kPerThread + static_cast<std::uint32_t>(2 * k)) ? 0 : 1;
            for (void* p : mine)
                slabs.Free(p);
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(slabs.Blocks(), 1u);
}

}  // namespace
