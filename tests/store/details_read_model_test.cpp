/*
 * Runs the details query of the store against a real database file and checks the complete model
 * it returns. Snapshots go in through the store, and a second raw connection writes row states
 * that the store's own input types cannot express. The tests then fetch with a window length, a
 * series limit, an optional anchor time and a fallback snapshot. The window ends at the anchor, or
 * at the newest stored snapshot when none is given, and the fallback supplies the model when no
 * row falls inside.
 */
#include "store/sqlite_snapshot_store.h"

#include "naming/process_attribution_presentation_service.h"
#include "store_test_support.h"

#include <cmath>
#include <gtest/gtest.h>

namespace voltaro {
namespace {

using testing::process;
using testing::RawDatabase;
using testing::snapshotAt;
using testing::storedForm;
using testing::TemporaryFolder;
using testing::testOptions;
using Mode = SQLiteSnapshotStore::Mode;

class DetailsReadModelTest : public ::testing::Test {
protected:
    // The store is opened first in create mode, so the raw connection joins a file that already
    // has its tables.
    DetailsReadModelTest()
        : path(tmp.file("db.sqlite")), store(path, Mode::readWriteCreate, testOptions()),
          raw(path) {}

    // The negative values are deliberate: the averages must show 3 W for the processes, not 1 W,
    // and 0 for the screen. Time 5000 is distinctive enough to prove that the empty model takes
    // its window from here.
    DrainSnapshot fallback() {
        DrainSnapshot s = snapshotAt(5000, 7, {process(9, "fallback", -2), process(8, "f2", 3)});
        s.hidden = {HiddenDrain{HiddenDrainKind::launchdService, "svc", 1}};
        s.powerContext = PowerUsageContext{true, 50};
        s.components.screenW = -1;
        s.components.usbW = 2;
        return s;
    }

    // The single process draws half the total, which makes process averages easy to predict. When
    // onBattery is empty there is no power context at all, and a level passed along with it is
    // dropped.
    DrainSnapshot sample(double t, double totalW, std::optional<double> level = std::nullopt,
                         std::optional<bool> onBattery = true) {
        DrainSnapshot s = snapshotAt(t, totalW, {process(1, "app", totalW / 2)});
        if (onBattery) {
            s.powerContext = PowerUsageContext{*onBattery, level};
        }
        return s;
    }

    // Members are built in this order and destroyed in reverse, so both connections close before
    // the folder object goes away. The path must precede the two members that open it.
    TemporaryFolder tmp;
    std::string path;
    SQLiteSnapshotStore store;
    RawDatabase raw;
};

TEST_F(DetailsReadModelTest, AnEmptyWindowGivesTheFallbacksEmptyModel) {
    const DrainSnapshot f = fallback();
    // Both ways of reaching an empty window must give the same result, so they share one set of
    // checks.
    const auto check = [&](const DetailsPipelineOutput& out) {
        EXPECT_EQ(out.snapshotCount, 0);
        EXPECT_EQ(out.windowStart, f.timestamp);
        EXPECT_EQ(out.windowEnd, f.timestamp);
        EXPECT_EQ(out.rangeSnapshot, f);
        EXPECT_TRUE(out.onBatteryPower);
        // The workloads are listed from the fallback, but their energy map stays empty because
        // there was no window to integrate.
        EXPECT_EQ(out.hiddenDrains, f.hidden);
        EXPECT_TRUE(out.hiddenTotalWhByID.empty());
        EXPECT_TRUE(out.systemPowerPoints.empty());
        EXPECT_TRUE(out.processGroups.empty());
        EXPECT_EQ(out.componentAverages.totalW, 7);
        EXPECT_EQ(out.componentAverages.processW, 3);
        EXPECT_EQ(out.componentAverages.screenW, 0);
        EXPECT_EQ(out.componentAverages.usbW, 2);
        EXPECT_EQ(out.energySummary, EnergyUsageSummary{});
        EXPECT_FALSE(out.batteryDrainRatePerHour);
    };
    // Empty database: the anchor is the fallback's time.
    check(store.fetchDetailsReadModel(3600, 5, std::nullopt, f));
    // An anchor before every stored snapshot.
    store.insert(sample(9000, 10));
    // The only stored snapshot, at 9000, is later than the anchor at 100. It must not be pulled
    // in, although the database is no longer empty.
    check(store.fetchDetailsReadModel(3600, 5, Date::fromUnixSeconds(100), f));
}

TEST_F(DetailsReadModelTest, OneSnapshotGivesOnePointLinesAndItsOwnAverages) {
    DrainSnapshot only = sample(1000, 10, 80);
    // The component line clips the sum, not its parts: -4 + 1 = -3 W becomes 0, whereas clipping
    // first would show 1 W. The averages do clip each part by itself.
    only.components.screenW = -4;
    only.components.usbW = 1;
    only.unattributedW = -2;
    store.insert(only);
    const auto out = store.fetchDetailsReadModel(3600, 5, std::nullopt, fallback());
    EXPECT_EQ(out.snapshotCount, 1);
    EXPECT_EQ(out.windowStart, out.windowEnd);
    for (const auto* line :
         {&out.systemPowerPoints, &out.processPowerPoints, &out.componentPowerPoints,
          &out.unattributedPowerPoints, &out.batteryLevelPoints}) {
        ASSERT_EQ(line->size(), 1U);
        EXPECT_EQ(line->front().xOffset, 0.0F);
    }
    EXPECT_EQ(out.componentPowerPoints[0].y, 0.0F);     // -3 W shows as 0
    EXPECT_EQ(out.unattributedPowerPoints[0].y, -2.0F); // carried unchanged
    // Energy needs a pair of snapshots. With one there is no sampled time either, so the averages
    // below come from the snapshot's own values.
    EXPECT_EQ(out.energySummary, EnergyUsageSummary{});
    EXPECT_EQ(out.componentAverages.totalW, 10);
    EXPECT_EQ(out.componentAverages.screenW, 0);
    // The comparison uses the form a snapshot has after being stored, since writing and reading
    // back may not reproduce the input exactly.
    EXPECT_EQ(out.rangeSnapshot, storedForm(only));
    EXPECT_EQ(out.metrics, DetailsPipelineMetrics{});
    EXPECT_FALSE(out.batteryDrainRatePerHour);
}

TEST_F(DetailsReadModelTest, WindowEnergyAndAveragesFromSql) {
    store.insert(sample(1000, 10));
    store.insert(sample(1600, 20));
    const auto out = store.fetchDetailsReadModel(3600, 5, std::nullopt, fallback());
    // The average of 15 W counts for 60 s of the 600 s gap: 15 x 60 / 3600 = 0.25 Wh. The tracked
    // hours still cover the full 600 s.
    EXPECT_NEAR(out.energySummary.totalWh, 0.25, 1e-12);
    EXPECT_NEAR(out.energySummary.batteryWh, 0.25, 1e-12);
    EXPECT_NEAR(out.energySummary.trackedHours, 600.0 / 3600, 1e-12);
    // Averages over the 60 s of sampled time.
    EXPECT_NEAR(out.componentAverages.totalW, 15, 1e-9);
    // The processes draw 5 W and then 10 W. Dividing by the tracked 600 s instead of the capped 60
    // s would give 0.75 W here and 1.5 W for the total.
    EXPECT_NEAR(out.componentAverages.processW, 7.5, 1e-9);
    ASSERT_EQ(out.systemPowerPoints.size(), 2U);
    EXPECT_EQ(out.systemPowerPoints[1].xOffset, 600.0F);
    EXPECT_EQ(out.systemPowerPoints[1].y, 20.0F);
}

TEST_F(DetailsReadModelTest, ShortWindowsAreOneSecondWithBothEndsIncluded) {
    store.insert(sample(1000, 10));
    store.insert(sample(1001, 12));
    store.insert(sample(1002.5, 14));
    // Zero, negative and NaN lengths all become one second. Anchored at 1001, the window runs from
    // 1000 to 1001 and holds both end rows, while 1002.5 lies after the anchor.
    for (double window : {0.0, -5.0, std::nan("")}) {
        SCOPED_TRACE(window);
        EXPECT_EQ(store.fetchDetailsReadModel(window, 5, Date::fromUnixSeconds(1001), fallback())
                      .snapshotCount,
                  2);
    }
}

TEST_F(DetailsReadModelTest, BatteryPointsFlagsAndDrainRate) {
    store.insert(sample(1000, 10, 80));
    // A snapshot without a level adds no battery point, which is why three rows give two points.
    store.insert(sample(1900, 10, std::nullopt));
    DrainSnapshot last = sample(2800, 10, 79, std::nullopt);
    store.insert(last);
    // Written directly because the sample helper cannot give a level without a battery flag.
    raw.exec("UPDATE snapshots SET battery_level_percent = 79 WHERE timestamp = 2800");
    const auto out = store.fetchDetailsReadModel(3600, 5, std::nullopt, fallback());
    ASSERT_EQ(out.batteryLevelPoints.size(), 2U);
    // 80 % to 79 % over 1800 s; the newest row has no flag, so not on battery.
    ASSERT_TRUE(out.batteryDrainRatePerHour);
    // The point at 2800 is alone in its last 900 s, so the rate falls back to both points: -1 % in
    // half an hour.
    EXPECT_NEAR(*out.batteryDrainRatePerHour, -2.0, 1e-9);
    EXPECT_FALSE(out.onBatteryPower);
}

TEST_F(DetailsReadModelTest, GroupsHiddenAndSeriesComeFromTheWindow) {
    // X draws 3 W and then 2 W, and Y a steady 4 W. Over 30 s that is 0.0208 Wh against 0.0333 Wh,
    // so Y leads.
    DrainSnapshot a =
        snapshotAt(1000, 10,
                   {process(1, "x1", 2, std::string("X")), process(2, "x2", 1, std::string("X")),
                    process(3, "y", 4, std::string("Y"))});
    a.hidden = {HiddenDrain{HiddenDrainKind::dockerContainer, "old", 3}};
    DrainSnapshot b = snapshotAt(
        1030, 10, {process(1, "x1", 2, std::string("X")), process(3, "y", 4, std::string("Y"))});
    b.hidden = {HiddenDrain{HiddenDrainKind::cloudflaredTunnel, "t", 1}};
    store.insert(a);
    store.insert(b);
    // Adds a row of a kind the reader does not know. It must vanish from both the list and the
    // totals without failing the fetch.
    raw.exec("INSERT INTO hidden_drains VALUES ((SELECT MAX(id) FROM snapshots), 'vm', 'q', 5)");

    const auto out = store.fetchDetailsReadModel(3600, 1, std::nullopt, fallback());
    ASSERT_EQ(out.processGroups.size(), 2U);
    EXPECT_EQ(out.processGroups[0].canonicalName, "Y");
    EXPECT_NEAR(out.processGroups[0].totalEnergyWh, 4.0 * 30 / 3600, 1e-12);
    EXPECT_EQ(out.processGroups[1].processes.size(), 2U); // group row + x1 of the newest
    EXPECT_EQ(out.processGroups[1].processes[0].pid,
              ProcessAttributionPresentationService::stableSyntheticPID("X"));
    // The series limit of 1 applies to the chart lines and leaves both process groups in place.
    ASSERT_EQ(out.appPowerSeries.size(), 1U);
    EXPECT_EQ(out.appPowerSeries[0].label, "Y");
    ASSERT_EQ(out.hiddenDrains.size(), 1U);
    EXPECT_EQ(out.hiddenDrains[0].identifier, "t");
    // The totals hold "old" and the tunnel. "old" falls from 3 W to absent, which averages 1.5 W,
    // and it is no longer in the newest list.
    EXPECT_EQ(out.hiddenTotalWhByID.size(), 2U);
    EXPECT_NEAR(out.hiddenTotalWhByID.at("docker_container-old"), 1.5 * 30 / 3600, 1e-12);
    EXPECT_FALSE(out.hiddenTotalWhByID.contains("vm-q"));
}

TEST_F(DetailsReadModelTest, AnEarlierAnchorReadsThatWindowsNewestSnapshotById) {
    DrainSnapshot older = sample(1000, 10, 70);
    // The distinct process shows that the children belong to the chosen snapshot too. Reading the
    // newest row of the whole table would return the one from 5000.
    older.processes = {process(5, "older", 3)};
    store.insert(older);
    store.insert(sample(5000, 20));
    const auto out = store.fetchDetailsReadModel(60, 5, Date::fromUnixSeconds(1000), fallback());
    EXPECT_EQ(out.snapshotCount, 1);
    EXPECT_EQ(out.rangeSnapshot, storedForm(older));
}

} // namespace
} // namespace voltaro
