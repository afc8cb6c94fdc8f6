// Process and hidden-workload rows of the engine's window, and the shared row-to-group step.

#include <algorithm>

#include "details/chart_math.h"
#include "details/graph_build_engine.h"
#include "details/process_group_rows.h"
#include "naming/process_display.h"

namespace voltaro {

ProcessGroup processGroupForRow(const ProcessDrain& row, const StringMap<double>& whByID,
                                const StringMap<std::vector<ProcessDrain>>& subprocessesByID) {
    const std::string key = row.id();
    // The row itself always comes first, followed by its subprocesses. legacyProcessSelection
    // depends on this order when it takes a group's front member as the representative.
    std::vector<ProcessDrain> members{row};
    if (const auto subprocesses = subprocessesByID.find(key);
        subprocesses != subprocessesByID.end()) {
        members.insert(members.end(), subprocesses->second.begin(), subprocesses->second.end());
    }
    const auto wh = whByID.find(key);
    return ProcessGroup(row.canonicalName ? *row.canonicalName : processDisplayName(row),
                        row.drainW, wh == whByID.end() ? 0.0 : wh->second, row, std::move(members));
}

// Energy decides unless neither side ranks higher, and then drain does. Groups of 2 Wh at 1 W, 2
// Wh at 3 W and 5 Wh at 0 W come out as 5 Wh, then 2 Wh at 3 W, then 2 Wh at 1 W.
void sortByEnergyThenDrain(std::vector<ProcessGroup>& groups) {
    std::stable_sort(groups.begin(), groups.end(),
                     [](const ProcessGroup& a, const ProcessGroup& b) {
                         if (chart_math::higherFirst(a.totalEnergyWh, b.totalEnergyWh)) {
                             return true;
                         }
                         if (chart_math::higherFirst(b.totalEnergyWh, a.totalEnergyWh)) {
                             return false;
                         }
                         return chart_math::higherFirst(a.totalDrainW, b.totalDrainW);
                     });
}

void sortByDrain(std::vector<HiddenDrain>& hidden) {
    std::stable_sort(hidden.begin(), hidden.end(), [](const HiddenDrain& a, const HiddenDrain& b) {
        return chart_math::higherFirst(a.drainW, b.drainW);
    });
}

namespace GraphBuildEngine {
namespace {

// Lookup that never inserts. The pointer refers into the map, so it must not be used after that
// entry is erased or the map is gone.
template <typename Map, typename Key>
const typename Map::mapped_type* find(const Map& map, const Key& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

} // namespace

// Works in two halves. Process energy is first re-keyed from process identity to visible row
// identity and then handed to the grouping; hidden workloads are turned into average power and
// sorted on their own.
UniqueProcessesResult buildProcessOutputs(const PreparedHistory& prepared,
                                          const IntervalAccumulation& accumulation) {
    const ProcessPresentationContext& context = prepared.presentationContext;
    // Each process's energy goes to the row its latest reading is grouped into, so rows that
    // share a name keep their own.
    StringMap<double> whByRowIdentity;
    for (const auto& [identity, wh] : accumulation.processWhByIdentity) {
        // Written as a negated comparison so that a NaN energy is skipped along with the
        // negligible ones.
        if (!(wh > chart_math::kNegligibleWh)) {
            continue;
        }
        const ProcessDrain* latest = find(context.latestProcessByIdentity, identity);
        if (latest == nullptr) {
            continue;
        }
        // Several identities can land in one row, so their energies add up: 0.3 Wh and 0.2 Wh for
        // the same row give 0.5 Wh.
        whByRowIdentity[ProcessAttributionPresentationService::visibleRowIdentity(*latest,
                                                                                  context)] += wh;
    }

    // The grouping has to wait until the loop above is done, because it takes the finished energy
    // per row as input.
    auto grouping = ProcessAttributionPresentationService::groupVisibleProcesses(
        prepared.selectedSnapshot, context, whByRowIdentity);
    UniqueProcessesResult result;
    result.processes = std::move(grouping.processes);
    result.processWhByID = std::move(grouping.processWhByID);
    result.subprocessesByID = std::move(grouping.subprocessesByID);

    // Average power of each hidden workload over the window, by window energy. Equal energies are
    // ordered by identity, so that the order does not follow the map's.
    std::vector<std::pair<HiddenDrain, double>> averaged;
    for (const auto& [identity, wh] : accumulation.hiddenWhByIdentity) {
        if (!(wh > chart_math::kNegligibleWh)) {
            continue;
        }
        const HiddenDrain* latest = find(prepared.latestHiddenByIdentity, identity);
        if (latest == nullptr) {
            continue;
        }
        // Energy over sampled hours gives the mean power: 6 Wh in 3 h is 2 W. With no sampled time
        // the division is avoided and the latest reading is used instead.
        HiddenDrain row{latest->kind, latest->identifier,
                        accumulation.sampleHours > 0.0 ? wh / accumulation.sampleHours
                                                       : latest->drainW};
        averaged.emplace_back(std::move(row), wh);
    }
    std::sort(averaged.begin(), averaged.end(), [](const auto& a, const auto& b) {
        if (chart_math::higherFirst(a.second, b.second)) {
            return true;
        }
        if (chart_math::higherFirst(b.second, a.second)) {
            return false;
        }
        return a.first.id() < b.first.id();
    });
    // The energies were carried along just for the sort; the result keeps the rows alone, in that
    // order.
    for (auto& [row, wh] : averaged) {
        result.hidden.push_back(std::move(row));
    }
    return result;
}

// Takes groups apart again into the older shape: the front member becomes the listed process, and
// the rest become its subprocesses under its id. If two groups share a representative id, both are
// listed but the later one's map entries replace the earlier one's.
LegacyProcessSelection legacyProcessSelection(std::span<const ProcessGroup> groups) {
    LegacyProcessSelection selection;
    for (const auto& group : groups) {
        // A group without members has no representative, and front() on it would be undefined.
        if (group.processes.empty()) {
            continue;
        }
        const ProcessDrain& representative = group.processes.front();
        selection.processes.push_back(representative);
        const std::string key = representative.id();
        selection.processWhByID.insert_or_assign(key, group.totalEnergyWh);
        selection.subprocessesByID.insert_or_assign(
            key, std::vector<ProcessDrain>(group.processes.begin() + 1, group.processes.end()));
    }
    return selection;
}

// Later snapshots overwrite earlier ones, so the result is the latest reading only if the span is
// in time order. A workload missing from the newest snapshot still keeps its last seen reading.
std::map<std::string, HiddenDrain> latestHiddenByID(std::span<const DrainSnapshot> snapshots) {
    std::map<std::string, HiddenDrain> latest;
    for (const auto& snapshot : snapshots) {
        for (const auto& hidden : snapshot.hidden) {
            latest.insert_or_assign(hidden.id(), hidden);
        }
    }
    return latest;
}

} // namespace GraphBuildEngine
} // namespace voltaro
