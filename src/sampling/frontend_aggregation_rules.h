#pragma once

// The rules the aggregation applies to every pair of snapshots, whether they arrive live or are
// read back from the history: which row stands for a group, and the mean power of each group over
// the interval between two snapshots. Rows and groups are numbered by the caller, so that live
// snapshots and compact pages of stored rows go through the same code.

#include "core/drain_snapshot.h"
#include "sampling/sampling_math.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace voltaro::aggregation {

inline double averageOf(double a, double b) {
    return nonNegative((a + b) * 0.5);
}

// What the representative rule reads of a row.
struct RowFacts {
    bool hasBundleID = false;
    double drainW = 0.0;
    std::int64_t pid = 0;
};

// Whether `row` takes over from `held` as its group's representative: a row with a bundle ID over
// one without; otherwise the row that draws more, and of two that draw the same the lower pid.
inline bool replacesRepresentative(const RowFacts& row, const RowFacts& held) {
    return (row.hasBundleID && !held.hasBundleID) || row.drainW > held.drainW ||
           (row.drainW == held.drainW && row.pid < held.pid);
}

// One group of a snapshot: its number, the row that stands for it and its watts.
struct GroupEnd {
    std::uint32_t group = 0;
    std::uint32_t row = 0;
    double watts = 0.0;
};

// Sums the process rows [first, first + count) into groups, in the order the groups are first
// met. `groupOf(i)` is row i's group number and `factsOf(i)` its RowFacts. `place` is scratch
// indexed by group number, -1 wherever no group is being summed (so on entry and on return).
template <typename GroupOf, typename FactsOf>
void sumProcessGroups(std::uint32_t first, std::uint32_t count, GroupOf&& groupOf,
                      FactsOf&& factsOf, std::vector<std::int32_t>& place,
                      std::vector<GroupEnd>& groups) {
    groups.clear();
    for (std::uint32_t i = first; i < first + count; ++i) {
        const std::uint32_t g = groupOf(i);
        if (place.size() <= g) {
            place.resize(g + 1, -1);
        }
        const RowFacts facts = factsOf(i);
        const double d = nonNegative(facts.drainW);
        if (place[g] < 0) {
            place[g] = static_cast<std::int32_t>(groups.size());
            groups.push_back(GroupEnd{g, i, d});
            continue;
        }
        auto& group = groups[static_cast<std::size_t>(place[g])];
        group.watts += d;
        if (replacesRepresentative(facts, factsOf(group.row))) {
            group.row = i;
        }
    }
    for (const auto& group : groups) {
        place[group.group] = -1;
    }
}

// The hidden drains [first, first + count) by id: the last drain of an id stands for it, with its
// own watts as they are. `idOf(i)` is drain i's id number and `wattsOf(i)` its watts.
template <typename IdOf, typename WattsOf>
void lastHiddenByID(std::uint32_t first, std::uint32_t count, IdOf&& idOf, WattsOf&& wattsOf,
                    std::vector<std::int32_t>& place, std::vector<GroupEnd>& groups) {
    groups.clear();
    for (std::uint32_t i = first; i < first + count; ++i) {
        const std::uint32_t id = idOf(i);
        if (place.size() <= id) {
            place.resize(id + 1, -1);
        }
        if (place[id] < 0) {
            place[id] = static_cast<std::int32_t>(groups.size());
            groups.push_back(GroupEnd{id, i, wattsOf(i)});
        } else {
            auto& group = groups[static_cast<std::size_t>(place[id])];
            group.row = i;
            group.watts = wattsOf(i);
        }
    }
    for (const auto& group : groups) {
        place[group.group] = -1;
    }
}

// One group's mean power over an interval, and its rows at the two ends (none where the group is
// not in that snapshot). The later end's row stands for the group where it has one.
struct GroupMean {
    std::uint32_t group = 0;
    std::optional<std::uint32_t> previousRow;
    std::optional<std::uint32_t> currentRow;
    double watts = 0.0;

    std::uint32_t baseRow() const { return currentRow ? *currentRow : *previousRow; }
};

// The groups of either end with a positive mean of their two ends' watts (a missing end counts
// as 0). `place` is scratch as for sumProcessGroups.
inline void averageGroups(const std::vector<GroupEnd>& previous,
                          const std::vector<GroupEnd>& current, std::vector<std::int32_t>& place,
                          std::vector<GroupMean>& means) {
    means.clear();
    for (std::size_t i = 0; i < previous.size(); ++i) {
        const auto g = previous[i].group;
        if (place.size() <= g) {
            place.resize(g + 1, -1);
        }
        place[g] = static_cast<std::int32_t>(i);
    }
    for (const auto& c : current) {
        const GroupEnd* p = nullptr;
        if (c.group < place.size() && place[c.group] >= 0) {
            p = &previous[static_cast<std::size_t>(place[c.group])];
            place[c.group] = -1;
        }
        const double watts = averageOf(p ? p->watts : 0.0, c.watts);
        if (watts > 0.0) {
            means.push_back(GroupMean{
                c.group, p ? std::optional<std::uint32_t>(p->row) : std::nullopt, c.row, watts});
        }
    }
    for (const auto& p : previous) {
        if (place[p.group] < 0) {
            continue;
        }
        place[p.group] = -1;
        const double watts = averageOf(p.watts, 0.0);
        if (watts > 0.0) {
            means.push_back(GroupMean{p.group, p.row, std::nullopt, watts});
        }
    }
}

// The group and hidden numbers whose rows a segment holds.
struct HeldRows {
    std::vector<std::uint32_t> groups;
    std::vector<std::uint32_t> hidden;
};

// The figures of a segment other than its rows: each the mean of the two ends; the battery state
// the later end's where it has one. `End` is a snapshot or a stored snapshot's figures.
struct SegmentHeader {
    double totalDischargeW = 0.0;
    ComponentDrain components;
    double unattributedW = 0.0;
    bool onBatteryPower = false;
    std::optional<double> batteryLevelPercent;
};

template <typename End> SegmentHeader averageHeader(const End& previous, const End& current) {
    SegmentHeader header;
    const auto& pc = previous.components;
    const auto& cc = current.components;
    header.totalDischargeW = averageOf(previous.totalDischargeW, current.totalDischargeW);
    header.components = ComponentDrain{averageOf(pc.screenW, cc.screenW),
                                       averageOf(pc.usbW, cc.usbW),
                                       averageOf(pc.cpuW, cc.cpuW),
                                       averageOf(pc.gpuW, cc.gpuW),
                                       averageOf(pc.aneW, cc.aneW),
                                       0.0,
                                       0.0,
                                       averageOf(pc.ramW, cc.ramW),
                                       averageOf(pc.pciW, cc.pciW),
                                       std::nullopt};
    header.unattributedW = averageOf(previous.unattributedW, current.unattributedW);
    if (current.powerContext) {
        header.onBatteryPower = current.powerContext->onBatteryPower;
    } else if (previous.powerContext) {
        header.onBatteryPower = previous.powerContext->onBatteryPower;
    }
    if (current.powerContext && current.powerContext->batteryLevelPercent) {
        header.batteryLevelPercent = current.powerContext->batteryLevelPercent;
    } else if (previous.powerContext && previous.powerContext->batteryLevelPercent) {
        header.batteryLevelPercent = previous.powerContext->batteryLevelPercent;
    }
    return header;
}

} // namespace voltaro::aggregation
