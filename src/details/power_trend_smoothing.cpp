// The smoothing chain of the system power chart.

#include <algorithm>
#include <array>
#include <cmath>

#include "details/chart_math.h"
#include "details/graph_build_engine.h"

namespace voltaro::GraphBuildEngine {
namespace {

// Smooths a power series in separate passes: one limits jumps and bridges short dropouts, one
// fills single-point dips, and a median and an exponential pass flatten the rest. Each pass takes
// a span and returns a new series of the same length, leaving its input alone. The passes do not
// call one another, so their order is up to the caller. Fields are treated separately, so the
// parts need not add up to the total afterwards.
constexpr double kBaseStepW = 4.0;
// The allowed step grows with the gap once this exceeds the base step, after about 2.2 seconds: 1
// second allows 4 W, 10 seconds allow 18 W.
constexpr double kStepWPerSecond = 1.8;
constexpr double kVanishedW = 0.01;
constexpr double kActiveTotalW = 0.5;
constexpr double kDipCeilingW = 1.0;
constexpr double kDipNeighbourFloorW = 10.0;

// The three sub-values that may be held across a dropout.
constexpr std::array<double PowerTrendPoint::*, 3> kSubValues = {
    &PowerTrendPoint::processW, &PowerTrendPoint::componentW, &PowerTrendPoint::unattributedW};
constexpr std::array<double PowerTrendPoint::*, 4> kValues = {
    &PowerTrendPoint::totalW, &PowerTrendPoint::processW, &PowerTrendPoint::componentW,
    &PowerTrendPoint::unattributedW};

// `value` limited to [previous - step, previous + step]; a NaN reading keeps the previous value.
double limitedStep(double value, double previous, double step) {
    if (std::isnan(value)) {
        return previous;
    }
    const double low = previous - step;
    const double high = previous + step;
    if (value < low) {
        return low;
    }
    return value > high ? high : value;
}

// Ascending, NaN last.
bool lessNaNLast(double a, double b) {
    // A plain `<` gives no consistent order when NaN is present, which std::sort requires.
    return !std::isnan(a) && (std::isnan(b) || a < b);
}

} // namespace

// Each point is limited against the previous output and not the previous input, so a jump is
// spread out: at one-second spacing, 10 W followed by a steady 30 W comes out as 10, 14, 18, 22
// and so on.
std::vector<PowerTrendPoint> clampRateOfChange(std::span<const PowerTrendPoint> points) {
    std::vector<PowerTrendPoint> result;
    if (points.empty()) {
        return result;
    }
    result.reserve(points.size());
    result.push_back(points.front());
    // Consecutive points, per sub-value, whose reading vanished.
    std::array<int, kSubValues.size()> vanishedRun{};
    for (std::size_t i = 1; i < points.size(); ++i) {
        const PowerTrendPoint& point = points[i];
        const PowerTrendPoint previous = result.back();
        const double seconds = point.timestamp.secondsSince(previous.timestamp);
        const double scaled = kStepWPerSecond * seconds;
        // A zero, negative or NaN gap fails the comparison and gets the base step.
        const double step = scaled > kBaseStepW ? scaled : kBaseStepW;

        PowerTrendPoint produced = point;
        produced.totalW = limitedStep(point.totalW, previous.totalW, step);
        for (std::size_t f = 0; f < kSubValues.size(); ++f) {
            const auto field = kSubValues[f];
            const double value = point.*field;
            double candidate = 0.0;
            // A NaN reading fails this test too and so counts as vanished.
            if (value > kVanishedW) {
                vanishedRun[f] = 0;
                candidate = value;
            } else {
                ++vanishedRun[f];
                // A dropout of a point or two is held; a value that stays down is let fall.
                const bool hold = vanishedRun[f] <= kMaxHeldPoints &&
                                  point.totalW > kActiveTotalW && previous.*field > kVanishedW;
                // Holding needs a total that still shows activity, so the parts do not linger when
                // the whole system goes quiet. Once the hold ends, the step limit lets the value
                // sink: 12 W falls to 8, 4 and 0 at one-second spacing.
                candidate = hold ? previous.*field : chart_math::nonNegative(value);
            }
            produced.*field = limitedStep(candidate, previous.*field, step);
        }
        result.push_back(produced);
    }
    return result;
}

// Only a single low point between two high ones is replaced; of two low points in a row, each has
// a low neighbour and stays. The first and last points lack a neighbour and are kept.
std::vector<PowerTrendPoint> replaceTransientDips(std::span<const PowerTrendPoint> points) {
    std::vector<PowerTrendPoint> result(points.begin(), points.end());
    if (result.size() < 3) {
        return result;
    }
    for (std::size_t i = 1; i + 1 < result.size(); ++i) {
        const PowerTrendPoint& before = result[i - 1];
        const PowerTrendPoint& after = result[i + 1];
        PowerTrendPoint& point = result[i];
        if (point.totalW < kDipCeilingW && before.totalW > kDipNeighbourFloorW &&
            after.totalW > kDipNeighbourFloorW) {
            // All four values are replaced, not just the total, so that they describe the same
            // moment: totals of 20, 0.4 and 24 W turn the middle one into 22 W.
            for (const auto field : kValues) {
                point.*field = (before.*field + after.*field) / 2.0;
            }
        }
    }
    return result;
}

// Takes its argument by value because sorting reorders it. NaN counts as the largest value, so 3,
// NaN and 5 give 5.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end(), lessNaNLast);
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) {
        return values[middle];
    }
    // An even count has two middle values: 2, 4, 6 and 10 give 5.
    return (values[middle - 1] + values[middle]) / 2.0;
}

std::vector<PowerTrendPoint> medianFilter(std::span<const PowerTrendPoint> points, int window) {
    std::vector<PowerTrendPoint> result(points.begin(), points.end());
    if (points.size() < 3) {
        return result;
    }
    // At least one neighbour on each side is used, so a window of 0 or 1 acts like 3, and a window
    // of 4 covers five points, as 5 does.
    const std::size_t half = window / 2 > 1 ? static_cast<std::size_t>(window / 2) : 1;
    std::vector<double> values;
    values.reserve(2 * half + 1);
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Guards the unsigned subtraction. Near the ends the window is cut short, so with one
        // neighbour per side the first point becomes the mean of two.
        const std::size_t first = i > half ? i - half : 0;
        const std::size_t last = std::min(points.size() - 1, i + half);
        for (const auto field : kValues) {
            values.clear();
            for (std::size_t j = first; j <= last; ++j) {
                // Reads the input and not `result`, so values already filtered do not feed into
                // later medians.
                values.push_back(points[j].*field);
            }
            result[i].*field = median(values);
        }
    }
    return result;
}

// `alpha` is the weight of the new reading: 1 leaves the series as it is, and 0 repeats the values
// of the first point.
std::vector<PowerTrendPoint> exponentialSmooth(std::span<const PowerTrendPoint> points,
                                               double alpha) {
    std::vector<PowerTrendPoint> result;
    if (points.empty()) {
        return result;
    }
    result.reserve(points.size());
    result.push_back(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) {
        PowerTrendPoint running = points[i];
        const PowerTrendPoint& previous = result.back();
        for (const auto field : kValues) {
            // The previous term is already smoothed, so older points fade gradually: with alpha
            // 0.3, a smoothed 10 W followed by a reading of 20 W gives 13 W.
            running.*field = alpha * points[i].*field + (1.0 - alpha) * previous.*field;
        }
        result.push_back(running);
    }
    return result;
}

} // namespace voltaro::GraphBuildEngine
