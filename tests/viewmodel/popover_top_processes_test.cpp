/*
 * Tests how the short list of top processes is derived from a live snapshot. Rows are grouped,
 * system processes are folded into one row, dismissed rows are removed, and what remains is
 * ordered and cut to five. The order follows power, with last-hour energy breaking ties, unless
 * the snapshot's telemetry says that power was not measured; then processor use decides. The
 * helpers build snapshots and reduce the result to names, so most cases compare plain lists of
 * strings.
 */
#include "viewmodel/popover_top_processes.h"

#include "naming/process_attribution_presentation_service.h"
#include "view_model_test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace voltaro::testing {
namespace {

DrainSnapshot snapshotOf(std::vector<ProcessDrain> processes) {
    DrainSnapshot snapshot;
    snapshot.timestamp = Date(700000000.0);
    // The total must be summed before the processes are moved into the snapshot, since the
    // parameter cannot be relied on to hold them afterwards.
    for (const auto& p : processes) {
        snapshot.totalDischargeW += p.drainW;
    }
    snapshot.processes = std::move(processes);
    return snapshot;
}

std::vector<std::string> names(const std::vector<PopoverTopProcessState>& rows) {
    std::vector<std::string> result;
    for (const auto& row : rows) {
        result.push_back(row.process.name);
    }
    return result;
}

// Puts the snapshot first and defaults the rest, and passes an empty window of earlier snapshots;
// the one test that needs a window calls the real function directly.
std::vector<PopoverTopProcessState> build(const DrainSnapshot& snapshot,
                                          const FrontendHourSummary& hour = {},
                                          const std::set<std::string>& dismissed = {},
                                          const std::set<std::string>& terminating = {}) {
    return buildPopoverTopProcesses(hour, snapshot, {}, dismissed, terminating);
}

TEST(PopoverTopProcessesTest, KeepsTheFiveHighestPowers) {
    std::vector<ProcessDrain> processes;
    // Powers rise from 1 W to 7 W in input order, so the expected list is both reversed and cut:
    // app1 and app0 fall off.
    for (int i = 0; i < 7; ++i) {
        processes.push_back(process(100 + i, "app" + std::to_string(i), 1.0 + i));
    }
    EXPECT_EQ(names(build(snapshotOf(processes))),
              (std::vector<std::string>{"app6", "app5", "app4", "app3", "app2"}));
}

TEST(PopoverTopProcessesTest, EqualPowerOrdersByLastHourEnergyThenByGrouping) {
    FrontendHourSummary hour;
    hour.totalWh = 9.0;
    // The energy order is the reverse of the input order, so beta can come first only through the
    // tie-break.
    hour.processWhByRowIdentity = {{"beta", 2.0}, {"alpha", 1.0}};
    const auto rows = build(snapshotOf({process(1001, "alpha", 2.0), process(1002, "beta", 2.0),
                                        process(1003, "gamma", 2.0), process(1004, "delta", 2.0)}),
                            hour);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].process.name, "beta");
    EXPECT_EQ(rows[0].hourlyEnergyWh, 2.0);
    EXPECT_EQ(rows[1].process.name, "alpha");
    // gamma and delta: equal in both keys, they keep the grouping's order.
    const auto grouping = ProcessAttributionPresentationService::groupVisibleProcesses(
        snapshotOf({process(1001, "alpha", 2.0), process(1002, "beta", 2.0),
                    process(1003, "gamma", 2.0), process(1004, "delta", 2.0)}),
        {}, {});
    std::vector<std::string> groupOrder;
    for (const auto& p : grouping.processes) {
        if (p.name == "gamma" || p.name == "delta") {
            groupOrder.push_back(p.name);
        }
    }
    EXPECT_EQ((std::vector<std::string>{rows[2].process.name, rows[3].process.name}), groupOrder);
}

TEST(PopoverTopProcessesTest, SystemRowsFoldIntoOneOrderedByItsPower) {
    auto journald = process(4040, "/usr/libexec/journald", 3.0);
    // The flags are out of alphabetical order and one is shared with the other row, so the folded
    // row shows that flags are merged, sorted and freed of duplicates.
    journald.sourceFlags = {"responsibility_grouped", "live_cpu_package"};
    auto kworker = process(4041, "kworker/0:1", 1.5, "com.apple.kernel");
    kworker.sourceFlags = {"live_cpu_package"};
    const auto rows = build(
        snapshotOf({process(1001, "editor", 4.0), journald, kworker, process(1002, "shell", 0.5)}));
    ASSERT_EQ(rows.size(), 3u);
    const auto& folded = rows[0];
    EXPECT_EQ(folded.process.name, "System Processes");
    EXPECT_EQ(folded.process.displayName, "System Processes");
    EXPECT_EQ(folded.process.canonicalName, "System Processes");
    EXPECT_EQ(folded.process.bundleID, "com.apple.system");
    // The folded row belongs to no single process, so its pid is computed from its name and
    // carries over from one snapshot to the next.
    EXPECT_EQ(folded.process.pid,
              ProcessAttributionPresentationService::stableSyntheticPID("System Processes"));
    EXPECT_FALSE(folded.process.parentPID);
    EXPECT_FALSE(folded.process.cpuAttributedW);
    // 3.0 + 1.5 = 4.5 W, so folding must come before ordering: neither member alone would pass the
    // editor.
    EXPECT_DOUBLE_EQ(folded.process.drainW, 4.5); // ahead of the 4 W editor
    // The snapshot totals 9 W, of which 4.5 W would be a share of 0.5; the expected 0.45 shows
    // that the share is not recomputed from that total.
    EXPECT_DOUBLE_EQ(folded.process.energyShare, 0.45);
    EXPECT_EQ(folded.process.sourceFlags,
              (std::vector<std::string>{"live_cpu_package", "responsibility_grouped"}));
    EXPECT_EQ(names(rows), (std::vector<std::string>{"System Processes", "editor", "shell"}));
}

TEST(PopoverTopProcessesTest, ASingleSystemRowFoldsWithItsMembersAndEnergy) {
    FrontendHourSummary hour;
    // The key is the bare program name although the process is listed by its full path, and the
    // energy found under it must end up on the folded row.
    hour.processWhByRowIdentity = {{"journald", 0.7}};
    auto journald = process(4040, "/usr/libexec/journald", 3.0);
    const auto rows = build(snapshotOf({journald}), hour);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].process.name, "System Processes");
    ASSERT_FALSE(rows[0].subprocesses.empty());
    EXPECT_EQ(rows[0].subprocesses.back().pid, 4040); // the row itself comes last
    EXPECT_DOUBLE_EQ(rows[0].hourlyEnergyWh, 0.7);
}

TEST(PopoverTopProcessesTest, DismissedRowsAreLeftOutAndTerminatingRowsMarked) {
    std::vector<ProcessDrain> processes;
    for (int i = 0; i < 6; ++i) {
        processes.push_back(process(100 + i, "app" + std::to_string(i), 6.0 - i));
    }
    // Six rows go in and app5, the weakest, still makes the list: the dismissed row is removed
    // before the cut to five. Ids join pid and name, and an id that matches no row has no effect.
    const auto rows = build(snapshotOf(processes), {}, {"100-app0"}, {"102-app2", "999-nothing"});
    EXPECT_EQ(names(rows), (std::vector<std::string>{"app1", "app2", "app3", "app4", "app5"}));
    EXPECT_FALSE(rows[0].isTerminating);
    EXPECT_TRUE(rows[1].isTerminating);

    // The folded row is dismissed by its own id.
    const auto system = build(snapshotOf({process(4040, "/usr/libexec/udevd", 1.0)}));
    ASSERT_EQ(system.size(), 1u);
    EXPECT_TRUE(
        build(snapshotOf({process(4040, "/usr/libexec/udevd", 1.0)}), {}, {system[0].process.id()})
            .empty());
}

TEST(PopoverTopProcessesTest, NamingComesFromThePresentationSnapshotsOrTheLiveOne) {
    // An earlier snapshot knew pid 7 by its display name.
    auto named = process(1007, "node", 1.0);
    named.displayName = "Build Server";
    named.canonicalName = "Build Server";
    const auto earlier = snapshotOf({named});
    const auto live = snapshotOf({process(1007, "node", 2.0)});
    const std::vector<DrainSnapshot> window{earlier};
    // The window adds naming but no rows and no power: one row comes back, with the live 2 W and
    // not the earlier 1 W.
    const auto rows = buildPopoverTopProcesses({}, live, window, {}, {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].process.drainW, 2.0);
    EXPECT_TRUE(build(snapshotOf({})).empty());
}

ProcessDrain busy(std::int64_t pid, std::string name, std::optional<double> cpuPercent,
                  double drainW = 0.0, std::optional<std::string> key = std::nullopt) {
    auto p = process(pid, std::move(name), drainW);
    p.rawCPUPercent = cpuPercent;
    p.processGroupKey = std::move(key);
    // Tests the member because the parameter has already been moved from. Grouped rows also get
    // display names, so the group appears under the plain name the cases expect.
    if (p.processGroupKey) {
        p.displayName = p.name;
        p.canonicalName = p.name;
    }
    return p;
}

TEST(PopoverTopProcessesTest, WithoutMeasuredPowerTheBusiestProcessorUsersComeFirst) {
    struct Case {
        const char* what;
        bool countersRead;
        std::vector<ProcessDrain> processes;
        std::vector<std::string> expected;
    };
    const std::string web = "application:1000:org.example.Web";
    // Members are added up before ordering: two web rows of 20% make 40% and beat the compiler's
    // 30%, and system rows of 10% and 15% make 25% and beat the editor's 20%. A missing percentage
    // ranks below 0.5%. The a, b, c rows appear twice with the same numbers, and the flag alone
    // turns their order round.
    const std::vector<Case> cases = {
        {"idle programs first in the snapshot",
         false,
         {busy(101, "idle-a", std::nullopt), busy(102, "idle-b", 0.5), busy(103, "compiler", 30.0),
          busy(104, "player", 12.0)},
         {"compiler", "player", "idle-b", "idle-a"}},
        // The drains of an unmeasured snapshot are placeholders: they order nothing.
        {"placeholder drains are not read",
         false,
         {busy(101, "a", 1.0, 3.0), busy(102, "b", 2.0, 2.0), busy(103, "c", 3.0, 1.0)},
         {"c", "b", "a"}},
        {"a group counts every member",
         false,
         {busy(101, "web", 20.0, 0.0, web), busy(102, "web", 20.0, 0.0, web),
          busy(103, "compiler", 30.0)},
         {"web", "compiler"}},
        {"the folded system row counts its members",
         false,
         {busy(101, "/usr/libexec/journald", 10.0), busy(102, "/usr/libexec/udevd", 15.0),
          busy(103, "editor", 20.0)},
         {"System Processes", "editor"}},
        {"the five busiest of seven",
         false,
         {busy(101, "p1", 1.0), busy(102, "p2", 2.0), busy(103, "p3", 3.0), busy(104, "p4", 4.0),
          busy(105, "p5", 5.0), busy(106, "p6", 6.0), busy(107, "p7", 7.0)},
         {"p7", "p6", "p5", "p4", "p3"}},
        {"equal shares keep the grouping's order",
         false,
         {busy(101, "beta", std::nullopt), busy(102, "alpha", std::nullopt),
          busy(103, "gamma", 5.0)},
         {"gamma", "alpha", "beta"}},
        {"measured power orders by power",
         true,
         {busy(101, "a", 1.0, 3.0), busy(102, "b", 2.0, 2.0), busy(103, "c", 3.0, 1.0)},
         {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        auto snapshot = snapshotOf(c.processes);
        // The telemetry is optional and has to be filled before the flag can be written through
        // it. Snapshots without telemetry, as in the tests above, are ordered by power.
        snapshot.telemetry = SourceTelemetry{};
        snapshot.telemetry->powermetricsCommandOK = c.countersRead;
        EXPECT_EQ(names(build(snapshot)), c.expected) << c.what;
    }
}

TEST(PopoverTopProcessesTest, RowsAreToldApartFromEveryRowOfTheirName) {
    // Three nappers of one user: the one left off the list still shares the end of a folder
    // with a shown one.
    const auto napper = [](std::int64_t pid, const std::string& folder, double watts) {
        auto p = process(pid, folder + "/napper", watts);
        p.displayName = "napper";
        p.canonicalName = "napper";
        p.processGroupKey = "program:1000:session-3:" + folder + "/napper";
        return p;
    };
    std::vector<ProcessDrain> processes = {
        napper(101, "/home/alice/projects/one/bin", 5.0),
        napper(102, "/home/alice/projects/two/sbin", 4.0),
        napper(103, "/home/alice/projects/two/bin", 0.1),
    };
    // These add 3.0, 2.5, 2.0 and 1.5 W. The five shown rows are therefore two nappers and three
    // apps, and the 0.1 W napper is left out.
    for (int i = 0; i < 4; ++i) {
        processes.push_back(process(10 + i, "app" + std::to_string(i), 3.0 - i * 0.5));
    }
    const auto rows = build(snapshotOf(processes));
    ASSERT_EQ(rows.size(), 5u);
    std::map<std::int64_t, std::string> distinctions;
    for (const auto& row : rows) {
        // Rows with a unique name have no distinction and are skipped, so a stray one on an app
        // row would break the comparison below.
        if (!row.distinction.empty()) {
            distinctions.emplace(row.process.pid, row.distinction);
        }
    }
    // "bin" alone would not do for 101, because the hidden 103 also ends in "bin", so one more
    // folder is added. No other napper ends in "sbin", so a single segment is enough for 102.
    EXPECT_EQ(distinctions,
              (std::map<std::int64_t, std::string>{{101, "…/one/bin"}, {102, "…/sbin"}}));
}

} // namespace
} // namespace voltaro::testing
