#pragma once

#include "core/drain_snapshot.h"
#include "sampling/frontend_aggregation_store.h"

#include <vector>

namespace voltaro {

// The snapshots a details period is charted from, in time order, each with the seconds of
// sampled time it stands for (0 for a stored row, the bucket's for an averaged one).
struct DetailsWindowInput {
    std::vector<DrainSnapshot> snapshots;
    std::vector<double> coveredSeconds;
};

// The aggregation store's averaged buckets wherever they exist, and the stored rows before the
// start of the earliest bucket (a row inside a bucket's time is already in its energy); sorted by
// time with a stable sort (stored rows first among equal times). The stored rows alone when there
// are no averaged buckets, or only one while stored rows exist: one averaged point draws no line,
// so a young history would show nothing on the long periods. Then the stored rows from the
// bucket's start on share its sampled seconds equally, so that the energy stays the bucket's.
DetailsWindowInput
mergedDetailsWindow(std::vector<FrontendAggregationStore::SyntheticBucket> synthetic,
                    std::vector<DrainSnapshot> stored);

} // namespace voltaro
