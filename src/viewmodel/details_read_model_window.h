#pragma once

#include "core/drain_snapshot.h"
#include "sampling/frontend_aggregation_store.h"

#include <optional>
#include <vector>

namespace voltaro {

// The snapshots a details period is charted from, in time order, each with the seconds of
// sampled time it stands for (0 for a stored row, the bucket's for an averaged one).
struct DetailsWindowInput {
    std::vector<DrainSnapshot> snapshots;
    std::vector<double> coveredSeconds;
};

// The aggregation store's averaged buckets wherever they exist, and the stored rows before the
// buckets' data begins (a row inside the buckets' time is already in their energy); sorted by
// time with a stable sort (stored rows first among equal times). While the period holds fewer
// than two buckets (one averaged point draws no line) the stored rows inside the buckets' time
// are kept to draw it, marked as drawn only: the energy stays the bucket's own.
DetailsWindowInput
mergedDetailsWindow(std::vector<FrontendAggregationStore::SyntheticBucket> synthetic,
                    std::vector<DrainSnapshot> stored);

// The time before which the merge above keeps stored rows, where it keeps none after it (two
// buckets or more): stored rows from then on need not be read. Absent when every row counts.
std::optional<Date>
storedRowsChartedBefore(const std::vector<FrontendAggregationStore::SyntheticBucket>& synthetic);

} // namespace voltaro
