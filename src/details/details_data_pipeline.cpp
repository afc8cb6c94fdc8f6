// The live details pipeline's driver and window filter.

#include "details/details_data_pipeline.h"

#include <algorithm>
#include <memory>
#include <string>

#include "details/details_pipeline_stages.h"
#include "details/graph_build_engine.h"
#include "details/snapshot_window.h"
#include "details/stage_span.h"
#include "naming/process_attribution_presentation_service.h"

namespace voltaro::DetailsDataPipeline {
namespace stages {

// Puts the readings in order and cuts them to the window. The result holds pointers, not copies,
// so the source readings and the fallback must outlive it; rebuildWindow also uses the pointers to
// find each reading's covered seconds again.
SnapshotWindow windowFilter(std::span<const DrainSnapshot> sourceRaw,
                            const DrainSnapshot& fallbackSnapshot, double windowSeconds,
                            std::span<const double> coveredSeconds) {
    // Flags only when some snapshot has energy of its own; plain reads fold as before.
    std::unique_ptr<bool[]> keepsEnergy;
    const std::size_t count = std::min(coveredSeconds.size(), sourceRaw.size());
    for (std::size_t i = 0; i < count; ++i) {
        // Only positive seconds protect a snapshot from folding. Zero and the negative drawn-only
        // value leave its flag false.
        if (coveredSeconds[i] > 0.0) {
            if (!keepsEnergy) {
                keepsEnergy = std::make_unique<bool[]>(count);
            }
            keepsEnergy[i] = true;
        }
    }
    // An empty span means that no snapshot is protected. The span only refers to the array, which
    // therefore has to live until the ordering below is done.
    const std::span<const bool> keeps =
        keepsEnergy ? std::span<const bool>(keepsEnergy.get(), count) : std::span<const bool>();
    auto window = snapshot_window::windowSuffix(snapshot_window::normalizedOrder(sourceRaw, keeps),
                                                windowSeconds);
    // Later stages can thus count on at least one snapshot, even when there are no readings.
    if (window.empty()) {
        window.push_back(&fallbackSnapshot);
    }
    return window;
}

} // namespace stages

namespace {

// The shared body of both overloads. Each stage fills a variable declared outside its lambda,
// because timedStage hands back only the duration; the lambda's own result is the profiling
// detail.
DetailsPipelineOutput rebuildWindow(std::span<const DrainSnapshot> sourceRaw,
                                    std::span<const double> coveredSeconds,
                                    const DrainSnapshot& fallbackSnapshot, double windowSeconds,
                                    std::optional<std::int64_t> maxChartPoints,
                                    const std::optional<GraphProfilingContext>& profiling,
                                    std::stop_token stopToken) {
    const auto totalStart = StageClock::now();
    const auto cancelled = [&fallbackSnapshot] {
        return GraphBuildEngine::cancelledDetailsOutput(fallbackSnapshot);
    };
    if (stopToken.stop_requested()) {
        return cancelled();
    }
    const std::int64_t budget = maxChartPoints.value_or(stages::kDefaultChartPoints);

    stages::SnapshotWindow window;
    const double windowFilterMs = timedStage(profiling, "app.details.pipeline.windowFilter", [&] {
        window = stages::windowFilter(sourceRaw, fallbackSnapshot, windowSeconds, coveredSeconds);
        return ProfileContext{{"raw", std::to_string(sourceRaw.size())},
                              {"windowed", std::to_string(window.size())}};
    });
    if (stopToken.stop_requested()) {
        return cancelled();
    }

    stages::NamedWindow named;
    ProcessPresentationContext context;
    const double namingMs = timedStage(profiling, "app.details.pipeline.naming", [&] {
        named = stages::nameWindow(window, stopToken);
        // The context is moved out here because the rest of the named window is given away to the
        // aggregation, while the chart build still needs the context afterwards.
        context = std::move(named.context);
        return ProfileContext{{"mode", named.stored ? "stored" : "legacy"}};
    });
    // Naming receives the stop token too, so its result may be partial after a stop; this check
    // keeps it from reaching the aggregation.
    if (stopToken.stop_requested()) {
        return cancelled();
    }

    stages::AggregationResult aggregation;
    const double aggregationMs = timedStage(profiling, "app.details.pipeline.aggregation", [&] {
        std::vector<double> covered;
        if (!coveredSeconds.empty()) {
            covered.reserve(window.size());
            // The window can be shorter than the source and in another order, so the seconds are
            // matched by position in the source: a pointer to the fifth reading takes
            // coveredSeconds[4]. The new list runs parallel to the window.
            for (const DrainSnapshot* snapshot : window) {
                const auto* begin = sourceRaw.data();
                // The fallback snapshot normally lies outside the source array. It has no index
                // there and counts as an ordinary reading with 0 seconds.
                const bool inSource =
                    !sourceRaw.empty() && snapshot >= begin && snapshot < begin + sourceRaw.size();
                const auto index = inSource ? static_cast<std::size_t>(snapshot - begin) : 0;
                covered.push_back(inSource && index < coveredSeconds.size() ? coveredSeconds[index]
                                                                            : 0.0);
            }
        }
        aggregation = stages::aggregate(window, std::move(named), budget, stopToken, covered);
        return ProfileContext{};
    });
    // The aggregation can be interrupted midway, so its sums are used only if no stop was
    // requested by now.
    if (stopToken.stop_requested()) {
        return cancelled();
    }

    DetailsPipelineOutput output;
    const double chartBuildMs = timedStage(profiling, "app.details.pipeline.chartBuild", [&] {
        output = stages::buildOutput(aggregation, window, fallbackSnapshot, context, budget,
                                     windowFilterMs, namingMs, aggregationMs, totalStart);
        return ProfileContext{};
    });
    // Replaces the metrics set by buildOutput, now that the chart build has been timed; the total
    // is measured anew so that it covers that stage as well.
    output.metrics = DetailsPipelineMetrics{windowFilterMs, namingMs, aggregationMs, chartBuildMs,
                                            millisecondsBetween(totalStart, StageClock::now())};
    return output;
}

} // namespace

DetailsPipelineOutput rebuild(std::span<const DrainSnapshot> sourceRaw,
                              const DrainSnapshot& fallbackSnapshot, double windowSeconds,
                              std::optional<std::int64_t> maxChartPoints,
                              const std::optional<GraphProfilingContext>& profiling,
                              std::stop_token stopToken) {
    // No covered seconds: every snapshot is an ordinary reading, and energy comes from the
    // intervals between them.
    return rebuildWindow(sourceRaw, {}, fallbackSnapshot, windowSeconds, maxChartPoints, profiling,
                         std::move(stopToken));
}

DetailsPipelineOutput rebuild(std::span<const DrainSnapshot> sourceRaw,
                              std::span<const double> coveredSeconds,
                              const DrainSnapshot& fallbackSnapshot, double windowSeconds,
                              std::optional<std::int64_t> maxChartPoints) {
    // This overload passes no profiling context and an empty stop token, so it runs to the end
    // once started.
    return rebuildWindow(sourceRaw, coveredSeconds, fallbackSnapshot, windowSeconds, maxChartPoints,
                         std::nullopt, {});
}

} // namespace voltaro::DetailsDataPipeline
