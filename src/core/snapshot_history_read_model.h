#pragma once

#include <vector>

#include "core/drain_snapshot.h"
#include "core/graph_types.h"

namespace voltaro {

// What the history store hands to the view model at start-up: the latest stored snapshots and
// the store's energy summary.
struct SnapshotHistoryReadModel {
    std::vector<DrainSnapshot> snapshots{};
    EnergyUsageSummary energyUsageSummary{};

    friend bool operator==(const SnapshotHistoryReadModel&,
                           const SnapshotHistoryReadModel&) = default;
};

} // namespace voltaro
