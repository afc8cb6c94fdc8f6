#pragma once

#include <span>
#include <stop_token>
#include <vector>

#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "naming/process_presentation_context.h"

namespace voltaro {

// A window's energy, in total, per presentation name and per row, with the groups of its newest
// snapshot.
struct WindowedProcessSummary {
    double totalWh = 0.0;
    StringMap<double> groupedWhByName{};
    // Per visibleRowIdentity: what the groups' energies are read from.
    StringMap<double> groupedWhByIdentity{};
    // In the grouping's row order.
    std::vector<ProcessGroup> processGroups{};
    // The window's newest snapshot, or the fallback when the window is empty.
    DrainSnapshot rangeSnapshot{};

    friend bool operator==(const WindowedProcessSummary&, const WindowedProcessSummary&) = default;
};

// A self-contained summary of a window of raw snapshots, without the engine's prepared records.
// Synchronous and pure apart from the stop token; safe on any thread.
namespace WindowedProcessSummaryBuilder {

// A stop ends the energy walk early; the summary then holds the sums so far.
WindowedProcessSummary summarize(std::span<const DrainSnapshot> sourceRaw,
                                 const DrainSnapshot& fallbackSnapshot, double windowSeconds,
                                 std::stop_token stopToken = {});
// The window in time order with near-duplicates folded, ending at the newest snapshot; never
// empty (the fallback alone when there is nothing else).
std::vector<DrainSnapshot> windowedSnapshots(std::span<const DrainSnapshot> sourceRaw,
                                             const DrainSnapshot& fallbackSnapshot,
                                             double windowSeconds);

} // namespace WindowedProcessSummaryBuilder
} // namespace voltaro
