// The engine's details-output rebuild: preparation, naming check, accumulation and chart build,
// each timed and profiled.

#include <string>

#include "details/graph_build_engine.h"
#include "details/stage_span.h"

namespace voltaro::GraphBuildEngine {
namespace {

// "stored" when every process of the window carries a non-blank canonical name.
const char* namingMode(std::span<const PreparedSnapshot> snapshots) {
    // One snapshot without the flag decides for the whole window: 299 stored ones and a single
    // other still give "legacy". An empty list gives "stored".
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

    // Declared outside the stage because the timed callback returns only its profile context; each
    // stage hands its real result out through a captured variable.
    std::shared_ptr<const PreparedHistory> prepared;
    const double windowFilterMs = timedStage(profiling, "app.details.pipeline.windowFilter", [&] {
        // The `true` asks for per-application watts. A stop yields a cancelled history rather than
        // null, so the snapshot count below can be read before the stop is checked.
        prepared = normalizeAndPrepareSnapshots(request, true, cacheState, stopToken);
        return ProfileContext{{"raw", std::to_string(sourceRaw.size())},
                              {"windowed", std::to_string(prepared->snapshots.size())}};
    });
    if (stopToken.stop_requested()) {
        return cancelledDetailsOutput(fallbackSnapshot);
    }

    // The mode only labels the span: the engine always names through its own context.
    const double namingMs = timedStage(profiling, "app.details.pipeline.naming", [&] {
        return ProfileContext{{"mode", namingMode(prepared->snapshots)}};
    });
    if (stopToken.stop_requested()) {
        return cancelledDetailsOutput(fallbackSnapshot);
    }

    IntervalAccumulation accumulation;
    UniqueProcessesResult processOutputs;
    const double aggregationMs = timedStage(profiling, "app.details.pipeline.aggregation", [&] {
        // The process outputs read the accumulation, so it has to be complete first. Both steps
        // count towards the one aggregation time.
        accumulation = accumulateIntervals(*prepared, cacheState, stopToken);
        processOutputs = buildProcessOutputs(*prepared, accumulation);
        return ProfileContext{};
    });
    // A stopped walk leaves sums over only part of the intervals; returning here keeps such short
    // totals out of the read model.
    if (stopToken.stop_requested()) {
        return cancelledDetailsOutput(fallbackSnapshot);
    }

    DetailsPipelineOutput output;
    const double chartBuildMs = timedStage(profiling, "app.details.pipeline.chartBuild", [&] {
        output = buildDetailsOutput(request, *prepared, accumulation, processOutputs,
                                    windowFilterMs, namingMs, aggregationMs, totalStart);
        return ProfileContext{};
    });
    // Filled in after the stage returns, because the chart-build time is not known inside it;
    // buildDetailsOutput receives only the three earlier durations. The total also covers the time
    // between stages. A stop that arrives during the chart build is not checked here, so the
    // finished output is still returned.
    output.metrics = DetailsPipelineMetrics{windowFilterMs, namingMs, aggregationMs, chartBuildMs,
                                            millisecondsBetween(totalStart, Clock::now())};
    return output;
}

} // namespace voltaro::GraphBuildEngine
