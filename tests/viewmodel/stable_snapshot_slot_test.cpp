#include "viewmodel/stable_snapshot_slot.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

DrainSnapshot snapshotNamed(const std::string& name, double timestamp) {
    DrainSnapshot snapshot;
    snapshot.timestamp = Date(timestamp);
    ProcessDrain row;
    row.pid = 7;
    row.name = name;
    snapshot.processes.push_back(row);
    return snapshot;
}

// The slot refers to the published snapshot instead of copying it; whatever replaces the
// published snapshot afterwards, the slot must still give the rows it had when it was taken.
TEST(StableSnapshotSlot, KeepsThePublishedRowsWhenThePublishedSnapshotIsReplaced) {
    DrainSnapshot published = snapshotNamed("first", 1);
    StableSnapshotSlot slot(published);
    EXPECT_FALSE(slot);
    EXPECT_EQ(slot.value(), std::nullopt);

    slot.followPublished();
    ASSERT_TRUE(slot);
    EXPECT_EQ(&*slot, &published);

    const DrainSnapshot expected = published;
    slot.publishedWillChange(published);
    published = snapshotNamed("second", 2);
    EXPECT_EQ(*slot, expected);
    EXPECT_EQ(slot->processes.front().name, "first");

    // Already holding its own rows: a later replacement leaves them alone.
    slot.publishedWillChange(published);
    published = snapshotNamed("third", 3);
    EXPECT_EQ(slot.value(), expected);

    // An assigned snapshot is a copy of its own.
    const DrainSnapshot stored = snapshotNamed("stored", 4);
    slot = stored;
    slot.publishedWillChange(published);
    EXPECT_EQ(*slot, stored);

    slot.followPublished();
    EXPECT_EQ(*slot, published);
}

} // namespace
} // namespace voltaro
