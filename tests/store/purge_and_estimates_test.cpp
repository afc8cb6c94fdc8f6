/*
 * These tests drive one store on a temporary file and check the result from two sides: through the
 * store's own reads, and through a second, raw connection to the same file that counts rows or
 * plants values. The purge tests pin the cutoff, the removal of child rows and what a purge leaves
 * alone. The estimate tests follow a row from insert through evaluation to the two reads, which
 * sort in opposite directions. The last test needs no file and checks the status texts alone.
 */
#include "store/sqlite_snapshot_store.h"

#include "store_test_support.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace voltaro {
namespace {

using testing::fullSnapshot;
using testing::RawDatabase;
using testing::snapshotAt;
using testing::TemporaryFolder;
using testing::testOptions;
using Mode = SQLiteSnapshotStore::Mode;

// Members are built in the order they are declared, and each needs the one before: the folder
// gives the path, the store creates the file and its tables, and only then does the raw connection
// open it. Destruction runs backwards, so both connections are gone before the folder object is.
class StoreFixture : public ::testing::Test {
protected:
    StoreFixture()
        : path(tmp.file("db.sqlite")), store(path, Mode::readWriteCreate, testOptions()),
          raw(path) {}

    // The table name is pasted into the SQL as it stands, so pass only literal names.
    std::int64_t count(const std::string& table) {
        return raw.integer("SELECT COUNT(*) FROM " + table);
    }

    TemporaryFolder tmp;
    std::string path;
    SQLiteSnapshotStore store;
    RawDatabase raw;
};

using PurgeTest = StoreFixture;

TEST_F(PurgeTest, DeletesStrictlyOlderSnapshotsWithAllTheirChildren) {
    for (double t : {1000.0, 2000.0, 3000.0}) {
        store.insert(fullSnapshot(t));
    }
    // The cutoff is exclusive: with rows at 1000, 2000 and 3000 only the first goes. The result
    // counts snapshots, not the child rows removed with them.
    EXPECT_EQ(store.purgeSnapshots(Date::fromUnixSeconds(2000)), 1);
    EXPECT_EQ(count("snapshots"), 2);
    EXPECT_EQ(raw.integer("SELECT MIN(timestamp) FROM snapshots"), 2000);
    // Two rows of every child table per remaining snapshot, nothing orphaned.
    EXPECT_EQ(count("process_samples"), 4);
    EXPECT_EQ(count("process_source_flags"), 4);
    EXPECT_EQ(count("hidden_drains"), 4);
    EXPECT_EQ(count("battery_status_samples"), 2);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM process_samples WHERE snapshot_id NOT IN (SELECT "
                          "id FROM snapshots)"),
              0);
}

TEST_F(PurgeTest, NothingOlderLeavesTheFileAlone) {
    store.insert(fullSnapshot(5000));
    const auto walBefore = std::filesystem::file_size(path + "-wal");
    // An empty log would let the size comparison below pass without showing anything.
    ASSERT_GT(walBefore, 0U);
    EXPECT_EQ(store.purgeSnapshots(Date::fromUnixSeconds(5000)), 0);
    EXPECT_EQ(std::filesystem::file_size(path + "-wal"), walBefore);
    EXPECT_EQ(count("snapshots"), 1);
}

TEST_F(PurgeTest, EstimatesSurviveThePurge) {
    store.insert(fullSnapshot(1000));
    EstimateTrackingEstimateInput estimate;
    estimate.estimatedAt = Date::fromUnixSeconds(10);
    store.insert(estimate);
    // The estimate's stamp of 10 lies far before this cutoff too, so it stays because of its
    // table, not its age.
    store.purgeSnapshots(Date::fromUnixSeconds(1e12));
    EXPECT_EQ(count("snapshots"), 0);
    EXPECT_EQ(count("estimate_tracking"), 1);
}

using EstimateTest = StoreFixture;

// The figures agree with each other: 77.5 % at 12.5 % per hour lasts 6.2 hours, which is 372
// minutes. The fractions are exact in binary, so tests may compare them with plain equality.
EstimateTrackingEstimateInput estimateAt(double unixSeconds, std::int64_t horizon = 900) {
    EstimateTrackingEstimateInput input;
    input.estimatedAt = Date::fromUnixSeconds(unixSeconds);
    input.horizonSeconds = horizon;
    input.estimateSource = "model";
    input.onBatteryPower = true;
    input.startingBatteryLevelPercent = 77.5;
    input.estimatedPowerW = 9.25;
    input.estimatedDrainRatePctPerHour = 12.5;
    input.estimatedTimeRemainingMinutes = 372;
    return input;
}

TEST_F(EstimateTest, AFreshEstimateReadsBackPending) {
    const auto id = store.insert(estimateAt(1000));
    const auto rows = store.fetchEstimateRows(10);
    ASSERT_EQ(rows.size(), 1U);
    // Fields not set here keep their defaults, so comparing whole rows also shows that nothing of
    // an evaluation is filled in yet.
    EstimateTrackingRow expected;
    expected.id = id;
    expected.estimatedAt = Date::fromUnixSeconds(1000);
    expected.horizonSeconds = 900;
    expected.estimateSource = "model";
    expected.onBatteryPower = true;
    expected.startingBatteryLevelPercent = 77.5;
    expected.estimatedPowerW = 9.25;
    expected.estimatedDrainRatePctPerHour = 12.5;
    expected.estimatedTimeRemainingMinutes = 372;
    EXPECT_EQ(rows.front(), expected);
    EXPECT_FALSE(rows.front().isEvaluated());
}

TEST_F(EstimateTest, HorizonBelowOneIsStoredAsOne) {
    for (std::int64_t horizon : {0, -20}) {
        // Negating the horizon gives the two rows different stamps, 1000 and 1020.
        store.insert(estimateAt(1000 + static_cast<double>(-horizon), horizon));
    }
    for (const auto& row : store.fetchEstimateRows(10)) {
        EXPECT_EQ(row.horizonSeconds, 1);
    }
}

TEST_F(EstimateTest, EvaluationsUpdateStatusAndPendingRead) {
    const auto first = store.insert(estimateAt(1000));
    const auto second = store.insert(estimateAt(2000));
    // Stored last but stamped between the other two, so sorting by id instead of by time would
    // give another order below.
    const auto third = store.insert(estimateAt(1500));

    EstimateTrackingEvaluationInput evaluation;
    evaluation.status = EstimateTrackingStatus::evaluated;
    evaluation.evaluatedAt = Date::fromUnixSeconds(1900);
    evaluation.sampleDurationSeconds = 900;
    evaluation.actualBatteryLevelPercent = 70;
    evaluation.powerErrorW = -0.5;
    evaluation.timeRemainingErrorMinutes = 3.5;
    store.applyEvaluation(first, evaluation);
    // Only the status changes; the second row is given the same measurements as the first.
    evaluation.status = EstimateTrackingStatus::skippedPowerSourceChange;
    store.applyEvaluation(second, evaluation);
    // An unknown id changes nothing and is no error.
    store.applyEvaluation(999, evaluation);

    const auto rows = store.fetchEstimateRows(10);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].id, second); // newest first
    EXPECT_EQ(rows[1].id, third);
    EXPECT_EQ(rows[2].id, first);
    EXPECT_TRUE(rows[2].isEvaluated());
    EXPECT_EQ(rows[2].evaluatedAt, Date::fromUnixSeconds(1900));
    EXPECT_EQ(rows[2].sampleDurationSeconds, 900.0);
    EXPECT_EQ(rows[2].powerErrorW, -0.5);
    // A measurement the evaluation left unset reads back as absent, not as zero.
    EXPECT_FALSE(rows[2].actualAveragePowerW);
    // A skipped estimate does not count as evaluated, yet it has also left the pending read below,
    // where only the third remains.
    EXPECT_FALSE(rows[0].isEvaluated());
    EXPECT_EQ(rows[0].status, EstimateTrackingStatus::skippedPowerSourceChange);

    const auto pending = store.fetchPendingEstimates(10);
    ASSERT_EQ(pending.size(), 1U);
    EXPECT_EQ(pending.front().id, third);
}

TEST_F(EstimateTest, PendingReadIsOldestFirst) {
    store.insert(estimateAt(3000));
    store.insert(estimateAt(1000));
    store.insert(estimateAt(2000));
    // The limit applies after sorting: the two oldest of three come back, and 3000 is the one left
    // out.
    const auto pending = store.fetchPendingEstimates(2);
    ASSERT_EQ(pending.size(), 2U);
    EXPECT_EQ(pending[0].estimatedAt, Date::fromUnixSeconds(1000));
    EXPECT_EQ(pending[1].estimatedAt, Date::fromUnixSeconds(2000));
}

TEST_F(EstimateTest, UnknownStatusTextReadsAsPendingAndLimitsAreHeld) {
    store.insert(estimateAt(1000));
    store.insert(estimateAt(2000));
    raw.exec("UPDATE estimate_tracking SET evaluation_status = 'weird'");
    // Two rows are stored, so a single one shows that a limit of 0 is raised to 1, as is -5 below.
    const auto rows = store.fetchEstimateRows(0);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows.front().status, EstimateTrackingStatus::pending);
    EXPECT_EQ(store.fetchEstimateRows(-5).size(), 1U);

    // Adds 10005 rows in one statement, making 10007 with the two above, enough to go past the
    // upper limit of 10000.
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10005) "
             "INSERT INTO estimate_tracking (estimate_timestamp, horizon_seconds, "
             "estimate_source, on_battery, start_battery_percent, estimated_power_w) "
             "SELECT i, 60, 'model', 0, 50, 5 FROM n");
    EXPECT_EQ(store.fetchEstimateRows(50000).size(), 10000U);
}

TEST(EstimateStatusTest, RawValuesRoundTrip) {
    const std::vector<std::string> raws = {"pending", "evaluated", "skipped_power_source_change",
                                           "skipped_insufficient_data"};
    // Both lists are walked by one index, so their lengths must match first. A new status has to
    // be added here at the same position.
    ASSERT_EQ(allEstimateTrackingStatuses().size(), raws.size());
    for (std::size_t i = 0; i < raws.size(); ++i) {
        EXPECT_EQ(rawValue(allEstimateTrackingStatuses()[i]), raws[i]);
        EXPECT_EQ(estimateTrackingStatusFromRaw(raws[i]), allEstimateTrackingStatuses()[i]);
    }
    // Matching is case-sensitive, and a text that is not known gives no status here; it is the row
    // read that turns one into pending.
    EXPECT_FALSE(estimateTrackingStatusFromRaw("Pending"));
}

} // namespace
} // namespace voltaro
