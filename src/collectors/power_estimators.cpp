/*
 * Turns raw controller power readings into figures fit to show: unusable readings become 0 W for
 * the display and the ports, while the system total keeps a running energy integral and average
 * across calls. The total's reader holds that state under a lock, and each sample extends the
 * integral from the time of the last accepted reading. The battery estimate stands apart and works
 * from CPU percentages alone.
 */
#include "collectors/power_estimators.h"

#include "platform/reading_bounds.h"

#include <cmath>

namespace voltaro {
namespace {

// A controller value counts only when it is a finite number of at least 0 watts.
double usableWatts(const std::optional<double>& watts) {
    if (!watts || !std::isfinite(*watts) || !(*watts >= 0.0)) {
        return 0.0;
    }
    return *watts;
}

double nonNegativeValue(double value) {
    // The comparison is false for NaN, so NaN becomes 0 as well.
    return value > 0.0 ? value : 0.0;
}

} // namespace

DisplayPowerEstimator::DisplayPowerEstimator(std::shared_ptr<const ShellRunning> shell,
                                             std::shared_ptr<SMCDisplayPowerReading> smcReader)
    : smcReader_(smcReader ? std::move(smcReader) : std::make_shared<SMCReader>()),
      shell_(std::move(shell)) {}

double DisplayPowerEstimator::estimateWatts() const {
    return usableWatts(smcReader_->readDisplayPowerWatts());
}

USBPowerEstimator::USBPowerEstimator(const std::shared_ptr<const ShellRunning>& shell,
                                     std::shared_ptr<SMCUSBPowerReading> smcReader) {
    if (smcReader) {
        smcReader_ = std::move(smcReader);
    } else if (dynamic_cast<const DefaultShellRunner*>(shell.get()) != nullptr) {
        smcReader_ = std::make_shared<SMCReader>();
    }
}

double USBPowerEstimator::estimateWatts() const {
    if (!smcReader_) {
        return 0.0;
    }
    const double left = usableWatts(smcReader_->readThunderboltLeftPowerWatts());
    const double right = usableWatts(smcReader_->readThunderboltRightPowerWatts());
    return left + right;
}

double StatsSystemTotalSnapshot::preferredVisibleW() const {
    if (instantaneousW > 0.01) {
        return instantaneousW;
    }
    // Reached at 0.01 W or less: an instantaneous 0.004 W with an average of 8 W gives 8 W.
    return nonNegativeValue(averageW);
}

StatsSystemTotalPowerReader::StatsSystemTotalPowerReader(
    std::shared_ptr<SMCTotalPowerReading> smcReader, Date startDate)
    : smcReader_(smcReader ? std::move(smcReader) : std::make_shared<SMCReader>()),
      firstReadAt_(startDate), lastReadAt_(startDate) {}

StatsSystemTotalSnapshot StatsSystemTotalPowerReader::sample(Date now) {
    std::lock_guard guard(lock_);
    const auto reading = smcReader_->readSystemTotalPowerWatts();
    // A non-finite reading, or one no computer draws, is as unusable as a missing one:
    // integrating it would poison the total for the rest of the reader's life.
    if (!reading || !std::isfinite(*reading) || !(*reading > 0.0) ||
        *reading > reading_bounds::kMachineW) {
        // Repeats the last accepted figures and leaves lastReadAt_ alone, so the next good reading
        // is integrated over the whole gap.
        return {nonNegativeValue(lastInstantaneousW_), nonNegativeValue(lastAverageW_),
                nonNegativeValue(totalConsumptionWh_),
                lastInstantaneousW_ > 0.01 || lastAverageW_ > 0.01};
    }
    const double watts = *reading;
    const double interval = nonNegativeValue(now.secondsSince(lastReadAt_));
    const double elapsed = nonNegativeValue(now.secondsSince(firstReadAt_));
    if (interval > 0.0) {
        // Watts times seconds, over 3600 seconds an hour: 20 W held for 90 s adds 0.5 Wh.
        totalConsumptionWh_ += interval * watts / 3600.0;
    }
    // With no time elapsed since the start there is nothing to divide by, so the present power
    // stands in for the average.
    const double average = elapsed > 0.0 ? totalConsumptionWh_ * 3600.0 / elapsed : watts;
    lastReadAt_ = now;
    lastInstantaneousW_ = watts;
    lastAverageW_ = average;
    return {watts, average, nonNegativeValue(totalConsumptionWh_), true};
}

double
BatteryDrainEstimator::estimateTotalDischargeW(const std::vector<double>& topProcessCPU) const {
    double sum = 0.0;
    for (const double percent : topProcessCPU) {
        sum += nonNegativeValue(percent);
    }
    // Loads of 100 % and 50 % give 2.4 + 0.22 * 150 = 35.4 W; the upper limit takes over above
    // roughly 284.5 %.
    const double watts = 2.4 + 0.22 * sum;
    if (!(watts >= 2.0)) {
        return 2.0;
    }
    return watts > 65.0 ? 65.0 : watts;
}

} // namespace voltaro
