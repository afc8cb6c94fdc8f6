/*
 * Turns the power readings of a window of snapshots into watt-hours: one total, one sum per
 * display name and one per row identity. The window is built first, then one presentation context
 * shared by the whole window, then neighbouring snapshots are walked in pairs. The grouping comes
 * last because it reads the per-identity sums that the walk fills.
 */
#include "details/windowed_process_summary.h"

#include "details/chart_math.h"
#include "details/graph_build_engine.h"
#include "details/process_group_rows.h"
#include "details/snapshot_window.h"

namespace voltaro::WindowedProcessSummaryBuilder {
namespace pas = ProcessAttributionPresentationService;

std::vector<DrainSnapshot> windowedSnapshots(std::span<const DrainSnapshot> sourceRaw,
                                             const DrainSnapshot& fallbackSnapshot,
                                             double windowSeconds) {
    const auto window =
        snapshot_window::windowSuffix(snapshot_window::normalizedOrder(sourceRaw), windowSeconds);
    if (window.empty()) {
        return {fallbackSnapshot};
    }
    std::vector<DrainSnapshot> snapshots;
    snapshots.reserve(window.size());
    for (const DrainSnapshot* snapshot : window) {
        snapshots.push_back(*snapshot);
    }
    return snapshots;
}

WindowedProcessSummary summarize(std::span<const DrainSnapshot> sourceRaw,
                                 const DrainSnapshot& fallbackSnapshot, double windowSeconds,
                                 std::stop_token stopToken) {
    const auto window = windowedSnapshots(sourceRaw, fallbackSnapshot, windowSeconds);
    bool stored = true;
    // A single snapshot without stored presentation data is enough to have the context built from
    // the window.
    for (const auto& snapshot : window) {
        stored = stored && snapshot_window::hasStoredPresentationData(snapshot);
    }
    const ProcessPresentationContext context =
        stored ? ProcessPresentationContext{} : pas::makeLatestOnlyPresentationContext(window);

    WindowedProcessSummary summary;
    // front() and back() need a window that is not empty, which windowedSnapshots ensures. With
    // the fallback alone the loop below does not run and the sums stay 0.
    summary.rangeSnapshot = window.back();
    StringMap<double> previousWatts = pas::processWattsByDisplayName(window.front(), context);
    StringMap<double> previousRowWatts = pas::processWattsByRowIdentity(window.front(), context);
    for (std::size_t i = 1; i < window.size(); ++i) {
        if (stopToken.stop_requested()) {
            break;
        }
        const double seconds = window[i].timestamp.secondsSince(window[i - 1].timestamp);
        // Written as a negated "greater than" so that a NaN interval would be skipped too.
        if (!(seconds > chart_math::kNearDuplicateSeconds)) {
            continue;
        }
        const double hours = chart_math::cappedIntervalHours(seconds);
        // Trapezoid rule: the mean of both ends times the hours. With 10 W, then 20 W, and `hours`
        // at 0.1, this adds 1.5 Wh.
        summary.totalWh +=
            hours * chart_math::nonNegative(
                        (window[i - 1].totalDischargeW + window[i].totalDischargeW) / 2.0);
        StringMap<double> currentWatts = pas::processWattsByDisplayName(window[i], context);
        // Entries are never pruned; `hours` is above 0 here.
        GraphBuildEngine::accumulateAverageEnergy(previousWatts, currentWatts, hours,
                                                  summary.groupedWhByName);
        // Moved only after the accumulation has read both ends; this snapshot is the left end of
        // the next interval.
        previousWatts = std::move(currentWatts);
        StringMap<double> currentRowWatts = pas::processWattsByRowIdentity(window[i], context);
        GraphBuildEngine::accumulateAverageEnergy(previousRowWatts, currentRowWatts, hours,
                                                  summary.groupedWhByIdentity);
        previousRowWatts = std::move(currentRowWatts);
    }

    const auto grouping =
        pas::groupVisibleProcesses(summary.rangeSnapshot, context, summary.groupedWhByIdentity);
    summary.processGroups.reserve(grouping.processes.size());
    for (const auto& row : grouping.processes) {
        summary.processGroups.push_back(
            processGroupForRow(row, grouping.processWhByID, grouping.subprocessesByID));
    }
    return summary;
}

} // namespace voltaro::WindowedProcessSummaryBuilder
