#pragma once

#include "core/date.h"
#include "core/drain_snapshot.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {

// Stored snapshots as the energy aggregation reads them: the figures it sums, and process rows
// whose names are kept once per distinct set rather than once per row, so that a week of history
// is read without a string per row. What only the chosen representative rows need (their source
// flags) is looked up afterwards.
struct AggregationPage {
    struct Process {
        std::int64_t pid = 0;
        std::optional<std::int64_t> parentPID;
        // Index into `names`.
        std::uint32_t names = 0;
        double drainW = 0.0;
        double energyShare = 0.0;
        // Index into `flagLists`; none when the flags were not read with the row.
        std::optional<std::uint32_t> flags;
    };
    struct Snapshot {
        std::int64_t id = 0;
        Date timestamp;
        double totalDischargeW = 0.0;
        ComponentDrain components;
        double unattributedW = 0.0;
        std::optional<PowerUsageContext> powerContext;
        // The snapshot's rows in `processes` and `hidden`, in the order a whole read gives them.
        std::uint32_t firstProcess = 0;
        std::uint32_t processCount = 0;
        std::uint32_t firstHidden = 0;
        std::uint32_t hiddenCount = 0;
    };

    // In time order.
    std::vector<Snapshot> snapshots;
    std::vector<Process> processes;
    std::vector<HiddenDrain> hidden;
    // Rows that carry only name, bundleID, displayName, canonicalName and processGroupKey.
    std::vector<ProcessDrain> names;
    std::vector<std::vector<std::string>> flagLists;
};

// A stored process row, by which its source flags are found.
struct ProcessRowKey {
    std::int64_t snapshotID = 0;
    std::int64_t pid = 0;
    std::string name;
};

} // namespace voltaro
