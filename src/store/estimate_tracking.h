/*
 * Declares the data of a battery estimate's life: what was predicted, what a later check measured,
 * and a row that joins both under an id and one status. The row repeats the fields of the two
 * inputs with the same units, so a field added to an input needs its counterpart in the row.
 * Optional fields keep an absent value apart from a real zero.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/date.h"

namespace voltaro {

enum class EstimateTrackingStatus {
    pending,
    evaluated,
    skippedPowerSourceChange,
    skippedInsufficientData,
};

std::string_view rawValue(EstimateTrackingStatus status);
// Absent for text that matches no status, so the caller decides what unknown text means.
std::optional<EstimateTrackingStatus> estimateTrackingStatusFromRaw(std::string_view raw);
// The reference is to a static array and stays valid for the life of the program.
const std::array<EstimateTrackingStatus, 4>& allEstimateTrackingStatuses();

// A battery estimate to be checked later.
struct EstimateTrackingEstimateInput {
    Date estimatedAt;
    std::int64_t horizonSeconds = 0;
    std::string estimateSource;
    bool onBatteryPower = false;
    double startingBatteryLevelPercent = 0.0;
    double estimatedPowerW = 0.0;
    std::optional<double> estimatedDrainRatePctPerHour;
    std::optional<std::int64_t> estimatedTimeRemainingMinutes;

    friend bool operator==(const EstimateTrackingEstimateInput&,
                           const EstimateTrackingEstimateInput&) = default;
};

// The outcome of checking an estimate against what happened.
struct EstimateTrackingEvaluationInput {
    EstimateTrackingStatus status = EstimateTrackingStatus::pending;
    Date evaluatedAt;
    std::optional<double> sampleDurationSeconds;
    std::optional<double> actualBatteryLevelPercent;
    std::optional<double> actualAveragePowerW;
    std::optional<double> actualDrainRatePctPerHour;
    // Fractional minutes, while the estimate holds whole ones; a difference of the two must be
    // taken in floating point to keep the fraction.
    std::optional<double> actualTimeRemainingMinutes;
    std::optional<double> powerErrorW;
    std::optional<double> drainRateErrorPctPerHour;
    std::optional<double> timeRemainingErrorMinutes;

    friend bool operator==(const EstimateTrackingEvaluationInput&,
                           const EstimateTrackingEvaluationInput&) = default;
};

// One stored estimate record.
struct EstimateTrackingRow {
    std::int64_t id = 0;
    Date estimatedAt;
    std::int64_t horizonSeconds = 0;
    std::string estimateSource;
    bool onBatteryPower = false;
    double startingBatteryLevelPercent = 0.0;
    double estimatedPowerW = 0.0;
    std::optional<double> estimatedDrainRatePctPerHour;
    std::optional<std::int64_t> estimatedTimeRemainingMinutes;
    EstimateTrackingStatus status = EstimateTrackingStatus::pending;
    // Optional here although the evaluation input always carries a date, since a row can exist
    // before its check.
    std::optional<Date> evaluatedAt;
    std::optional<double> sampleDurationSeconds;
    std::optional<double> actualBatteryLevelPercent;
    std::optional<double> actualAveragePowerW;
    std::optional<double> actualDrainRatePctPerHour;
    std::optional<double> actualTimeRemainingMinutes;
    std::optional<double> powerErrorW;
    std::optional<double> drainRateErrorPctPerHour;
    std::optional<double> timeRemainingErrorMinutes;

    // False covers the two skipped statuses as well as pending, so it does not mean that a check
    // is still due.
    bool isEvaluated() const { return status == EstimateTrackingStatus::evaluated; }

    // Compares every field, the id included, and doubles exactly; a NaN in one makes a row unequal
    // even to its own copy.
    friend bool operator==(const EstimateTrackingRow&, const EstimateTrackingRow&) = default;
};

} // namespace voltaro
