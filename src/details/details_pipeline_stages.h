#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "naming/process_presentation_context.h"

// The stages behind DetailsDataPipeline::rebuild. Only the pipeline and its tests use them.
namespace voltaro::DetailsDataPipeline::stages {

using Clock = std::chrono::steady_clock;
// A window of snapshots borrowed from the caller's input (or the fallback), in time order.
using SnapshotWindow = std::vector<const DrainSnapshot*>;

inline constexpr std::int64_t kDefaultChartPoints = 300;

// --- Window filter ---------------------------------------------------------------------------

// Ordered, near-duplicates folded, cut to `windowSeconds` before the newest snapshot; the
// fallback alone when there is nothing. Never empty.
// Snapshots with `coveredSeconds` > 0 (energy of their own) are never folded away.
SnapshotWindow windowFilter(std::span<const DrainSnapshot> sourceRaw,
                            const DrainSnapshot& fallbackSnapshot, double windowSeconds,
                            std::span<const double> coveredSeconds = {});

// --- Naming and aggregation --------------------------------------------------------------------

// The name a process's power and energy are summed under.
std::string canonicalName(const ProcessDrain& process, const ProcessPresentationContext& context);
// The name a process's row is shown under: canonicalName, except that a process read under a
// program or process key is named as itself.
std::string rowName(const ProcessDrain& process, const ProcessPresentationContext& context);

// The power of one application group in one snapshot.
struct GroupWatts {
    double watts = 0.0;
    std::int32_t group = 0;
};

// The window's processes named: the naming mode, the context it implies, and every row of every
// snapshot reduced to its group and power.
struct NamedWindow {
    // Every process carries a non-blank stored canonical or display name: the names stored with
    // the snapshots apply and the context stays empty. Otherwise a latest-only context of the
    // window names the rest.
    bool stored = true;
    ProcessPresentationContext context{};
    // Names in order of first appearance, and the row identity of each (name and collector key,
    // ProcessAttributionPresentationService::visibleRowIdentity); GroupWatts::group indexes them.
    std::vector<std::string> appGroupNames{};
    std::vector<std::string> appGroupIdentities{};
    // The groups of snapshot i, each once, are groups[groupStart[i] .. groupStart[i + 1]).
    std::vector<GroupWatts> groups{};
    std::vector<std::size_t> groupStart{0};
    // Per snapshot: the power of all its processes, and of the monitor's own.
    std::vector<double> processW{};
    std::vector<double> trackerW{};
};

// One walk over every process row. A process's group and tracker flag are decided once per
// executable name, by the first row met with it. A stop ends it early.
NamedWindow nameWindow(const SnapshotWindow& window, std::stop_token stopToken = {});

struct BatteryLevelSample {
    Date timestamp{};
    double level = 0.0;

    friend bool operator==(const BatteryLevelSample&, const BatteryLevelSample&) = default;
};

struct AggregationResult {
    // One point per window snapshot: total and unattributed as stored, process and display+USB
    // power, the on-battery flag. `id` is the snapshot's position.
    std::vector<PowerTrendPoint> systemPowerRaw{};
    std::vector<BatteryLevelSample> batteryLevelRaw{};
    // Application watts per snapshot: the groups of snapshot i are appWatts[appWattsStart[i] ..
    // appWattsStart[i + 1]).
    std::vector<GroupWatts> appWatts{};
    std::vector<std::size_t> appWattsStart{0};
    std::vector<std::string> appGroupNames{};
    std::vector<std::string> appGroupIdentities{};
    double totalWh = 0.0;
    double batteryWh = 0.0;
    double trackerWh = 0.0;
    double processWh = 0.0;
    double screenWh = 0.0;
    double usbWh = 0.0;
    double unattributedWh = 0.0;
    double cpuWh = 0.0;
    double gpuWh = 0.0;
    double aneWh = 0.0;
    double ramWh = 0.0;
    double pciWh = 0.0;
    double sampleHours = 0.0;
    std::vector<double> appWhByIndex{};
    // Per snapshot: the hours it counts at its own power (an averaged bucket), else 0; empty when
    // the window holds no such snapshot.
    std::vector<double> ownHours{};
    // Per snapshot: the hours of the interval that ends at it, counted at the mean power of its
    // two ends (0 when the interval does not count).
    std::vector<double> intervalHours{};
    // Keyed by HiddenDrain::id().
    std::map<std::string, double> hiddenWhByID{};
    std::map<std::string, HiddenDrain> latestHiddenByID{};
    Date windowStart{std::numeric_limits<double>::infinity()};
    Date windowEnd{-std::numeric_limits<double>::infinity()};
    std::int64_t snapshotCount = 0;
    std::optional<BatteryLevelSample> firstBatteryLevel{};
    std::optional<BatteryLevelSample> lastBatteryLevel{};
    // Levels of the last 900 s of the window.
    std::vector<BatteryLevelSample> recentBatteryLevels{};

    // Snapshots with application watts (fewer than the window after a stop).
    std::size_t appWattsCount() const { return systemPowerRaw.size(); }
};

// One walk over the window's snapshots with their named rows (taken over into the result). A
// stop ends it early with a partial result. `coveredSeconds[i]` > 0 marks window snapshot i as
// standing for that many seconds of sampled time: the interval into it counts those seconds at
// its own power.
AggregationResult aggregate(const SnapshotWindow& window, NamedWindow named,
                            std::int64_t maxChartPoints, std::stop_token stopToken = {},
                            std::span<const double> coveredSeconds = {});

// --- Chart build -------------------------------------------------------------------------------

DetailsPipelineOutput buildOutput(const AggregationResult& aggregation,
                                  const SnapshotWindow& window,
                                  const DrainSnapshot& fallbackSnapshot,
                                  const ProcessPresentationContext& presentationContext,
                                  std::int64_t maxChartPoints, double windowFilterMs,
                                  double namingMs, double aggregationMs,
                                  Clock::time_point totalStart);
// Percent per hour from the recent levels (at least two) or else the first and last level.
std::optional<double> calculateDrainRate(const std::optional<BatteryLevelSample>& first,
                                         const std::optional<BatteryLevelSample>& last,
                                         std::span<const BatteryLevelSample> recent);

// --- System power smoothing --------------------------------------------------------------------

// Rate clamp with a short hold, dip fill, centred median of five, exponential average.
std::vector<PowerTrendPoint> smoothSystemPower(std::span<const PowerTrendPoint> points);
// Middle value (mean of the two middle ones for an even count); 0 for none.
double median(std::span<double> values);

} // namespace voltaro::DetailsDataPipeline::stages
