#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

// Small numeric rules shared by both chart pipelines.
namespace voltaro::chart_math {

// Snapshots this close together (either way) are one reading; the better one is kept.
inline constexpr double kNearDuplicateSeconds = 0.5;
// A gap between two readings counts at most this long when power is integrated.
inline constexpr double kMaxIntervalSeconds = 60.0;
// Watt-hour entries at or below this are too small to show.
inline constexpr double kNegligibleWh = 0.0001;
// The applications that get a series of their own in the charts.
inline constexpr std::size_t kTopApplications = 6;

// The value when it is above 0, else 0 (NaN included).
inline double nonNegative(double value) {
    return value > 0.0 ? value : 0.0;
}

// Hours of an interval of `seconds`, a gap longer than a minute counting as one minute. The caller
// decides which gaps count at all.
inline double cappedIntervalHours(double seconds) {
    return seconds > kMaxIntervalSeconds ? kMaxIntervalSeconds / 3600.0 : seconds / 3600.0;
}

// A chart point budget; a budget of 0 or less counts as 1, since the thinning divides by it.
inline std::int64_t effectiveBudget(std::int64_t budget) {
    return budget < 1 ? 1 : budget;
}

// Every `stride`-th item from the first, plus the last one: the stride for `count` items and a
// budget.
inline std::size_t thinningStride(std::size_t count, std::int64_t budget) {
    const auto stride = count / static_cast<std::size_t>(effectiveBudget(budget));
    return stride < 1 ? 1 : stride;
}

inline bool isKeptByStride(std::size_t index, std::size_t count, std::size_t stride) {
    return index % stride == 0 || index + 1 == count;
}

// Narrows to the 32-bit floats of chart points; values beyond float's range become infinite
// instead of being left to the conversion.
inline float toChartFloat(double value) {
    constexpr double maxFloat = std::numeric_limits<float>::max();
    if (value > maxFloat) {
        return std::numeric_limits<float>::infinity();
    }
    if (value < -maxFloat) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

// Descending order that keeps NaN last, so that sorts stay well defined.
inline bool higherFirst(double a, double b) {
    if (std::isnan(a)) {
        return false;
    }
    if (std::isnan(b)) {
        return true;
    }
    return a > b;
}

} // namespace voltaro::chart_math
