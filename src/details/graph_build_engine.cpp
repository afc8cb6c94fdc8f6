// The engine's details-output rebuild: preparation, naming check, accumulation and chart build,
// each timed and profiled.

#include <string>

#include "details/graph_build_engine.h"
#include "details/stage_span.h"

namespace voltaro::GraphBuildEngine {
namespace {

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// "stored" when every process of the window carries a non-blank canonical name.
const char* namingMode(std::span<const PreparedSnapshot> snapshots) {
    for (const auto& prepared : snapshots) {
        if (!prepared.hasStoredCanonicalNames) {
            return "legacy";
        }
    }
    return "stored";
}

} // namespace

DetailsPipelineOutput rebuildDetailsOutput(std::span<const DrainSnapshot> sourceRaw,
                                           const DrainSnapshot& fallbackSnapshot,
                                           const GraphPeriodSpec& period,
                                           GraphBuildCacheState* cacheState,
                                           const std::optional<GraphProfilingContext>& profiling,
                                           std::stop_token stopToken) {
    if (stopToken.stop_requested()) {
        return cancelledDetailsOutput(fallbackSnapshot);
    }
    const auto totalStart = Clock::now();
    const GraphBuildRequestView request(sourceRaw, fallbackSnapshot, period);

    const auto t1 = Clock::now();
    StageSpan windowSpan(profiling, "app.details.pipeline.windowFilter");
    const auto prepared = normalizeAndPrepareSnapshots(request, true, cacheState, stopToken);
    const auto t2 = Clock::now();
    windowSpan.end({{"raw", std::to_string(sourceRaw.size())},
                    {"windowed", std::to_string(prepared->snapshots.size())}});
    const double windowFilterMs = millisecondsBetween(t1, t2);
    if (stopToken.stop_requested()) {
        return cancelledDetailsOutput(fallbackSnapshot);
    }

    const auto t3 = Clock::now();
    StageSpan namingSpan(profiling, "app.details.pipeline.naming");
    const char* mode = namingMode(prepared->snapshots);
    const auto t4 = Clock::now();
    namingSpan.end({{"mode", mode}});
    const double namingMs = millisecondsBetween(t3, t4);
    if (stopToken.stop_requested()) {
        return cancelledDetailsOutput(fallbackSnapshot);
    }

    const auto t5 = Clock::now();
    StageSpan aggregationSpan(profiling, "app.details.pipeline.aggregation");
    const IntervalAccumulation accumulation = accumulateIntervals(*prepared, cacheState, stopToken);
    const UniqueProcessesResult processOutputs = buildProcessOutputs(*prepared, accumulation);
    const auto t6 = Clock::now();
    aggregationSpan.end();
    const double aggregationMs = millisecondsBetween(t5, t6);
    if (stopToken.stop_requested()) {
        return cancelledDetailsOutput(fallbackSnapshot);
    }

    const auto t7 = Clock::now();
    StageSpan chartSpan(profiling, "app.details.pipeline.chartBuild");
    DetailsPipelineOutput output =
        buildDetailsOutput(request, *prepared, accumulation, processOutputs, windowFilterMs,
                           namingMs, aggregationMs, totalStart);
    const auto t8 = Clock::now();
    chartSpan.end();
    const auto t9 = Clock::now();
    output.metrics =
        DetailsPipelineMetrics{windowFilterMs, namingMs, aggregationMs, millisecondsBetween(t7, t8),
                               millisecondsBetween(totalStart, t9)};
    return output;
}

} // namespace voltaro::GraphBuildEngine
