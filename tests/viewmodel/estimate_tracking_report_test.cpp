/*
 * Checks the report built from estimate tracking rows: how many rows fall into each state, the
 * mean absolute errors, and the short list of recent entries. The rows come from one helper that
 * makes a higher id an older estimate, so ascending ids stand for newest-first input. Counts cover
 * the whole input, while means draw on evaluated rows and the entry list is cut to a fixed length.
 */
#include "viewmodel/estimate_tracking_report.h"

#include <gtest/gtest.h>
#include <vector>

namespace voltaro {
namespace {

EstimateTrackingRow row(std::int64_t id, EstimateTrackingStatus status,
                        std::optional<double> powerErrorW = std::nullopt,
                        std::optional<double> drainErrorPctPerHour = std::nullopt,
                        std::optional<double> timeErrorMinutes = std::nullopt) {
    EstimateTrackingRow r;
    r.id = id;
    // Subtracting the id keeps times in step with list order: id 1 is one second newer than id 2.
    r.estimatedAt = Date(700000000.0 - static_cast<double>(id));
    r.horizonSeconds = 1800;
    r.estimateSource = "model";
    r.status = status;
    r.startingBatteryLevelPercent = 80;
    r.estimatedPowerW = 9.5;
    r.estimatedTimeRemainingMinutes = 300;
    r.powerErrorW = powerErrorW;
    r.drainRateErrorPctPerHour = drainErrorPctPerHour;
    r.timeRemainingErrorMinutes = timeErrorMinutes;
    return r;
}

TEST(EstimateTrackingReportTest, NoRowsGiveTheEmptyReport) {
    EXPECT_EQ(buildEstimateTrackingReport({}), EstimateTrackingReport::empty());
}

TEST(EstimateTrackingReportTest, CountsPerState) {
    const std::vector<EstimateTrackingRow> rows{
        row(1, EstimateTrackingStatus::evaluated), row(2, EstimateTrackingStatus::pending),
        row(3, EstimateTrackingStatus::skippedPowerSourceChange),
        row(4, EstimateTrackingStatus::skippedInsufficientData)};
    const auto report = buildEstimateTrackingReport(rows);
    EXPECT_EQ(report.capturedCount, 4);
    EXPECT_EQ(report.evaluatedCount, 1);
    EXPECT_EQ(report.pendingCount, 1);
    // Both reasons for skipping add to one count, while the entries below keep them apart.
    EXPECT_EQ(report.skippedCount, 2);
    ASSERT_EQ(report.recentEntries.size(), 4u);
    EXPECT_EQ(report.recentEntries[2].status,
              EstimateTrackingReportStatus::skippedPowerSourceChange);
    EXPECT_EQ(report.recentEntries[3].status,
              EstimateTrackingReportStatus::skippedInsufficientData);
}

TEST(EstimateTrackingReportTest, MeanAbsoluteErrorsOfEvaluatedRowsThatCarryThem) {
    const std::vector<EstimateTrackingRow> rows{
        row(1, EstimateTrackingStatus::evaluated, -2.0, 1.0),
        row(2, EstimateTrackingStatus::evaluated, 4.0, -3.0),
        row(3, EstimateTrackingStatus::evaluated),                    // carries no error
        row(4, EstimateTrackingStatus::pending, 100.0, 100.0, 100.0), // not evaluated
    };
    const auto report = buildEstimateTrackingReport(rows);
    // The means use magnitudes: (2 + 4) / 2 = 3 for power and (1 + 3) / 2 = 2 for drain. Signed
    // means would give 1 and -1, and counting row 3 as zero would pull both down.
    EXPECT_EQ(report.meanAbsPowerErrorW, 3.0);
    EXPECT_EQ(report.meanAbsDrainRateErrorPctPerHour, 2.0);
    // The one time error belongs to a pending row, so the mean is absent and not zero.
    EXPECT_FALSE(report.meanAbsTimeRemainingErrorMinutes);
}

TEST(EstimateTrackingReportTest, KeepsTheNewestEightyEntriesInOrder) {
    std::vector<EstimateTrackingRow> rows;
    for (std::int64_t id = 1; id <= 600; ++id) {
        rows.push_back(row(id, EstimateTrackingStatus::pending));
    }
    const auto report = buildEstimateTrackingReport(rows);
    // The count still covers the 600 rows although 80 entries are kept; ids 1 to 80 are the newest
    // because the input runs newest first.
    EXPECT_EQ(report.capturedCount, 600);
    ASSERT_EQ(report.recentEntries.size(), 80u);
    EXPECT_EQ(report.recentEntries.front().id, 1);
    EXPECT_EQ(report.recentEntries.back().id, 80);
    EXPECT_EQ(report.recentEntries.front(), EstimateTrackingReportEntry::from(rows.front()));
    EXPECT_EQ(report.recentEntries.front().estimatedTimeRemainingMinutes, 300);
}

} // namespace
} // namespace voltaro
