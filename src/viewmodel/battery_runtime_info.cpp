/*
 * Turns a battery status sample into the values for display: it rates the battery's condition from
 * its capacities and picks the remaining runtime from either the estimator's model or the system's
 * own figure.
 */
#include "viewmodel/battery_runtime_info.h"

#include <algorithm>

namespace voltaro {

std::string conditionLabel(const BatteryRuntimeInfo& info) {
    // A missing capacity or a design capacity below 1 gives no usable ratio, and zero would be a
    // division by zero.
    if (!info.maxCapacityMah || !info.designCapacityMah || *info.designCapacityMah < 1) {
        return "Unknown";
    }
    // 4000 of 5000 mAh gives 80 and counts as "Normal"; 3500 gives 70 and falls in the middle
    // band.
    const double ratio = static_cast<double>(*info.maxCapacityMah) /
                         static_cast<double>(*info.designCapacityMah) * 100.0;
    if (ratio >= 80.0) {
        return "Normal";
    }
    if (ratio >= 60.0) {
        return "Service Recommended";
    }
    return "Service Battery";
}

BatteryRuntimeInfo buildBatteryRuntimeInfo(const BatteryStatusSample& status,
                                           double totalDischargeW, Date now,
                                           RuntimeEstimator& estimator,
                                           std::span<const InMemoryHistoryEntry> history) {
    std::optional<std::int64_t> minutes;
    std::string source = "system";
    // The model is asked only while the battery is the sole supply.
    if (!status.isCharging && !status.externalPowerConnected) {
        if (auto modeled = estimator.modeledRuntimeMinutes(status, totalDischargeW, now, history)) {
            minutes = modeled;
            source = "model";
        }
    }
    // A system figure below 1 is ignored, which leaves the minutes empty while the source still
    // reads "system".
    if (source == "system" && status.systemTimeRemainingMinutes &&
        *status.systemTimeRemainingMinutes >= 1) {
        minutes =
            std::min(*status.systemTimeRemainingMinutes, RuntimeEstimator::longestEstimateMinutes);
    }
    // The values are matched to the fields by position, so their order must follow the struct's
    // declaration.
    return BatteryRuntimeInfo{
        status.levelPercent,
        minutes,
        status.isCharging,
        status.externalPowerConnected,
        source,
        status.cycleCount,
        status.voltageMV,
        status.amperageMa,
        status.temperatureCentiC,
        status.designCapacityMah,
        status.maxCapacityMah,
        status.currentCapacityMah,
        status.nominalChargeCapacityMah,
        status.designCycleCount,
        status.serialNumber,
        status.deviceName,
        status.fullyCharged,
        status.adapterWatts,
        status.adapterName,
        status.designVoltageMV,
    };
}

} // namespace voltaro
