// The engine's prepared history: quality of near-duplicates, normalisation, the tracker test and
// the cache refresh.

#include <cmath>
#include <string>

#include "details/chart_math.h"
#include "details/graph_build_engine.h"
#include "details/snapshot_window.h"
#include "naming/name_text.h"
#include "naming/tracker_process.h"
#include "runtime/app_configuration.h"

namespace voltaro {

// Without a full history the selected snapshot stands in as a history of one. The span borrows
// from this object, so it is valid only while the object lives and its history is not changed.
std::span<const DrainSnapshot> PreparedHistory::effectiveSource() const {
    if (fullSource.empty()) {
        return {&selectedSnapshot, 1};
    }
    const auto start = static_cast<std::size_t>(effectiveStartIndex);
    // A start at or past the end falls back to 0, the whole history. A negative index becomes huge
    // once cast, so it takes the same path.
    return std::span<const DrainSnapshot>(fullSource)
        .subspan(start < fullSource.size() ? start : 0);
}

namespace GraphBuildEngine {
namespace {

// Lowercased once, on the first call, and then shared by every tracker test. A later change to the
// configured prefix would not be picked up.
const std::string& lowercasedBundleIdentifierPrefix() {
    static const std::string prefix =
        nametext::lowercased(AppConfiguration::bundleIdentifierPrefix());
    return prefix;
}

} // namespace

bool isTrackerProcess(const ProcessDrain& process) {
    return voltaro::isTrackerProcess(process.name, process.bundleID,
                                     lowercasedBundleIdentifierPrefix());
}

double snapshotQuality(const DrainSnapshot& snapshot) {
    double processW = 0.0;
    for (const auto& process : snapshot.processes) {
        processW += chart_math::nonNegative(process.drainW);
    }
    // The floor of 0.1 W keeps the division finite and also replaces a NaN total, since the
    // comparison is then false.
    const double total = snapshot.totalDischargeW > 0.1 ? snapshot.totalDischargeW : 0.1;
    const double coverage = processW / total;
    // An infinite process sum covers everything; a NaN one covers nothing.
    double quality = coverage >= 1.0 ? 1.0 : (coverage > 0.0 ? coverage : 0.0);
    // The bonus splits scores into two bands: at or below 0.05 W of process drain, coverage cannot
    // pass 0.5, while above it the score is at least 1. For example, 4 W of processes in a 10 W
    // total scores 0.4 + 1 = 1.4.
    if (processW > 0.05) {
        quality += 1.0;
    }
    return quality;
}

// Folds one new snapshot into a history that is already normalised, without rebuilding it. Just
// the last entry is compared and nothing is sorted, so snapshots have to arrive in time order.
AppendChange appendNormalizedSnapshot(const DrainSnapshot& snapshot,
                                      std::vector<DrainSnapshot>& history) {
    if (!history.empty() && std::abs(snapshot.timestamp.secondsSince(history.back().timestamp)) <=
                                chart_math::kNearDuplicateSeconds) {
        // On equal quality the newcomer wins, the same tie rule as in the full normalisation, so
        // both ways agree on which duplicate stays.
        if (snapshotQuality(history.back()) <= snapshotQuality(snapshot)) {
            history.back() = snapshot;
            return AppendChange::replaced;
        }
        return AppendChange::dropped;
    }
    history.push_back(snapshot);
    return AppendChange::appended;
}

bool isNondecreasingHistory(std::span<const DrainSnapshot> snapshots) {
    return snapshot_window::isAscending(snapshots);
}

std::vector<DrainSnapshot> normalizedHistory(std::span<const DrainSnapshot> snapshots,
                                             std::stop_token stopToken) {
    const auto ordered = snapshot_window::normalizedOrder(snapshots, std::move(stopToken));
    std::vector<DrainSnapshot> history;
    history.reserve(ordered.size());
    for (const DrainSnapshot* snapshot : ordered) {
        // The order holds pointers into the caller's snapshots; copying them here gives a history
        // that can outlive that source.
        history.push_back(*snapshot);
    }
    return history;
}

void updateCacheState(GraphBuildCacheState* cacheState, const GraphBuildRequestView& request,
                      std::shared_ptr<PreparedHistory> preparedHistory, std::stop_token stopToken) {
    // Stopping before the first write leaves the previous cache state whole. There is no later
    // stop check, so a refresh that has begun runs to its end.
    if (cacheState == nullptr || stopToken.stop_requested()) {
        return;
    }
    const auto& raw = request.sourceRaw;
    cacheState->period = request.period;
    cacheState->rawSourceCount = static_cast<std::int64_t>(raw.size());
    // The ends of the raw source are taken as its earliest and latest times, which relies on the
    // source being in time order. An empty source stores 0.0 for both, told apart by the count of
    // 0.
    cacheState->rawEarliestTimestamp = raw.empty() ? 0.0 : raw.front().timestamp.unixSeconds();
    cacheState->rawLatestTimestamp = raw.empty() ? 0.0 : raw.back().timestamp.unixSeconds();
    cacheState->knownProcessIdentities.clear();
    if (preparedHistory) {
        for (const auto& entry : preparedHistory->presentationContext.latestProcessByIdentity) {
            cacheState->knownProcessIdentities.insert(entry.first);
        }
    }
    // Moved last because the loop above still reads the identities from it. A null history clears
    // the cached one and leaves the identity set empty.
    cacheState->preparedHistory = std::move(preparedHistory);
}

} // namespace GraphBuildEngine
} // namespace voltaro
