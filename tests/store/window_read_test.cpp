#include "store/sqlite_snapshot_store.h"

#include "store_test_support.h"
#include "support/fake_clock.h"

#include <cmath>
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

constexpr double kBase = 1700000000.0;

class WindowReadTest : public ::testing::Test {
protected:
    WindowReadTest() : clock(Date::fromUnixSeconds(kBase + 86400)), path(tmp.file("db.sqlite")) {
        auto options = testOptions();
        options.clock = &clock;
        store.emplace(path, Mode::readWriteCreate, options);
    }

    // `count` snapshots 5 s apart from kBase, each with two processes and a hidden drain.
    void fill(int count) {
        for (int i = 0; i < count; ++i) {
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
    std::optional<SQLiteSnapshotStore> store;
};

TEST_F(WindowReadTest, EmptyDatabaseOrAnchorBeforeEverythingGivesNothing) {
    EXPECT_TRUE(store->fetchWindowSnapshots(3600, 100, std::nullopt).empty());
    fill(3);
    EXPECT_TRUE(store->fetchWindowSnapshots(3600, 100, Date::fromUnixSeconds(kBase - 1)).empty());
}

TEST_F(WindowReadTest, WithoutAnchorTheWindowEndsAtTheNewestSnapshotNotNow) {
    fill(3); // the clock reads a day later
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
    ASSERT_EQ(result.size(), 1U);
    EXPECT_EQ(result.front(), testing::storedForm(fullSnapshot(kBase)));
}

} // namespace
} // namespace voltaro
