#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "store/snapshot_store_rows.h"

// Pure builders that turn a window's grouped rows and its newest snapshot into the grouped parts
// of the details read model. None touches the database or fails.
namespace voltaro::details_builders {

// The unit of integration: watts of one key at one Unix time.
struct WattSample {
    double timestamp = 0.0;
    std::string key;
    double watts = 0.0;
};

struct GroupedProcessData {
    std::vector<ProcessGroup> processGroups;
    std::map<std::string, double> groupedWhByKey;
};

struct HiddenReadModel {
    std::vector<HiddenDrain> hiddenDrains;
    std::map<std::string, double> hiddenTotalWhByID;
};

struct AppSeriesReadModel {
    std::vector<ChartSeries> appPowerSeries;
    std::vector<ChartSeries> appEnergySeries;
};

// Wh per key: trapezoids between consecutive distinct times, each at most 60 s long; a key
// missing at one end counts 0 W there; negative or NaN averages add nothing.
std::map<std::string, double> integrateGroupedWatts(const std::vector<WattSample>& samples);

// A process's group key: its group key, else canonical name, else display name.
std::string processGroupKey(const ProcessDrain& process);
// A process's label: its canonical name, else its stored display name, else its display name;
// under a program or process key (a tool outside its application's unit) its own display name.
std::string processLabel(const ProcessDrain& process);

// Label per group key; the first label wins unless it merely repeats the key (ignoring case)
// and a later process offers another name.
std::map<std::string, std::string>
latestCanonicalNameLookup(const std::vector<ProcessDrain>& processes);

// The member that best identifies the group: highest presentation score, then drain, then lowest
// pid.
std::optional<ProcessDrain> groupedRepresentative(const std::vector<ProcessDrain>& processes,
                                                  const std::string& groupKey);

GroupedProcessData buildGroupedProcessData(const DrainSnapshot& latestSnapshot,
                                           const std::vector<GroupedProcessWindowRow>& groupedRows);

HiddenReadModel buildHiddenData(const std::vector<HiddenDrain>& latestHiddenRows,
                                const std::vector<GroupedHiddenWindowRow>& groupedRows);

AppSeriesReadModel buildAppSeries(const DrainSnapshot& latestSnapshot,
                                  const std::vector<GroupedProcessWindowRow>& groupedRows,
                                  double referenceTimestamp, std::int64_t maxAppSeries);

// Window energy over sample hours; without sample hours, the snapshot's own current values.
ComponentAverages buildComponentAverages(const DetailsWindowSummaryRow& summary,
                                         const DrainSnapshot& fallbackSnapshot);
// A snapshot's current values as averages: negative and NaN parts count 0; the total as it is.
ComponentAverages instantaneousAverages(const DrainSnapshot& snapshot);

// Battery percent per hour over the last 900 s of level points (else all of them); absent with
// fewer than two points or a span of 0.01 h or less.
std::optional<double> calculateBatteryDrainRate(const std::vector<ChartPoint>& points);

// A double as a chart float; values beyond the float range become infinities instead of
// undefined behaviour.
float chartFloat(double value);

} // namespace voltaro::details_builders
