/*
 * Condenses stored estimate rows into an accuracy report. One pass tallies the rows by state, one
 * pass for each error column averages the magnitudes, and the leading rows are copied into
 * entries. The rows are neither sorted nor changed, so the entries are the recent ones only when
 * the caller passes the newest first.
 */
#include "viewmodel/estimate_tracking_report.h"

#include <algorithm>
#include <cmath>

namespace voltaro {

EstimateTrackingReportStatus reportStatus(EstimateTrackingStatus status) {
    switch (status) {
    case EstimateTrackingStatus::pending:
        return EstimateTrackingReportStatus::pending;
    case EstimateTrackingStatus::evaluated:
        return EstimateTrackingReportStatus::evaluated;
    case EstimateTrackingStatus::skippedPowerSourceChange:
        return EstimateTrackingReportStatus::skippedPowerSourceChange;
    case EstimateTrackingStatus::skippedInsufficientData:
        return EstimateTrackingReportStatus::skippedInsufficientData;
    }
    // Reached only by a value outside the four cases. It reads as pending here, while the tally in
    // buildEstimateTrackingReport counts it under no state.
    return EstimateTrackingReportStatus::pending;
}

EstimateTrackingReportEntry EstimateTrackingReportEntry::from(const EstimateTrackingRow& row) {
    // The values are matched to the fields by position. Neighbours often share a type, so a
    // swapped pair would still compile: keep this list in the declaration order of the entry.
    return EstimateTrackingReportEntry{
        row.id,
        row.estimatedAt,
        row.horizonSeconds,
        row.estimateSource,
        reportStatus(row.status),
        row.startingBatteryLevelPercent,
        row.estimatedPowerW,
        row.estimatedDrainRatePctPerHour,
        row.estimatedTimeRemainingMinutes,
        row.actualBatteryLevelPercent,
        row.actualAveragePowerW,
        row.actualDrainRatePctPerHour,
        row.actualTimeRemainingMinutes,
        row.powerErrorW,
        row.drainRateErrorPctPerHour,
        row.timeRemainingErrorMinutes,
    };
}

const EstimateTrackingReport& EstimateTrackingReport::empty() {
    static const EstimateTrackingReport value{};
    return value;
}

namespace {

// Mean of |error| over the evaluated rows that carry it; none when no row does.
template <typename Field>
std::optional<double> meanAbsoluteError(std::span<const EstimateTrackingRow> rows, Field field) {
    double sum = 0.0;
    std::int64_t count = 0;
    for (const auto& row : rows) {
        // `field` is a pointer to member, so one loop serves the three error columns. A row
        // without the value stays out of the divisor too: errors of -2, none and 4 give (2 + 4) /
        // 2 = 3.
        if (row.isEvaluated() && (row.*field).has_value()) {
            sum += std::fabs(*(row.*field));
            ++count;
        }
    }
    // Dividing here would be 0 / 0, a NaN, which would also make the report compare unequal to
    // itself.
    if (count == 0) {
        return std::nullopt;
    }
    return sum / static_cast<double>(count);
}

} // namespace

EstimateTrackingReport buildEstimateTrackingReport(std::span<const EstimateTrackingRow> rows) {
    EstimateTrackingReport report;
    report.capturedCount = static_cast<std::int64_t>(rows.size());
    for (const auto& row : rows) {
        switch (row.status) {
        case EstimateTrackingStatus::evaluated:
            ++report.evaluatedCount;
            break;
        case EstimateTrackingStatus::pending:
            ++report.pendingCount;
            break;
        // Both reasons share one count; the entries still tell them apart.
        case EstimateTrackingStatus::skippedPowerSourceChange:
        case EstimateTrackingStatus::skippedInsufficientData:
            ++report.skippedCount;
            break;
        }
    }
    report.meanAbsPowerErrorW = meanAbsoluteError(rows, &EstimateTrackingRow::powerErrorW);
    report.meanAbsDrainRateErrorPctPerHour =
        meanAbsoluteError(rows, &EstimateTrackingRow::drainRateErrorPctPerHour);
    report.meanAbsTimeRemainingErrorMinutes =
        meanAbsoluteError(rows, &EstimateTrackingRow::timeRemainingErrorMinutes);
    // Only the entries are limited: with 200 rows they hold rows 0 to 79, while the counts and
    // means cover all 200.
    const std::size_t kept = std::min(rows.size(), EstimateTrackingReport::recentEntryLimit);
    report.recentEntries.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        report.recentEntries.push_back(EstimateTrackingReportEntry::from(rows[i]));
    }
    return report;
}

} // namespace voltaro
