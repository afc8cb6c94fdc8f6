/*
 * Maintains a bounded history of power readings and its energy totals without walking the ring on
 * each sample. A snapshot is reduced to an entry, passes the spacing check, and then either joins
 * the ring or replaces the newest entry. Each such change adds or subtracts only the intervals it
 * creates or removes, so ring and summary have to change together. A reload sets both at once, and
 * later changes continue from the summary it was given. Apart from that state, one function merges
 * a snapshot into a caller's list of full snapshots.
 */
#include "viewmodel/in_memory_snapshot_history.h"

#include "core/spare_capacity.h"
#include "core/text.h"
#include "naming/tracker_process.h"

#include <algorithm>
#include <cmath>

namespace voltaro {

EnergyUsageSummary& operator+=(EnergyUsageSummary& sum, const EnergyUsageSummary& part) {
    sum.totalWh += part.totalWh;
    sum.batteryWh += part.batteryWh;
    sum.trackedHours += part.trackedHours;
    sum.trackerWh += part.trackerWh;
    return sum;
}

// Must mirror += field by field. A field handled in only one of the two would drift as intervals
// enter and leave the ring.
EnergyUsageSummary& operator-=(EnergyUsageSummary& sum, const EnergyUsageSummary& part) {
    sum.totalWh -= part.totalWh;
    sum.batteryWh -= part.batteryWh;
    sum.trackedHours -= part.trackedHours;
    sum.trackerWh -= part.trackerWh;
    return sum;
}

InMemorySnapshotHistory::InMemorySnapshotHistory(std::string trackerPrefix)
    : trackerPrefix_(text::lowercased(trackerPrefix)) {}

bool InMemorySnapshotHistory::isTrackerProcess(const ProcessDrain& process) const {
    // The qualification is needed: inside the class the plain name finds this one-argument method
    // and hides the free function.
    return voltaro::isTrackerProcess(process.name, process.bundleID, trackerPrefix_);
}

double InMemorySnapshotHistory::trackerPower(const DrainSnapshot& snapshot) const {
    return trackerPower(snapshot, trackerPrefix_);
}

double InMemorySnapshotHistory::trackerPower(const DrainSnapshot& snapshot,
                                             const std::string& lowercasedTrackerPrefix) {
    double sum = 0.0;
    for (const auto& process : snapshot.processes) {
        // A row of 0 W adds nothing, so its name need not be looked at.
        if (process.drainW > 0.0 &&
            voltaro::isTrackerProcess(process.name, process.bundleID, lowercasedTrackerPrefix)) {
            sum += process.drainW;
        }
    }
    return sum;
}

InMemoryHistoryEntry InMemorySnapshotHistory::entry(const DrainSnapshot& snapshot) const {
    return entry(snapshot, trackerPrefix_);
}

InMemoryHistoryEntry InMemorySnapshotHistory::entry(const DrainSnapshot& snapshot,
                                                    const std::string& lowercasedTrackerPrefix) {
    return {snapshot.timestamp, snapshot.totalDischargeW,
            trackerPower(snapshot, lowercasedTrackerPrefix), snapshot.powerContext};
}

EnergyUsageSummary
InMemorySnapshotHistory::intervalContribution(const InMemoryHistoryEntry& earlier,
                                              const InMemoryHistoryEntry& later) {
    const double hours = later.timestamp.secondsSince(earlier.timestamp) / 3600.0;
    // Written as a negation so that a NaN interval is dropped as well. A gap of exactly 60 s still
    // counts; a longer one adds neither energy nor tracked time.
    if (!(hours > 0.0) || hours > 1.0 / 60.0) {
        return {};
    }
    // For example, 10 W and 14 W taken 30 s apart average 12 W, and 12 W over 30 / 3600 h is 0.1
    // Wh.
    double totalW = (earlier.totalDischargeW + later.totalDischargeW) * 0.5;
    // This turns a NaN mean into 0 too. Once added to the running summary, a NaN could not be
    // subtracted out again.
    if (!(totalW > 0.0)) {
        totalW = 0.0;
    }
    double trackerW = (earlier.trackerW + later.trackerW) * 0.5;
    if (!(trackerW > 0.0)) {
        trackerW = 0.0;
    }
    // The later entry decides for the whole interval, and the earlier one only when the later has
    // no context. With neither, the energy counts in the total but not as battery energy.
    bool onBattery = false;
    if (later.powerContext) {
        onBattery = later.powerContext->onBatteryPower;
    } else if (earlier.powerContext) {
        onBattery = earlier.powerContext->onBatteryPower;
    }
    return {hours * totalW, onBattery ? hours * totalW : 0.0, hours, hours * trackerW};
}

bool InMemorySnapshotHistory::appendSnapshotToHistoryIfNeeded(const DrainSnapshot& snapshot,
                                                              bool force, SteadyTime now) {
    return appendEntryToHistoryIfNeeded(entry(snapshot), force, now);
}

bool InMemorySnapshotHistory::appendEntryToHistoryIfNeeded(const InMemoryHistoryEntry& added,
                                                           bool force, SteadyTime now) {
    // A refused entry leaves the stored times alone, so the wait runs from the last one taken:
    // after one at 10.0 s, 11.5 s is refused and 12.0 s is accepted. Direct calls to
    // appendEntryToHistory skip this check and do not move the times.
    if (!force && !ring_.empty() && lastHistoryAppendSteadyAt_) {
        const std::chrono::duration<double> elapsed = now - *lastHistoryAppendSteadyAt_;
        if (elapsed.count() < liveHistoryAppendIntervalSeconds) {
            return false;
        }
    }
    appendEntryToHistory(added);
    lastHistoryAppendAt_ = added.timestamp;
    lastHistoryAppendSteadyAt_ = now;
    return true;
}

void InMemorySnapshotHistory::appendSnapshotToHistory(const DrainSnapshot& snapshot) {
    appendEntryToHistory(entry(snapshot));
}

void InMemorySnapshotHistory::appendEntryToHistory(const InMemoryHistoryEntry& added) {
    const std::int64_t countBefore = ring_.count();
    // A single entry spans no interval. The reset also discards a summary that replaceAll brought
    // in with no snapshots.
    if (countBefore == 0) {
        ring_.append(added);
        energyUsageSummary_ = {};
        return;
    }
    // Copies of the entries the summary needs: appending to a full ring overwrites the oldest.
    const InMemoryHistoryEntry newest = ring_[countBefore - 1];
    // The absolute value lets an entry slightly older than the newest replace it as well. One
    // further back is appended, and its negative interval contributes nothing.
    if (std::fabs(added.timestamp.secondsSince(newest.timestamp)) <= nearDuplicateSeconds) {
        replaceLastSnapshotInHistory(added);
        return;
    }
    std::optional<EnergyUsageSummary> leaving;
    // When the ring is full, the interval between its two oldest entries leaves with the oldest.
    // It is worked out before the append, while both are still there; with fewer than two entries
    // there is no such interval.
    if (countBefore == ring_.capacity() && countBefore >= 2) {
        leaving = intervalContribution(ring_[0], ring_[1]);
    }
    ring_.append(added);
    energyUsageSummary_ += intervalContribution(newest, added);
    if (leaving) {
        energyUsageSummary_ -= *leaving;
    }
}

void InMemorySnapshotHistory::replaceLastSnapshotInHistory(const InMemoryHistoryEntry& added) {
    if (ring_.count() < 2) {
        ring_.replaceLast(added);
        energyUsageSummary_ = {};
        return;
    }
    const InMemoryHistoryEntry& previous = ring_[ring_.count() - 2];
    // Subtract first: replaceLast overwrites the entry this interval is computed from. The number
    // of entries stays the same, so nothing leaves at the old end.
    energyUsageSummary_ -= intervalContribution(previous, ring_[ring_.count() - 1]);
    ring_.replaceLast(added);
    energyUsageSummary_ += intervalContribution(previous, added);
}

void InMemorySnapshotHistory::replaceAll(std::span<const DrainSnapshot> snapshots,
                                         EnergyUsageSummary summary) {
    const std::size_t kept = std::min<std::size_t>(snapshots.size(), maxInMemoryHistory);
    std::vector<InMemoryHistoryEntry> entries;
    entries.reserve(kept);
    // Skips the oldest surplus: of 1600 snapshots the first 100 are left out.
    for (const auto& snapshot : snapshots.subspan(snapshots.size() - kept)) {
        entries.push_back(entry(snapshot));
    }
    ring_.replaceAll(entries);
    // Taken as given, not recomputed from the entries. Later replacements and evictions subtract
    // intervals of the kept entries from it, so it has to include them.
    energyUsageSummary_ = summary;
    if (!snapshots.empty()) {
        lastHistoryAppendAt_ = snapshots.back().timestamp;
    }
    // With no steady time stored, the next append passes the spacing check at once.
    lastHistoryAppendSteadyAt_.reset();
}

std::vector<DrainSnapshot> InMemorySnapshotHistory::appendingPresentationSnapshot(
    const DrainSnapshot& snapshot, std::vector<DrainSnapshot> snapshots, std::size_t maxCount) {
    if (!snapshots.empty() && std::fabs(snapshot.timestamp.secondsSince(
                                  snapshots.back().timestamp)) <= nearDuplicateSeconds) {
        releaseSpareCapacity(snapshots.back().processes, snapshot.processes.size());
        snapshots.back() = snapshot;
    } else if (maxCount > 0 && snapshots.size() >= maxCount) {
        // The oldest leaves: the newest is copied into its place, whose rows and texts already
        // have room, instead of into a fresh one (a few hundred allocations a cycle fewer).
        std::rotate(snapshots.begin(), snapshots.begin() + 1, snapshots.end());
        releaseSpareCapacity(snapshots.back().processes, snapshot.processes.size());
        snapshots.back() = snapshot;
    } else {
        snapshots.push_back(snapshot);
    }
    // Replacing or rotating keeps the length, so a list that came in too long is cut here: 8
    // snapshots with a maximum of 5 lose the oldest 3. A maximum of 0 takes the push_back branch,
    // unless the snapshot replaces the last, and ends up empty here.
    if (snapshots.size() > maxCount) {
        snapshots.erase(snapshots.begin(), snapshots.begin() + static_cast<std::ptrdiff_t>(
                                                                   snapshots.size() - maxCount));
    }
    return snapshots;
}

} // namespace voltaro
