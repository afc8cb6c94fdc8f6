// The engine's battery, application and energy trends, drain rate and component averages.

#include <algorithm>
#include <optional>
#include <string>

#include "details/chart_math.h"
#include "details/chart_points.h"
#include "details/graph_build_engine.h"

namespace voltaro::GraphBuildEngine {
namespace {

// An application absent from a snapshot counts as drawing 0 W, so its line falls instead of
// breaking off.
double wattsOf(const StringMap<double>& watts, const std::string& name) {
    const auto it = watts.find(name);
    return it == watts.end() ? 0.0 : it->second;
}

// Each top application's watts in each snapshot: entry i * tops + a.
std::vector<double> topAppWatts(std::span<const PreparedSnapshot> snapshots,
                                const std::vector<std::string>& topApps) {
    // One flat table, filled snapshot by snapshot: with 3 applications, snapshot 2 and application
    // 1 are at entry 2 * 3 + 1 = 7. The energy trend reads each value for two intervals, and the
    // table saves the second name lookup.
    std::vector<double> watts;
    watts.reserve(snapshots.size() * topApps.size());
    for (const auto& snapshot : snapshots) {
        for (const auto& name : topApps) {
            watts.push_back(wattsOf(snapshot.appWattsByName, name));
        }
    }
    return watts;
}

} // namespace

// Snapshots with a battery level are picked out first and just those are thinned, so snapshots
// without a level use up none of the point budget.
std::vector<BatteryLevelPoint> buildBatteryLevelTrend(std::span<const PreparedSnapshot> snapshots,
                                                      std::int64_t graphMaxPoints) {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        if (snapshots[i].batteryLevelPercent) {
            candidates.push_back(i);
        }
    }
    std::vector<BatteryLevelPoint> points;
    const std::size_t stride = chart_math::thinningStride(candidates.size(), graphMaxPoints);
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (!chart_math::isKeptByStride(k, candidates.size(), stride)) {
            continue;
        }
        const PreparedSnapshot& snapshot = snapshots[candidates[k]];
        // The id is the position among all the snapshots, not among those with a level, so ids can
        // have gaps.
        points.push_back(BatteryLevelPoint{static_cast<std::int64_t>(candidates[k]),
                                           snapshot.snapshot.timestamp,
                                           *snapshot.batteryLevelPercent});
    }
    return points;
}

std::vector<std::string> topAppNames(const StringMap<double>& energyByName, std::size_t limit) {
    std::vector<std::pair<std::string, double>> entries(energyByName.begin(), energyByName.end());
    // Equal energies are ordered by name, so that the choice does not follow the map's order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        if (chart_math::higherFirst(a.second, b.second)) {
            return true;
        }
        if (chart_math::higherFirst(b.second, a.second)) {
            return false;
        }
        return a.first < b.first;
    });
    std::vector<std::string> names;
    // A limit above the number of applications simply returns them all.
    for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
        names.push_back(std::move(entries[i].first));
    }
    return names;
}

// Each application's line is an exponential average that moves only on the snapshots kept by
// thinning, so the amount of smoothing over time depends on the stride. Fewer than two snapshots,
// or no applications, give no points.
std::vector<AppPowerPoint> buildAppPowerTrend(std::span<const PreparedSnapshot> snapshots,
                                              std::int64_t graphMaxPoints,
                                              const std::vector<std::string>& topApps) {
    std::vector<AppPowerPoint> points;
    if (snapshots.size() < 2 || topApps.empty()) {
        return points;
    }
    const std::size_t stride = chart_math::thinningStride(snapshots.size(), graphMaxPoints);
    std::vector<std::optional<double>> smoothed(topApps.size());
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        if (!chart_math::isKeptByStride(i, snapshots.size(), stride)) {
            continue;
        }
        const PreparedSnapshot& snapshot = snapshots[i];
        for (std::size_t a = 0; a < topApps.size(); ++a) {
            const double raw = wattsOf(snapshot.appWattsByName, topApps[a]);
            // The first kept value seeds the average, which avoids a climb from zero. After that a
            // quarter of the new value goes in: 4 W followed by 8 W gives 5 W, and a following 0 W
            // gives 3.75 W.
            smoothed[a] = smoothed[a] ? 0.25 * raw + 0.75 * *smoothed[a] : raw;
        }
        for (std::size_t a = 0; a < topApps.size(); ++a) {
            points.push_back(AppPowerPoint{std::to_string(i) + "-" + topApps[a],
                                           snapshot.snapshot.timestamp, topApps[a],
                                           chart_math::nonNegative(*smoothed[a])});
        }
    }
    return points;
}

// Adds up energy across every snapshot and thins only the output, unlike the power trend, so the
// totals do not depend on how many points are drawn.
std::vector<AppPowerPoint> buildAppEnergyTrend(std::span<const PreparedSnapshot> snapshots,
                                               std::int64_t graphMaxPoints,
                                               const std::vector<std::string>& topApps) {
    std::vector<AppPowerPoint> points;
    if (snapshots.size() < 2 || topApps.empty()) {
        return points;
    }
    const std::size_t stride = chart_math::thinningStride(snapshots.size(), graphMaxPoints);
    const std::size_t apps = topApps.size();
    const std::vector<double> watts = topAppWatts(snapshots, topApps);
    std::vector<double> cumulative(apps, 0.0);
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        if (i > 0) {
            const double seconds =
                snapshots[i].snapshot.timestamp.secondsSince(snapshots[i - 1].snapshot.timestamp);
            // Repeated, backward or NaN times add no energy.
            if (seconds > 0.0) {
                const double hours = chart_math::cappedIntervalHours(seconds);
                for (std::size_t a = 0; a < apps; ++a) {
                    // Trapezoid rule: 4 W and 6 W at the ends of a 0.1 h interval average 5 W and
                    // add 0.5 Wh. The test below leaves out negative and NaN means, so a line
                    // never falls.
                    const double mean = (watts[(i - 1) * apps + a] + watts[i * apps + a]) / 2.0;
                    if (mean > 0.0) {
                        cumulative[a] += hours * mean;
                    }
                }
            }
        }
        // This test has to follow the summing; skipping earlier would lose the energy of each
        // interval that ends on a dropped snapshot.
        if (!chart_math::isKeptByStride(i, snapshots.size(), stride)) {
            continue;
        }
        for (std::size_t a = 0; a < topApps.size(); ++a) {
            points.push_back(AppPowerPoint{std::to_string(i) + "-e-" + topApps[a],
                                           snapshots[i].snapshot.timestamp, topApps[a],
                                           cumulative[a]});
        }
    }
    return points;
}

// Splits the mixed list into one series per application, in order of first appearance, with each
// series keeping the order of its points.
std::vector<ChartSeries> chartSeries(std::span<const AppPowerPoint> points,
                                     Date referenceTimestamp) {
    std::vector<std::string> names;
    std::vector<std::vector<ChartPoint>> pointsByApp;
    StringMap<std::size_t> indexByName;
    for (const auto& point : points) {
        // The size is read before the name is added, so it is the index of the slot created just
        // below. Both vectors must grow together for that index to fit them.
        auto [it, inserted] = indexByName.try_emplace(point.appName, names.size());
        if (inserted) {
            names.push_back(point.appName);
            pointsByApp.emplace_back();
        }
        pointsByApp[it->second].push_back(
            chart_points::at(point.timestamp, referenceTimestamp, point.watts));
    }
    std::vector<ChartSeries> series;
    series.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        series.emplace_back(std::move(names[i]), std::move(pointsByApp[i]));
    }
    return series;
}

// Running energy from the power trend, by the trapezoid rule. The first point is a zero baseline,
// so even a single power point gives one energy point.
std::vector<EnergyTrendPoint> buildEnergyTrend(std::span<const PowerTrendPoint> points) {
    std::vector<EnergyTrendPoint> trend;
    if (points.empty()) {
        return trend;
    }
    trend.push_back(EnergyTrendPoint{points.front().id, points.front().timestamp, 0.0, 0.0});
    double totalWh = 0.0;
    double batteryWh = 0.0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const PowerTrendPoint& a = points[i - 1];
        const PowerTrendPoint& b = points[i];
        const double seconds = b.timestamp.secondsSince(a.timestamp);
        // An interval without positive length yields neither energy nor a point. The next one is
        // still measured from its direct predecessor in the input, not from the last point put
        // out.
        if (!(seconds > 0.0)) {
            continue;
        }
        const double energy = chart_math::cappedIntervalHours(seconds) *
                              chart_math::nonNegative((a.totalW + b.totalW) / 2.0);
        totalWh += energy;
        // An interval with battery power at either end counts in full as battery energy. Battery
        // energy gets no other additions, so it cannot exceed the total.
        if (a.onBatteryPower || b.onBatteryPower) {
            batteryWh += energy;
        }
        trend.push_back(EnergyTrendPoint{b.id, b.timestamp, totalWh, batteryWh});
    }
    return trend;
}

std::vector<EnergyTrendPoint> downsampleEnergyTrend(std::span<const EnergyTrendPoint> points,
                                                    std::int64_t maxPoints) {
    const auto budget = static_cast<std::size_t>(chart_math::effectiveBudget(maxPoints));
    if (points.size() <= budget) {
        return {points.begin(), points.end()};
    }
    // Rounded up, so that the kept points stay within the budget (plus the last one).
    const std::size_t stride = (points.size() + budget - 1) / budget;
    std::vector<EnergyTrendPoint> kept;
    for (std::size_t i = 0; i < points.size(); i += stride) {
        kept.push_back(points[i]);
    }
    // The last point holds the final totals, so it is added when the stride misses it; the
    // comparison prevents a second copy when the stride already landed on it.
    if (!(kept.back() == points.back())) {
        kept.push_back(points.back());
    }
    return kept;
}

// Change of battery level in percentage points per hour, negative while discharging. Only the
// first and last level of the chosen span count: 80 falling to 78 over 0.25 h gives -8.
std::optional<double> calculateDrainRate(std::span<const PreparedSnapshot> snapshots) {
    std::vector<const PreparedSnapshot*> levels;
    for (const auto& snapshot : snapshots) {
        if (snapshot.batteryLevelPercent) {
            levels.push_back(&snapshot);
        }
    }
    if (levels.size() < 2) {
        return std::nullopt;
    }
    // The 15 minutes run back from the newest snapshot with a level, not from the present moment,
    // so an old history gives the same rate whenever it is read.
    const Date recentCutoff = levels.back()->snapshot.timestamp.addingSeconds(-900.0);
    std::vector<const PreparedSnapshot*> recent;
    for (const auto* level : levels) {
        if (level->snapshot.timestamp >= recentCutoff) {
            recent.push_back(level);
        }
    }
    // One recent level cannot give a rate, so the whole span of levels is used then.
    const auto& used = recent.size() >= 2 ? recent : levels;
    const PreparedSnapshot& first = *used.front();
    const PreparedSnapshot& last = *used.back();
    const double hours = last.snapshot.timestamp.secondsSince(first.snapshot.timestamp) / 3600.0;
    // Spans of up to 0.01 h, which is 36 s, are rejected because a small step in level would turn
    // into a huge rate. NaN and negative spans fail the same test.
    if (!(hours > 0.01)) {
        return std::nullopt;
    }
    return (*last.batteryLevelPercent - *first.batteryLevelPercent) / hours;
}

// Prefers true averages over the window, energy divided by sampled hours, and falls back to the
// readings of a single snapshot when there is no interval to average over.
ComponentAverages buildComponentAverages(std::span<const PreparedSnapshot> snapshots,
                                         const IntervalAccumulation& accumulation,
                                         const DrainSnapshot& fallbackSnapshot) {
    ComponentAverages averages;
    if (snapshots.size() >= 2 && accumulation.sampleHours > 0.0) {
        const double hours = accumulation.sampleHours;
        averages.totalW = accumulation.totalWh / hours;
        averages.processW = accumulation.processWh / hours;
        averages.screenW = accumulation.screenWh / hours;
        averages.usbW = accumulation.usbWh / hours;
        averages.unattributedW = accumulation.unattributedWh / hours;
        // This path returns before cpuW, gpuW, aneW, ramW and pciW are set; they are filled from
        // the fallback snapshot alone.
        return averages;
    }
    averages.totalW = fallbackSnapshot.totalDischargeW;
    for (const auto& process : fallbackSnapshot.processes) {
        averages.processW += chart_math::nonNegative(process.drainW);
    }
    averages.screenW = chart_math::nonNegative(fallbackSnapshot.components.screenW);
    averages.usbW = chart_math::nonNegative(fallbackSnapshot.components.usbW);
    averages.unattributedW = chart_math::nonNegative(fallbackSnapshot.unattributedW);
    const ComponentDrain& components = fallbackSnapshot.components;
    averages.cpuW = chart_math::nonNegative(components.cpuW);
    averages.gpuW = chart_math::nonNegative(components.gpuW);
    averages.aneW = chart_math::nonNegative(components.aneW);
    averages.ramW = chart_math::nonNegative(components.ramW);
    averages.pciW = chart_math::nonNegative(components.pciW);
    return averages;
}

} // namespace voltaro::GraphBuildEngine
