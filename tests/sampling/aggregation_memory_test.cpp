#include "sampling/aggregation_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace voltaro {
namespace {

struct Block {
    void* p;
    std::size_t bytes;
    std::size_t alignment;
    unsigned char fill;
};

// Every block keeps what was written into all of it: no two blocks share a byte.
void expectIntact(const std::vector<Block>& blocks) {
    for (const auto& b : blocks) {
        const auto* bytes = static_cast<const unsigned char*>(b.p);
        for (std::size_t i = 0; i < b.bytes; ++i) {
            ASSERT_EQ(bytes[i], b.fill) << b.bytes << " bytes, byte " << i;
        }
    }
}

TEST(SlabMemoryTest, BlocksOfEverySizeAreApartAlignedAndReused) {
    SlabMemory memory;
    const struct {
        std::size_t bytes;
        std::size_t alignment;
    } shapes[] = {{0, 1},   {1, 1},    {8, 8},   {16, 16}, {17, 8},    {48, 8},
                  {100, 4}, {511, 16}, {512, 8}, {513, 8}, {4096, 16}, {64, 64}};
    std::vector<Block> blocks;
    // Enough to fill several slabs.
    for (int round = 0; round < 2000; ++round) {
        for (const auto& shape : shapes) {
            void* p = memory.allocate(shape.bytes, shape.alignment);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % shape.alignment, 0u) << shape.bytes;
            const auto fill = static_cast<unsigned char>(blocks.size() * 7 + 1);
            std::memset(p, fill, shape.bytes);
            blocks.push_back({p, shape.bytes, shape.alignment, fill});
        }
    }
    expectIntact(blocks);
    std::vector<void*> zeroSized;
    for (const auto& b : blocks) {
        if (b.bytes == 0) {
            zeroSized.push_back(b.p);
        }
    }
    std::sort(zeroSized.begin(), zeroSized.end());
    EXPECT_EQ(std::adjacent_find(zeroSized.begin(), zeroSized.end()), zeroSized.end())
        << "every block is its own, even an empty one";
    const std::size_t slabs = memory.slabCount();
    EXPECT_GT(slabs, 1u);

    // Half given back and taken again in the same sizes: the freed blocks serve, no new slab.
    std::vector<Block> kept;
    std::vector<Block> again;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i % 2 == 0) {
            memory.deallocate(blocks[i].p, blocks[i].bytes, blocks[i].alignment);
            again.push_back(blocks[i]);
        } else {
            kept.push_back(blocks[i]);
        }
    }
    for (auto& b : again) {
        b.p = memory.allocate(b.bytes, b.alignment);
        b.fill = static_cast<unsigned char>(b.fill ^ 0x5a);
        std::memset(b.p, b.fill, b.bytes);
        kept.push_back(b);
    }
    expectIntact(kept);
    EXPECT_EQ(memory.slabCount(), slabs);
    for (const auto& b : kept) {
        memory.deallocate(b.p, b.bytes, b.alignment);
    }
}

TEST(SlabMemoryTest, SlabsLeftEmptyGoBackToTheSystem) {
    SlabMemory memory;
    // A burst's rows, then some that stay, in two sizes.
    std::vector<Block> burst;
    for (int i = 0; i < 60'000; ++i) {
        const std::size_t bytes = i % 3 == 0 ? 160 : 48;
        void* p = memory.allocate(bytes, 8);
        std::memset(p, 0x11, bytes);
        burst.push_back({p, bytes, 8, 0x11});
    }
    std::vector<Block> staying;
    for (int i = 0; i < 2000; ++i) {
        void* p = memory.allocate(64, 8);
        std::memset(p, 0x22, 64);
        staying.push_back({p, 64, 8, 0x22});
    }
    const std::size_t full = memory.slabCount();
    ASSERT_GT(full, 10u);
    for (const auto& b : burst) {
        memory.deallocate(b.p, b.bytes, b.alignment);
    }
    // The staying rows hold the last slab or two; every other one went back.
    EXPECT_LE(memory.slabCount(), 2 + SlabMemory::kEmptySlabsKept) << full << " before";
    expectIntact(staying);
    // Taken again, in a size the given-back slabs held.
    std::vector<Block> again;
    for (int i = 0; i < 20'000; ++i) {
        void* p = memory.allocate(160, 8);
        std::memset(p, 0x33, 160);
        again.push_back({p, 160, 8, 0x33});
    }
    expectIntact(staying);
    expectIntact(again);
    for (const auto& b : staying) {
        memory.deallocate(b.p, b.bytes, b.alignment);
    }
    for (const auto& b : again) {
        memory.deallocate(b.p, b.bytes, b.alignment);
    }
}

TEST(SlabMemoryTest, TheRowsTypesAllocateThroughIt) {
    // The containers the periods keep, through the allocator every one of them uses.
    AggregationString text(200, 'x');
    text += "a longer text than a string keeps inside itself";
    const AggregationString copy = text;
    EXPECT_EQ(copy, text);
    std::vector<int, AggregationAllocator<int>> numbers(1000, 3);
    EXPECT_EQ(numbers.back(), 3);
    EXPECT_TRUE(AggregationAllocator<int>() == AggregationAllocator<char>());
}

} // namespace
} // namespace voltaro
