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

    // The same snapshots read whole (their rows' flags come along).
    static AggregationPage fromSnapshots(const std::vector<DrainSnapshot>& snapshots) {
        AggregationPage page;
        page.snapshots.reserve(snapshots.size());
        for (std::size_t i = 0; i < snapshots.size(); ++i) {
            const auto& s = snapshots[i];
            Snapshot row;
            row.id = -static_cast<std::int64_t>(i) - 1;
            row.timestamp = s.timestamp;
            row.totalDischargeW = s.totalDischargeW;
            row.components = s.components;
            row.unattributedW = s.unattributedW;
            row.powerContext = s.powerContext;
            row.firstProcess = static_cast<std::uint32_t>(page.processes.size());
            row.processCount = static_cast<std::uint32_t>(s.processes.size());
            row.firstHidden = static_cast<std::uint32_t>(page.hidden.size());
            row.hiddenCount = static_cast<std::uint32_t>(s.hidden.size());
            for (const auto& p : s.processes) {
                ProcessDrain names;
                names.name = p.name;
                names.bundleID = p.bundleID;
                names.displayName = p.displayName;
                names.canonicalName = p.canonicalName;
                names.processGroupKey = p.processGroupKey;
                page.names.push_back(std::move(names));
                page.flagLists.push_back(p.sourceFlags);
                page.processes.push_back(Process{
                    p.pid, p.parentPID, static_cast<std::uint32_t>(page.names.size() - 1), p.drainW,
                    p.energyShare, static_cast<std::uint32_t>(page.flagLists.size() - 1)});
            }
            page.hidden.insert(page.hidden.end(), s.hidden.begin(), s.hidden.end());
            page.snapshots.push_back(row);
        }
        return page;
    }
};

// A stored process row, by which its source flags are found.
struct ProcessRowKey {
    std::int64_t snapshotID = 0;
    std::int64_t pid = 0;
    std::string name;
};

} // namespace voltaro
