// The engine's chart build: trends, series, groups, averages and the energy summary.

#include <cmath>

#include "details/chart_math.h"
#include "details/chart_points.h"
#include "details/graph_build_engine.h"
#include "details/process_group_rows.h"

namespace voltaro::GraphBuildEngine {
namespace {

constexpr int kMedianWindow = 5;
constexpr double kSmoothingAlpha = 0.2;

// Only the entries large enough to show: sums are kept unpruned between rebuilds.
template <typename Map> Map visibleEnergies(const Map& energies) {
    // The sums are filtered into a new map and the original stays untouched, so small amounts can
    // go on adding up there. The absolute value is compared, so a clearly negative sum is kept
    // too.
    Map visible;
    for (const auto& [key, wh] : energies) {
        if (std::abs(wh) > chart_math::kNegligibleWh) {
            visible.emplace(key, wh);
        }
    }
    return visible;
}

} // namespace

// Makes one point per snapshot, in the given order, with the index as its id. Screen and USB power
// are joined into the component value, and an unknown power source counts as not on battery.
std::vector<PowerTrendPoint> buildBaseTrend(std::span<const PreparedSnapshot> snapshots) {
    std::vector<PowerTrendPoint> trend;
    trend.reserve(snapshots.size());
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const PreparedSnapshot& prepared = snapshots[i];
        const DrainSnapshot& snapshot = prepared.snapshot;
        trend.push_back(PowerTrendPoint{
            static_cast<std::int64_t>(i), snapshot.timestamp, snapshot.totalDischargeW,
            prepared.processW, snapshot.components.screenW + snapshot.components.usbW,
            snapshot.unattributedW, prepared.onBatteryPower.value_or(false)});
    }
    return trend;
}

std::vector<PowerTrendPoint> smoothedTrend(std::span<const PreparedSnapshot> snapshots) {
    const auto base = buildBaseTrend(snapshots);
    if (base.empty()) {
        return base;
    }
    // The calls run from the inside out: limit the rate of change, replace brief dips, take the
    // median, then smooth. Exponential smoothing comes last because it would spread a lone spike
    // over the points that follow, where a median could no longer remove it.
    return exponentialSmooth(
        medianFilter(replaceTransientDips(clampRateOfChange(base)), kMedianWindow),
        kSmoothingAlpha);
}

// Averages the four power values of a bucket. Id, time and battery flag cannot be averaged and
// come from the middle point, which is index 2 in a bucket of four.
PowerTrendPoint averagePoint(std::span<const PowerTrendPoint> bucket) {
    // An empty bucket has no middle point and would divide by zero, so it gives a zero point at
    // the current time.
    if (bucket.empty()) {
        return PowerTrendPoint{0, Date::now(), 0.0, 0.0, 0.0, 0.0, false};
    }
    const PowerTrendPoint& middle = bucket[bucket.size() / 2];
    PowerTrendPoint average{middle.id, middle.timestamp, 0.0, 0.0, 0.0, 0.0, middle.onBatteryPower};
    for (const auto& point : bucket) {
        average.totalW += point.totalW;
        average.processW += point.processW;
        average.componentW += point.componentW;
        average.unattributedW += point.unattributedW;
    }
    const auto count = static_cast<double>(bucket.size());
    average.totalW /= count;
    average.processW /= count;
    average.componentW /= count;
    average.unattributedW /= count;
    return average;
}

// Reduces the points by averaging equal buckets, while keeping the true first and last points.
// Input that already fits the budget is returned unchanged.
std::vector<PowerTrendPoint> downsample(std::span<const PowerTrendPoint> points,
                                        std::int64_t maxPoints) {
    const auto budget = static_cast<std::size_t>(chart_math::effectiveBudget(maxPoints));
    if (points.size() <= budget) {
        return {points.begin(), points.end()};
    }
    const auto ceilDiv = [](std::size_t a, std::size_t b) { return (a + b - 1) / b; };
    // Rounded up so that the buckets fit the budget: 1000 points with a budget of 300 give buckets
    // of 4, hence 250 averages. The last bucket may be shorter.
    const std::size_t bucketSize = ceilDiv(points.size(), budget);
    std::vector<PowerTrendPoint> averaged;
    averaged.reserve(budget + 1);
    for (std::size_t start = 0; start < points.size(); start += bucketSize) {
        averaged.push_back(
            averagePoint(points.subspan(start, std::min(bucketSize, points.size() - start))));
    }
    // The averages at the ends sit at the middle of their buckets. Putting back the real first
    // point, and adding the real last one, lets the curve span the full period.
    averaged.front() = points.front();
    // A last bucket of a single point averages to that same point, and the comparison keeps it
    // from being added twice.
    if (!(averaged.back() == points.back())) {
        averaged.push_back(points.back());
    }
    if (averaged.size() <= budget) {
        return averaged;
    }
    // The added end point can exceed the budget by one: 600 points with a budget of 300 give 300
    // averages plus the last point, 301. A step of 2 then keeps 151 of them.
    const std::size_t step = ceilDiv(averaged.size(), budget);
    std::vector<PowerTrendPoint> thinned;
    for (std::size_t i = 0; i < averaged.size(); i += step) {
        thinned.push_back(averaged[i]);
    }
    // The step can jump over the end, so the last point is added again when it was missed.
    if (!(thinned.back() == points.back())) {
        thinned.push_back(points.back());
    }
    return thinned;
}

DetailsPipelineOutput cancelledDetailsOutput(const DrainSnapshot& snapshot) {
    DetailsPipelineOutput output;
    output.rangeSnapshot = snapshot;
    output.windowStart = snapshot.timestamp;
    output.windowEnd = snapshot.timestamp;
    return output;
}

// Assembles the output from the prepared history and the accumulated sums. The selected snapshot
// supplies the range data and also stands in for the times when there are no snapshots.
DetailsPipelineOutput buildDetailsOutput(const GraphBuildRequestView& request,
                                         const PreparedHistory& prepared,
                                         const IntervalAccumulation& accumulation,
                                         const UniqueProcessesResult& processOutputs,
                                         double windowFilterMs, double namingMs,
                                         double aggregationMs, Clock::time_point totalStart) {
    const DrainSnapshot& selected = prepared.selectedSnapshot;
    const std::span<const PreparedSnapshot> snapshots = prepared.snapshots;
    const std::int64_t budget = request.period.graphMaxPoints;
    const Date reference =
        snapshots.empty() ? selected.timestamp : snapshots.front().snapshot.timestamp;

    DetailsPipelineOutput output;
    for (const auto& point : downsample(smoothedTrend(snapshots), budget)) {
        chart_points::appendPowerPoint(output, point, reference);
    }
    for (const auto& level : buildBatteryLevelTrend(snapshots, budget)) {
        output.batteryLevelPoints.push_back(
            chart_points::at(level.timestamp, reference, level.levelPercent));
    }

    // The top applications are chosen once, from energies large enough to show, so that the power
    // and the energy series cover the same names.
    const auto topApps =
        topAppNames(visibleEnergies(accumulation.appWhByName), chart_math::kTopApplications);
    output.appPowerSeries = chartSeries(buildAppPowerTrend(snapshots, budget, topApps), reference);
    output.appEnergySeries =
        chartSeries(buildAppEnergyTrend(snapshots, budget, topApps), reference);

    output.processGroups.reserve(processOutputs.processes.size());
    for (const auto& row : processOutputs.processes) {
        output.processGroups.push_back(
            processGroupForRow(row, processOutputs.processWhByID, processOutputs.subprocessesByID));
    }
    sortByEnergyThenDrain(output.processGroups);

    output.hiddenDrains = processOutputs.hidden;
    const auto hiddenWh = visibleEnergies(accumulation.hiddenWhByIdentity);
    for (const auto& hidden : output.hiddenDrains) {
        // The energy is looked up by kind and identifier together, then stored under the drain's
        // id. Each hidden drain gets an entry, 0 when its energy is absent or negligible.
        const auto wh = hiddenWh.find(HiddenIdentity{hidden.kind, hidden.identifier});
        output.hiddenTotalWhByID.insert_or_assign(hidden.id(),
                                                  wh == hiddenWh.end() ? 0.0 : wh->second);
    }

    // The end time is taken here, so the total in the metrics leaves out the averages and the
    // summary computed below.
    const auto chartBuilt = Clock::now();
    output.onBatteryPower = selected.powerContext && selected.powerContext->onBatteryPower;
    output.batteryDrainRatePerHour = calculateDrainRate(snapshots);
    output.componentAverages = buildComponentAverages(snapshots, accumulation, selected);
    // Energy needs an interval between two snapshots; with fewer the summary keeps its default.
    if (snapshots.size() >= 2) {
        output.energySummary =
            EnergyUsageSummary{accumulation.totalWh, accumulation.batteryWh,
                               accumulation.trackedHours, accumulation.trackerWh};
    }
    output.windowStart = reference;
    output.windowEnd = snapshots.empty() ? selected.timestamp : snapshots.back().snapshot.timestamp;
    output.rangeSnapshot = selected;
    output.snapshotCount = static_cast<std::int64_t>(snapshots.size());
    output.metrics = DetailsPipelineMetrics{
        windowFilterMs, namingMs, aggregationMs, 0.0,
        std::chrono::duration<double, std::milli>(chartBuilt - totalStart).count()};
    return output;
}

} // namespace voltaro::GraphBuildEngine
