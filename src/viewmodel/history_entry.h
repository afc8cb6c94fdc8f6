#pragma once

#include "core/date.h"
#include "core/drain_snapshot.h"

#include <optional>

namespace voltaro {

// What the in-memory history keeps of one displayed snapshot: the figures the runtime estimate
// and the energy summary read. The process lists stay out, so the ring stays small and is cheap
// to walk on every sample.
struct InMemoryHistoryEntry {
    Date timestamp{};
    double totalDischargeW = 0.0;
    // Power of the monitor's own processes in the snapshot (negative drains count as 0).
    double trackerW = 0.0;
    std::optional<PowerUsageContext> powerContext{};

    friend bool operator==(const InMemoryHistoryEntry&, const InMemoryHistoryEntry&) = default;
};

} // namespace voltaro
