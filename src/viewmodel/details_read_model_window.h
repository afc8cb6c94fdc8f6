#pragma once

#include "core/drain_snapshot.h"

#include <vector>

namespace voltaro {

// The snapshots a details period is charted from: the aggregation store's averaged snapshots
// wherever they exist, and the stored rows only before the earliest averaged one; sorted by time
// with a stable sort (stored rows first among equal times). The stored rows alone when there are
// no averaged snapshots.
std::vector<DrainSnapshot> mergedDetailsWindow(std::vector<DrainSnapshot> synthetic,
                                               std::vector<DrainSnapshot> stored);

} // namespace voltaro
