// The live pipeline's system power smoothing. It shares the rate clamp, dip fill and exponential
// average with the engine; its centred median also runs on lists of fewer than three points.

#include <algorithm>
#include <array>
#include <cmath>

#include "details/details_pipeline_stages.h"
#include "details/graph_build_engine.h"

namespace voltaro::DetailsDataPipeline::stages {
namespace {

constexpr std::size_t kMedianHalfWindow = 2;
constexpr double kAverageWeight = 0.2;

constexpr std::array<double PowerTrendPoint::*, 4> kValues = {
    &PowerTrendPoint::totalW, &PowerTrendPoint::processW, &PowerTrendPoint::componentW,
    &PowerTrendPoint::unattributedW};

} // namespace

double median(std::span<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    // At most five values: an insertion sort, NaN last.
    for (std::size_t i = 1; i < values.size(); ++i) {
        const double value = values[i];
        std::size_t j = i;
        while (j > 0 && !std::isnan(value) &&
               (std::isnan(values[j - 1]) || value < values[j - 1])) {
            values[j] = values[j - 1];
            --j;
        }
        values[j] = value;
    }
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) {
        return values[middle];
    }
    return (values[middle - 1] + values[middle]) / 2.0;
}

std::vector<PowerTrendPoint> smoothSystemPower(std::span<const PowerTrendPoint> points) {
    if (points.empty()) {
        return {};
    }
    const auto filled =
        GraphBuildEngine::replaceTransientDips(GraphBuildEngine::clampRateOfChange(points));
    const std::size_t count = filled.size();
    std::vector<PowerTrendPoint> centred = filled;
    std::array<double, 2 * kMedianHalfWindow + 1> window{};
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t first = i > kMedianHalfWindow ? i - kMedianHalfWindow : 0;
        const std::size_t last = std::min(count - 1, i + kMedianHalfWindow);
        const std::size_t size = last - first + 1;
        for (const auto field : kValues) {
            for (std::size_t j = 0; j < size; ++j) {
                window[j] = filled[first + j].*field;
            }
            centred[i].*field = median(std::span<double>(window.data(), size));
        }
    }
    return GraphBuildEngine::exponentialSmooth(centred, kAverageWeight);
}

} // namespace voltaro::DetailsDataPipeline::stages
