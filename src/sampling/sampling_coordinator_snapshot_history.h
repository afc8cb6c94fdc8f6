#pragma once

#include "core/drain_snapshot.h"

#include <optional>

namespace voltaro {

// How the sampling coordinator may read the stored history: the newest stored snapshot. The
// call blocks its caller until the history answered and never throws: a history that cannot be
// read answers with nothing. Thread-safe; call it off the main thread.
class SamplingCoordinatorSnapshotHistory {
public:
    virtual ~SamplingCoordinatorSnapshotHistory() = default;
    // The newest stored snapshot; absent when none is stored or the history cannot be read.
    virtual std::optional<DrainSnapshot> latestSnapshot() = 0;
};

} // namespace voltaro
