/*
 * Checks how groupVisibleProcesses folds the rows of one snapshot into the rows shown to the user,
 * and the steps it rests on: the synthetic pid, the choice of representative and the naming chain.
 * Each row is given a group name, members of a group are summed into one row, and the rows are
 * sorted by power. A group of one keeps its real pid and parent, while a larger one gets a pid
 * computed from its name and lists its other members under the new row's id. Where rows carry keys
 * from the process reader, those keys keep programs apart even if their names agree.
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

// Overwrites power and share even when they are left at their defaults, so a power given to
// process() is lost unless it is repeated here.
ProcessDrain named(ProcessDrain p, std::string canonical, double drainW = 0.0,
                   double energyShare = 0.0, std::vector<std::string> flags = {}) {
    p.canonicalName = std::move(canonical);
    p.drainW = drainW;
    p.energyShare = energyShare;
    p.sourceFlags = std::move(flags);
    return p;
}

// The exact value for "a" pins the hash, so ids stay the same from run to run; a changed algorithm
// fails here first. The bounds keep ids negative, where they cannot meet a real pid, and within 32
// bits. The names include bytes that are not valid UTF-8, which must hash like others.
TEST(StableSyntheticPID, KnownValuesAndRange) {
    EXPECT_EQ(service::stableSyntheticPID(""), -1347656037);
    EXPECT_EQ(service::stableSyntheticPID("a"), -556641996);
    for (const char* name : {"Editor", "Apple System Processes", "\xff\xfe", "日本語"}) {
        const auto id = service::stableSyntheticPID(name);
        EXPECT_LE(id, -1000000) << name;
        EXPECT_GE(id, -2000999999) << name;
        EXPECT_EQ(id, service::stableSyntheticPID(name));
    }
}

// No rows must give a default result, with no entries in either map.
TEST(GroupVisibleProcesses, EmptySnapshot) {
    const auto result = service::groupVisibleProcesses(DrainSnapshot{}, {}, {});
    EXPECT_EQ(result, VisibleProcessGroupingResult{});
}

TEST(GroupVisibleProcesses, SingleMemberKeepsItsRealIdentity) {
    struct Case {
        ProcessDrain row;
        std::string expectedName;
    };
    // The second row's executable path is shortened to its bundle, /Applications/Editor.app. In
    // the third, a plain tool grouped under Editor is shown by the group's name, not its own.
    const Case cases[] = {
        {named(process(10, "node", std::nullopt, 3), "node", 2.0), "node"},
        {named(process(10, kEditor, std::nullopt, 3), "Editor", 2.0), "/Applications/Editor.app"},
        // A display name unlike the group's: the row takes the group's name.
        {named(process(10, "node", std::nullopt, 3), "Editor", 2.0), "Editor"},
    };
    for (const auto& c : cases) {
        const auto result = service::groupVisibleProcesses(snapshotOf({c.row}), {}, {});
        ASSERT_EQ(result.processes.size(), 1u);
        const auto& row = result.processes[0];
        EXPECT_EQ(row.pid, 10);
        EXPECT_EQ(row.parentPID, 3);
        EXPECT_EQ(row.name, c.expectedName);
        EXPECT_EQ(row.displayName, c.row.canonicalName);
        EXPECT_EQ(row.drainW, 2.0);
        // Both maps hold an entry even for a row with no subprocesses and no energy, so at() can
        // be used on them for a returned row without checking first.
        EXPECT_TRUE(result.subprocessesByID.at(row.id()).empty());
        EXPECT_EQ(result.processWhByID.at(row.id()), 0.0);
    }
}

TEST(GroupVisibleProcesses, SeveralMembersShareOneSyntheticRow) {
    auto editor = named(process(100, kEditor, "com.example.editor", 1), "Editor", 3.0, 0.3,
                        {"live_cpu_package", "b"});
    // Set on one member only, to show that this field is taken from the representative while power
    // and share are summed.
    editor.rawCPUPercent = 12.5;
    const auto node = named(process(200, "node", std::nullopt, 100), "Editor", 1.5, 0.15,
                            {"a", "live_cpu_package"});
    const auto other = named(process(300, "other"), "other", 2.0, 0.2);
    // The editor is passed last, so being first in the snapshot cannot be what makes it the
    // representative. The energy map is keyed by group name here, not by process id.
    const auto result =
        service::groupVisibleProcesses(snapshotOf({node, other, editor}), {}, {{"Editor", 7.5}});
    ASSERT_EQ(result.processes.size(), 2u);
    const auto& row = result.processes[0];
    EXPECT_EQ(row.pid, service::stableSyntheticPID("Editor"));
    EXPECT_EQ(row.parentPID, std::nullopt);
    EXPECT_EQ(row.name, "/Applications/Editor.app");
    EXPECT_EQ(row.bundleID, "com.example.editor");
    EXPECT_EQ(row.rawCPUPercent, 12.5);
    // Power and share add up over the members: 3.0 + 1.5 = 4.5 W and 0.3 + 0.15 = 0.45. The flags
    // are merged, sorted and stripped of the repeat.
    EXPECT_DOUBLE_EQ(row.drainW, 4.5);
    EXPECT_DOUBLE_EQ(row.energyShare, 0.45);
    EXPECT_EQ(row.sourceFlags, (std::vector<std::string>{"a", "b", "live_cpu_package"}));
    EXPECT_EQ(result.processWhByID.at(row.id()), 7.5);
    EXPECT_EQ(result.subprocessesByID.at(row.id()), std::vector{node});
    EXPECT_EQ(result.processes[1].pid, 300);
    EXPECT_EQ(result.processWhByID.at(result.processes[1].id()), 0.0);
}

TEST(GroupVisibleProcesses, RepresentativeChoice) {
    // The member whose display name is the group's and that lives in a bundle wins over a
    // higher score.
    const auto inBundle = named(process(5, "/Applications/Viewer.app/Contents/MacOS/v"), "Viewer");
    const auto richer =
        named(process(6, "/Applications/Other.app/Contents/MacOS/Viewer", "com.example.viewer"),
              "Viewer");
    // The group name is given as viewer while the bundle is Viewer.app, so the match has to hold
    // despite the difference in case. The higher score that loses belongs to the row in Other.app.
    EXPECT_EQ(service::bestVisibleRepresentativeSource("viewer", {}, std::vector{richer, inBundle}),
              inBundle);

    // Equal scores and the same comparison with the group name: the lower pid.
    const auto low = named(process(3, "zed"), "G");
    const auto high = named(process(9, "zed"), "G");
    // The higher pid is passed first, so keeping the first member met would fail.
    EXPECT_EQ(service::bestVisibleRepresentativeSource("G", {}, std::vector{high, low}), low);

    // Equal scores, different comparisons: a later member replaces one that does not match.
    const auto before = named(process(1, "aaa"), "mmm");
    const auto matching = named(process(8, "mmm"), "mmm");
    const auto after = named(process(2, "zzz"), "mmm");
    // Pids do not settle these three calls: pid 8 beats pid 1 here and pid 2 in the next call,
    // because its name equals the group's. In the last call neither name matches, and the later
    // zzz replaces aaa although its pid is higher. The order of the members is therefore part of
    // the result.
    EXPECT_EQ(service::bestVisibleRepresentativeSource("mmm", {}, std::vector{before, matching}),
              matching);
    EXPECT_EQ(service::bestVisibleRepresentativeSource("mmm", {}, std::vector{matching, after}),
              matching);
    EXPECT_EQ(service::bestVisibleRepresentativeSource("mmm", {}, std::vector{before, after}),
              after);

    // No members: the summary record itself.
    const auto summary = named(process(-5, "G"), "G");
    EXPECT_EQ(service::bestVisibleRepresentativeSource("G", summary, {}), summary);
}

TEST(GroupVisibleProcesses, GroupNameChain) {
    ProcessPresentationContext context;
    context.canonicalNameByIdentity[ProcessIdentity{1, "a"}] = "FromCanonical";
    context.displayNameByIdentity[ProcessIdentity{2, "b"}] = "FromDisplay";
    context.displayNameByProcessID["3-c"] = "FromID";
    auto blankCanonical = process(1, "a");
    blankCanonical.canonicalName = "  ";
    auto stored = process(4, "d");
    stored.displayName = " Stored ";
    auto blankDisplay = process(5, "(e)");
    blankDisplay.displayName = " ";
    // Each row is set up to be named by a different source. Row 1 has a blank canonical name,
    // which must count as missing so that the context is asked; rows 2 and 3 are found by identity
    // and by id; row 4 uses its stored display name, trimmed; row 5 has a blank one and falls back
    // to its process name without the parentheses; row 6 has a canonical name that needs trimming.
    const auto snapshot = snapshotOf({blankCanonical, process(2, "b"), process(3, "c"), stored,
                                      blankDisplay, named(process(6, "f"), " Trimmed ")});
    const auto result = service::groupVisibleProcesses(snapshot, context, {});
    // A set is used because the order of the rows is not under test here.
    std::set<std::string> names;
    for (const auto& row : result.processes) {
        names.insert(*row.canonicalName);
    }
    EXPECT_EQ(names, (std::set<std::string>{"FromCanonical", "FromDisplay", "FromID", "Stored", "e",
                                            "Trimmed"}));
}

TEST(GroupVisibleProcesses, CaseMattersAndPowerDecidesTheOrder) {
    const auto snapshot =
        snapshotOf({named(process(1, "x"), "mail", 1.0), named(process(2, "y"), "Mail", 3.0),
                    named(process(3, "z"), "b", 1.0), named(process(4, "w"), "a", 2.0)});
    const auto result = service::groupVisibleProcesses(snapshot, {}, {});
    std::vector<std::string> order;
    for (const auto& row : result.processes) {
        order.push_back(*row.canonicalName);
    }
    // Equal power keeps name order, the same on every run.
    EXPECT_EQ(order, (std::vector<std::string>{"Mail", "a", "b", "mail"}));
}

TEST(GroupVisibleProcesses, NaNPowerSortsLast) {
    // NaN compares false with every number, so a plain greater-than is no valid ordering for a
    // sort once it appears. The NaN row is put first in the input to show that it is really moved
    // to the end.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto snapshot =
        snapshotOf({named(process(1, "x"), "n", nan), named(process(2, "y"), "one", 1.0),
                    named(process(3, "z"), "two", 2.0)});
    const auto result = service::groupVisibleProcesses(snapshot, {}, {});
    ASSERT_EQ(result.processes.size(), 3u);
    EXPECT_EQ(result.processes[0].canonicalName, "two");
    EXPECT_EQ(result.processes[1].canonicalName, "one");
    EXPECT_EQ(result.processes[2].canonicalName, "n");
}

TEST(ProcessWattsByDisplayName, ConsultsLeafAliases) {
    ProcessPresentationContext context;
    // The key is the last part of the path in lower case, which lets one entry serve both Viewer
    // and /opt/Viewer.
    context.aliasByExecutableLeaf["viewer"] = "Photo Viewer";
    // Placed there to lose: the leaf alias is preferred to a display name found by identity.
    context.displayNameByIdentity[ProcessIdentity{2, "Viewer"}] = "ignored";
    context.canonicalNameByIdentity[ProcessIdentity{3, "tool"}] = "Toolbox";
    const auto snapshot = snapshotOf({named(process(1, "a"), "Kept", 1.0),
                                      process(2, "Viewer", std::nullopt, std::nullopt, 2.0),
                                      process(3, "tool", std::nullopt, std::nullopt, 0.5),
                                      process(4, "/opt/Viewer", std::nullopt, std::nullopt, 0.25),
                                      process(5, "plain", std::nullopt, std::nullopt, 4.0)});
    // Photo Viewer sums pid 2 and pid 4, 2.0 + 0.25 = 2.25 W. Kept has its own canonical name,
    // Toolbox comes from the context by identity, and plain has no entry and keeps its process
    // name.
    const auto watts = service::processWattsByDisplayName(snapshot, context);
    EXPECT_EQ(watts, (StringMap<double>{
                         {"Kept", 1.0}, {"Photo Viewer", 2.25}, {"Toolbox", 0.5}, {"plain", 4.0}}));
}

} // namespace
} // namespace voltaro

namespace voltaro {
namespace {

// Builds a row as the process reader would deliver it, with its own display name and a ready group
// key. The shared canonical name is the trap: grouping by it alone would merge the shells and
// nappers into one Terminal row. Rows that belong to the editor replace it afterwards.
ProcessDrain keyed(std::int64_t pid, std::string path, std::string displayName, std::string key,
                   double drainW, std::optional<std::string> bundleID = std::nullopt) {
    auto p = process(pid, std::move(path), std::move(bundleID), 1, drainW);
    p.displayName = displayName;
    // The naming of a tool started from an application would call it after the application.
    p.canonicalName = "Terminal";
    p.processGroupKey = std::move(key);
    return p;
}

TEST(GroupVisibleProcesses, KeysFromTheProcessReaderKeepProgramsApart) {
    // The key contains the user id, 1000, so the same editor run by user 1001 has another key and
    // must form another row despite the equal name.
    const std::string editorKey = "application:1000:org.example.Editor";
    auto editor =
        keyed(10, "/usr/lib/editor/editor", "Editor", editorKey, 2.0, "org.example.Editor");
    editor.canonicalName = "Editor";
    auto node = keyed(11, "/usr/bin/node", "Editor", editorKey, 1.0, "org.example.Editor");
    node.canonicalName = "Editor";
    auto theirs = keyed(70, "/usr/lib/editor/editor", "Editor",
                        "application:1001:org.example.Editor", 0.5, "org.example.Editor");
    theirs.canonicalName = "Editor";
    const auto shellA =
        keyed(31, "/usr/bin/bash", "bash", "program:1000:/a.scope:/usr/bin/bash", 0.3);
    const auto shellB =
        keyed(32, "/usr/bin/bash", "bash", "program:1000:/b.scope:/usr/bin/bash", 0.2);
    const auto napperA =
        keyed(51, "/tmp/a/napper", "napper", "program:1000:/s.scope:/tmp/a/napper", 0.4);
    const auto napperB =
        keyed(52, "/tmp/b/napper", "napper", "program:1000:/s.scope:/tmp/b/napper", 0.1);

    const auto result = service::groupVisibleProcesses(
        snapshotOf({editor, node, theirs, shellA, shellB, napperA, napperB}), {}, {});
    std::vector<std::pair<std::string, std::size_t>> rows;
    for (const auto& row : result.processes) {
        // Adds one for the representative, which the subprocess list leaves out, so the number is
        // the size of the group. The order follows power: the editor with its helper has 2.0 + 1.0
        // = 3.0 W, then come 0.5, 0.4, 0.3, 0.2 and 0.1.
        rows.emplace_back(*row.displayName, result.subprocessesByID.at(row.id()).size() + 1);
    }
    // One row for this user's editor with its helper, one for the other user's; each shell and
    // each napper its own row, named as itself rather than after the terminal.
    EXPECT_EQ(
        rows,
        (std::vector<std::pair<std::string, std::size_t>>{
            {"Editor", 2}, {"Editor", 1}, {"napper", 1}, {"bash", 1}, {"bash", 1}, {"napper", 1}}));
    // Rows of one name have different ids.
    EXPECT_NE(result.processes[3].id(), result.processes[4].id());
    // For keyed rows the synthetic pid is computed from name and key joined by a line break. From
    // the name alone, two groups called Editor would get the same pid, and their entries in the
    // maps keyed by row id could collide.
    EXPECT_EQ(result.processes[0].pid, service::stableSyntheticPID("Editor\n" + editorKey));
}

} // namespace
} // namespace voltaro
