#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "naming/process_presentation_context.h"

// The intermediate records of the incremental chart engine.
namespace voltaro {

using HiddenIdentityMap = std::unordered_map<HiddenIdentity, double>;

// One snapshot of a window with the figures every later stage reads, so that no stage walks the
// process lists again. Every watt figure counts a negative or NaN drain as 0.
struct PreparedSnapshot {
    DrainSnapshot snapshot{};
    // Watts per application name; empty unless application watts were asked for.
    StringMap<double> appWattsByName{};
    // The later of two rows with one identity wins.
    ProcessIdentityMap<double> processWattsByIdentity{};
    HiddenIdentityMap hiddenWattsByIdentity{};
    double processW = 0.0;
    // The part of processW drawn by the monitor's own processes.
    double trackerW = 0.0;
    std::optional<bool> onBatteryPower{};
    std::optional<double> batteryLevelPercent{};
    // Every process carries a non-blank stored canonical name, so that a window's naming mode
    // is known without walking its rows again.
    bool hasStoredCanonicalNames = true;

    friend bool operator==(const PreparedSnapshot&, const PreparedSnapshot&) = default;
};

// The prepared window of one period within the normalised raw history.
struct PreparedHistory {
    // The raw history in time order with near-duplicates folded.
    std::vector<DrainSnapshot> fullSource{};
    // Index in fullSource of the window's first snapshot (0 when fullSource is empty).
    std::int64_t effectiveStartIndex = 0;
    // One per snapshot of the window, in order.
    std::vector<PreparedSnapshot> snapshots{};
    // The window's newest snapshot; the request's fallback when fullSource is empty.
    DrainSnapshot selectedSnapshot{};
    ProcessPresentationContext presentationContext{};
    // The most recent row of every hidden workload met while preparing, drain as stored.
    std::unordered_map<HiddenIdentity, HiddenDrain> latestHiddenByIdentity{};

    // The window: fullSource from effectiveStartIndex on, or the fallback alone when fullSource
    // is empty. Never empty; it borrows from this history.
    std::span<const DrainSnapshot> effectiveSource() const;

    friend bool operator==(const PreparedHistory&, const PreparedHistory&) = default;
};

// How one snapshot folded into a normalised history.
enum class AppendChange {
    dropped,
    appended,
    replaced,
};

// Energy over the window of a prepared history.
struct IntervalAccumulation {
    double totalWh = 0.0;
    double batteryWh = 0.0;
    double trackerWh = 0.0;
    // Hours from the first to the last prepared snapshot, never below 0.
    double trackedHours = 0.0;
    // Summed length of the counted intervals, each at most a minute.
    double sampleHours = 0.0;
    double processWh = 0.0;
    double screenWh = 0.0;
    double usbWh = 0.0;
    double unattributedWh = 0.0;
    // Per-key sums keep every key they met, however small; readers leave out what is too small
    // to show (chart_math::kNegligibleWh).
    ProcessIdentityMap<double> processWhByIdentity{};
    HiddenIdentityMap hiddenWhByIdentity{};
    StringMap<double> appWhByName{};

    friend bool operator==(const IntervalAccumulation&, const IntervalAccumulation&) = default;
};

// The working copy the interval integration writes into.
struct MutableIntervalAccumulation {
    double totalWh = 0.0;
    double batteryWh = 0.0;
    double trackerWh = 0.0;
    double sampleHours = 0.0;
    double processWh = 0.0;
    double screenWh = 0.0;
    double usbWh = 0.0;
    double unattributedWh = 0.0;
    ProcessIdentityMap<double> processWhByIdentity{};
    HiddenIdentityMap hiddenWhByIdentity{};
    StringMap<double> appWhByName{};

    MutableIntervalAccumulation() = default;
    explicit MutableIntervalAccumulation(IntervalAccumulation accumulation);

    IntervalAccumulation finished(double trackedHours) &&;
};

// The engine's build cache: the last prepared history with the raw input it came from, and the
// interval energy of a prepared history. It has no lock: its owner serialises every use.
class GraphBuildCacheState final {
public:
    GraphBuildCacheState() = default;

    std::optional<GraphPeriodSpec> period{};
    std::int64_t rawSourceCount = 0;
    // Unix seconds of the first and last raw snapshot of that request, by position.
    double rawEarliestTimestamp = 0.0;
    double rawLatestTimestamp = 0.0;
    // Shared with the rebuild that uses it; the next incremental preparation extends it in place
    // when nothing else holds it.
    std::shared_ptr<PreparedHistory> preparedHistory{};
    // The processes that history's naming knows, refreshed with the raw key.
    std::unordered_set<ProcessIdentity, ProcessIdentityHash, ProcessIdentityEqual>
        knownProcessIdentities{};

    std::optional<IntervalAccumulation> accumulation{};
    // The fullSource length and window start of the history `accumulation` belongs to.
    std::int64_t accumulationFullSourceCount = 0;
    std::int64_t accumulationEffectiveStartIndex = 0;
};

} // namespace voltaro
