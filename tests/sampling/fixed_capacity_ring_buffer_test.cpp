/*
 * Checks a ring buffer of fixed capacity through what it returns and the order of its elements,
 * oldest first. Adding to a full buffer hands back the value it pushed out, so the tests compare
 * return values as well as contents. Replacing and refilling are tried on buffers that have
 * already wrapped, where the oldest element need not sit at the start of the storage.
 */
#include "sampling/fixed_capacity_ring_buffer.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {
namespace {

using Strings = std::vector<std::string>;

TEST(FixedCapacityRingBufferTest, AppendEvictsTheOldestOnceFull) {
    FixedCapacityRingBuffer<std::string> buffer(3);
    EXPECT_EQ(buffer.append("a"), std::nullopt);
    EXPECT_EQ(buffer.append("b"), std::nullopt);
    EXPECT_EQ(buffer.append("c"), std::nullopt);
    EXPECT_EQ(buffer.elements(), (Strings{"a", "b", "c"}));
    EXPECT_EQ(buffer.append("d"), "a");
    EXPECT_EQ(buffer.elements(), (Strings{"b", "c", "d"}));
    EXPECT_EQ(buffer.append("e"), "b");
    EXPECT_EQ(buffer.elements(), (Strings{"c", "d", "e"}));
}

TEST(FixedCapacityRingBufferTest, ReplaceLastTargetsTheNewestEvenWhenWrapped) {
    FixedCapacityRingBuffer<std::string> buffer(3);
    for (const char* s : {"a", "b", "c", "d", "e"}) {
        buffer.append(s);
    }
    EXPECT_EQ(buffer.replaceLast("E"), "e");
    EXPECT_EQ(buffer.elements(), (Strings{"c", "d", "E"}));

    FixedCapacityRingBuffer<std::string> empty(3);
    // With nothing to replace, replaceLast adds the value and reports none displaced.
    EXPECT_EQ(empty.replaceLast("x"), std::nullopt);
    EXPECT_EQ(empty.elements(), (Strings{"x"}));
}

TEST(FixedCapacityRingBufferTest, ReplaceAllKeepsTheLastCapacityElements) {
    struct Case {
        Strings input;
        Strings kept;
    };
    for (const auto& c : {Case{{"1", "2", "3", "4", "5"}, {"3", "4", "5"}},
                          Case{{"1", "2"}, {"1", "2"}}, Case{{}, {}}}) {
        FixedCapacityRingBuffer<std::string> buffer(3);
        // Four appends leave the buffer full and wrapped, so old contents would show if the refill
        // kept any.
        for (const char* s : {"x", "y", "z", "w"}) {
            buffer.append(s);
        }
        buffer.replaceAll(c.input);
        EXPECT_EQ(buffer.elements(), c.kept);
        EXPECT_EQ(buffer.count(), static_cast<std::int64_t>(c.kept.size()));
        // Appending continues after the kept elements.
        buffer.append("n");
        auto expected = c.kept;
        expected.push_back("n");
        // At most one element goes: kept 3, 4, 5 plus n makes four and drops 3, while 1, 2 plus n
        // still fits.
        if (expected.size() > 3) {
            expected.erase(expected.begin());
        }
        EXPECT_EQ(buffer.elements(), expected);
    }
}

TEST(FixedCapacityRingBufferTest, CapacityOneAndBelow) {
    for (const std::int64_t capacity : {1, 0, -5}) {
        // Capacities 0 and -5 are raised to 1, so append has a slot to write to.
        FixedCapacityRingBuffer<int> buffer(capacity);
        EXPECT_EQ(buffer.capacity(), 1);
        EXPECT_EQ(buffer.append(1), std::nullopt);
        EXPECT_EQ(buffer.append(2), 1);
        EXPECT_EQ(buffer.append(3), 2);
        EXPECT_EQ(buffer.elements(), std::vector<int>{3});
    }
}

TEST(FixedCapacityRingBufferTest, CopiesAreIndependent) {
    FixedCapacityRingBuffer<int> a(2);
    a.append(1);
    auto b = a;
    b.append(2);
    EXPECT_EQ(a.elements(), std::vector<int>{1});
    EXPECT_EQ(b.elements(), (std::vector<int>{1, 2}));
}

} // namespace
} // namespace voltaro
