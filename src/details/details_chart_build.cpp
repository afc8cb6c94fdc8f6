// The live pipeline's chart build: smoothed and thinned series, top applications, groups,
// averages and the energy summary.

#include <algorithm>
#include <charconv>
#include <map>

#include "details/chart_math.h"
#include "details/chart_points.h"
#include "details/details_pipeline_stages.h"
#include "details/process_group_rows.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/row_distinction.h"
#include "platform/user_names.h"

namespace voltaro::DetailsDataPipeline::stages {
namespace {

// Turns the sparse per-snapshot entries into one dense table that both series builders read. Row i
// is a snapshot and column j a rank in topAppIndices, so the value sits at i * apps + j: with 3
// applications, snapshot 2 and rank 1 give index 7. A group with no entry in a snapshot reads as 0
// W there.
std::vector<double> topApplicationWatts(const AggregationResult& aggregation,
                                        const std::vector<std::size_t>& topAppIndices) {
    const std::size_t apps = topAppIndices.size();
    // Inverse of topAppIndices, from group to column. -1 marks a group that is not charted, so
    // each entry below needs one lookup instead of a search through the top list.
    std::vector<std::int32_t> slotOfGroup(aggregation.appGroupNames.size(), -1);
    for (std::size_t j = 0; j < apps; ++j) {
        if (topAppIndices[j] < slotOfGroup.size()) {
            slotOfGroup[topAppIndices[j]] = static_cast<std::int32_t>(j);
        }
    }
    const std::size_t count = aggregation.appWattsCount();
    std::vector<double> watts(count * apps, 0.0);
    for (std::size_t i = 0; i < count; ++i) {
        // appWattsStart holds offsets into appWatts and needs one more element than there are
        // snapshots. With offsets 0, 2, 5, snapshot 1 owns entries 2, 3 and 4; equal neighbours
        // mean a snapshot without entries.
        for (std::size_t k = aggregation.appWattsStart[i]; k < aggregation.appWattsStart[i + 1];
             ++k) {
            const auto group = static_cast<std::size_t>(aggregation.appWatts[k].group);
            if (group < slotOfGroup.size() && slotOfGroup[group] >= 0) {
                // Added rather than assigned, so that several entries of one group within a
                // snapshot sum up.
                watts[i * apps + static_cast<std::size_t>(slotOfGroup[group])] +=
                    aggregation.appWatts[k].watts;
            }
        }
    }
    return watts;
}

// Per-application watts carry no time of their own: index i has to mean the same snapshot in
// appWattsStart and in systemPowerRaw. There is no bounds check, so i must be below the size of
// systemPowerRaw.
Date appWattsTimestamp(const AggregationResult& aggregation, std::size_t i) {
    return aggregation.systemPowerRaw[i].timestamp;
}

// Each group as a row that rowDistinctions can tell apart from the others of its name: its name,
// its collector key, and its process in the newest snapshot where it has one (the rows name a
// process by its pid where nothing else sets them apart).
ProcessDrain distinctionRow(const std::string& name, const std::string& identity,
                            const std::map<std::string, std::int64_t, std::less<>>& pidByKey,
                            std::size_t group) {
    ProcessDrain row;
    row.name = name;
    row.displayName = name;
    // Made up, and never shown: it keeps the rows' ids apart.
    row.pid = -static_cast<std::int64_t>(group) - 1;
    // Only the text after the first newline of the identity is the collector key. An identity
    // without a newline leaves the row with no key and with its negative pid, such as -3 for group
    // 2.
    if (const auto newline = identity.find('\n'); newline != std::string::npos) {
        row.processGroupKey = identity.substr(newline + 1);
        if (const auto found = pidByKey.find(*row.processGroupKey); found != pidByKey.end()) {
            row.pid = found->second;
        }
    }
    return row;
}

// The legend's label of each group: its name, and where other groups share the name, what sets
// it apart, as the process rows say it ("napper (…/one/bin)"). The label is the series' key, so
// each application keeps a chip, a colour and a band of its own; a label that is still shared
// is numbered.
std::vector<std::string> seriesLabels(const AggregationResult& aggregation,
                                      const DrainSnapshot& newest) {
    const auto& names = aggregation.appGroupNames;
    std::vector<std::string> labels = names;
    // Without exactly one identity per group the indices below would pair a name with the wrong
    // identity, so the plain names are returned even where they repeat.
    if (aggregation.appGroupIdentities.size() != names.size()) {
        return labels;
    }
    // The keys are views into the names held by the aggregation, which stay alive and unchanged
    // for the whole call.
    std::map<std::string_view, int> uses;
    for (const auto& name : names) {
        ++uses[name];
    }
    std::map<std::string, std::int64_t, std::less<>> pidByKey;
    for (const auto& process : newest.processes) {
        if (const auto key = ProcessAttributionPresentationService::collectorGroupKey(process)) {
            // The first process of a key in the snapshot's order gives the pid; later ones with
            // the same key are ignored.
            pidByKey.try_emplace(std::string(*key), process.pid);
        }
    }
    std::vector<ProcessDrain> rows;
    std::vector<std::size_t> groups;
    for (std::size_t g = 0; g < names.size(); ++g) {
        // A name used once is already a good label. Only shared names become rows, and groups[r]
        // remembers which group row r came from, since the two lists no longer have the same
        // indices as names.
        if (uses[names[g]] > 1) {
            rows.push_back(
                distinctionRow(names[g], aggregation.appGroupIdentities[g], pidByKey, g));
            groups.push_back(g);
        }
    }
    if (rows.empty()) {
        return labels;
    }
    const auto distinctions = rowDistinctions(rows, {}, userNameOf);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // The distinctions are looked up by row id, which is why the rows need different ids. A
        // row without an entry keeps its bare name and is left to the numbering below.
        if (const auto found = distinctions.find(rows[r].id()); found != distinctions.end()) {
            labels[groups[r]] = names[groups[r]] + " (" + found->second + ")";
        }
    }
    std::map<std::string, int> seen;
    for (auto& label : labels) {
        // The count is taken before the suffix is added, so the first holder of a label keeps it
        // as it is: three groups labelled "napper" become "napper", "napper (2)" and "napper (3)".
        if (const int n = ++seen[label]; n > 1) {
            label += " (" + std::to_string(n) + ")";
        }
    }
    return labels;
}

// Pairs the points of rank j with the label of its group and keeps the rank order. The points must
// hold one list per top index; they are taken by value so that each list can be moved into its
// series. A rank with no points, or with a group beyond the labels, gives no series.
std::vector<ChartSeries> seriesOf(const std::vector<std::string>& labels,
                                  const std::vector<std::size_t>& topAppIndices,
                                  std::vector<std::vector<ChartPoint>> points) {
    std::vector<ChartSeries> series;
    for (std::size_t j = 0; j < topAppIndices.size(); ++j) {
        if (!points[j].empty() && topAppIndices[j] < labels.size()) {
            series.emplace_back(labels[topAppIndices[j]], std::move(points[j]));
        }
    }
    return series;
}

// Draws each top application's power as an exponential average over the snapshots, then thins it.
// The table from topApplicationWatts must have been built from the same topAppIndices, because its
// row width is the number of applications.
std::vector<ChartSeries> buildAppPowerSeries(const AggregationResult& aggregation,
                                             const std::vector<std::string>& labels,
                                             const std::vector<std::size_t>& topAppIndices,
                                             const std::vector<double>& topWatts,
                                             Date referenceTimestamp, std::int64_t maxChartPoints) {
    const std::size_t count = aggregation.appWattsCount();
    const std::size_t apps = topAppIndices.size();
    // A single snapshot makes no line, so the result is empty rather than a series of one point.
    if (count < 2 || apps == 0) {
        return {};
    }
    const std::vector<double>& watts = topWatts;
    const std::size_t stride = chart_math::thinningStride(count, maxChartPoints);
    std::vector<std::optional<double>> average(apps);
    std::vector<std::vector<ChartPoint>> points(apps);
    for (std::size_t i = 0; i < count; ++i) {
        const bool kept = chart_math::isKeptByStride(i, count, stride);
        for (std::size_t j = 0; j < apps; ++j) {
            const double w = watts[i * apps + j];
            // The first value starts the average as it is, so a curve does not have to climb from
            // zero. Afterwards a quarter of the new value is mixed in: readings of 8, 0 and 0 W
            // give 8, 6 and 4.5.
            average[j] = average[j] ? 0.25 * w + 0.75 * *average[j] : w;
            // Every snapshot feeds the average and only the drawing is thinned. Skipping the
            // update for dropped snapshots would make the curve's shape depend on the chart
            // budget.
            if (kept) {
                points[j].push_back(chart_points::at(appWattsTimestamp(aggregation, i),
                                                     referenceTimestamp,
                                                     chart_math::nonNegative(*average[j])));
            }
        }
    }
    return seriesOf(labels, topAppIndices, std::move(points));
}

// Draws a running total of watt-hours per top application. Energy is added for every snapshot,
// kept or not, so thinning changes how many points are drawn but not the height they reach.
std::vector<ChartSeries> buildAppEnergySeries(const AggregationResult& aggregation,
                                              const std::vector<std::string>& labels,
                                              const std::vector<std::size_t>& topAppIndices,
                                              const std::vector<double>& topWatts,
                                              Date referenceTimestamp,
                                              std::int64_t maxChartPoints) {
    const std::size_t count = aggregation.appWattsCount();
    const std::size_t apps = topAppIndices.size();
    if (count < 2 || apps == 0) {
        return {};
    }
    const std::vector<double>& watts = topWatts;
    const std::size_t stride = chart_math::thinningStride(count, maxChartPoints);
    std::vector<double> cumulative(apps, 0.0);
    std::vector<std::vector<ChartPoint>> points(apps);
    for (std::size_t i = 0; i < count; ++i) {
        const Date timestamp = appWattsTimestamp(aggregation, i);
        // The intervals and averaged buckets the totals count, and only those.
        const double ownHours = i < aggregation.ownHours.size() ? aggregation.ownHours[i] : 0.0;
        const double hours =
            i < aggregation.intervalHours.size() ? aggregation.intervalHours[i] : 0.0;
        // A snapshot with hours of its own counts its power over those hours, for example 6 W over
        // 0.25 h as 1.5 Wh. The branches exclude each other, so the interval leading up to such a
        // snapshot is not counted a second time.
        if (ownHours > 0.0) {
            for (std::size_t j = 0; j < apps; ++j) {
                cumulative[j] += chart_math::nonNegative(watts[i * apps + j]) * ownHours;
            }
        } else if (i > 0 && hours > 0.0) {
            // An ordinary interval uses the mean of its two ends: 4 W and 6 W over 0.5 h add 2.5
            // Wh. It needs a predecessor, hence the test for i > 0 above. A mean that is not above
            // zero adds nothing, so the curve cannot fall.
            for (std::size_t j = 0; j < apps; ++j) {
                const double mean = (watts[(i - 1) * apps + j] + watts[i * apps + j]) / 2.0;
                if (mean > 0.0) {
                    cumulative[j] += mean * hours;
                }
            }
        }
        // The point is taken after the addition, so it includes the interval that ends at this
        // snapshot.
        if (chart_math::isKeptByStride(i, count, stride)) {
            for (std::size_t j = 0; j < apps; ++j) {
                points[j].push_back(chart_points::at(timestamp, referenceTimestamp, cumulative[j]));
            }
        }
    }
    return seriesOf(labels, topAppIndices, std::move(points));
}

} // namespace

// Gives the change of the battery level per hour, negative while the level falls: from 80 to 77 in
// half an hour is -6. Both first and last must be present even when the recent readings end up
// being used.
std::optional<double> calculateDrainRate(const std::optional<BatteryLevelSample>& first,
                                         const std::optional<BatteryLevelSample>& last,
                                         std::span<const BatteryLevelSample> recent) {
    if (!first || !last) {
        return std::nullopt;
    }
    // Two or more recent readings take precedence over the ends of the whole window, so the rate
    // follows the present load. They must be in ascending time, or the hours come out negative and
    // no rate is given.
    const BatteryLevelSample& a = recent.size() >= 2 ? recent.front() : *first;
    const BatteryLevelSample& b = recent.size() >= 2 ? recent.back() : *last;
    const double hours = b.timestamp.secondsSince(a.timestamp) / 3600.0;
    // 0.01 h is 36 seconds; over a shorter span a small step in level would become a huge rate.
    // The negated test also turns away zero, negative and NaN durations before the division.
    if (!(hours > 0.01)) {
        return std::nullopt;
    }
    return (b.level - a.level) / hours;
}

// Runs after the aggregation and fills the whole output in one pass. The ranking comes before the
// watt table, and the table and the labels before the two application series, as each uses the one
// before it.
DetailsPipelineOutput buildOutput(const AggregationResult& aggregation,
                                  const SnapshotWindow& window,
                                  const DrainSnapshot& fallbackSnapshot,
                                  const ProcessPresentationContext& presentationContext,
                                  std::int64_t maxChartPoints, double windowFilterMs,
                                  double namingMs, double aggregationMs,
                                  Clock::time_point totalStart) {
    DetailsPipelineOutput output;
    // One reference time for the power, battery and application points, so that they share a time
    // axis. With no power readings the current time stands in.
    const Date reference = aggregation.systemPowerRaw.empty()
                               ? Date::now()
                               : aggregation.systemPowerRaw.front().timestamp;

    // Smoothing runs over all readings before the thinning, so a kept point still reflects the
    // neighbours that are dropped.
    const auto smoothed = smoothSystemPower(aggregation.systemPowerRaw);
    const std::size_t stride = chart_math::thinningStride(smoothed.size(), maxChartPoints);
    for (std::size_t i = 0; i < smoothed.size(); ++i) {
        if (!chart_math::isKeptByStride(i, smoothed.size(), stride)) {
            continue;
        }
        const PowerTrendPoint& point = smoothed[i];
        chart_points::appendPowerPoint(output, point, reference);
    }
    const auto& levels = aggregation.batteryLevelRaw;
    // Battery readings get a stride from their own count, which can differ from the number of
    // power readings.
    const std::size_t levelStride = chart_math::thinningStride(levels.size(), maxChartPoints);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (chart_math::isKeptByStride(i, levels.size(), levelStride)) {
            output.batteryLevelPoints.push_back(
                chart_points::at(levels[i].timestamp, reference, levels[i].level));
        }
    }

    const DrainSnapshot* last = window.empty() ? nullptr : window.back();
    output.onBatteryPower =
        last != nullptr && last->powerContext && last->powerContext->onBatteryPower;
    output.batteryDrainRatePerHour =
        calculateDrainRate(aggregation.firstBatteryLevel, aggregation.lastBatteryLevel,
                           aggregation.recentBatteryLevels);

    // Energy per row identity, so that rows that share a name keep their own; the six largest
    // get series. Equal energies are ordered by identity, so that the choice does not follow a
    // map's order.
    StringMap<double> energyByIdentity;
    std::vector<std::pair<double, std::size_t>> ranked;
    // When the identities do not match the groups one to one, the names serve as keys instead,
    // both for the energies passed to the grouping and for breaking ties.
    const auto& identities =
        aggregation.appGroupIdentities.size() == aggregation.appGroupNames.size()
            ? aggregation.appGroupIdentities
            : aggregation.appGroupNames;
    for (std::size_t g = 0; g < identities.size(); ++g) {
        if (g < aggregation.appWhByIndex.size()) {
            energyByIdentity.emplace(identities[g], aggregation.appWhByIndex[g]);
            ranked.emplace_back(aggregation.appWhByIndex[g], g);
        }
    }
    // Each direction is asked in turn, and only when neither energy ranks higher does the identity
    // decide. This keeps the order strict, as std::sort requires.
    std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
        if (chart_math::higherFirst(a.first, b.first)) {
            return true;
        }
        if (chart_math::higherFirst(b.first, a.first)) {
            return false;
        }
        return identities[a.second] < identities[b.second];
    });
    std::vector<std::size_t> topAppIndices;
    for (std::size_t k = 0; k < ranked.size() && k < chart_math::kTopApplications; ++k) {
        topAppIndices.push_back(ranked[k].second);
    }
    const std::vector<double> topWatts = topApplicationWatts(aggregation, topAppIndices);
    // The newest snapshot of the window feeds the labels, the process rows and the fallback
    // averages alike, so these parts of the output describe the same moment.
    const DrainSnapshot& range = last != nullptr ? *last : fallbackSnapshot;
    const auto labels = seriesLabels(aggregation, range);
    output.appPowerSeries = buildAppPowerSeries(aggregation, labels, topAppIndices, topWatts,
                                                reference, maxChartPoints);
    output.appEnergySeries = buildAppEnergySeries(aggregation, labels, topAppIndices, topWatts,
                                                  reference, maxChartPoints);

    const auto grouping = ProcessAttributionPresentationService::groupVisibleProcesses(
        range, presentationContext, energyByIdentity);
    output.processGroups.reserve(grouping.processes.size());
    for (const auto& row : grouping.processes) {
        output.processGroups.push_back(
            processGroupForRow(row, grouping.processWhByID, grouping.subprocessesByID));
    }

    for (const auto& [id, hidden] : aggregation.latestHiddenByID) {
        output.hiddenDrains.push_back(hidden);
    }
    sortByDrain(output.hiddenDrains);
    output.hiddenTotalWhByID = aggregation.hiddenWhByID;

    ComponentAverages& averages = output.componentAverages;
    double trackedHours = 0.0;
    // Average power is energy divided by the sampled hours: 3 Wh over 1.5 h is 2 W. The values
    // below are positional and must follow the field order of ComponentAverages.
    if (aggregation.sampleHours > 0.0) {
        const double hours = aggregation.sampleHours;
        averages =
            ComponentAverages{aggregation.totalWh / hours,        aggregation.processWh / hours,
                              aggregation.screenWh / hours,       aggregation.usbWh / hours,
                              aggregation.unattributedWh / hours, aggregation.cpuWh / hours,
                              aggregation.gpuWh / hours,          aggregation.aneWh / hours,
                              aggregation.ramWh / hours,          aggregation.pciWh / hours};
        // The tracked time is the span from window start to window end, which need not equal the
        // sample hours used as divisor above.
        trackedHours = chart_math::nonNegative(
            aggregation.windowEnd.secondsSince(aggregation.windowStart) / 3600.0);
    } else {
        using chart_math::nonNegative;
        // Without sampled hours there is nothing to divide by, as with a single reading. The
        // powers of the range snapshot then stand in for averages, and the tracked hours stay at
        // 0.
        averages.totalW = range.totalDischargeW;
        for (const auto& process : range.processes) {
            averages.processW += nonNegative(process.drainW);
        }
        averages.unattributedW = nonNegative(range.unattributedW);
        const ComponentDrain& c = range.components;
        averages.screenW = nonNegative(c.screenW);
        averages.usbW = nonNegative(c.usbW);
        averages.cpuW = nonNegative(c.cpuW);
        averages.gpuW = nonNegative(c.gpuW);
        averages.aneW = nonNegative(c.aneW);
        averages.ramW = nonNegative(c.ramW);
        averages.pciW = nonNegative(c.pciW);
    }
    output.energySummary = EnergyUsageSummary{aggregation.totalWh, aggregation.batteryWh,
                                              trackedHours, aggregation.trackerWh};

    output.rangeSnapshot = range;
    // The chart build time is left at 0 because that stage is still running here; rebuildWindow
    // replaces these metrics once it has measured it.
    output.metrics = DetailsPipelineMetrics{
        windowFilterMs, namingMs, aggregationMs, 0.0,
        std::chrono::duration<double, std::milli>(Clock::now() - totalStart).count()};
    output.snapshotCount = aggregation.snapshotCount;
    output.windowStart = aggregation.windowStart;
    output.windowEnd = aggregation.windowEnd;
    return output;
}

} // namespace voltaro::DetailsDataPipeline::stages
