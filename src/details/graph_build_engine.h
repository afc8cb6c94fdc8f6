#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "details/graph_build_records.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/process_presentation_context.h"

namespace voltaro {

// A rebuild request that borrows its snapshots instead of copying them. A GraphBuildRequest
// converts to it.
struct GraphBuildRequestView {
    std::span<const DrainSnapshot> sourceRaw;
    const DrainSnapshot& fallbackSnapshot;
    const GraphPeriodSpec& period;

    GraphBuildRequestView(std::span<const DrainSnapshot> sourceRaw,
                          const DrainSnapshot& fallbackSnapshot, const GraphPeriodSpec& period)
        : sourceRaw(sourceRaw), fallbackSnapshot(fallbackSnapshot), period(period) {}
    GraphBuildRequestView(const GraphBuildRequest& request) // NOLINT: converts on purpose
        : GraphBuildRequestView(request.sourceRaw, request.fallbackSnapshot, request.period) {}
};

// The process rows of a summary's groups, flattened.
struct LegacyProcessSelection {
    std::vector<ProcessDrain> processes{};
    // Keyed by the row's identity string.
    StringMap<double> processWhByID{};
    StringMap<std::vector<ProcessDrain>> subprocessesByID{};

    friend bool operator==(const LegacyProcessSelection&, const LegacyProcessSelection&) = default;
};

// The incremental chart engine: builds a period's details read model from raw snapshots, keeping
// what it prepared in a GraphBuildCacheState so that the next rebuild over the same input with
// newer snapshots appended only prepares those. Every operation is synchronous and runs on the
// caller's thread; one cache state must not be used by two rebuilds at once. Operations taking a
// stop token stop early when it is triggered, as each one states.
namespace GraphBuildEngine {

using Clock = std::chrono::steady_clock;

// --- Entry points --------------------------------------------------------------------------

// The details read model of the period's window. With a cache state, reuses and updates it.
// A stop requested before or between the stages gives cancelledDetailsOutput(fallbackSnapshot).
DetailsPipelineOutput rebuildDetailsOutput(std::span<const DrainSnapshot> sourceRaw,
                                           const DrainSnapshot& fallbackSnapshot,
                                           const GraphPeriodSpec& period,
                                           GraphBuildCacheState* cacheState,
                                           const std::optional<GraphProfilingContext>& profiling,
                                           std::stop_token stopToken = {});

// The summary-based payload, built from scratch; the cache state is neither read nor written.
GraphBuildPayload rebuildPayload(const GraphBuildRequestView& request,
                                 GraphBuildCacheState* cacheState,
                                 const std::optional<GraphProfilingContext>& profiling,
                                 std::stop_token stopToken = {});
GraphBuildPayload rebuildPayload(std::span<const DrainSnapshot> sourceRaw,
                                 const DrainSnapshot& fallbackSnapshot,
                                 const GraphPeriodSpec& period, GraphBuildCacheState* cacheState,
                                 const std::optional<GraphProfilingContext>& profiling,
                                 std::stop_token stopToken = {});

// The grouped process rows of the period's window, with their energy and members.
UnifiedProcessDataset unifiedProcessDataset(const GraphBuildRequestView& request,
                                            std::stop_token stopToken = {});
UnifiedProcessDataset unifiedProcessDataset(std::span<const DrainSnapshot> sourceRaw,
                                            const DrainSnapshot& fallbackSnapshot,
                                            const GraphPeriodSpec& period,
                                            std::stop_token stopToken = {});

// --- Prepared history ----------------------------------------------------------------------

// Whether a process is one of the monitor's own: its lower-cased name, one space and bundle
// identifier contain "voltaro", "joulestatd" or the lower-cased bundle-identifier prefix.
bool isTrackerProcess(const ProcessDrain& process);
// min(1, process watts / max(total, 0.1)), plus 1 when the process watts exceed 0.05 W.
double snapshotQuality(const DrainSnapshot& snapshot);
// Folds one snapshot into a normalised history: within 0.5 s of the last one it replaces it
// (equal or better quality) or is dropped; otherwise it is appended.
AppendChange appendNormalizedSnapshot(const DrainSnapshot& snapshot,
                                      std::vector<DrainSnapshot>& history);
bool isNondecreasingHistory(std::span<const DrainSnapshot> snapshots);
// Stably sorted by time (unless already in order), near-duplicates folded. A stop returns what
// was kept so far.
std::vector<DrainSnapshot> normalizedHistory(std::span<const DrainSnapshot> snapshots,
                                             std::stop_token stopToken = {});
// Records the request's raw key and the history in the cache; nothing without a cache or after
// a stop.
void updateCacheState(GraphBuildCacheState* cacheState, const GraphBuildRequestView& request,
                      std::shared_ptr<PreparedHistory> preparedHistory,
                      std::stop_token stopToken = {});

// The prepared history of the request's window: incrementally from the cache when the request
// extends the cached input, else from scratch. A stop gives cancelledPreparedHistory.
std::shared_ptr<const PreparedHistory>
normalizeAndPrepareSnapshots(const GraphBuildRequestView& request, bool prepareAppWatts,
                             GraphBuildCacheState* cacheState, std::stop_token stopToken = {});
// The cached history extended by the request's new raw snapshots, or null when the cache cannot
// serve the request.
std::shared_ptr<const PreparedHistory>
incrementalPreparedHistoryIfPossible(const GraphBuildRequestView& request,
                                     GraphBuildCacheState& cacheState,
                                     std::stop_token stopToken = {});
PreparedSnapshot
prepareSnapshot(const DrainSnapshot& snapshot,
                const ProcessPresentationContext& presentationContext, bool prepareAppWatts,
                std::unordered_map<HiddenIdentity, HiddenDrain>& latestHiddenByIdentity);
// The last snapshot's timestamp, or the fallback's when there is none.
Date chartAnchorTimestamp(std::span<const DrainSnapshot> snapshots,
                          const DrainSnapshot& fallbackSnapshot);
PreparedHistory cancelledPreparedHistory(const GraphBuildRequestView& request);

// --- Interval accumulation -----------------------------------------------------------------

// Adds (multiplier +1) or takes back (-1) the energy of one interval.
void applyInterval(const PreparedSnapshot& previous, const PreparedSnapshot& current,
                   double multiplier, MutableIntervalAccumulation& into);
// The interval whose later snapshot is fullSource entry `intervalIndex`, when both of its
// snapshots lie in the window; otherwise nothing.
void applyInterval(const PreparedHistory& history, std::int64_t intervalIndex, double multiplier,
                   MutableIntervalAccumulation& into);
// Every interval in order. A stop ends the walk early.
IntervalAccumulation accumulateIntervals(std::span<const PreparedSnapshot> snapshots,
                                         std::stop_token stopToken = {});
// The cached accumulation when it belongs to the history, else a full pass (stored in the cache
// unless stopped).
IntervalAccumulation accumulateIntervals(const PreparedHistory& history,
                                         GraphBuildCacheState* cacheState,
                                         std::stop_token stopToken = {});
// Carries the cached accumulation of `previous` over to `preparedHistory`: takes out the
// intervals that left the window and the one into the re-prepared snapshot, adds the new ones.
void updateAccumulationCacheIfPossible(
    GraphBuildCacheState* cacheState, const PreparedHistory& previousPreparedHistory,
    const std::optional<IntervalAccumulation>& previousAccumulation,
    const PreparedHistory& preparedHistory, std::int64_t rebuildStartIndex,
    std::stop_token stopToken = {});
// Trapezoid energy of one interval per key, a missing end counting as 0 W. Sums are never
// pruned here: a small consumer adds up over many intervals.
void accumulateAverageEnergy(const ProcessIdentityMap<double>& previous,
                             const ProcessIdentityMap<double>& current, double intervalHours,
                             ProcessIdentityMap<double>& into);
void accumulateAverageEnergy(const HiddenIdentityMap& previous, const HiddenIdentityMap& current,
                             double intervalHours, HiddenIdentityMap& into);
void accumulateAverageEnergy(const StringMap<double>& previous, const StringMap<double>& current,
                             double intervalHours, StringMap<double>& into);

// --- Power-trend smoothing ------------------------------------------------------------------

// A sub-value (process, component, unattributed) that vanishes while the machine draws power is
// held at its previous value for at most this many consecutive points.
inline constexpr int kMaxHeldPoints = 2;

std::vector<PowerTrendPoint> clampRateOfChange(std::span<const PowerTrendPoint> points);
std::vector<PowerTrendPoint> replaceTransientDips(std::span<const PowerTrendPoint> points);
double median(std::vector<double> values);
std::vector<PowerTrendPoint> medianFilter(std::span<const PowerTrendPoint> points, int window);
std::vector<PowerTrendPoint> exponentialSmooth(std::span<const PowerTrendPoint> points,
                                               double alpha);

// --- Trend and series builders ---------------------------------------------------------------

std::vector<BatteryLevelPoint> buildBatteryLevelTrend(std::span<const PreparedSnapshot> snapshots,
                                                      std::int64_t graphMaxPoints);
// The names of the `limit` largest entries, largest first.
std::vector<std::string> topAppNames(const StringMap<double>& energyByName, std::size_t limit);
std::vector<AppPowerPoint> buildAppPowerTrend(std::span<const PreparedSnapshot> snapshots,
                                              std::int64_t graphMaxPoints,
                                              const std::vector<std::string>& topApps);
// `watts` carries cumulative watt-hours.
std::vector<AppPowerPoint> buildAppEnergyTrend(std::span<const PreparedSnapshot> snapshots,
                                               std::int64_t graphMaxPoints,
                                               const std::vector<std::string>& topApps);
std::vector<ChartSeries> chartSeries(std::span<const AppPowerPoint> points,
                                     Date referenceTimestamp);
std::vector<EnergyTrendPoint> buildEnergyTrend(std::span<const PowerTrendPoint> points);
std::vector<EnergyTrendPoint> downsampleEnergyTrend(std::span<const EnergyTrendPoint> points,
                                                    std::int64_t maxPoints);
// Battery level change in percent per hour, preferring the last 900 s.
std::optional<double> calculateDrainRate(std::span<const PreparedSnapshot> snapshots);
ComponentAverages buildComponentAverages(std::span<const PreparedSnapshot> snapshots,
                                         const IntervalAccumulation& accumulation,
                                         const DrainSnapshot& fallbackSnapshot);

// --- Process outputs -------------------------------------------------------------------------

UniqueProcessesResult buildProcessOutputs(const PreparedHistory& prepared,
                                          const IntervalAccumulation& accumulation);
LegacyProcessSelection legacyProcessSelection(std::span<const ProcessGroup> groups);
// The last row of every hidden workload, keyed by its identity string.
std::map<std::string, HiddenDrain> latestHiddenByID(std::span<const DrainSnapshot> snapshots);

// --- Output building -------------------------------------------------------------------------

DetailsPipelineOutput buildDetailsOutput(const GraphBuildRequestView& request,
                                         const PreparedHistory& prepared,
                                         const IntervalAccumulation& accumulation,
                                         const UniqueProcessesResult& processOutputs,
                                         double windowFilterMs, double namingMs,
                                         double aggregationMs, Clock::time_point totalStart);
// One point per prepared snapshot, values as stored.
std::vector<PowerTrendPoint> buildBaseTrend(std::span<const PreparedSnapshot> snapshots);
// The base trend through the rate clamp, dip replacement, median of 5 and exponential average.
std::vector<PowerTrendPoint> smoothedTrend(std::span<const PreparedSnapshot> snapshots);
// Bucket averages that fit the budget, first and last input points kept.
std::vector<PowerTrendPoint> downsample(std::span<const PowerTrendPoint> points,
                                        std::int64_t maxPoints);
PowerTrendPoint averagePoint(std::span<const PowerTrendPoint> bucket);
DetailsPipelineOutput cancelledDetailsOutput(const DrainSnapshot& snapshot);

// --- Payload ---------------------------------------------------------------------------------

std::vector<PreparedSnapshot>
legacyPreparedSnapshots(std::span<const DrainSnapshot> snapshots,
                        const ProcessPresentationContext& presentationContext);

} // namespace GraphBuildEngine
} // namespace voltaro
