/*
 * Turns a battery sample and the recent history into minutes left. modeledRuntimeMinutes first
 * tries remaining energy over discharge power; when that is unusable it reduces the history to
 * on-battery points, derives one drain rate from the level's fall and one from the present power,
 * fuses them and divides the level by the result. Both routes end in stabilizedRuntimeEstimate,
 * the one place that reads and writes the remembered estimate, so the order of calls changes what
 * it returns. The rate helpers keep no state and return nothing when their input is too thin or
 * implausible.
 */
#include "viewmodel/runtime_estimator.h"

#include <algorithm>
#include <cmath>

namespace voltaro {
namespace {

// Power at or below this is too small to divide by: the quotient would swing widely with tiny
// changes.
constexpr double kShortestUsablePowerW = 0.4;
constexpr double kSmallestUsableEnergyWh = 0.1;
constexpr double kSmallestUsableLevelPercent = 0.1;
constexpr double kPlausibleCapacityMinWh = 20.0;
constexpr double kPlausibleCapacityMaxWh = 140.0;
constexpr double kSmallestUsableFusedRate = 0.05;
// Drain rates outside these bounds, in percent per hour, are left out of averages and fusion.
constexpr double kValidRateMin = 0.03;
constexpr double kValidRateMax = 80.0;
constexpr double kIntervalRateMin = 0.02;
// Two seconds, in hours.
constexpr double kShortestIntervalHours = 2.0 / 3600.0;
// 4.8 minutes, in hours.
constexpr double kShortestSpanHours = 0.08;
constexpr double kPerWattWindowSeconds = 21600.0;
constexpr double kFusionAgreementRatio = 2.2;

bool isValidRate(double rate) {
    return std::isfinite(rate) && rate >= kValidRateMin && rate <= kValidRateMax;
}

// Whole minutes of a positive quotient, held to the longest estimate; none below half a minute
// or for NaN. Never converts a value outside the integer range.
std::optional<std::int64_t> wholeMinutesAtMostOneDay(double minutes) {
    // Written as a negation so that NaN also lands here. Half a minute rounds up to 1, so a result
    // is never 0, which the caller keeps for an empty battery.
    if (!(minutes >= 0.5)) {
        return std::nullopt;
    }
    // Tested before rounding, so an infinite or huge quotient never reaches llround.
    if (minutes >= static_cast<double>(RuntimeEstimator::longestEstimateMinutes)) {
        return RuntimeEstimator::longestEstimateMinutes;
    }
    return static_cast<std::int64_t>(std::llround(minutes));
}

double hoursBetween(Date from, Date to) {
    return to.secondsSince(from) / 3600.0;
}

// The points at or after the last point's time less `seconds`, in order.
std::vector<RuntimeEstimator::Point> pointsWithin(std::span<const RuntimeEstimator::Point> points,
                                                  double seconds) {
    // Reads the last point, so callers must pass at least one. The window is counted back from
    // that point and not from the present, so old history still fills it.
    const Date cutoff = points.back().timestamp.addingSeconds(-seconds);
    std::vector<RuntimeEstimator::Point> window;
    for (const auto& point : points) {
        if (point.timestamp >= cutoff) {
            window.push_back(point);
        }
    }
    return window;
}

} // namespace

std::optional<std::int64_t>
RuntimeEstimator::modeledRuntimeMinutes(const BatteryStatusSample& status, double totalDischargeW,
                                        Date now, std::span<const InMemoryHistoryEntry> history) {
    const double level = status.levelPercent;
    // Empty battery; NaN counts as empty.
    if (!(level >= 0.0) || (level < 100.0 && !(level > kSmallestUsableLevelPercent))) {
        return 0;
    }
    // A level above 100 counts as 100 in the rate route.
    const double cappedLevel = level < 100.0 ? level : 100.0;

    const bool usableRemaining =
        status.remainingWh && *status.remainingWh > kSmallestUsableEnergyWh;
    const bool usableDischarge =
        status.dischargeWatts && *status.dischargeWatts > kShortestUsablePowerW;

    // 30 Wh at 10 W gives 180 minutes. A quotient below half a minute yields nothing here and
    // falls through to the rate route.
    if (usableRemaining && usableDischarge) {
        if (auto minutes =
                wholeMinutesAtMostOneDay(*status.remainingWh / *status.dischargeWatts * 60.0)) {
            return stabilizedRuntimeEstimate(*minutes, now);
        }
    }

    // The battery's own discharge reading wins over the total passed in; with neither usable, only
    // the history can give a rate.
    std::optional<double> power;
    if (usableDischarge) {
        power = *status.dischargeWatts;
    } else if (totalDischargeW > kShortestUsablePowerW) {
        power = totalDischargeW;
    }

    std::optional<double> capacityWh;
    // Scales the remaining energy up to a full battery: 30 Wh at 50 % gives 60 Wh. At 1 % or less,
    // a small error in the level would distort the result too much.
    if (usableRemaining && level > 1.0) {
        const double capacity = *status.remainingWh / (level / 100.0);
        if (capacity >= kPlausibleCapacityMinWh && capacity <= kPlausibleCapacityMaxWh) {
            capacityWh = capacity;
        }
    }

    const auto points = onBatteryPoints(history);
    const auto historyRate = blendedHistoricalDrainRatePctPerHour(points);

    std::optional<double> powerRate;
    if (power) {
        // 12 W from a 60 Wh battery drains 20 % per hour. Without a capacity, the factor learned
        // from history takes the place of 100 / capacity.
        if (capacityWh) {
            powerRate = *power / *capacityWh * 100.0;
        } else if (auto factor = historicalPercentPerHourPerWatt(points)) {
            powerRate = *power * *factor;
        }
    }

    const auto fused = fusedDrainRatePctPerHour(historyRate, powerRate);
    if (!fused || !(*fused > kSmallestUsableFusedRate)) {
        return std::nullopt;
    }
    // 50 % left at 20 % per hour gives 150 minutes.
    const auto minutes = wholeMinutesAtMostOneDay(cappedLevel / *fused * 60.0);
    if (!minutes) {
        return std::nullopt;
    }
    return stabilizedRuntimeEstimate(*minutes, now);
}

std::int64_t RuntimeEstimator::stabilizedRuntimeEstimate(std::int64_t newMinutes, Date now) {
    if (!lastModeledRuntimeMinutes_ || !lastModeledRuntimeAt_) {
        lastModeledRuntimeMinutes_ = newMinutes;
        lastModeledRuntimeAt_ = now;
        return newMinutes;
    }
    const double previous = static_cast<double>(*lastModeledRuntimeMinutes_);
    double elapsed = now.secondsSince(*lastModeledRuntimeAt_);
    if (!(elapsed >= 10.0)) {
        elapsed = 10.0; // a clock that went backwards counts as 10 s
    }
    // The step allows 18 % of the previous figure per minute elapsed, and at least 8 minutes. From
    // 200 towards 100 after 60 s the step is 36, so the target is 164; smoothing is 1/3 and the
    // result 188.
    double step = elapsed / 60.0 * 0.18 * previous;
    if (!(step >= 8.0)) {
        step = 8.0;
    }
    double target = static_cast<double>(newMinutes);
    if (target < previous - step) {
        target = previous - step;
    }
    if (target > previous + step) {
        target = previous + step;
    }
    // The share given to the target is 0.2 up to 36 s and reaches its ceiling of 0.55 at 99 s.
    double smoothing = elapsed / 180.0;
    if (!(smoothing >= 0.2)) {
        smoothing = 0.2;
    } else if (smoothing > 0.55) {
        smoothing = 0.55;
    }
    // target lies between the previous and the new estimate, so the blend stays in that range.
    const auto result =
        static_cast<std::int64_t>(std::llround((1.0 - smoothing) * previous + smoothing * target));
    // Stores the smoothed figure, not the raw one, so the next step is measured from what was last
    // returned.
    lastModeledRuntimeMinutes_ = result;
    lastModeledRuntimeAt_ = now;
    return result;
}

std::vector<RuntimeEstimator::Point>
RuntimeEstimator::onBatteryPoints(std::span<const InMemoryHistoryEntry> history) {
    std::vector<Point> points;
    points.reserve(history.size());
    for (const auto& entry : history) {
        // Dropping these entries can leave neighbours that lie on either side of a charge; the
        // interval checks later discard a rising level.
        if (entry.powerContext && entry.powerContext->onBatteryPower &&
            entry.powerContext->batteryLevelPercent) {
            points.push_back(
                {entry.timestamp, *entry.powerContext->batteryLevelPercent, entry.totalDischargeW});
        }
    }
    return points;
}

std::optional<double>
RuntimeEstimator::blendedHistoricalDrainRatePctPerHour(std::span<const Point> points) {
    struct Window {
        double minutes;
        double weight;
    };
    static constexpr Window windows[] = {{10.0, 0.45}, {30.0, 0.35}, {90.0, 0.20}};
    double weightSum = 0.0;
    double weighted = 0.0;
    for (const auto& window : windows) {
        if (auto rate = historicalDrainRatePctPerHour(points, window.minutes)) {
            weightSum += window.weight;
            weighted += window.weight * *rate;
        }
    }
    // Dividing by the weights found keeps the scale when a window is missing: 12 and 10 from the
    // two shorter windows give (5.4 + 3.5) / 0.8 = 11.125.
    if (!(weightSum > 0.0)) {
        return std::nullopt;
    }
    return weighted / weightSum;
}

std::optional<double> RuntimeEstimator::historicalDrainRatePctPerHour(std::span<const Point> points,
                                                                      double windowMinutes) {
    if (points.size() < 3) {
        return std::nullopt;
    }
    const auto window = pointsWithin(points, windowMinutes * 60.0);
    if (window.size() < 3) {
        return std::nullopt;
    }
    const Point& first = window.front();
    const Point& last = window.back();
    const double spanHours = hoursBetween(first.timestamp, last.timestamp);
    // The points must cover 40 % of the window and at least 4.8 minutes: 4.8, 12 and 36 minutes
    // for the three windows. This also keeps the division below from a zero span.
    if (!(spanHours >= kShortestSpanHours && spanHours >= windowMinutes * 0.4 / 60.0)) {
        return std::nullopt;
    }
    const double overall = (first.levelPercent - last.levelPercent) / spanHours;

    std::vector<double> slopes;
    for (std::size_t i = 1; i < window.size(); ++i) {
        const Point& a = window[i - 1];
        const Point& b = window[i];
        const double dt = hoursBetween(a.timestamp, b.timestamp);
        // Also skips repeated or backward timestamps, whose difference is zero or negative.
        if (!(dt > kShortestIntervalHours)) {
            continue;
        }
        const double slope = (a.levelPercent - b.levelPercent) / dt;
        // Flat and rising intervals drop out, so the median covers only those where the level
        // fell.
        if (std::isfinite(slope) && slope > kIntervalRateMin && slope < kValidRateMax) {
            slopes.push_back(slope);
        }
    }
    const auto medianSlope = median(std::move(slopes));

    double sum = 0.0;
    int count = 0;
    // Either slope may stand alone; with both, 6 and 8 give 7.
    if (isValidRate(overall)) {
        sum += overall;
        ++count;
    }
    if (medianSlope && isValidRate(*medianSlope)) {
        sum += *medianSlope;
        ++count;
    }
    if (count == 0) {
        return std::nullopt;
    }
    return sum / count;
}

std::optional<double>
RuntimeEstimator::historicalPercentPerHourPerWatt(std::span<const Point> points) {
    if (points.size() < 4) {
        return std::nullopt;
    }
    const auto window = pointsWithin(points, kPerWattWindowSeconds);
    if (window.size() < 3) {
        return std::nullopt;
    }
    std::vector<double> factors;
    for (std::size_t i = 1; i < window.size(); ++i) {
        const Point& a = window[i - 1];
        const Point& b = window[i];
        const double dt = hoursBetween(a.timestamp, b.timestamp);
        if (!(dt > kShortestIntervalHours)) {
            continue;
        }
        const double averageW = (a.totalDischargeW + b.totalDischargeW) / 2.0;
        if (!(averageW > kShortestUsablePowerW && averageW < 200.0)) {
            continue;
        }
        // A fall of 1 % in 0.1 h is 10 % per hour; at an average of 8 W that makes a factor of
        // 1.25.
        const double slope = (a.levelPercent - b.levelPercent) / dt;
        if (!(slope > 0.05 && slope < kValidRateMax)) {
            continue;
        }
        const double factor = slope / averageW;
        if (std::isfinite(factor) && factor > 0.03 && factor < 10.0) {
            factors.push_back(factor);
        }
    }
    return median(std::move(factors));
}

std::optional<double>
RuntimeEstimator::fusedDrainRatePctPerHour(std::optional<double> historyRatePctPerHour,
                                           std::optional<double> powerRatePctPerHour) {
    const bool historyValid = historyRatePctPerHour && isValidRate(*historyRatePctPerHour);
    const bool powerValid = powerRatePctPerHour && isValidRate(*powerRatePctPerHour);
    if (historyValid && powerValid) {
        const double history = *historyRatePctPerHour;
        const double power = *powerRatePctPerHour;
        const double higher = std::max(history, power);
        const double lower = std::max(std::min(history, power), 0.01);
        // Rates of 10 (history) and 20 (power) agree within the ratio and give 13.5. With 10 and
        // 30 the power's share shrinks, giving 13.6 instead of 17.
        if (higher / lower <= kFusionAgreementRatio) {
            return 0.65 * history + 0.35 * power;
        }
        return 0.82 * history + 0.18 * power;
    }
    if (historyValid) {
        return historyRatePctPerHour;
    }
    if (powerValid) {
        return powerRatePctPerHour;
    }
    return std::nullopt;
}

std::optional<double> RuntimeEstimator::median(std::vector<double> values) {
    if (values.empty()) {
        return std::nullopt;
    }
    // Sorts its own copy, so the caller's order is untouched.
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) {
        return values[middle];
    }
    return (values[middle - 1] + values[middle]) / 2.0;
}

} // namespace voltaro
