/*
 * Value types for power and energy charts, from single points up to the request that asks for a
 * graph and the payload and pipeline output that hold finished ones. Their equality is exact for
 * numbers and order-sensitive for vectors, while text members compare through
 * canonicallyEquivalent() and string-keyed maps through canonicallyEqualMaps(). Structs without
 * text or maps of their own default the operator; the others spell it out here or in the source
 * file.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/date.h"
#include "core/drain_snapshot.h"

namespace voltaro {

// A forward declaration is enough, since the header only holds a shared_ptr to it.
class ComponentProfiler;

// Text in the chart types compares by Unicode canonical equivalence: a name handed over
// decomposed (as some file systems store it) equals its precomposed form. Bytes that are not
// UTF-8 compare as they are.
std::string canonicalForm(std::string_view text);
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// Equal key sets under canonical equivalence, with equal values.
template <typename V>
bool canonicallyEqualMaps(const std::map<std::string, V>& a, const std::map<std::string, V>& b) {
    // Besides being a quick exit, this keeps the std::equal calls below in bounds: they take no
    // end for the second range.
    if (a.size() != b.size()) {
        return false;
    }
    // When the keys match byte for byte, the values alone decide and no key has to be normalized.
    const bool sameKeys =
        std::equal(a.begin(), a.end(), b.begin(),
                   [](const auto& x, const auto& y) { return x.first == y.first; });
    if (sameKeys) {
        return std::equal(a.begin(), a.end(), b.begin(),
                          [](const auto& x, const auto& y) { return x.second == y.second; });
    }
    // Normalizing can change the order, so the entries are sorted again. A decomposed "é" starts
    // with byte 65 and sorts before "f" (66), while the precomposed one starts with C3 and sorts
    // after it; without the sort, equal maps would be paired up wrongly.
    const auto canonicalEntries = [](const std::map<std::string, V>& map) {
        // Points at the values instead of copying them, which holds because both maps outlive the
        // call.
        std::vector<std::pair<std::string, const V*>> entries;
        entries.reserve(map.size());
        for (const auto& [key, value] : map) {
            entries.emplace_back(canonicalForm(key), &value);
        }
        // Stable, so keys of one map that share a canonical form keep the map's byte order.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        return entries;
    };
    const auto left = canonicalEntries(a);
    const auto right = canonicalEntries(b);
    return std::equal(left.begin(), left.end(), right.begin(), [](const auto& x, const auto& y) {
        return x.first == y.first && *x.second == *y.second;
    });
}

// Equality includes xOffset, so the same samples measured from another reference time compare
// unequal. A NaN in either float makes a point unequal even to itself.
struct ChartPoint {
    Date timestamp{};
    // Seconds after the chart's reference time, which the producer chooses.
    float xOffset = 0.0F;
    float y = 0.0F;

    friend bool operator==(const ChartPoint&, const ChartPoint&) = default;
};

// One named line of a multi-line chart; its id is the label lower-cased.
class ChartSeries {
public:
    // Leaves the id empty, and it stays empty if label is assigned afterwards.
    ChartSeries() = default;
    ChartSeries(std::string label, std::vector<ChartPoint> points);

    // Set once by the constructor that takes a label. Changing the public label later does not
    // update it, so build a new series to rename one.
    const std::string& id() const { return id_; }

    std::string label{};
    std::vector<ChartPoint> points{};

    friend bool operator==(const ChartSeries& a, const ChartSeries& b) {
        // The id is compared as well as the label because the two can drift apart once label is
        // reassigned.
        return canonicallyEquivalent(a.id_, b.id_) && canonicallyEquivalent(a.label, b.label) &&
               a.points == b.points;
    }

private:
    std::string id_{};
};

// One displayed row of grouped processes; its id is the canonical name lower-cased.
class ProcessGroup {
public:
    // As with ChartSeries, a default-constructed group keeps an empty id whatever canonicalName is
    // set to later.
    ProcessGroup() = default;
    ProcessGroup(std::string canonicalName, double totalDrainW, double totalEnergyWh,
                 ProcessDrain iconProcess, std::vector<ProcessDrain> processes);

    // Derived from the name given to the constructor, not from the current value of canonicalName.
    const std::string& id() const { return id_; }

    std::string canonicalName{};
    double totalDrainW = 0.0;
    double totalEnergyWh = 0.0;
    ProcessDrain iconProcess{};
    // The representative first, then its subprocesses.
    std::vector<ProcessDrain> processes{};

    friend bool operator==(const ProcessGroup& a, const ProcessGroup& b) {
        return canonicallyEquivalent(a.id_, b.id_) &&
               canonicallyEquivalent(a.canonicalName, b.canonicalName) &&
               a.totalDrainW == b.totalDrainW && a.totalEnergyWh == b.totalEnergyWh &&
               a.iconProcess == b.iconProcess && a.processes == b.processes;
    }

private:
    std::string id_{};
};

// Average power in watts. The fields are independent: nothing here makes totalW the sum of the
// others.
struct ComponentAverages {
    double totalW = 0.0;
    double processW = 0.0;
    double screenW = 0.0;
    double usbW = 0.0;
    double unattributedW = 0.0;
    double cpuW = 0.0;
    double gpuW = 0.0;
    double aneW = 0.0;
    double ramW = 0.0;
    double pciW = 0.0;

    // Only declared here, because the class is still incomplete inside its own body and cannot
    // hold an initialized member of its own type.
    static const ComponentAverages zero;

    friend bool operator==(const ComponentAverages&, const ComponentAverages&) = default;
};

// inline lets each source file that includes this header share one definition without a link
// error.
inline const ComponentAverages ComponentAverages::zero{};

// Energy in watt-hours, beside the hours tracked.
struct EnergyUsageSummary {
    double totalWh = 0.0;
    double batteryWh = 0.0;
    double trackedHours = 0.0;
    double trackerWh = 0.0;

    friend bool operator==(const EnergyUsageSummary&, const EnergyUsageSummary&) = default;
};

// Stage durations in milliseconds. They are part of DetailsPipelineOutput's equality.
struct DetailsPipelineMetrics {
    double windowFilterMs = 0.0;
    double namingMs = 0.0;
    double aggregationMs = 0.0;
    double chartBuildMs = 0.0;
    double totalMs = 0.0;

    friend bool operator==(const DetailsPipelineMetrics&, const DetailsPipelineMetrics&) = default;
};

struct DetailsPipelineOutput {
    std::vector<ChartPoint> systemPowerPoints{};
    std::vector<ChartPoint> processPowerPoints{};
    std::vector<ChartPoint> componentPowerPoints{};
    std::vector<ChartPoint> unattributedPowerPoints{};
    std::vector<ChartPoint> batteryLevelPoints{};
    bool onBatteryPower = false;
    // Empty is distinct from a rate of 0: the two compare unequal.
    std::optional<double> batteryDrainRatePerHour{};
    std::vector<ChartSeries> appPowerSeries{};
    std::vector<ChartSeries> appEnergySeries{};
    std::vector<ProcessGroup> processGroups{};
    std::vector<HiddenDrain> hiddenDrains{};
    // Keyed by HiddenDrain::id().
    std::map<std::string, double> hiddenTotalWhByID{};
    ComponentAverages componentAverages{};
    EnergyUsageSummary energySummary{};
    DrainSnapshot rangeSnapshot{};
    DetailsPipelineMetrics metrics{};
    std::int64_t snapshotCount = 0;
    Date windowStart{};
    Date windowEnd{};

    friend bool operator==(const DetailsPipelineOutput& a, const DetailsPipelineOutput& b);
};

struct GraphPeriodSpec {
    std::string label{};
    double seconds = 0.0;
    std::int64_t graphMaxPoints = 0;

    // Written out because a defaulted operator would compare label byte by byte.
    friend bool operator==(const GraphPeriodSpec& a, const GraphPeriodSpec& b) {
        return canonicallyEquivalent(a.label, b.label) && a.seconds == b.seconds &&
               a.graphMaxPoints == b.graphMaxPoints;
    }
};

struct GraphBuildRequest {
    std::vector<DrainSnapshot> sourceRaw{};
    DrainSnapshot fallbackSnapshot{};
    GraphPeriodSpec period{};

    // Can be defaulted because GraphPeriodSpec brings its own text comparison. It walks sourceRaw
    // snapshot by snapshot, so the cost grows with the history when requests are equal.
    friend bool operator==(const GraphBuildRequest&, const GraphBuildRequest&) = default;
};

struct GraphBuildMetrics {
    double normalizedMs = 0.0;
    double summaryMs = 0.0;
    double totalsMs = 0.0;
    double trendsMs = 0.0;
    double appSeriesMs = 0.0;
    double totalMs = 0.0;

    friend bool operator==(const GraphBuildMetrics&, const GraphBuildMetrics&) = default;
};

struct PowerTrendPoint {
    std::int64_t id = 0;
    Date timestamp{};
    double totalW = 0.0;
    double processW = 0.0;
    double componentW = 0.0;
    double unattributedW = 0.0;
    bool onBatteryPower = false;

    // id takes part, so renumbered points with the same readings compare unequal.
    friend bool operator==(const PowerTrendPoint&, const PowerTrendPoint&) = default;
};

struct EnergyTrendPoint {
    std::int64_t id = 0;
    Date timestamp{};
    double totalWh = 0.0;
    double batteryWh = 0.0;

    friend bool operator==(const EnergyTrendPoint&, const EnergyTrendPoint&) = default;
};

struct AppPowerPoint {
    std::string id{};
    Date timestamp{};
    std::string appName{};
    double watts = 0.0;

    // Both strings need the canonical comparison, which a defaulted operator would not give.
    friend bool operator==(const AppPowerPoint& a, const AppPowerPoint& b) {
        return canonicallyEquivalent(a.id, b.id) && a.timestamp == b.timestamp &&
               canonicallyEquivalent(a.appName, b.appName) && a.watts == b.watts;
    }
};

struct BatteryLevelPoint {
    std::int64_t id = 0;
    Date timestamp{};
    double levelPercent = 0.0;

    friend bool operator==(const BatteryLevelPoint&, const BatteryLevelPoint&) = default;
};

struct GraphBuildPayload {
    DrainSnapshot selectedRangeSnapshot{};
    EnergyUsageSummary rangeEnergySummary{};
    ComponentAverages rangeComponentAverage{};
    // Keyed by ProcessDrain::id().
    std::map<std::string, double> processTotalWhByID{};
    // The vectors are compared in order, while the keys match by canonical form.
    std::map<std::string, std::vector<ProcessDrain>> processSubprocessesByID{};
    // Keyed by HiddenDrain::id().
    std::map<std::string, double> hiddenTotalWhByID{};
    std::vector<ProcessDrain> rangeProcesses{};
    std::vector<HiddenDrain> rangeHidden{};
    std::vector<BatteryLevelPoint> batteryLevel{};
    std::optional<double> batteryDrainRatePerHour{};
    std::vector<PowerTrendPoint> smoothedTrend{};
    std::vector<EnergyTrendPoint> energyTrend{};
    std::vector<AppPowerPoint> appPowerTrend{};
    // `watts` holds Wh here.
    std::vector<AppPowerPoint> appEnergyTrend{};
    GraphBuildMetrics metrics{};

    friend bool operator==(const GraphBuildPayload& a, const GraphBuildPayload& b);
};

// Bundles a process list with its maps of totals and subprocesses, the same three types
// GraphBuildPayload uses for them.
struct UnifiedProcessDataset {
    std::vector<ProcessDrain> processes{};
    std::map<std::string, double> processTotalWhByID{};
    std::map<std::string, std::vector<ProcessDrain>> processSubprocessesByID{};

    friend bool operator==(const UnifiedProcessDataset& a, const UnifiedProcessDataset& b) {
        // The list is compared first, so the maps are looked at only when the processes match in
        // order.
        return a.processes == b.processes &&
               canonicallyEqualMaps(a.processTotalWhByID, b.processTotalWhByID) &&
               canonicallyEqualMaps(a.processSubprocessesByID, b.processSubprocessesByID);
    }
};

// Handed to a rebuild by a caller that wants its stages timed.
struct GraphProfilingContext {
    // Null by default. When set, this context shares ownership, so the profiler lives at least as
    // long as the context.
    std::shared_ptr<ComponentProfiler> profiler{};
    // Joins the spans of one rebuild.
    std::string correlationID{};
    std::optional<std::string> parentComponent{};
};

} // namespace voltaro
