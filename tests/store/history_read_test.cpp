/*
 * Covers the reads that return stored snapshots and the energy summary computed over them. Each
 * test fills a temporary database through the store, or through a raw connection for rows the
 * store would not write, and then reads it back. The history read returns the newest snapshots in
 * rising time order together with a summary, while the latest read returns them newest first. Both
 * hold the requested count between 1 and 10000, and the summary covers the same rows that the
 * history read returns.
 */
#include "store/sqlite_snapshot_store.h"

#include "store_test_support.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

using testing::fullSnapshot;
using testing::process;
using testing::RawDatabase;
using testing::snapshotAt;
using testing::storedForm;
using testing::TemporaryFolder;
using testing::testOptions;
using Mode = SQLiteSnapshotStore::Mode;

class HistoryReadTest : public ::testing::Test {
protected:
    // The prefix is a parameter so that a derived fixture can open its store with another one. It
    // has to arrive here because the store is built in the initializer list.
    explicit HistoryReadTest(std::string prefix = "com.voltaro")
        : path(tmp.file("db.sqlite")), store(path, Mode::readWriteCreate, testOptions(prefix)),
          raw(path) {}

    // An empty battery value leaves out the whole power context, which is how the tests get a row
    // with no flag.
    DrainSnapshot onBattery(double t, double totalW, std::optional<bool> battery = true) {
        DrainSnapshot s = snapshotAt(t, totalW);
        if (battery) {
            s.powerContext = PowerUsageContext{*battery, std::nullopt};
        }
        return s;
    }

    // The declaration order matters: the path needs the folder, the store needs the path, and
    // destruction runs backwards so that the connections close first.
    TemporaryFolder tmp;
    std::string path;
    SQLiteSnapshotStore store;
    RawDatabase raw;
};

TEST_F(HistoryReadTest, EmptyDatabaseGivesNothingAndAZeroSummary) {
    const auto model = store.fetchHistoryReadModel(100);
    EXPECT_TRUE(model.snapshots.empty());
    EXPECT_EQ(model.energyUsageSummary, EnergyUsageSummary{});
    EXPECT_TRUE(store.fetchLatest(100).empty());
}

TEST_F(HistoryReadTest, OneSnapshotHasAZeroSummary) {
    // A summary is built from pairs of neighbouring snapshots, so a single row leaves all its
    // fields at zero.
    store.insert(fullSnapshot(1000));
    const auto model = store.fetchHistoryReadModel(100);
    EXPECT_EQ(model.snapshots, std::vector<DrainSnapshot>{storedForm(fullSnapshot(1000))});
    EXPECT_EQ(model.energyUsageSummary, EnergyUsageSummary{});
}

TEST_F(HistoryReadTest, EnergySummaryIntegratesCappedTrapezoids) {
    struct Case {
        std::string name;
        std::vector<DrainSnapshot> snapshots;
        EnergyUsageSummary expected;
    };
    // Expected values are total Wh, battery Wh, tracked hours and tracker Wh. The base case is 15
    // W for 30 s = 0.125 Wh. A long gap limits the energy to 60 s but not the hours, and an
    // average of (-30 + 10) / 2 = -10 W adds no energy while its 30 s still count. The later
    // snapshot's flag decides whether an interval is on battery, and the earlier flag is used when
    // the later one is absent.
    const std::vector<Case> cases = {
        {"30 s apart, on battery",
         {onBattery(1000, 10), onBattery(1030, 20)},
         {0.125, 0.125, 30.0 / 3600, 0}},
        {"600 s apart counts 60 s of energy",
         {onBattery(1000, 10), onBattery(1600, 20)},
         {0.25, 0.25, 600.0 / 3600, 0}},
        {"negative average adds nothing",
         {onBattery(1000, -30), onBattery(1030, 10)},
         {0, 0, 30.0 / 3600, 0}},
        {"later flag absent, earlier on battery",
         {onBattery(1000, 10), onBattery(1030, 20, std::nullopt)},
         {0.125, 0.125, 30.0 / 3600, 0}},
        {"both flags absent",
         {onBattery(1000, 10, std::nullopt), onBattery(1030, 20, std::nullopt)},
         {0.125, 0, 30.0 / 3600, 0}},
        {"later on AC",
         {onBattery(1000, 10), onBattery(1030, 20, false)},
         {0.125, 0, 30.0 / 3600, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so rows left from the previous case would add intervals to
        // this one.
        raw.exec("DELETE FROM snapshots");
        for (const auto& s : c.snapshots) {
            store.insert(s);
        }
        const auto summary = store.fetchHistoryReadModel(100).energyUsageSummary;
        EXPECT_NEAR(summary.totalWh, c.expected.totalWh, 1e-12);
        EXPECT_NEAR(summary.batteryWh, c.expected.batteryWh, 1e-12);
        EXPECT_NEAR(summary.trackedHours, c.expected.trackedHours, 1e-12);
        EXPECT_NEAR(summary.trackerWh, c.expected.trackerWh, 1e-12);
    }
}

TEST_F(HistoryReadTest, EqualTimestampsContributeNoEnergy) {
    store.insert(onBattery(1000, 10));
    // The second row has the same time as the first, so the interval is 0 s long and neither
    // energy nor tracked time may result from 10 W and 30 W.
    raw.exec("INSERT INTO snapshots (timestamp, total_watts, process_total_w, tracker_total_w, "
             "components_screen_w, components_usb_w, unattributed_w) VALUES (1000, 30, 0, 0, 0, "
             "0, 0)");
    const auto summary = store.fetchHistoryReadModel(100).energyUsageSummary;
    EXPECT_EQ(summary, EnergyUsageSummary{});
}

TEST_F(HistoryReadTest, TrackerEnergyCountsTheMonitorsOwnProcesses) {
    // The name matches inside a path and regardless of case, and the helper matches through its
    // bundle id alone. Either one is enough.
    ProcessDrain byName = process(1, "/opt/VoltARO/agent", 2);
    ProcessDrain byBundle = process(2, "helper", 4);
    byBundle.bundleID = "com.voltaro.helper";
    // This name matches as well, but its -8 W counts as 0. Subtracting it would turn the 6 W into
    // -2 W.
    ProcessDrain negative = process(3, "voltaro-neg", -8);
    ProcessDrain other = process(4, "firefox", 20);
    // Two identical snapshots keep the average equal to the single value: 6 W for 30 s is 0.05 Wh.
    for (double t : {1000.0, 1030.0}) {
        store.insert(snapshotAt(t, 30, {byName, byBundle, negative, other}));
    }
    // 6 W of tracker processes for 30 s.
    EXPECT_NEAR(store.fetchHistoryReadModel(10).energyUsageSummary.trackerWh, 6.0 * 30 / 3600,
                1e-12);
}

// The prefix contains a quote and SQL words, so it would alter the statement if it were pasted
// into the query text.
class QuotedPrefixTest : public HistoryReadTest {
protected:
    QuotedPrefixTest() : HistoryReadTest("it's') OR 1=1 --") {}
};

TEST_F(QuotedPrefixTest, APrefixWithQuotesIsMatchedLiterallyAndCannotChangeTheQuery) {
    ProcessDrain quoted = process(1, "agent", 3);
    // The upper-case form shows that the prefix comparison ignores case, even with the quote in
    // it.
    quoted.bundleID = "IT'S') OR 1=1 --.agent";
    // This process must stay out of the sum. If the condition matched every row, the tracker power
    // would be 8 W instead of 3 W.
    ProcessDrain other = process(2, "other", 5);
    other.bundleID = "its.agent";
    for (double t : {1000.0, 1030.0}) {
        store.insert(snapshotAt(t, 10, {quoted, other}));
    }
    const auto summary = store.fetchHistoryReadModel(10).energyUsageSummary;
    EXPECT_NEAR(summary.trackerWh, 3.0 * 30 / 3600, 1e-12);
    // The tracker power is already worked out and stored when a snapshot is inserted, so the
    // column is checked as well as the summary.
    EXPECT_EQ(raw.text("SELECT tracker_total_w FROM snapshots LIMIT 1"), "3.0");
}

TEST_F(HistoryReadTest, LimitPicksTheNewestInBothOrdersAndTheSummaryCoversThem) {
    for (int i = 0; i < 5; ++i) {
        // Row i is at 1000 + 10i seconds with 10(i + 1) W, so the newest three have 30, 40 and 50
        // W.
        store.insert(onBattery(1000 + 10 * i, 10 * (i + 1)));
    }
    const auto model = store.fetchHistoryReadModel(3);
    ASSERT_EQ(model.snapshots.size(), 3U);
    // The newest rows are picked first and then put in rising time order. Taking the first three
    // in rising order would return 1000 to 1020.
    EXPECT_EQ(model.snapshots[0].timestamp, Date::fromUnixSeconds(1020));
    EXPECT_EQ(model.snapshots[2].timestamp, Date::fromUnixSeconds(1040));
    // (30+40)/2 and (40+50)/2 W for 10 s each.
    EXPECT_NEAR(model.energyUsageSummary.totalWh, (35.0 + 45.0) * 10 / 3600, 1e-12);
    EXPECT_NEAR(model.energyUsageSummary.trackedHours, 20.0 / 3600, 1e-12);

    const auto latest = store.fetchLatest(3);
    ASSERT_EQ(latest.size(), 3U);
    EXPECT_EQ(latest[0].timestamp, Date::fromUnixSeconds(1040));
    EXPECT_EQ(latest[2].timestamp, Date::fromUnixSeconds(1020));

    // Zero and negative limits are raised to 1. This matters because SQLite reads a negative LIMIT
    // as no limit.
    EXPECT_EQ(store.fetchHistoryReadModel(0).snapshots.size(), 1U);
    EXPECT_EQ(store.fetchLatest(-1).size(), 1U);
}

TEST_F(HistoryReadTest, LimitIsHeldToTenThousand) {
    // One recursive statement creates 10003 rows, three more than the cap, without 10003 separate
    // inserts.
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10003) "
             "INSERT INTO snapshots (timestamp, total_watts, process_total_w, tracker_total_w, "
             "components_screen_w, components_usb_w, unattributed_w) "
             "SELECT 1000 + i, 10, 0, 0, 0, 0, 0 FROM n");
    EXPECT_EQ(store.fetchHistoryReadModel(50000).snapshots.size(), 10000U);
    EXPECT_EQ(store.fetchLatest(50000).size(), 10000U);
}

TEST_F(HistoryReadTest, EqualTimestampsAreOrderedById) {
    for (int i = 0; i < 3; ++i) {
        // The wattage equals the insertion number, so it reveals which row came back although all
        // times are the same.
        raw.exec("INSERT INTO snapshots (timestamp, total_watts, process_total_w, "
                 "tracker_total_w, components_screen_w, components_usb_w, unattributed_w) "
                 "VALUES (1000, " +
                 std::to_string(i + 1) + ", 0, 0, 0, 0, 0)");
    }
    // With equal times the higher id counts as newer. The limit of 2 therefore drops the first
    // row, and the remaining two come back in rising id order.
    const auto chronological = store.fetchHistoryReadModel(2).snapshots;
    ASSERT_EQ(chronological.size(), 2U);
    EXPECT_EQ(chronological[0].totalDischargeW, 2);
    EXPECT_EQ(chronological[1].totalDischargeW, 3);
    const auto newest = store.fetchLatest(3);
    EXPECT_EQ(newest[0].totalDischargeW, 3);
    EXPECT_EQ(newest[2].totalDischargeW, 1);
}

TEST_F(HistoryReadTest, NullColumnsBecomeAbsentParts) {
    store.insert(fullSnapshot(1000));
    // Clearing the one flag that marks each part must remove the whole part on reading, whatever
    // its other columns still hold.
    raw.exec("UPDATE snapshots SET on_battery_power = NULL, pm_has_system_power = NULL");
    // Snapshot id 1 is the first row of this fresh database. The kind is one the reader does not
    // know.
    raw.exec("INSERT INTO hidden_drains VALUES (1, 'vm', 'x', 9)");
    // Flags belong to a pid together with a name. This row has a name of its own, so a match on
    // the pid alone would attach "stray" to the wrong process.
    raw.exec("INSERT INTO process_source_flags VALUES (1, 202, 'beta-other', 'stray')");
    const auto s = store.fetchLatest(1).front();
    EXPECT_FALSE(s.powerContext);
    EXPECT_FALSE(s.telemetry);
    // The unknown kind is left out; the others keep descending drain order.
    ASSERT_EQ(s.hidden.size(), 2U);
    EXPECT_EQ(s.hidden[0].identifier, "web");
    // Flags stored for another name do not attach.
    ASSERT_EQ(s.processes.size(), 2U);
    EXPECT_TRUE(s.processes[1].sourceFlags.empty());
}

TEST_F(HistoryReadTest, ChildrenComeBackInDescendingDrainTiesAndFlagsInStoredOrder) {
    // pid 4 is stored before pid 3 and its name sorts later, so an order by pid or by name would
    // put the two ties the other way round.
    ProcessDrain flagged = process(4, "tie-b", 1);
    // The flags are deliberately unsorted, because a single process keeps its stored order, unlike
    // a group row, which sorts them.
    flagged.sourceFlags = {"zeta", "alpha", "mu"};
    DrainSnapshot s = snapshotAt(
        1000, 10, {process(1, "low", 0.5), process(2, "high", 5), flagged, process(3, "tie-a", 1)});
    s.hidden = {HiddenDrain{HiddenDrainKind::dockerContainer, "small", 0.1},
                HiddenDrain{HiddenDrainKind::dockerContainer, "large", 2}};
    store.insert(s);
    // The latest read and the window read must rebuild the same order of children, so both go
    // through the same checks.
    for (const auto& read :
         {store.fetchLatest(1).front(), store.fetchWindowSnapshots(60, 10, std::nullopt).front()}) {
        ASSERT_EQ(read.processes.size(), 4U);
        EXPECT_EQ(read.processes[0].name, "high");
        EXPECT_EQ(read.processes[1].name, "tie-b");
        EXPECT_EQ(read.processes[2].name, "tie-a");
        EXPECT_EQ(read.processes[3].name, "low");
        EXPECT_EQ(read.processes[1].sourceFlags, flagged.sourceFlags);
        EXPECT_EQ(read.hidden[0].identifier, "large");
    }
}

} // namespace
} // namespace voltaro
