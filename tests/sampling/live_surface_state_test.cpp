/*
 * Checks the two steps that turn a drain snapshot into what a live surface shows. The first,
 * expandWithMemberProcesses, replaces a group's row with one row per member process and divides
 * the group's watts among them. The second, buildLiveSurfaceState, groups a snapshot's rows and
 * keeps the strongest few. The small builders at the top supply samples, groups, rows and
 * snapshots with fixed values, and the expected numbers in the tests depend on those defaults. The
 * two steps are tested apart from each other, and a randomised test compares the second with a
 * plain grouping of every row.
 */
#include "sampling/live_surface_state.h"

#include "naming/process_attribution_presentation_service.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace voltaro {
namespace {

using LiveSurface::buildLiveSurfaceState;
using LiveSurface::expandWithMemberProcesses;

// The pid goes into the name, and the name differs from the one groupRow sets, so a test can tell
// whether an expanded row took its name from the sample or from the group row. The parent is fixed
// at 1 for the same kind of check.
ProcessSample member(std::int64_t pid, double cpuPercent, std::uint64_t residentBytes,
                     std::optional<std::string> bundleID = std::nullopt) {
    ProcessSample s;
    s.pid = pid;
    s.parentPID = 1;
    s.name = "/usr/bin/member" + std::to_string(pid);
    s.bundleID = std::move(bundleID);
    s.cpuPercent = cpuPercent;
    s.residentMemoryBytes = residentBytes;
    return s;
}

// The list must not be empty, since the first member becomes the representative and gives the
// group its pid. Both are read before the list is moved into the group; after the move, front()
// would have nothing to refer to.
ProcessCPUGroup group(std::vector<ProcessSample> members) {
    ProcessCPUGroup g;
    g.representativeProcess = members.front();
    g.responsiblePID = members.front().pid;
    g.memberProcesses = std::move(members);
    return g;
}

// A part of 0 W is left unset rather than stored as zero, so callers can build rows with no CPU or
// no memory split. The capacity fraction exists only together with a CPU part, and the drain is
// the sum of the two.
ProcessDrain groupRow(std::int64_t pid, double cpuW, double ramW) {
    ProcessDrain row;
    row.pid = pid;
    row.name = "/opt/App/app";
    row.bundleID = "org.example.app";
    row.displayName = "App";
    row.canonicalName = "App";
    row.processGroupKey = "app";
    row.drainW = cpuW + ramW;
    if (cpuW > 0) {
        row.cpuAttributedW = cpuW;
        row.cpuCapacityFraction = 0.4;
    }
    if (ramW > 0) {
        row.ramAttributedW = ramW;
    }
    row.sourceFlags = {"live_cpu_package"};
    return row;
}

// The total is the divisor behind the energy shares, so tests that check shares pass their own.
DrainSnapshot snapshotWith(std::vector<ProcessDrain> rows, double total = 10.0) {
    DrainSnapshot s;
    s.timestamp = Date(5000.0);
    s.totalDischargeW = total;
    s.processes = std::move(rows);
    return s;
}

TEST(MemberExpansionTest, SingleMemberGroupKeepsItsRow) {
    const auto row = groupRow(10, 2.0, 0.5);
    const auto expanded =
        expandWithMemberProcesses(snapshotWith({row}), std::vector{group({member(10, 5.0, 100)})});
    // The whole row is compared, so nothing from the sample, such as its parent pid or its 5 %,
    // may leak into it.
    ASSERT_EQ(expanded.processes.size(), 1u);
    EXPECT_EQ(expanded.processes[0], row);
}

TEST(MemberExpansionTest, SplitsCPUByPercentAndMemoryBySize) {
    const auto row = groupRow(10, 4.0, 2.0);
    const std::vector groups{
        group({member(10, 30.0, 300), member(11, 10.0, 100, "org.other"), member(12, 0.0, 0)})};
    const auto expanded = expandWithMemberProcesses(snapshotWith({row}, 8.0), groups);
    ASSERT_EQ(expanded.processes.size(), 3u);
    const auto& a = expanded.processes[0];
    const auto& b = expanded.processes[1];
    const auto& c = expanded.processes[2];
    // CPU watts follow the percentages: 30 of 40 gives 3/4 of 4 W, and 10 of 40 gives 1 W. The
    // third member, at 0 %, has no CPU part at all instead of a part of 0 W.
    EXPECT_DOUBLE_EQ(*a.cpuAttributedW, 3.0);
    EXPECT_DOUBLE_EQ(*b.cpuAttributedW, 1.0);
    EXPECT_EQ(c.cpuAttributedW, std::nullopt);
    // Memory watts follow the resident sizes: 300 of 400 bytes takes 1.5 W of the 2 W, and 100 of
    // 400 takes 0.5 W.
    EXPECT_DOUBLE_EQ(*a.ramAttributedW, 1.5);
    EXPECT_DOUBLE_EQ(*b.ramAttributedW, 0.5);
    // A member without a resident size takes nothing the others already cover, so the members
    // add up to exactly their group.
    EXPECT_EQ(c.ramAttributedW, std::nullopt);
    EXPECT_DOUBLE_EQ(c.drainW, 0.0);
    EXPECT_DOUBLE_EQ(a.drainW + b.drainW + c.drainW, row.drainW);

    // The representative keeps the group row's identity; others keep their own, inheriting the
    // group's bundle only when they have none.
    EXPECT_EQ(a.name, row.name);
    EXPECT_EQ(a.bundleID, row.bundleID);
    EXPECT_EQ(b.name, "/usr/bin/member11");
    EXPECT_EQ(b.bundleID, "org.other");
    EXPECT_EQ(c.bundleID, row.bundleID);
    for (const auto& m : expanded.processes) {
        EXPECT_EQ(m.displayName, "App");
        EXPECT_EQ(m.canonicalName, "App");
        EXPECT_EQ(m.processGroupKey, "app");
        EXPECT_EQ(m.sourceFlags, row.sourceFlags);
        EXPECT_EQ(m.parentPID, 1);
    }
    // The member's own 3 W + 1.5 W over the snapshot's total of 8 W. The capacity fraction below
    // is the group's 0.4 times the member's 30/40 share of the CPU.
    EXPECT_DOUBLE_EQ(a.energyShare, 4.5 / 8.0);
    EXPECT_DOUBLE_EQ(*a.cpuCapacityFraction, 0.4 * 0.75);
    EXPECT_EQ(a.rawCPUPercent, 30.0);
    EXPECT_EQ(c.rawCPUPercent, std::nullopt);
}

TEST(MemberExpansionTest, EqualSharesWhenNoMemberHasCPUOrSize) {
    auto row = groupRow(10, 0.0, 0.0);
    row.drainW = 3.0; // no CPU split given: the drain less memory counts as CPU
    const std::vector groups{group({member(10, 0.0, 0), member(11, 0.0, 0), member(12, 0.0, 0)})};
    // A total of 0 W must give shares of 0, not a division by zero. With no percentages to weigh
    // by, the 3 W are divided evenly, 1 W to each of the three members.
    const auto expanded = expandWithMemberProcesses(snapshotWith({row}, 0.0), groups);
    ASSERT_EQ(expanded.processes.size(), 3u);
    for (const auto& m : expanded.processes) {
        EXPECT_DOUBLE_EQ(m.drainW, 1.0);
        EXPECT_EQ(m.energyShare, 0.0);
        EXPECT_EQ(m.cpuCapacityFraction, std::nullopt);
    }

    // The same rule for memory: when every size is 0, each member gets a third. A member of size 0
    // goes without only if another member has a size.
    auto memoryOnly = groupRow(10, 0.0, 3.0);
    const auto split = expandWithMemberProcesses(snapshotWith({memoryOnly}), groups);
    for (const auto& m : split.processes) {
        EXPECT_DOUBLE_EQ(*m.ramAttributedW, 1.0);
    }
}

TEST(MemberExpansionTest, GroupsWithoutARowBecomePlaceholders) {
    const std::vector groups{group({member(20, 3.0, 10)}),
                             group({member(30, 2.0, 10), member(31, 0.0, 10)})};
    const auto expanded = expandWithMemberProcesses(snapshotWith({}), groups);
    ASSERT_EQ(expanded.processes.size(), 3u);
    EXPECT_EQ(expanded.processes[0].pid, 20);
    EXPECT_EQ(expanded.processes[0].drainW, 0.0);
    // The sampled percentage survives even though no watts could be attributed.
    EXPECT_EQ(expanded.processes[0].rawCPUPercent, 3.0);
    EXPECT_EQ(expanded.processes[0].sourceFlags, std::vector<std::string>{"live_zero_placeholder"});
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(expanded.processes[i].drainW, 0.0);
        EXPECT_EQ(expanded.processes[i].sourceFlags,
                  std::vector<std::string>{"live_zero_placeholder"});
    }
}

TEST(MemberExpansionTest, EachRowKeepsTheStartItsProcessWasSampledWith) {
    // The rows a user ends carry the start their process had when sampled.
    auto withStart = [](ProcessSample sample, std::uint64_t ticks) {
        sample.startTimeTicks = ticks;
        return sample;
    };
    const std::vector groups{
        group({withStart(member(10, 30.0, 300), 4000), withStart(member(11, 10.0, 100), 4100)}),
        group({withStart(member(20, 5.0, 100), 5000)})};
    const auto expanded = expandWithMemberProcesses(snapshotWith({groupRow(10, 4.0, 2.0)}), groups);
    ASSERT_EQ(expanded.processes.size(), 3u);
    EXPECT_EQ(expanded.processes[0].startTimeTicks, 4000u);
    EXPECT_EQ(expanded.processes[1].startTimeTicks, 4100u);
    // A group without a row gets a placeholder, with its representative's start.
    EXPECT_EQ(expanded.processes[2].pid, 20);
    EXPECT_EQ(expanded.processes[2].startTimeTicks, 5000u);
}

TEST(MemberExpansionTest, OrderIsGroupsThenMembersThenLeftoversUnsorted) {
    auto small = groupRow(10, 0.5, 0.0);
    auto big = groupRow(40, 5.0, 0.0);
    auto leftover = groupRow(99, 9.0, 0.0);
    auto duplicateOld = groupRow(77, 1.0, 0.0);
    auto duplicateNew = groupRow(77, 2.0, 0.0);
    const std::vector groups{group({member(10, 1.0, 1), member(11, 1.0, 1)}),
                             group({member(40, 1.0, 1)})};
    // The snapshot lists the rows in another order than the groups, with pid 40 ahead of pid 10,
    // so the result shows which of the two orders is followed.
    const auto expanded = expandWithMemberProcesses(
        snapshotWith({big, duplicateOld, leftover, small, duplicateNew}), groups);
    std::vector<std::int64_t> pids;
    for (const auto& p : expanded.processes) {
        pids.push_back(p.pid);
    }
    ASSERT_EQ(pids.size(), 5u);
    EXPECT_EQ((std::vector<std::int64_t>(pids.begin(), pids.begin() + 3)),
              (std::vector<std::int64_t>{10, 11, 40}));
    // The leftovers: pid 99 and the later of the two pid-77 rows.
    EXPECT_EQ((std::set<std::int64_t>(pids.begin() + 3, pids.end())),
              (std::set<std::int64_t>{77, 99}));
    for (const auto& p : expanded.processes) {
        if (p.pid == 77) {
            EXPECT_EQ(p.drainW, 2.0);
        }
    }
}

// Sets neither a group key nor a canonical name; a test that wants rows merged sets them itself.
ProcessDrain visibleRow(std::int64_t pid, const std::string& name, double watts) {
    ProcessDrain row;
    row.pid = pid;
    row.name = name;
    row.drainW = watts;
    return row;
}

TEST(LiveSurfaceStateTest, KeepsAtMostFiveGroupsOfAtLeastOneHundredthOfAWatt) {
    std::vector<ProcessDrain> rows{
        visibleRow(1, "/usr/bin/alpha", 0.01),  visibleRow(2, "/usr/bin/beta", 0.0099),
        visibleRow(3, "/usr/bin/gamma", 3.0),   visibleRow(4, "/usr/bin/delta", 2.0),
        visibleRow(5, "/usr/bin/epsilon", 1.0), visibleRow(6, "/usr/bin/zeta", 0.5),
    };
    const auto snapshot = snapshotWith(rows);
    // A negative display estimate and a NaN USB estimate both come out as 0.
    auto state = buildLiveSurfaceState(snapshot, std::vector{snapshot}, 12.0, -1.0, std::nan(""));
    EXPECT_EQ(state.timestamp, snapshot.timestamp);
    EXPECT_EQ(state.currentSystemTotalW, 12.0);
    EXPECT_EQ(state.displayEstimateW, 0.0);
    EXPECT_EQ(state.usbEstimateW, 0.0);
    EXPECT_FALSE(state.liveSamplingBusy);
    EXPECT_EQ(state.collectionErrorMessage, std::nullopt);
    std::vector<double> watts;
    for (const auto& g : state.topProcesses) {
        watts.push_back(g.process.drainW);
    }
    // Highest drain first. The limit is inclusive: 0.01 W stays and 0.0099 W goes, which leaves
    // exactly five.
    EXPECT_EQ(watts, (std::vector<double>{3.0, 2.0, 1.0, 0.5, 0.01}));

    // Now six groups reach the limit, so the cap of five drops the weakest, 0.01 W, and 0.2 W
    // becomes the last. The history may be empty, and a negative system total is held to 0.
    rows.push_back(visibleRow(7, "/usr/bin/eta", 0.2));
    state = buildLiveSurfaceState(snapshotWith(rows), {}, -3.0, 1.0, 1.0);
    EXPECT_EQ(state.topProcesses.size(), 5u);
    EXPECT_EQ(state.topProcesses.back().process.drainW, 0.2);
    EXPECT_EQ(state.currentSystemTotalW, 0.0);
}

TEST(LiveSurfaceStateTest, MembersOfAGroupAreItsSubprocesses) {
    auto a = visibleRow(1, "/usr/bin/python3", 1.0);
    auto b = visibleRow(2, "/usr/bin/python3", 2.0);
    a.canonicalName = b.canonicalName = "python3";
    a.processGroupKey = b.processGroupKey = "python3";
    const auto snapshot = snapshotWith({a, b});
    const auto state = buildLiveSurfaceState(snapshot, std::vector{snapshot}, 3.0, 0.0, 0.0);
    ASSERT_EQ(state.topProcesses.size(), 1u);
    // The group's drain is the sum of its members, 1 W + 2 W.
    EXPECT_DOUBLE_EQ(state.topProcesses[0].process.drainW, 3.0);
    // The group's other member.
    EXPECT_EQ(state.topProcesses[0].subprocesses.size(), 1u);
    EXPECT_EQ(state.topProcesses[0].id(), state.topProcesses[0].process.id());
}

// The surface as the grouping of every row gives it.
std::vector<LiveProcessGroupRow> topGroupsOfEveryRow(const DrainSnapshot& snapshot,
                                                     std::span<const DrainSnapshot> recent) {
    namespace presentation = ProcessAttributionPresentationService;
    const auto grouping = presentation::groupVisibleProcesses(
        snapshot, presentation::makeLatestOnlyPresentationContext(recent), {});
    std::vector<LiveProcessGroupRow> top;
    for (const auto& row : grouping.processes) {
        // Nothing is sorted here: the first five that qualify are taken in the order the grouping
        // returns them.
        if (top.size() == 5) {
            break;
        }
        // A NaN drain fails this comparison, so such a group is skipped.
        if (row.drainW >= 0.01) {
            const auto members = grouping.subprocessesByID.find(row.id());
            top.push_back({row, members == grouping.subprocessesByID.end()
                                    ? std::vector<ProcessDrain>{}
                                    : members->second});
        }
    }
    return top;
}

TEST(LiveSurfaceStateTest, IdleGroupsLeftOutGiveTheSameSurfaceAsGroupingEveryRow) {
    const std::vector<std::optional<std::string>> keys{
        std::nullopt,
        "app",
        "application:1000:org.example.Editor",
        "program:1000:session-7:/usr/bin/python3",
        "program:1000:session-8:/usr/bin/python3",
        "program:0:system.slice/cron.service:/usr/sbin/cron",
        "process:42"};
    const std::vector<std::string> names{"/usr/bin/python3", "/usr/bin/node", "/usr/sbin/cron",
                                         "/opt/Editor/editor", "/usr/bin/bash"};
    // The values 0.004 and 0.008 are each below the 0.01 W limit, but two such rows in one group
    // make 0.012 W and must be shown. Dropping rows by their own drain before grouping would lose
    // that group. Zero appears three times to make idle rows common.
    const std::vector<double> watts{0.0, 0.0, 0.0, -0.2, std::nan(""), 0.004, 0.008, 0.3, 1.5};
    // The fixed seed repeats the same rounds, so a failing round number can be run again.
    std::mt19937 random(32);
    auto pick = [&random](const auto& list) {
        return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
    };
    std::size_t shown = 0;
    for (int round = 0; round < 200; ++round) {
        std::vector<ProcessDrain> rows;
        const int count = std::uniform_int_distribution<int>(0, 40)(random);
        for (int i = 0; i < count; ++i) {
            ProcessDrain row;
            row.pid = 100 + i;
            row.name = pick(names);
            row.processGroupKey = pick(keys);
            if (random() % 2 == 0) {
                row.displayName = row.name.substr(row.name.rfind('/') + 1);
            }
            if (random() % 4 == 0) {
                row.canonicalName = "Editor";
            }
            row.drainW = pick(watts);
            // The divisor matches the default total of 10 W, and a NaN drain gets a share of 0 so
            // the NaN does not spread.
            row.energyShare = std::isnan(row.drainW) ? 0.0 : row.drainW / 10.0;
            row.sourceFlags = {random() % 2 == 0 ? "live_cpu_package" : "live_memory"};
            rows.push_back(std::move(row));
        }
        const auto snapshot = snapshotWith(rows);
        // The history ends with the current snapshot, after an empty one, and both sides of the
        // comparison receive the same history.
        const std::vector<DrainSnapshot> recent{snapshotWith({}), snapshot};
        const auto state = buildLiveSurfaceState(snapshot, recent, 5.0, 0.0, 0.0);
        ASSERT_EQ(state.topProcesses, topGroupsOfEveryRow(snapshot, recent)) << "round " << round;
        // Two empty surfaces compare equal, so the shown groups are counted to prove that the
        // rounds compared something.
        shown += state.topProcesses.size();
    }
    EXPECT_GT(shown, 100u); // the rounds did show groups
}

TEST(LiveSurfaceStateTest, EmptyAndEquality) {
    EXPECT_EQ(LiveSurfaceState::empty(), LiveSurfaceState::empty());
    EXPECT_TRUE(LiveSurfaceState::empty().topProcesses.empty());
    // The empty state's time lies far in the past, before any snapshot time used here.
    EXPECT_LT(LiveSurfaceState::empty().timestamp, Date(-6e10));
    // The busy flag takes part in equality, so a change in it alone makes two states differ.
    auto busy = LiveSurfaceState::empty();
    busy.liveSamplingBusy = true;
    EXPECT_NE(busy, LiveSurfaceState::empty());
}

} // namespace
} // namespace voltaro
