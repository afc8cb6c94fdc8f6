/*
 * Reshapes a snapshot that has one row per process group, in two independent ways. Expansion
 * replaces each group row with rows for its members, splitting the watts so that they still add up
 * to the group's. The live state goes the other way: it drops rows that can't matter, has the rest
 * grouped and named over the recent snapshots, and keeps the first few groups. Member rows inherit
 * their group's key, which is what lets the filter keep or drop them together.
 */
#include "sampling/live_surface_state.h"

#include "naming/process_attribution_presentation_service.h"
#include "naming/process_display.h"
#include "sampling/sampling_math.h"

#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace voltaro {

const LiveSurfaceState& LiveSurfaceState::empty() {
    // The reference platform's distant past: year 1 of the common era.
    static const LiveSurfaceState state{Date(-63114076800.0), 0.0, 0.0, 0.0, {}, false, {}};
    return state;
}

namespace LiveSurface {
namespace {

// Copies only the identity and a CPU percentage above 0; no drain or attributed part is set.
ProcessDrain placeholderRow(const ProcessSample& representative) {
    ProcessDrain row;
    row.pid = representative.pid;
    row.parentPID = representative.parentPID;
    row.name = representative.name;
    row.bundleID = representative.bundleID;
    row.displayName = representative.displayName;
    row.processGroupKey = representative.groupKey;
    row.startTimeTicks = representative.startTimeTicks;
    if (representative.cpuPercent > 0.0) {
        row.rawCPUPercent = representative.cpuPercent;
    }
    // Made for every group the attribution left out, each cycle: the rows share one list.
    static const SourceFlags placeholderFlags{std::string(kLiveZeroPlaceholderFlag)};
    row.sourceFlags = placeholderFlags;
    return row;
}

// Splits one group row over its members and appends the results to out. The group must have
// members, since the equal share divides by their count; the caller passes only groups of two or
// more.
void appendMemberRows(const ProcessDrain& groupRow, const ProcessCPUGroup& group,
                      double totalDischargeW, std::vector<ProcessDrain>& out) {
    const auto& members = group.memberProcesses;
    const double n = static_cast<double>(members.size());
    const double memoryPart = nonNegative(groupRow.ramAttributedW.value_or(0.0));
    // Without a CPU figure, whatever the memory part doesn't cover counts as CPU: a drain of 5 W
    // with 2 W of memory leaves 3 W.
    const double cpuPart = groupRow.cpuAttributedW ? nonNegative(*groupRow.cpuAttributedW)
                                                   : nonNegative(groupRow.drainW - memoryPart);
    double cpuSum = 0.0;
    std::uint64_t memorySum = 0;
    for (const auto& member : members) {
        cpuSum += nonNegative(member.cpuPercent);
        memorySum = saturatingAdd(memorySum, member.residentMemoryBytes);
    }
    const std::string displayName = processDisplayName(groupRow);
    for (const auto& member : members) {
        // Members at 30 and 10 percent split 6 W into 4.5 and 1.5 W. If all of them are idle the
        // power is split equally, so the group's watts aren't lost.
        const double cpuShare = cpuSum > 0.0 ? nonNegative(member.cpuPercent) / cpuSum : 1.0 / n;
        // Equal memory shares only when no member has a size: a member without one must not
        // take a share the others already cover.
        const double memoryShare =
            memorySum != 0
                ? static_cast<double>(member.residentMemoryBytes) / static_cast<double>(memorySum)
                : 1.0 / n;
        const double memberCPU = cpuPart * cpuShare;
        const double memberMemory = memoryPart * memoryShare;

        ProcessDrain row;
        // The representative keeps the name and bundle ID of the group row. Other members show
        // their own name and borrow the group's bundle ID only if they have none.
        const bool isRepresentative = member.pid == group.representativeProcess.pid;
        row.pid = member.pid;
        row.parentPID = member.parentPID;
        row.name = isRepresentative ? groupRow.name : member.name;
        row.bundleID = isRepresentative ? groupRow.bundleID
                                        : (member.bundleID ? member.bundleID : groupRow.bundleID);
        row.displayName = displayName;
        row.canonicalName = groupRow.canonicalName;
        row.processGroupKey = groupRow.processGroupKey;
        row.startTimeTicks = member.startTimeTicks;
        row.drainW = memberCPU + memberMemory;
        // Computed from the member's own drain and the snapshot's total, so it doesn't depend on
        // the group row's share having been filled in.
        row.energyShare = totalDischargeW > 0.0 ? row.drainW / totalDischargeW : 0.0;
        if (member.cpuPercent > 0.0) {
            row.rawCPUPercent = member.cpuPercent;
        }
        if (groupRow.cpuCapacityFraction) {
            // Split like the CPU watts, so the members' fractions add up to the group's.
            row.cpuCapacityFraction = *groupRow.cpuCapacityFraction * cpuShare;
        }
        if (memberCPU > 0.0) {
            row.cpuAttributedW = memberCPU;
        }
        if (memberMemory > 0.0) {
            row.ramAttributedW = memberMemory;
        }
        // Copied whole: a member can carry the memory flag of its group while its own memory part
        // is 0.
        row.sourceFlags = groupRow.sourceFlags;
        out.push_back(std::move(row));
    }
}

} // namespace

// Copies the snapshot and hands the copy to the moving overload, so both give the same result.
DrainSnapshot expandWithMemberProcesses(const DrainSnapshot& snapshot,
                                        std::span<const ProcessCPUGroup> groups) {
    return expandWithMemberProcesses(DrainSnapshot(snapshot), groups);
}

// Groups come first, in their own order, each as its matched row, a placeholder or its member
// rows; rows that no group claimed follow in snapshot order. Only the row list is replaced, and
// the other snapshot fields pass through.
DrainSnapshot expandWithMemberProcesses(DrainSnapshot&& snapshot,
                                        std::span<const ProcessCPUGroup> groups) {
    std::vector<ProcessDrain> processes = std::move(snapshot.processes);
    // Rows by pid (a later row of the same pid wins), remembering the order they came in.
    std::unordered_map<std::int64_t, std::size_t> indexByPID;
    indexByPID.reserve(processes.size());
    for (std::size_t i = 0; i < processes.size(); ++i) {
        indexByPID[processes[i].pid] = i;
    }
    std::vector<bool> taken(processes.size(), false);
    std::vector<ProcessDrain> rows;
    std::size_t rowCount = 0;
    // An upper bound that avoids regrowth: a group of fewer than two members yields one row, and
    // at worst every snapshot row is left over.
    for (const auto& group : groups) {
        rowCount += group.memberProcesses.size() < 2 ? 1 : group.memberProcesses.size();
    }
    rows.reserve(rowCount + processes.size());

    for (const auto& group : groups) {
        ProcessDrain groupRow;
        const auto found = indexByPID.find(group.representativeProcess.pid);
        if (found != indexByPID.end()) {
            // Each index is taken once: its pid leaves the table here.
            groupRow = std::move(processes[found->second]);
            taken[found->second] = true;
            // If a second group names the same representative, it finds no entry and gets a
            // placeholder instead of a row that has been moved away.
            indexByPID.erase(found);
        } else {
            groupRow = placeholderRow(group.representativeProcess);
        }
        // With one member or none there is nothing to split, so the group row goes out unchanged.
        if (group.memberProcesses.size() < 2) {
            rows.push_back(std::move(groupRow));
        } else {
            appendMemberRows(groupRow, group, snapshot.totalDischargeW, rows);
        }
    }
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto found = indexByPID.find(processes[i].pid);
        // The index must still point at this very row. Of two rows with pid 7 only the later is in
        // the table, so the earlier one is dropped, whether or not a group took the later.
        if (!taken[i] && found != indexByPID.end() && found->second == i) {
            rows.push_back(std::move(processes[i]));
        }
    }

    snapshot.processes = std::move(rows);
    return std::move(snapshot);
}

namespace {

// The key the grouping keeps rows of apart whatever their names (rows without one share "").
std::string_view collectorKey(const ProcessDrain& process) {
    if (!process.processGroupKey) {
        return {};
    }
    const std::string_view key = *process.processGroupKey;
    // A key with another prefix counts as no key, so all such rows stand or fall together: one of
    // them above 0 W keeps them all.
    for (const std::string_view prefix : {"application:", "program:", "process:"}) {
        if (key.starts_with(prefix)) {
            return key;
        }
    }
    return {};
}

} // namespace

std::vector<ProcessDrain> rowsThatCanShow(std::span<const ProcessDrain> processes) {
    // A group reaches the surface only at 0.01 W or more, so only with a member above 0 W. A
    // group never spans two collector keys, so keeping every row of each key that has such a
    // member keeps whole groups: most processes idle at 0 W and need no naming.
    std::unordered_set<std::string_view> drawing;
    // Two passes, because an idle row may come before the drawing row of its key. Rows of 0 and 2
    // W under one "application:" key are both kept, while a lone 0 W row under a "process:" key
    // goes. The set's views point into the input, which outlives it.
    for (const auto& process : processes) {
        if (process.drainW > 0.0) {
            drawing.insert(collectorKey(process));
        }
    }
    std::vector<ProcessDrain> kept;
    for (const auto& process : processes) {
        if (drawing.contains(collectorKey(process))) {
            kept.push_back(process);
        }
    }
    return kept;
}

LiveSurfaceState buildLiveSurfaceState(const DrainSnapshot& snapshot,
                                       std::span<const DrainSnapshot> recentSnapshots,
                                       double currentSystemTotalW, double displayEstimateW,
                                       double usbEstimateW) {
    namespace presentation = ProcessAttributionPresentationService;
    // Only the rows are filled in, so the timestamp below is taken from the snapshot and not from
    // here.
    DrainSnapshot candidates;
    candidates.processes = rowsThatCanShow(snapshot.processes);
    VisibleProcessGroupingResult grouping;
    if (!candidates.processes.empty()) {
        grouping = presentation::groupVisibleProcessesOverWindow(candidates, recentSnapshots, {});
    }

    LiveSurfaceState state;
    state.timestamp = snapshot.timestamp;
    state.currentSystemTotalW = nonNegative(currentSystemTotalW);
    state.displayEstimateW = nonNegative(displayEstimateW);
    state.usbEstimateW = nonNegative(usbEstimateW);
    for (const auto& row : grouping.processes) {
        // Takes groups in the order the grouping returns them and doesn't sort, so the
        // highest-first rule of topProcesses rests on that order.
        if (state.topProcesses.size() == 5) {
            break;
        }
        // Written as a negation so that a NaN drain is skipped too. Skipped groups don't count
        // towards the five.
        if (!(row.drainW >= 0.01)) {
            continue;
        }
        LiveProcessGroupRow group{row, {}};
        // Members are looked up by the row's ID; a group without an entry is still shown, with an
        // empty member list.
        if (const auto members = grouping.subprocessesByID.find(row.id());
            members != grouping.subprocessesByID.end()) {
            group.subprocesses = members->second;
        }
        state.topProcesses.push_back(std::move(group));
    }
    return state;
}

} // namespace LiveSurface
} // namespace voltaro
