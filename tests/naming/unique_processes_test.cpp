/*
 * Checks how makeUniqueProcesses turns a window of snapshots and the energy used per process id
 * into one row per canonical name, and how the related watt totals and alias map are built. With
 * usable energy figures, rows are ranked by energy, and their power is energy divided by the
 * sample hours; without them the fallback snapshot supplies the rows. A group of several gets a
 * synthetic pid and one representative, with the other members listed as subprocesses under the
 * new row's id. Results therefore have to be looked up by the id of the returned row, not by that
 * of a process that went in.
 */
#include <gtest/gtest.h>

#include "naming/process_attribution_presentation_service.h"
#include "naming_test_support.h"

namespace voltaro {
namespace {

namespace service = ProcessAttributionPresentationService;
using testing::kEditor;
using testing::process;
using testing::snapshotOf;

// Sets the canonical name beforehand, so a test decides itself which rows belong together and does
// not depend on how names are derived.
ProcessDrain grouped(ProcessDrain p, std::string canonical, double drainW,
                     std::vector<std::string> flags = {}, double energyShare = 0.0) {
    p.canonicalName = std::move(canonical);
    p.drainW = drainW;
    p.energyShare = energyShare;
    p.sourceFlags = std::move(flags);
    return p;
}

HiddenDrain hidden(HiddenDrainKind kind, std::string identifier, double drainW) {
    return HiddenDrain{kind, std::move(identifier), drainW};
}

// An energy of 0.00005 counts as none, so both rows come from the snapshot, ordered by power with
// b at 3 W before a at 1 W. Their energies stay 0.0; they are not worked out from the power and
// the one hour.
TEST(UniqueProcesses, TinyFiguresFallBackToTheSnapshot) {
    const auto a = grouped(process(1, "a"), "a", 1.0);
    const auto b = grouped(process(2, "b"), "b", 3.0);
    const auto window = std::vector{snapshotOf({a, b})};
    const auto result =
        service::makeUniqueProcesses(window, {{a.id(), 0.00005}}, {}, 1.0, window[0], nullptr);
    EXPECT_EQ(result.processes, (std::vector{b, a}));
    EXPECT_EQ(result.processWhByID.at(a.id()), 0.0);
    EXPECT_EQ(result.processWhByID.at(b.id()), 0.0);
    EXPECT_TRUE(result.subprocessesByID.at(a.id()).empty());
}

TEST(UniqueProcesses, EnergyOfOneGroupMakesOneRow) {
    const auto first = grouped(process(1, "/opt/tool/a", std::nullopt, 9), "Tool", 0.5, {"x"});
    const auto second = grouped(process(2, "b"), "Tool", 0.5);
    const auto window = std::vector{snapshotOf({first, second})};
    // The group used 3.0 + 1.0 = 4.0 Wh, which gives 4 W over one hour and 2 W over two. Zero or
    // negative hours cannot be divided by, so the representative's own 0.5 W is kept.
    for (const auto& [hours, drainW] :
         {std::pair{1.0, 4.0}, std::pair{2.0, 2.0}, std::pair{0.0, 0.5}, std::pair{-1.0, 0.5}}) {
        // The id 77-gone matches no row of the window, so its 5.0 must enter neither the group's
        // energy nor the total: the share is 4.0 / 4.0 = 1.0.
        const auto result = service::makeUniqueProcesses(
            window, {{first.id(), 3.0}, {second.id(), 1.0}, {"77-gone", 5.0}}, {}, hours, window[0],
            nullptr);
        ASSERT_EQ(result.processes.size(), 1u);
        const auto& row = result.processes[0];
        EXPECT_EQ(row.pid, service::stableSyntheticPID("Tool"));
        EXPECT_EQ(row.parentPID, std::nullopt);
        EXPECT_DOUBLE_EQ(row.drainW, drainW) << hours;
        EXPECT_DOUBLE_EQ(row.energyShare, 1.0);
        EXPECT_EQ(row.sourceFlags, std::vector<std::string>{"x"});
        EXPECT_DOUBLE_EQ(result.processWhByID.at(row.id()), 4.0);
        // The representative is left out of its own subprocess list, so a group of two lists one.
        EXPECT_EQ(result.subprocessesByID.at(row.id()), std::vector{second});
    }
}

// Both rows draw the same 1.0 W in the snapshot, so order and share can only come from the
// energies. B has 3.0 of 4.0 Wh, a share of 0.75, and 3.0 Wh over 2 hours is 1.5 W.
TEST(UniqueProcesses, RowsFollowTheirEnergyAndShareIt) {
    const auto a = grouped(process(1, "a"), "A", 1.0);
    const auto b = grouped(process(2, "b"), "B", 1.0);
    const auto window = std::vector{snapshotOf({a, b})};
    const auto result = service::makeUniqueProcesses(window, {{a.id(), 1.0}, {b.id(), 3.0}}, {},
                                                     2.0, window[0], nullptr);
    ASSERT_EQ(result.processes.size(), 2u);
    EXPECT_EQ(result.processes[0].canonicalName, "B");
    EXPECT_DOUBLE_EQ(result.processes[0].energyShare, 0.75);
    EXPECT_DOUBLE_EQ(result.processes[0].drainW, 1.5);
    EXPECT_DOUBLE_EQ(result.processes[1].energyShare, 0.25);
}

TEST(UniqueProcesses, RepresentativeOrder) {
    // With no sample hours the row keeps its representative's power, which shows who it was.
    struct Case {
        ProcessDrain x;
        ProcessDrain y;
        double expectedDrainW;
    };
    // In each case the two powers differ, so the one that comes out identifies the winner. In the
    // first the absolute path beats a longer plain name, so score comes before length; in the last
    // the winner has the lower pid and the lower power, so power does not decide.
    const Case cases[] = {
        // Higher score.
        {grouped(process(5, "/usr/bin/x"), "G", 2.0), grouped(process(4, "longer-name"), "G", 1.0),
         2.0},
        // Equal scores: the longer name.
        {grouped(process(5, "abc"), "G", 1.0), grouped(process(6, "abcd"), "G", 2.0), 2.0},
        // Equal lengths: the lower pid.
        {grouped(process(6, "abc"), "G", 2.0), grouped(process(5, "xyz"), "G", 1.0), 1.0},
    };
    for (const auto& c : cases) {
        const auto window = std::vector{snapshotOf({c.x, c.y})};
        // Both members get the same energy, which leaves it no part in the choice.
        const auto result = service::makeUniqueProcesses(window, {{c.x.id(), 1.0}, {c.y.id(), 1.0}},
                                                         {}, 0.0, window[0], nullptr);
        ASSERT_EQ(result.processes.size(), 1u);
        EXPECT_EQ(result.processes[0].drainW, c.expectedDrainW) << c.x.name << " " << c.y.name;
    }
}

TEST(UniqueProcesses, UnannotatedToolKeepsItsEnergyAndSubprocesses) {
    // Named through their parent, which used no energy of its own: once a row has lost its
    // parent it could not be named so again.
    const auto editor = process(100, kEditor, "com.example.editor", 1);
    const auto node = process(200, "node", std::nullopt, 100);
    const auto helper = process(201, "helper", std::nullopt, 100);
    const auto window = std::vector{snapshotOf({editor, node, helper})};

    // One contributing process keeps its real pid 200 but takes the name of the group. The editor
    // is in the window and lends its name, yet gets no row or subprocess entry, as it has no
    // energy.
    const auto single =
        service::makeUniqueProcesses(window, {{node.id(), 2.0}}, {}, 1.0, window[0], nullptr);
    ASSERT_EQ(single.processes.size(), 1u);
    EXPECT_EQ(single.processes[0].pid, 200);
    EXPECT_EQ(single.processes[0].name, "Editor");
    EXPECT_EQ(single.processes[0].canonicalName, "Editor");
    EXPECT_EQ(single.processWhByID.at(single.processes[0].id()), 2.0);

    // With two contributors the row becomes synthetic and the energies add up to 3.0. Node
    // represents the group, so helper is the one subprocess left, and the editor is still not
    // listed.
    const auto pair = service::makeUniqueProcesses(window, {{node.id(), 2.0}, {helper.id(), 1.0}},
                                                   {}, 1.0, window[0], nullptr);
    ASSERT_EQ(pair.processes.size(), 1u);
    const auto& row = pair.processes[0];
    EXPECT_EQ(row.pid, service::stableSyntheticPID("Editor"));
    EXPECT_EQ(pair.processWhByID.at(row.id()), 3.0);
    EXPECT_EQ(pair.subprocessesByID.at(row.id()), std::vector{helper});
}

TEST(UniqueProcesses, ContextSuppliesNames) {
    const auto node = process(200, "node");
    const auto window = std::vector{snapshotOf({node})};
    // The window holds nothing that links node to another name, so "Cached Node" can only have
    // come from the context's entry for its id.
    ProcessPresentationContext context;
    context.displayNameByProcessID[node.id()] = "Cached Node";
    const auto result =
        service::makeUniqueProcesses(window, {{node.id(), 1.0}}, {}, 1.0, window[0], &context);
    ASSERT_EQ(result.processes.size(), 1u);
    EXPECT_EQ(result.processes[0].canonicalName, "Cached Node");
}

TEST(UniqueProcesses, SnapshotPathMergesRowsNamedAlike) {
    const auto a = grouped(process(1, "a"), "Same", 1.0, {"z", "live"}, 0.1);
    const auto b = grouped(process(2, "b"), "Same", 2.0, {"live", "pm"}, 0.2);
    const auto c = grouped(process(3, "c"), "Other", 4.0, {"q", "q"}, 0.4);
    const auto fallback = snapshotOf({a, b, c});
    // No window and no energies: the rows come from the fallback snapshot, and energy is power
    // times hours. Other has 4.0 W over 0.5 h, 2.0 Wh; Same has 1.0 + 2.0 = 3.0 W, 1.5 Wh.
    const auto result = service::makeUniqueProcesses({}, {}, {}, 0.5, fallback, nullptr);
    ASSERT_EQ(result.processes.size(), 2u);
    const auto& other = result.processes[0];
    EXPECT_EQ(other.pid, 3);
    // A group of one keeps its flags as they were.
    EXPECT_EQ(other.sourceFlags, (std::vector<std::string>{"q", "q"}));
    EXPECT_DOUBLE_EQ(result.processWhByID.at(other.id()), 2.0);
    const auto& same = result.processes[1];
    EXPECT_EQ(same.pid, service::stableSyntheticPID("Same"));
    EXPECT_DOUBLE_EQ(same.drainW, 3.0);
    EXPECT_DOUBLE_EQ(same.energyShare, 0.3);
    // Merging members gives their flags sorted and without repeats, so the shared "live" appears
    // once.
    EXPECT_EQ(same.sourceFlags, (std::vector<std::string>{"live", "pm", "z"}));
    EXPECT_DOUBLE_EQ(result.processWhByID.at(same.id()), 1.5);
    EXPECT_EQ(result.subprocessesByID.at(same.id()).size(), 1u);

    // No hours, or negative ones, give no energy.
    const auto noHours = service::makeUniqueProcesses({}, {}, {}, -2.0, fallback, nullptr);
    EXPECT_EQ(noHours.processWhByID.at(noHours.processes[0].id()), 0.0);
}

TEST(UniqueProcesses, HiddenRows) {
    const auto web = hidden(HiddenDrainKind::dockerContainer, "web", 1.0);
    const auto db = hidden(HiddenDrainKind::dockerContainer, "db", 2.0);
    const auto tunnel = hidden(HiddenDrainKind::cloudflaredTunnel, "t", 3.0);
    DrainSnapshot snapshot;
    snapshot.hidden = {web, db, tunnel};
    const auto window = std::vector{snapshot};

    // Power is recomputed as for processes: web 4.0 Wh over 2 h is 2 W and db 1 W, which reverses
    // their order in snapshot power. The tunnel's tiny figure and the id without a row drop out.
    const auto byEnergy = service::makeUniqueProcesses(
        window, {}, {{web.id(), 4.0}, {db.id(), 2.0}, {tunnel.id(), 0.00001}, {"x-gone", 9.0}}, 2.0,
        snapshot, nullptr);
    EXPECT_EQ(byEnergy.hidden, (std::vector{hidden(HiddenDrainKind::dockerContainer, "web", 2.0),
                                            hidden(HiddenDrainKind::dockerContainer, "db", 1.0)}));

    // Without hours db keeps its snapshot power of 2.0, but web and tunnel, which have no energy
    // entry, are still left out.
    const auto noHours =
        service::makeUniqueProcesses(window, {}, {{db.id(), 2.0}}, 0.0, snapshot, nullptr);
    EXPECT_EQ(noHours.hidden, std::vector{db});

    // With no energy entries at all the snapshot's hidden rows come back unchanged, in their own
    // order and not sorted by power.
    const auto none = service::makeUniqueProcesses(window, {}, {}, 2.0, snapshot, nullptr);
    EXPECT_EQ(none.hidden, snapshot.hidden);
}

// Node is summed under its parent, 2.0 + 1.0 = 3.0 W, and viewer is renamed by the alias passed
// in. The cache is also an output: it starts empty, and the call leaves the name it found under
// the editor's id.
TEST(ProcessWattsByCanonicalName, NamesFromTheSnapshotAlone) {
    const auto editor = process(100, kEditor, "com.example.editor", 1, 2.0);
    const auto node = process(200, "node", std::nullopt, 100, 1.0);
    const auto lone = process(300, "viewer", std::nullopt, std::nullopt, 0.5);
    StringMap<std::string> cache;
    const auto watts = service::processWattsByDisplayName(snapshotOf({editor, node, lone}),
                                                          {{"viewer", "Photo Viewer"}}, cache);
    EXPECT_EQ(watts, (StringMap<double>{{"Editor", 3.0}, {"Photo Viewer", 0.5}}));
    EXPECT_EQ(cache.at(editor.id()), "Editor");
}

TEST(ExecutableAliasMap, BestScoredBundleExecutablePerLeaf) {
    StringMap<std::string> cache{{"1-/Applications/Cached.app/Contents/MacOS/run", ""}};
    const auto rows = std::vector{
        process(1, "/Applications/Cached.app/Contents/MacOS/run"),
        process(2, "/Applications/First.app/Contents/MacOS/run"),
        process(3, "/Applications/Second.app/Contents/MacOS/run"),
        process(4, "/Applications/Third.app/Contents/MacOS/Run", "com.third"),
        process(5, "/usr/bin/other"),
    };
    // Aliases are keyed by the lower-cased last part of the path, so Run and run compete for one
    // entry. Third, the one row with a bundle id, wins although it comes later. /usr/bin/other
    // lies in no bundle and adds no entry.
    const auto aliases =
        service::buildExecutableAliasMap(std::span<const ProcessDrain>(rows), cache);
    EXPECT_EQ(aliases, (StringMap<std::string>{{"run", "Third"}}));
    // Without Third, the rows First and Second tie and the earlier one stays. The span only views
    // rows, which must outlive it.
    const auto firstTwo = std::span<const ProcessDrain>(rows).subspan(0, 3);
    EXPECT_EQ(service::buildExecutableAliasMap(firstTwo, cache),
              (StringMap<std::string>{{"run", "First"}}));
}

} // namespace
} // namespace voltaro
