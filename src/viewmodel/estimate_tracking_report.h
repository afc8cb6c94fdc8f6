#pragma once

#include "core/date.h"
#include "store/estimate_tracking.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voltaro {

enum class EstimateTrackingReportStatus {
    pending,
    evaluated,
    skippedPowerSourceChange,
    skippedInsufficientData,
};

EstimateTrackingReportStatus reportStatus(EstimateTrackingStatus status);

// One stored estimate as the report shows it.
struct EstimateTrackingReportEntry {
    std::int64_t id = 0;
    Date estimatedAt{};
    std::int64_t horizonSeconds = 0;
    std::string estimateSource;
    EstimateTrackingReportStatus status = EstimateTrackingReportStatus::pending;
    double startingBatteryLevelPercent = 0.0;
    double estimatedPowerW = 0.0;
    std::optional<double> estimatedDrainRatePctPerHour;
    std::optional<std::int64_t> estimatedTimeRemainingMinutes;
    std::optional<double> actualBatteryLevelPercent;
    std::optional<double> actualAveragePowerW;
    std::optional<double> actualDrainRatePctPerHour;
    std::optional<double> actualTimeRemainingMinutes;
    std::optional<double> powerErrorW;
    std::optional<double> drainRateErrorPctPerHour;
    std::optional<double> timeRemainingErrorMinutes;

    static EstimateTrackingReportEntry from(const EstimateTrackingRow& row);

    friend bool operator==(const EstimateTrackingReportEntry&,
                           const EstimateTrackingReportEntry&) = default;
};

// How accurate the stored battery estimates turned out.
struct EstimateTrackingReport {
    static constexpr std::size_t recentEntryLimit = 80;

    std::int64_t capturedCount = 0;
    std::int64_t evaluatedCount = 0;
    std::int64_t pendingCount = 0;
    std::int64_t skippedCount = 0;
    std::optional<double> meanAbsPowerErrorW;
    std::optional<double> meanAbsDrainRateErrorPctPerHour;
    std::optional<double> meanAbsTimeRemainingErrorMinutes;
    // Newest first.
    std::vector<EstimateTrackingReportEntry> recentEntries;

    static const EstimateTrackingReport& empty();

    friend bool operator==(const EstimateTrackingReport&, const EstimateTrackingReport&) = default;
};

// The report over `rows`, newest first: counts per state, the mean absolute errors of the
// evaluated rows that carry each error, and the first 80 rows as entries.
EstimateTrackingReport buildEstimateTrackingReport(std::span<const EstimateTrackingRow> rows);

} // namespace voltaro
