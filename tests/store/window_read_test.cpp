/*
 * Checks fetchWindowSnapshots: which rows fall into a time window, how they are thinned to a row
 * budget, and whether repeated reads on one connection stay correct while the table changes. The
 * fixture writes through one store with a fake clock, and rows sit on a grid of 5 seconds, so the
 * expected rows can be worked out from their index. The later tests keep separate read-only stores
 * open over many reads and compare their answers with reads that name the newest time as the
 * anchor.
 */
#include "store/sqlite_snapshot_store.h"

#include "store_test_support.h"
#include "support/fake_clock.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>

namespace voltaro {
namespace {

using testing::FakeClock;
using testing::fullSnapshot;
using testing::process;
using testing::RawDatabase;
using testing::snapshotAt;
using testing::TemporaryFolder;
using testing::testOptions;
using Mode = SQLiteSnapshotStore::Mode;

// Whole seconds of this size are exact in a double, so subtracting kBase gives back exact offsets
// that can be compared with ==.
constexpr double kBase = 1700000000.0;

class WindowReadTest : public ::testing::Test {
protected:
    // The clock starts a day after the first row, so a window that wrongly ended at the clock
    // would miss the rows written by fill. The store is an optional because its options need the
    // clock's address before it can be built.
    WindowReadTest() : clock(Date::fromUnixSeconds(kBase + 86400)), path(tmp.file("db.sqlite")) {
        auto options = testOptions();
        options.clock = &clock;
        store.emplace(path, Mode::readWriteCreate, options);
    }

    // `count` snapshots 5 s apart from kBase, each with two processes and a hidden drain.
    void fill(int count) {
        for (int i = 0; i < count; ++i) {
            // The offset, the watts and the source flag all follow from i, so a row read back can
            // be matched to its index. The smaller drain comes first in both lists, which lets a
            // test see that reading sorts them.
            DrainSnapshot s = snapshotAt(kBase + 5.0 * i, 10 + i,
                                         {process(1, "small", 0.5), process(2, "big", 3.0)});
            s.processes[0].sourceFlags = {"f" + std::to_string(i)};
            s.hidden = {HiddenDrain{HiddenDrainKind::dockerContainer, "a", 0.1},
                        HiddenDrain{HiddenDrainKind::cloudflaredTunnel, "b", 0.2}};
            ASSERT_EQ(store->insert(s), SnapshotInsertOutcome::inserted);
        }
    }

    static std::vector<double> times(const std::vector<DrainSnapshot>& snapshots) {
        std::vector<double> result;
        for (const auto& s : snapshots) {
            result.push_back(s.timestamp.unixSeconds() - kBase);
        }
        return result;
    }

    FakeClock clock;
    TemporaryFolder tmp;
    std::string path;
    // Declared last and so destroyed first, while the clock it points to and the folder with its
    // file still exist.
    std::optional<SQLiteSnapshotStore> store;
};

TEST_F(WindowReadTest, EmptyDatabaseOrAnchorBeforeEverythingGivesNothing) {
    EXPECT_TRUE(store->fetchWindowSnapshots(3600, 100, std::nullopt).empty());
    fill(3);
    EXPECT_TRUE(store->fetchWindowSnapshots(3600, 100, Date::fromUnixSeconds(kBase - 1)).empty());
}

TEST_F(WindowReadTest, WithoutAnchorTheWindowEndsAtTheNewestSnapshotNotNow) {
    fill(3); // the clock reads a day later
    // The newest row is at 10, so the window runs from 3 to 10 and leaves out the row at 0.
    const auto result = store->fetchWindowSnapshots(7, 100, std::nullopt);
    EXPECT_EQ(times(result), (std::vector<double>{5, 10}));
}

TEST_F(WindowReadTest, WithoutAnchorOrDataTheWindowEndsNow) {
    store->insert(snapshotAt(kBase + 86400 - 30, 5));
    clock.setWall(Date::fromUnixSeconds(kBase + 86400));
    EXPECT_EQ(store->fetchWindowSnapshots(60, 100, std::nullopt).size(), 1U);
}

TEST_F(WindowReadTest, BothEndsAreInclusiveAndShortWindowsAreOneSecond) {
    fill(4); // 0, 5, 10, 15
    EXPECT_EQ(times(store->fetchWindowSnapshots(10, 100, Date::fromUnixSeconds(kBase + 15))),
              (std::vector<double>{5, 10, 15}));
    // Zero, negative and NaN spans all act as one second. An anchor at 6 covers 5 to 6 and finds
    // the row at 5, an anchor at 5 finds it at the end of the window, and an anchor at 7 covers 6
    // to 7 and finds nothing.
    for (double window : {0.0, -20.0, std::nan("")}) {
        SCOPED_TRACE(window);
        EXPECT_EQ(times(store->fetchWindowSnapshots(window, 100, Date::fromUnixSeconds(kBase + 6))),
                  (std::vector<double>{5}));
        EXPECT_EQ(times(store->fetchWindowSnapshots(window, 100, Date::fromUnixSeconds(kBase + 5))),
                  (std::vector<double>{5}));
        EXPECT_TRUE(
            store->fetchWindowSnapshots(window, 100, Date::fromUnixSeconds(kBase + 7)).empty());
    }
}

TEST_F(WindowReadTest, StrideThinsFromTheOldestRow) {
    fill(250);
    const Date anchor = Date::fromUnixSeconds(kBase + 5.0 * 249);
    struct Case {
        double window; // seconds back from the anchor
        // Sets the stride and is not a strict limit on the result. The cases fit a whole-number
        // division with a minimum of 1: 250 rows / 100 gives 2 and so 125 rows, while 150 / 100
        // gives 1 and returns all 150.
        std::int64_t maxRows;
        std::size_t expectedCount;
        double firstTime;
        double step;
    };
    const std::vector<Case> cases = {
        {5.0 * 249, 100, 125, 0, 10},        // 250 rows: stride 2
        {5.0 * 149, 100, 150, 5.0 * 100, 5}, // 150 rows: stride 1
        {5.0 * 99, 100, 100, 5.0 * 150, 5},  // 100 rows
        {5.0 * 98, 100, 99, 5.0 * 151, 5},   // 99 rows
        {5.0 * 249, 0, 1, 0, 0},             // maxRows below 1 acts as 1
        {5.0 * 249, 50000, 250, 0, 5},       // held to 10000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedCount);
        const auto result = store->fetchWindowSnapshots(c.window, c.maxRows, anchor);
        ASSERT_EQ(result.size(), c.expectedCount);
        for (std::size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(result[i].timestamp.unixSeconds() - kBase,
                      c.firstTime + c.step * static_cast<double>(i));
        }
    }
    // Children belong to their own snapshots, in descending drain.
    const auto thinned = store->fetchWindowSnapshots(5.0 * 249, 100, anchor);
    for (const auto& s : thinned) {
        // Recovers the index used by fill: a row 20 seconds after kBase has index 4, so it must
        // carry the flag "f4" and 14 W.
        const int index = static_cast<int>((s.timestamp.unixSeconds() - kBase) / 5);
        ASSERT_EQ(s.processes.size(), 2U);
        EXPECT_EQ(s.processes[0].name, "big");
        EXPECT_EQ(s.processes[1].sourceFlags,
                  std::vector<std::string>{"f" + std::to_string(index)});
        ASSERT_EQ(s.hidden.size(), 2U);
        EXPECT_EQ(s.hidden[0].identifier, "b");
        EXPECT_EQ(s.totalDischargeW, 10 + index);
    }
}

TEST_F(WindowReadTest, BatteryAndFullRowsRoundTrip) {
    store->insert(fullSnapshot(kBase));
    const auto result = store->fetchWindowSnapshots(60, 10, std::nullopt);
    // Must stop the test on a mismatch, since front() on an empty vector is undefined.
    ASSERT_EQ(result.size(), 1U);
    EXPECT_EQ(result.front(), testing::storedForm(fullSnapshot(kBase)));
}

// A window read again and again without an anchor (the details window's) keeps its rows' order
// and asks only for rows added since, and keeps the rows it returned; after every kind of change
// it must return what the thinning statement returns on a fresh connection. A follower that asks
// only for the chosen rows before a time gets the same rows up to that time.
TEST_F(WindowReadTest, FollowedWindowEqualsAFreshReadAfterEveryChange) {
    auto followedOptions = testOptions();
    followedOptions.clock = &clock;
    fill(250);
    // Both followers stay open through all steps, so whatever they remember from earlier reads is
    // put to the test. They are separate so that the reads with a before time cannot disturb what
    // the first one remembers.
    SQLiteSnapshotStore followed(path, Mode::readOnly, followedOptions);
    SQLiteSnapshotStore followedBefore(path, Mode::readOnly, followedOptions);
    // Carries on after the rows of fill and never goes back, so appended rows stay on the grid and
    // get new timestamps even after a purge.
    int next = 250;
    const auto append = [&](int count) {
        for (int i = 0; i < count; ++i, ++next) {
            DrainSnapshot s = snapshotAt(kBase + 5.0 * next, 10 + next,
                                         {process(1, "small", 0.5), process(2, "big", 3.0)});
            s.batteryStatus = BatteryStatusSample{};
            // The level runs through 50 to 56, so battery data attached to a neighbouring row
            // would show as a difference.
            s.batteryStatus->levelPercent = 50.0 + next % 7;
            ASSERT_EQ(store->insert(s), SnapshotInsertOutcome::inserted);
        }
    };
    // Needs at least one row. The step that purges everything calls it before the purge, and the
    // step after that only appends.
    const auto newest = [&] { return store->fetchLatest(1).front().timestamp.unixSeconds(); };
    struct Step {
        const char* what;
        std::function<void()> change;
        double window;
        std::int64_t maxRows;
    };
    // The steps build on one another, so their order matters. At first 600 seconds hold 121 rows,
    // as both ends count; a budget of 40 gives stride 3 and 41 rows. One added row moves the start
    // of the window by one row, so every third row is then a different set. A budget of 200 gives
    // stride 1.
    const std::vector<Step> steps{
        {"first read", [] {}, 600, 40},
        {"read again, nothing changed", [] {}, 600, 40},
        {"one row added: the thinning shifts", [&] { append(1); }, 600, 40},
        {"every row chosen, one added", [&] { append(1); }, 600, 200},
        {"every row chosen, read again", [] {}, 600, 200},
        {"three rows added", [&] { append(3); }, 600, 40},
        {"same window, other budget", [] {}, 600, 7},
        {"newest replaced by a better near-duplicate",
         [&] {
             // Only 0.2 seconds after the newest row, which is close enough to replace that row
             // instead of adding one.
             const double t = newest() + 0.2;
             ASSERT_EQ(store->insert(snapshotAt(t, 99, {process(3, "best", 50)})),
                       SnapshotInsertOutcome::replacedNearDuplicate);
         },
         600, 40},
        {"rows inside the window purged",
         [&] { store->purgeSnapshots(Date::fromUnixSeconds(newest() - 300)); }, 600, 40},
        {"a row stamped before the newest (clock set back)",
         [&] {
             // Falls between two grid rows, more than two seconds from either, so it is inserted
             // as a row of its own.
             ASSERT_EQ(store->insert(snapshotAt(newest() - 12.5, 7, {process(4, "late", 1)})),
                       SnapshotInsertOutcome::inserted);
         },
         600, 40},
        {"a row stamped before the window", [&] { store->insert(snapshotAt(kBase, 3)); }, 600, 40},
        {"another span", [] {}, 3600, 40},
        {"the first span again", [] {}, 600, 40},
        {"enough rows that the stride grows", [&] { append(300); }, 600, 40},
        {"everything purged", [&] { store->purgeSnapshots(Date::fromUnixSeconds(newest() + 1)); },
         600, 40},
        {"rows after an empty table", [&] { append(5); }, 600, 40},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const auto followedRows =
            followed.fetchWindowSnapshots(step.window, step.maxRows, std::nullopt);
        // A new connection remembers nothing from earlier steps, and the newest time is passed as
        // an explicit anchor, so its answer serves as the reference.
        SQLiteSnapshotStore fresh(path, Mode::readOnly, followedOptions);
        const auto latest = fresh.fetchLatest(1);
        const auto freshRows =
            latest.empty()
                ? std::vector<DrainSnapshot>{}
                : fresh.fetchWindowSnapshots(step.window, step.maxRows, latest.front().timestamp);
        // Two empty results would compare equal and prove nothing, so only the step that purges
        // everything may end without rows.
        EXPECT_FALSE(std::string(step.what) != "everything purged" && freshRows.empty());
        EXPECT_EQ(followedRows, freshRows);

        // Near the window's start, halfway through it, and at a chosen row's own time (which is
        // left out): the follower keeps keys only as far as the time asks, back and forth.
        for (const double share : {0.95, 0.5, 0.0}) {
            // Without this the last share would index into an empty vector.
            if (freshRows.empty()) {
                break;
            }
            const Date before = share > 0
                                    ? latest.front().timestamp.addingSeconds(-step.window * share)
                                    : freshRows[freshRows.size() / 2].timestamp;
            // The expected rows are cut from the already thinned result. The before time must
            // therefore not change the stride or its starting row, only drop the chosen rows at or
            // after that time.
            auto expected = freshRows;
            std::erase_if(expected,
                          [&](const DrainSnapshot& row) { return !(row.timestamp < before); });
            EXPECT_EQ(followedBefore.fetchWindowSnapshots(step.window, step.maxRows, std::nullopt,
                                                          before),
                      expected);
            EXPECT_EQ(fresh.fetchWindowSnapshots(step.window, step.maxRows,
                                                 latest.front().timestamp, before),
                      expected);
        }
    }
}

TEST_F(WindowReadTest, AFollowedWindowSeesARowRemovedByAnotherProgramWithinAMinuteOfReads) {
    auto followedOptions = testOptions();
    followedOptions.clock = &clock;
    fill(250);
    SQLiteSnapshotStore followed(path, Mode::readOnly, followedOptions);
    const auto newest = Date::fromUnixSeconds(kBase + 5.0 * 249);
    // Fills the follower's memory before the row disappears; without this read there would be
    // nothing outdated to detect.
    ASSERT_FALSE(followed.fetchWindowSnapshots(600, 40, std::nullopt).empty());
    // Neither the oldest nor the newest row of the window: no purge or replacement does this.
    RawDatabase(path).exec(
        "DELETE FROM snapshots WHERE timestamp = " + std::to_string(kBase + 5.0 * 200) + ";");
    // The window covers rows 129 to 249 with stride 3, so 198 and 201 were chosen but not 200.
    // Without row 200 each later row moves up one place, and 202 is chosen instead of 201. The
    // result changes although the deleted row was not in it.
    const auto expected = followed.fetchWindowSnapshots(600, 40, newest);
    bool seen = false;
    // Fifteen reads are a minute of the details window's reloads.
    for (int read = 0; read < 15 && !seen; ++read) {
        // An outdated answer is tolerated for some reads, and the loop ends at the first one that
        // matches.
        seen = followed.fetchWindowSnapshots(600, 40, std::nullopt) == expected;
    }
    EXPECT_TRUE(seen);
    // Reads once more, so that the follower has to stay correct after noticing the change.
    EXPECT_EQ(followed.fetchWindowSnapshots(600, 40, std::nullopt), expected);
}

} // namespace
} // namespace voltaro
