// The live details pipeline's driver and window filter.

#include "details/details_data_pipeline.h"

#include <string>

#include "details/details_pipeline_stages.h"
#include "details/graph_build_engine.h"
#include "details/snapshot_window.h"
#include "details/stage_span.h"
#include "naming/process_attribution_presentation_service.h"

namespace voltaro::DetailsDataPipeline {
namespace stages {

SnapshotWindow windowFilter(std::span<const DrainSnapshot> sourceRaw,
                            const DrainSnapshot& fallbackSnapshot, double windowSeconds) {
    auto window =
        snapshot_window::windowSuffix(snapshot_window::normalizedOrder(sourceRaw), windowSeconds);
    if (window.empty()) {
        window.push_back(&fallbackSnapshot);
    }
    return window;
}

} // namespace stages

namespace {

using stages::Clock;

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

} // namespace

DetailsPipelineOutput rebuild(std::span<const DrainSnapshot> sourceRaw,
                              const DrainSnapshot& fallbackSnapshot, double windowSeconds,
                              std::optional<std::int64_t> maxChartPoints,
                              const std::optional<GraphProfilingContext>& profiling,
                              std::stop_token stopToken) {
    const auto totalStart = Clock::now();
    const auto cancelled = [&fallbackSnapshot] {
        return GraphBuildEngine::cancelledDetailsOutput(fallbackSnapshot);
    };
    if (stopToken.stop_requested()) {
        return cancelled();
    }
    const std::int64_t budget = maxChartPoints.value_or(stages::kDefaultChartPoints);

    const auto t1 = Clock::now();
    StageSpan windowSpan(profiling, "app.details.pipeline.windowFilter");
    const stages::SnapshotWindow window =
        stages::windowFilter(sourceRaw, fallbackSnapshot, windowSeconds);
    const auto t2 = Clock::now();
    windowSpan.end(
        {{"raw", std::to_string(sourceRaw.size())}, {"windowed", std::to_string(window.size())}});
    const double windowFilterMs = millisecondsBetween(t1, t2);
    if (stopToken.stop_requested()) {
        return cancelled();
    }

    const auto t3 = Clock::now();
    StageSpan namingSpan(profiling, "app.details.pipeline.naming");
    stages::NamedWindow named = stages::nameWindow(window, stopToken);
    const ProcessPresentationContext context = std::move(named.context);
    const auto t4 = Clock::now();
    namingSpan.end({{"mode", named.stored ? "stored" : "legacy"}});
    const double namingMs = millisecondsBetween(t3, t4);
    if (stopToken.stop_requested()) {
        return cancelled();
    }

    const auto t5 = Clock::now();
    StageSpan aggregationSpan(profiling, "app.details.pipeline.aggregation");
    const stages::AggregationResult aggregation =
        stages::aggregate(window, std::move(named), budget, stopToken);
    const auto t6 = Clock::now();
    aggregationSpan.end();
    const double aggregationMs = millisecondsBetween(t5, t6);
    if (stopToken.stop_requested()) {
        return cancelled();
    }

    const auto t7 = Clock::now();
    StageSpan chartSpan(profiling, "app.details.pipeline.chartBuild");
    DetailsPipelineOutput output =
        stages::buildOutput(aggregation, window, fallbackSnapshot, context, budget, windowFilterMs,
                            namingMs, aggregationMs, totalStart);
    const auto t8 = Clock::now();
    chartSpan.end();
    const auto t9 = Clock::now();
    output.metrics =
        DetailsPipelineMetrics{windowFilterMs, namingMs, aggregationMs, millisecondsBetween(t7, t8),
                               millisecondsBetween(totalStart, t9)};
    return output;
}

} // namespace voltaro::DetailsDataPipeline
