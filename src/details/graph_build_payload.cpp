// The engine's summary-based products: the payload and the unified process dataset.

#include <algorithm>
#include <string>

#include "details/chart_math.h"
#include "details/graph_build_engine.h"
#include "details/process_group_rows.h"
#include "details/snapshot_window.h"
#include "details/stage_span.h"
#include "details/windowed_process_summary.h"

namespace voltaro::GraphBuildEngine {
namespace {

namespace pas = ProcessAttributionPresentationService;

// Turns a hash map into one sorted by key, as the payload and dataset need. The map is taken by
// value so that callers can move it in; values are then moved on, while keys are copied because a
// map's keys are const.
template <typename Value> std::map<std::string, Value> ordered(StringMap<Value> map) {
    std::map<std::string, Value> result;
    for (auto& [key, value] : map) {
        result.emplace(key, std::move(value));
    }
    return result;
}

} // namespace

// Gives one entry per snapshot in the same order, which the interval walk and the trends rely on.
// Nothing is read from or written to a cache.
std::vector<PreparedSnapshot>
legacyPreparedSnapshots(std::span<const DrainSnapshot> snapshots,
                        const ProcessPresentationContext& presentationContext) {
    std::vector<PreparedSnapshot> prepared;
    prepared.reserve(snapshots.size());
    for (const auto& snapshot : snapshots) {
        PreparedSnapshot entry;
        entry.snapshot = snapshot;
        entry.appWattsByName = pas::processWattsByDisplayName(snapshot, presentationContext);
        for (const auto& hidden : snapshot.hidden) {
            // Rows that share kind and identifier overwrite each other instead of adding up: 2 W
            // followed by 3 W is kept as 3 W.
            entry.hiddenWattsByIdentity.insert_or_assign(
                HiddenIdentity{hidden.kind, hidden.identifier},
                chart_math::nonNegative(hidden.drainW));
        }
        for (const auto& process : snapshot.processes) {
            const double watts = chart_math::nonNegative(process.drainW);
            entry.processW += watts;
            // The monitor's own power is a share of processW, not an addition to it: a 3 W process
            // and a 1 W tracker give processW 4 and trackerW 1.
            if (isTrackerProcess(process)) {
                entry.trackerW += watts;
            }
            // A single blank canonical name clears the flag for the snapshot, and no later row can
            // set it again.
            entry.hasStoredCanonicalNames = entry.hasStoredCanonicalNames &&
                                            snapshot_window::isNonBlankName(process.canonicalName);
        }
        // Without a power context both fields keep their defaults.
        if (snapshot.powerContext) {
            entry.onBatteryPower = snapshot.powerContext->onBatteryPower;
            entry.batteryLevelPercent = snapshot.powerContext->batteryLevelPercent;
        }
        prepared.push_back(std::move(entry));
    }
    return prepared;
}

GraphBuildPayload rebuildPayload(const GraphBuildRequestView& request,
                                 GraphBuildCacheState* /*cacheState*/,
                                 const std::optional<GraphProfilingContext>& profiling,
                                 std::stop_token stopToken) {
    GraphBuildPayload payload;
    // Set first so that an early return still carries a snapshot; the summary's own range snapshot
    // replaces it at the end.
    payload.selectedRangeSnapshot = request.fallbackSnapshot;
    // The only stop that returns early. A later one is passed to the summary, the naming context
    // and the interval walk, and the payload is then assembled from whatever they return.
    if (stopToken.stop_requested()) {
        return payload;
    }
    StageSpan span(profiling, "app.details.graph.rebuild");
    const double seconds = request.period.seconds;
    const std::int64_t budget = request.period.graphMaxPoints;
    const WindowedProcessSummary summary = WindowedProcessSummaryBuilder::summarize(
        request.sourceRaw, request.fallbackSnapshot, seconds, stopToken);
    // Uses the same source, fallback and length as the summary, so that the charts and the process
    // rows describe the same window.
    const auto windowed = WindowedProcessSummaryBuilder::windowedSnapshots(
        request.sourceRaw, request.fallbackSnapshot, seconds);
    const auto context = pas::makeLatestOnlyPresentationContext(windowed, stopToken);
    const auto prepared = legacyPreparedSnapshots(windowed, context);
    // This overload takes no cache, so every interval is walked again on each call.
    const IntervalAccumulation accumulation = accumulateIntervals(prepared, stopToken);

    payload.rangeComponentAverage =
        buildComponentAverages(prepared, accumulation, summary.rangeSnapshot);
    payload.batteryLevel = buildBatteryLevelTrend(prepared, budget);
    payload.batteryDrainRatePerHour = calculateDrainRate(prepared);
    // Smoothed once at full resolution and used twice. The energy trend is built from all the
    // points and only then thinned to the budget, so the budget limits how many points are shown,
    // not what is summed.
    const auto smoothed = smoothedTrend(prepared);
    payload.smoothedTrend = downsample(smoothed, budget);
    payload.energyTrend = downsampleEnergyTrend(buildEnergyTrend(smoothed), budget);
    // Ranked by the summary's energy over the window. Both application charts get the same list,
    // so they show the same applications.
    const auto topApps = topAppNames(summary.groupedWhByName, chart_math::kTopApplications);
    payload.appPowerTrend = buildAppPowerTrend(prepared, budget, topApps);
    payload.appEnergyTrend = buildAppEnergyTrend(prepared, budget, topApps);
    // Ends the span once the charts are built; the row and hidden-workload steps below fall
    // outside it.
    span.end({{"snapshotCount", std::to_string(prepared.size())},
              {"processGroupCount", std::to_string(summary.processGroups.size())}});

    LegacyProcessSelection selection = legacyProcessSelection(summary.processGroups);
    payload.rangeProcesses = std::move(selection.processes);
    payload.processTotalWhByID = ordered(std::move(selection.processWhByID));
    payload.processSubprocessesByID = ordered(std::move(selection.subprocessesByID));

    // The map comes back ordered by identity string, so the rows need the sort that follows to be
    // ordered by drain.
    for (auto& [id, hidden] : latestHiddenByID(windowed)) {
        payload.rangeHidden.push_back(std::move(hidden));
    }
    sortByDrain(payload.rangeHidden);
    for (const auto& hidden : payload.rangeHidden) {
        // The accumulation is keyed by kind and identifier but the payload by the id string, so
        // each row is looked up with one key and stored under the other.
        const auto wh =
            accumulation.hiddenWhByIdentity.find(HiddenIdentity{hidden.kind, hidden.identifier});
        // Missing or negligible energy is stored as 0 rather than left out, so every hidden row
        // has an entry in the totals. The absolute value applies the same threshold to negative
        // sums.
        const bool visible = wh != accumulation.hiddenWhByIdentity.end() &&
                             std::abs(wh->second) > chart_math::kNegligibleWh;
        payload.hiddenTotalWhByID.insert_or_assign(hidden.id(), visible ? wh->second : 0.0);
    }

    payload.selectedRangeSnapshot = summary.rangeSnapshot;
    // Energy is counted between two snapshots, so a single one has no interval and the summary
    // keeps its default.
    if (prepared.size() >= 2) {
        payload.rangeEnergySummary =
            EnergyUsageSummary{accumulation.totalWh, accumulation.batteryWh,
                               accumulation.trackedHours, accumulation.trackerWh};
    }
    return payload;
}

// The view only borrows its arguments, but it lives until the call returns and the payload is
// returned by value, so nothing refers to them afterwards.
GraphBuildPayload rebuildPayload(std::span<const DrainSnapshot> sourceRaw,
                                 const DrainSnapshot& fallbackSnapshot,
                                 const GraphPeriodSpec& period, GraphBuildCacheState* cacheState,
                                 const std::optional<GraphProfilingContext>& profiling,
                                 std::stop_token stopToken) {
    return rebuildPayload(GraphBuildRequestView(sourceRaw, fallbackSnapshot, period), cacheState,
                          profiling, std::move(stopToken));
}

// Needs only the summary's groups, so the preparation, interval and trend steps of rebuildPayload
// are skipped. The rows and both maps come from one selection, which keeps their identity keys
// matching.
UnifiedProcessDataset unifiedProcessDataset(const GraphBuildRequestView& request,
                                            std::stop_token stopToken) {
    const WindowedProcessSummary summary = WindowedProcessSummaryBuilder::summarize(
        request.sourceRaw, request.fallbackSnapshot, request.period.seconds, std::move(stopToken));
    LegacyProcessSelection selection = legacyProcessSelection(summary.processGroups);
    return UnifiedProcessDataset{std::move(selection.processes),
                                 ordered(std::move(selection.processWhByID)),
                                 ordered(std::move(selection.subprocessesByID))};
}

UnifiedProcessDataset unifiedProcessDataset(std::span<const DrainSnapshot> sourceRaw,
                                            const DrainSnapshot& fallbackSnapshot,
                                            const GraphPeriodSpec& period,
                                            std::stop_token stopToken) {
    return unifiedProcessDataset(GraphBuildRequestView(sourceRaw, fallbackSnapshot, period),
                                 std::move(stopToken));
}

} // namespace voltaro::GraphBuildEngine
