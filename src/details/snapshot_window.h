#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/date.h"
#include "core/drain_snapshot.h"
#include "naming/name_text.h"

// Ordering, near-duplicate folding and window cutting over borrowed snapshots, shared by every
// chart pipeline so that they all see the same history.
namespace voltaro::snapshot_window {

// No snapshot later than its successor, NaN times counting as the latest (fewer than two
// snapshots always are).
bool isAscending(std::span<const DrainSnapshot> snapshots);

// The snapshots in time order (stable; unchanged when already ascending) with each run of
// near-duplicates folded into its best one, the later winning ties. A stop returns what was
// kept so far. The pointers borrow from `snapshots`.
std::vector<const DrainSnapshot*> normalizedOrder(std::span<const DrainSnapshot> snapshots,
                                                  std::stop_token stopToken = {});
// The same, where `keepsEnergy[i]` marks snapshot i as one that carries energy of its own (an
// averaged bucket): such a snapshot is never folded into a neighbour, nor a neighbour into it.
std::vector<const DrainSnapshot*> normalizedOrder(std::span<const DrainSnapshot> snapshots,
                                                  std::span<const bool> keepsEnergy,
                                                  std::stop_token stopToken = {});

// Index of the first snapshot at or after `windowStart`; the last index when none is (0 for
// none at all).
template <typename Range, typename TimestampOf>
std::size_t windowStartIndex(const Range& snapshots, Date windowStart, TimestampOf timestampOf) {
    const std::size_t count = snapshots.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (timestampOf(snapshots[i]) >= windowStart) {
            return i;
        }
    }
    return count == 0 ? 0 : count - 1;
}

// The suffix of a normalised order that ends at its newest snapshot and reaches back
// `windowSeconds`; the newest alone when none is that recent. Empty for an empty order.
std::vector<const DrainSnapshot*> windowSuffix(std::vector<const DrainSnapshot*> ordered,
                                               double windowSeconds);

// Present and not empty after trimming white space and line breaks.
inline bool isNonBlankName(const std::optional<std::string>& name) {
    if (!name || name->empty()) {
        return false;
    }
    // Nearly every stored name starts with a visible ASCII character; only the rest need the
    // full white-space test.
    const auto first = static_cast<unsigned char>(name->front());
    return (first > 0x20 && first < 0x7F) || !nametext::isBlank(*name);
}

// Whether every process of the snapshot carries a stored name, canonical or display, that is not
// blank: then the names stored with the snapshot can be used as they are.
bool hasStoredPresentationData(const DrainSnapshot& snapshot);

} // namespace voltaro::snapshot_window
