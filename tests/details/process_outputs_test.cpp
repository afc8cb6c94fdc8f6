// Process rows and hidden-workload rows of the engine's window, and the group order.

#include <gtest/gtest.h>

#include "details/graph_build_engine.h"
#include "details/process_group_rows.h"
#include "details_test_support.h"

namespace voltaro {
namespace {

using namespace details_testing;

// No cache is involved, so each test gets its own history. The fallback snapshot matters for empty
// input alone.
std::shared_ptr<const PreparedHistory> prepare(const Snapshots& raw) {
    return GraphBuildEngine::normalizeAndPrepareSnapshots(
        GraphBuildRequestView(raw, snapshot(0, 0), GraphPeriodSpec{"h", 3600, 60}), true, nullptr);
}

// The same identity that a docker("db", ...) row has, which lets hand-written energies be matched
// to rows of the history.
const HiddenIdentity kDB{HiddenDrainKind::dockerContainer, "db"};
const HiddenIdentity kCache{HiddenDrainKind::dockerContainer, "cache"};

TEST(BuildProcessOutputsTest, EnergyByNameSkipsTinyAndUnknownIdentities) {
    const Snapshots raw = {
        snapshot(0, 10,
                 {process(1, "/usr/bin/a", 2.0, "Alpha"), process(2, "/usr/bin/a2", 1.0, "Alpha"),
                  process(3, "/usr/bin/c", 1.0, "Gamma")})};
    const auto history = prepare(raw);
    // The energies are written by hand. The history has one snapshot and so no interval, which
    // means that its own sums would be empty.
    IntervalAccumulation sums;
    sums.processWhByIdentity = {{ProcessIdentity{1, "/usr/bin/a"}, 0.5},
                                {ProcessIdentity{2, "/usr/bin/a2"}, 0.25},
                                {ProcessIdentity{3, "/usr/bin/c"}, 0.0001},
                                {ProcessIdentity{99, "/usr/bin/unknown"}, 7.0}};
    const auto outputs = GraphBuildEngine::buildProcessOutputs(*history, sums);
    // Two rows for three processes: those with the same canonical name share a row. Identity 99
    // does not occur in the history, so its 7 Wh has no name to go to and is left out.
    ASSERT_EQ(outputs.processes.size(), 2U);
    StringMap<double> whByName;
    for (const auto& row : outputs.processes) {
        // The energy map is keyed by row id, while which row stands for a name is left open.
        // Rekeying by name keeps the checks free of that choice.
        whByName[*row.canonicalName] = outputs.processWhByID.at(row.id());
    }
    EXPECT_DOUBLE_EQ(whByName.at("Alpha"), 0.75);
    // 0.0001 Wh is too little to count, yet the process keeps its row with 0 Wh.
    EXPECT_EQ(whByName.at("Gamma"), 0.0);
}

TEST(BuildProcessOutputsTest, HiddenRowsAveragedOverTheWindow) {
    // "db" and "cache" occur in the first snapshot alone, so their latest row has to be found over
    // the whole window and not in the newest snapshot.
    const auto history =
        prepare({withHidden(snapshot(0, 5), {docker("db", 9.0), docker("cache", 1.0)}),
                 withHidden(snapshot(10, 5), {docker("now", 4.0), docker("later", 6.0)})});
    struct Case {
        const char* what;
        HiddenIdentityMap wh;
        double sampleHours;
        std::vector<std::pair<std::string, double>> rows;
    };
    // The drain shown is energy divided by sample hours: 0.018 / 0.5 = 0.036 W. With 0 hours this
    // cannot be divided, so the latest measured 9 W is used. The order is by falling energy, then
    // by id, which puts "cache" before "db" on a tie.
    const Case cases[] = {
        {"averaged by sample hours", {{kDB, 0.018}}, 0.5, {{"db", 0.036}}},
        {"no sample hours: the latest drain", {{kDB, 0.018}}, 0.0, {{"db", 9.0}}},
        {"ordered by energy", {{kDB, 0.01}, {kCache, 0.02}}, 1.0, {{"cache", 0.02}, {"db", 0.01}}},
        {"equal energy ordered by id",
         {{kDB, 0.01}, {kCache, 0.01}},
         1.0,
         {{"cache", 0.01}, {"db", 0.01}}},
        // Only workloads with energy in the window are listed, never the snapshot's own drains.
        {"no latest row: none",
         {{HiddenIdentity{HiddenDrainKind::launchdService, "x"}, 1.0}},
         1.0,
         {}},
        {"only tiny energy: none", {{kDB, 0.0001}}, 1.0, {}},
        {"no window energy: none", {}, 0.0, {}},
    };
    for (const auto& c : cases) {
        IntervalAccumulation sums;
        sums.hiddenWhByIdentity = c.wh;
        sums.sampleHours = c.sampleHours;
        std::vector<std::pair<std::string, double>> rows;
        for (const auto& h : GraphBuildEngine::buildProcessOutputs(*history, sums).hidden) {
            rows.emplace_back(h.identifier, h.drainW);
        }
        // ASSERT instead of EXPECT: the loop below indexes both lists by the same position and
        // would read past the end if the lengths differed.
        ASSERT_EQ(rows.size(), c.rows.size()) << c.what;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].first, c.rows[i].first) << c.what;
            EXPECT_NEAR(rows[i].second, c.rows[i].second, 1e-12) << c.what;
        }
    }
}

// The one row is both host and sole member. The name serves as command and display name, so a
// group can be recognized after sorting.
ProcessGroup group(const std::string& name, double wh, double drain) {
    auto row = process(1, name, drain, name);
    return ProcessGroup(name, drain, wh, row, {row});
}

TEST(ProcessGroupOrderTest, EnergyThenDrain) {
    // Three groups share 10 Wh: the drain of 2 W goes before 1 W, and the two equal in both values
    // keep their input order. A NaN compares false with everything, so it needs its own place in
    // the order; here it goes last despite its 5 W drain.
    std::vector<ProcessGroup> groups = {group("ten-one", 10, 1), group("eleven-zero", 11, 0),
                                        group("ten-two", 10, 2), group("nan", std::nan(""), 5),
                                        group("ten-two-again", 10, 2)};
    sortByEnergyThenDrain(groups);
    std::vector<std::string> names;
    for (const auto& g : groups) {
        names.push_back(g.canonicalName);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"eleven-zero", "ten-two", "ten-two-again", "ten-one",
                                               "nan"}));
}

TEST(ProcessGroupRowTest, NamedByCanonicalElseDisplayName) {
    auto row = process(5, "/usr/bin/tool", 2.0);
    row.displayName = "Tool";
    // Both maps are keyed by the row's id. A row found in neither still gives a group.
    const StringMap<double> wh{{row.id(), 1.5}};
    const StringMap<std::vector<ProcessDrain>> members{{row.id(), {process(6, "child", 1.0)}}};
    const auto g = processGroupForRow(row, wh, members);
    EXPECT_EQ(g.canonicalName, "Tool");
    // The id is the name in lower case, so it is not suited for display.
    EXPECT_EQ(g.id(), "tool");
    EXPECT_EQ(g.totalEnergyWh, 1.5);
    // The row itself comes first, followed by its members from the map. Code that wants the
    // members alone has to skip the first entry.
    ASSERT_EQ(g.processes.size(), 2U);
    EXPECT_EQ(g.processes[0], row);
    // A stored empty canonical name is kept as it is.
    row.canonicalName = "";
    EXPECT_EQ(processGroupForRow(row, {}, {}).canonicalName, "");
}

TEST(LegacyProcessSelectionTest, FlattensGroups) {
    auto host = process(1, "host", 3.0, "Host");
    auto child = process(2, "child", 1.0, "Host");
    // "Empty" uses the same host row as "Host" but has no processes. It must be skipped, or its 1
    // Wh would compete with the 2 Wh of "Host" for the same id.
    const std::vector<ProcessGroup> groups = {
        ProcessGroup("Host", 4.0, 2.0, host, {host, child}),
        ProcessGroup("Empty", 0.0, 1.0, host, {}),
        ProcessGroup("Alone", 1.0, 0.5, child, {child}),
    };
    const auto selection = GraphBuildEngine::legacyProcessSelection(groups);
    ASSERT_EQ(selection.processes.size(), 2U);
    EXPECT_EQ(selection.processWhByID.at(host.id()), 2.0);
    // The host is not listed among its own subprocesses, although it is a member of the group.
    EXPECT_EQ(selection.subprocessesByID.at(host.id()), std::vector<ProcessDrain>{child});
    // A group with one process still has an entry, with an empty list. Without it at() would
    // throw.
    EXPECT_TRUE(selection.subprocessesByID.at(child.id()).empty());
}

TEST(LatestHiddenByIDTest, LaterSnapshotWins) {
    const auto latest = GraphBuildEngine::latestHiddenByID(
        Snapshots{withHidden(snapshot(0, 1), {docker("db", 1.0)}),
                  withHidden(snapshot(1, 1), {docker("db", 2.0)})});
    ASSERT_EQ(latest.size(), 1U);
    // The key is the string id, made of the kind and the identifier. Both snapshots give the same
    // key, so the second value replaces the first and nothing is added up.
    EXPECT_EQ(latest.at("docker_container-db").drainW, 2.0);
}

} // namespace
} // namespace voltaro
