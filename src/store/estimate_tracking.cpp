/*
 * Translates the estimate statuses to and from their text forms. Parsing walks the status list and
 * compares each rawValue, so the spellings live in one switch; a new status needs a case there and
 * an entry in the list, or its text will not parse back.
 */
#include "store/estimate_tracking.h"

namespace voltaro {

std::string_view rawValue(EstimateTrackingStatus status) {
    switch (status) {
    case EstimateTrackingStatus::pending:
        return "pending";
    case EstimateTrackingStatus::evaluated:
        return "evaluated";
    case EstimateTrackingStatus::skippedPowerSourceChange:
        return "skipped_power_source_change";
    case EstimateTrackingStatus::skippedInsufficientData:
        return "skipped_insufficient_data";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "pending";
}

std::optional<EstimateTrackingStatus> estimateTrackingStatusFromRaw(std::string_view raw) {
    for (EstimateTrackingStatus status : allEstimateTrackingStatuses()) {
        if (rawValue(status) == raw) {
            return status;
        }
    }
    // The match is exact, so "Evaluated" or empty text gives no status rather than pending.
    return std::nullopt;
}

const std::array<EstimateTrackingStatus, 4>& allEstimateTrackingStatuses() {
    static constexpr std::array<EstimateTrackingStatus, 4> statuses = {
        EstimateTrackingStatus::pending,
        EstimateTrackingStatus::evaluated,
        EstimateTrackingStatus::skippedPowerSourceChange,
        EstimateTrackingStatus::skippedInsufficientData,
    };
    return statuses;
}

} // namespace voltaro
