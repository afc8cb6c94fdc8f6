/*
 * Puts snapshots in time order, folds near-duplicates and cuts the result to a window, working on
 * pointers so that no snapshot is copied. The caller's snapshots must therefore outlive every
 * returned list. A cut expects an order that is already normalised, because it measures back from
 * the last element. Which of two near-duplicates survives is decided by the engine's snapshot
 * quality.
 */
#include "details/snapshot_window.h"

#include <algorithm>
#include <cmath>

#include "details/chart_math.h"
#include "details/graph_build_engine.h"
#include "naming/name_text.h"

namespace voltaro::snapshot_window {

namespace {

// Time order with NaN times last, which keeps sorting strict and weak.
bool earlier(const DrainSnapshot& a, const DrainSnapshot& b) {
    const double x = a.timestamp.secondsSinceReferenceDate;
    const double y = b.timestamp.secondsSinceReferenceDate;
    // A NaN time is never earlier than another, so two NaN times rank as equal.
    return !std::isnan(x) && (std::isnan(y) || x < y);
}

} // namespace

bool isAscending(std::span<const DrainSnapshot> snapshots) {
    for (std::size_t i = 1; i < snapshots.size(); ++i) {
        if (earlier(snapshots[i], snapshots[i - 1])) {
            return false;
        }
    }
    return true;
}

std::vector<const DrainSnapshot*> normalizedOrder(std::span<const DrainSnapshot> snapshots,
                                                  std::stop_token stopToken) {
    // The empty span means that no snapshot carries energy of its own, so every near-duplicate may
    // be folded.
    return normalizedOrder(snapshots, {}, std::move(stopToken));
}

std::vector<const DrainSnapshot*> normalizedOrder(std::span<const DrainSnapshot> snapshots,
                                                  std::span<const bool> keepsEnergy,
                                                  std::stop_token stopToken) {
    const auto own = [&](const DrainSnapshot* snapshot) {
        // Pointers still lead back to positions in the source after sorting, which is how the
        // flags are found. Snapshots beyond the end of a shorter flag list count as unflagged.
        const auto i = static_cast<std::size_t>(snapshot - snapshots.data());
        return i < keepsEnergy.size() && keepsEnergy[i];
    };
    std::vector<const DrainSnapshot*> ordered;
    ordered.reserve(snapshots.size());
    for (const auto& snapshot : snapshots) {
        ordered.push_back(&snapshot);
    }
    if (!isAscending(snapshots)) {
        std::stable_sort(
            ordered.begin(), ordered.end(),
            [](const DrainSnapshot* a, const DrainSnapshot* b) { return earlier(*a, *b); });
    }

    // The list is compacted in place: the write position never passes the read position, so unread
    // entries are not overwritten.
    std::size_t kept = 0;
    // The quality of the last kept snapshot, computed when a neighbour first needs it.
    double keptQuality = -1.0;
    for (const DrainSnapshot* snapshot : ordered) {
        if (stopToken.stop_requested()) {
            break;
        }
        // Distance is measured to the last kept snapshot, which a better neighbour may have
        // replaced. With a limit L and times 0, 0.6 L and 1.2 L, the third is folded if the second
        // replaced the first, and kept separately if it did not.
        if (kept > 0 &&
            std::abs(snapshot->timestamp.secondsSince(ordered[kept - 1]->timestamp)) <=
                chart_math::kNearDuplicateSeconds &&
            (keepsEnergy.empty() || (!own(snapshot) && !own(ordered[kept - 1])))) {
            // Quality is never negative, so a negative value can mark one not yet computed.
            // Snapshots without close neighbours are thus never scored.
            if (keptQuality < 0.0) {
                keptQuality = GraphBuildEngine::snapshotQuality(*ordered[kept - 1]);
            }
            const double quality = GraphBuildEngine::snapshotQuality(*snapshot);
            if (keptQuality <= quality) {
                ordered[kept - 1] = snapshot;
                keptQuality = quality;
            }
            continue;
        }
        ordered[kept++] = snapshot;
        keptQuality = -1.0;
    }
    ordered.resize(kept);
    return ordered;
}

std::vector<const DrainSnapshot*> windowSuffix(std::vector<const DrainSnapshot*> ordered,
                                               double windowSeconds) {
    if (ordered.empty()) {
        return ordered;
    }
    const Date windowStart = ordered.back()->timestamp.addingSeconds(-windowSeconds);
    // With the newest at 1000 s and a window of 300 s, the suffix starts at the first snapshot at
    // or after 700 s.
    const std::size_t start = windowStartIndex(
        ordered, windowStart, [](const DrainSnapshot* snapshot) { return snapshot->timestamp; });
    ordered.erase(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(start));
    return ordered;
}

bool hasStoredPresentationData(const DrainSnapshot& snapshot) {
    for (const auto& process : snapshot.processes) {
        if (!isNonBlankName(process.canonicalName) && !isNonBlankName(process.displayName)) {
            return false;
        }
    }
    // A snapshot without processes also passes, as no name is lacking.
    return true;
}

} // namespace voltaro::snapshot_window
