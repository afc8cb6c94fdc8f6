#pragma once

#include "core/date.h"
#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "sampling/fixed_capacity_ring_buffer.h"
#include "viewmodel/history_entry.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voltaro {

// The view model's in-memory history: a ring of at most 1500 displayed snapshots, at least 2 s
// apart unless forced, and the energy summary over it, kept by differences as snapshots enter,
// are replaced and leave. Main thread only.
class InMemorySnapshotHistory {
public:
    static constexpr std::int64_t maxInMemoryHistory = 1500;
    static constexpr double liveHistoryAppendIntervalSeconds = 2.0;
    // Snapshots this close are one; the later replaces the earlier.
    static constexpr double nearDuplicateSeconds = 0.25;

    using SteadyTime = std::chrono::steady_clock::time_point;

    // `trackerPrefix`: the bundle-identifier prefix; the monitor's own processes are recognised
    // by it (lower-cased here).
    explicit InMemorySnapshotHistory(std::string trackerPrefix);

    // Unless forced, skips a snapshot that comes less than 2 s (steady time) after the last one
    // taken; else appends or replaces. True when the ring changed.
    bool appendSnapshotToHistoryIfNeeded(const DrainSnapshot& snapshot, bool force, SteadyTime now);
    // The same for a snapshot whose entry was made already (off the main thread).
    bool appendEntryToHistoryIfNeeded(const InMemoryHistoryEntry& entry, bool force,
                                      SteadyTime now);
    // Replaces the newest entry when within 0.25 s of it, else appends (dropping the oldest of a
    // full ring), keeping the summary.
    void appendSnapshotToHistory(const DrainSnapshot& snapshot);
    void appendEntryToHistory(const InMemoryHistoryEntry& entry);
    // The stored snapshots (oldest first, the newest 1500 kept) with their stored summary. The
    // spacing starts over.
    void replaceAll(std::span<const DrainSnapshot> snapshots, EnergyUsageSummary summary);

    const EnergyUsageSummary& energyUsageSummary() const { return energyUsageSummary_; }
    std::vector<InMemoryHistoryEntry> elements() const { return ring_.elements(); }
    void copyElements(std::vector<InMemoryHistoryEntry>& into) const { ring_.copyElements(into); }
    std::int64_t count() const { return ring_.count(); }
    // Timestamp of the last snapshot taken (the newest stored one after a reload).
    std::optional<Date> lastHistoryAppendAt() const { return lastHistoryAppendAt_; }

    // The bundle-identifier prefix, lower-cased.
    const std::string& trackerPrefix() const { return trackerPrefix_; }
    // Whether the process is one of the monitor's own.
    bool isTrackerProcess(const ProcessDrain& process) const;
    // Sum of the monitor's own processes' drain; negative or NaN drains add nothing.
    double trackerPower(const DrainSnapshot& snapshot) const;
    InMemoryHistoryEntry entry(const DrainSnapshot& snapshot) const;
    // The same with the prefix given lower-cased; any thread.
    static InMemoryHistoryEntry entry(const DrainSnapshot& snapshot,
                                      const std::string& lowercasedTrackerPrefix);
    static double trackerPower(const DrainSnapshot& snapshot,
                               const std::string& lowercasedTrackerPrefix);

    // The energy of the interval from `earlier` to `later`: the trapezoid of their powers (a
    // negative mean counts as 0), nothing for an interval not above 0 or above 60 s.
    static EnergyUsageSummary intervalContribution(const InMemoryHistoryEntry& earlier,
                                                   const InMemoryHistoryEntry& later);

    // The list with the snapshot merged in (replacing the last one within 0.25 s), the oldest
    // dropped beyond `maxCount`.
    static std::vector<DrainSnapshot>
    appendingPresentationSnapshot(const DrainSnapshot& snapshot,
                                  std::vector<DrainSnapshot> snapshots, std::size_t maxCount);

private:
    void replaceLastSnapshotInHistory(const InMemoryHistoryEntry& entry);

    std::string trackerPrefix_;
    FixedCapacityRingBuffer<InMemoryHistoryEntry> ring_{maxInMemoryHistory};
    EnergyUsageSummary energyUsageSummary_{};
    std::optional<Date> lastHistoryAppendAt_;
    // The spacing rule runs on steady time, so a wall clock set back does not stop appends.
    std::optional<SteadyTime> lastHistoryAppendSteadyAt_;
};

EnergyUsageSummary& operator+=(EnergyUsageSummary& sum, const EnergyUsageSummary& part);
EnergyUsageSummary& operator-=(EnergyUsageSummary& sum, const EnergyUsageSummary& part);

} // namespace voltaro
