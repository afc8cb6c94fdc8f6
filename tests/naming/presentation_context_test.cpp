/*
 * Checks how a window of snapshots becomes a context of names, where a row has a display name of
 * its own and a canonical name that can come from the application hosting it. The parameterised
 * tests go through a fixture that calls one of two builders and checks the context's inner
 * consistency before the test looks at names. The plain tests after them pin down what a single
 * builder does: the effect of snapshot order, tie-breaking, and the appending form that extends a
 * kept context. Name lookups use pid and raw name together, so two rows that share a pid stay
 * distinct.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>

#include "naming/process_attribution_presentation_service.h"
#include "naming_test_support.h"

namespace voltaro {
namespace {

namespace service = ProcessAttributionPresentationService;
using testing::kEditor;
using testing::process;
using testing::snapshotOf;

std::string canonicalOf(const ProcessPresentationContext& context, const ProcessDrain& p) {
    const auto it = context.canonicalNameByIdentity.find(ProcessIdentity{p.pid, p.name});
    return it == context.canonicalNameByIdentity.end() ? "<none>" : it->second;
}

std::string displayOf(const ProcessPresentationContext& context, const ProcessDrain& p) {
    const auto it = context.displayNameByIdentity.find(ProcessIdentity{p.pid, p.name});
    return it == context.displayNameByIdentity.end() ? "<none>" : it->second;
}

// Rules that hold between the maps of a built context: a row kept by identity has a display and a
// canonical name under both its identity and its row id, and the two alias maps hold the same
// leaves. The checks are non-fatal, so one broken entry does not hide the next.
void expectInvariant(const ProcessPresentationContext& context) {
    for (const auto& [identity, row] : context.latestProcessByIdentity) {
        EXPECT_TRUE(context.displayNameByIdentity.contains(identity)) << identity.name;
        EXPECT_TRUE(context.canonicalNameByIdentity.contains(identity)) << identity.name;
        EXPECT_TRUE(context.displayNameByProcessID.contains(row.id())) << identity.name;
        EXPECT_TRUE(context.canonicalNameByProcessID.contains(row.id())) << identity.name;
    }
    // Equal sizes together with containment in one direction prove that the key sets are equal, so
    // no second loop is needed.
    EXPECT_EQ(context.aliasByExecutableLeaf.size(), context.aliasScoreByExecutableLeaf.size());
    for (const auto& [leaf, name] : context.aliasByExecutableLeaf) {
        EXPECT_TRUE(context.aliasScoreByExecutableLeaf.contains(leaf)) << leaf;
    }
}

using Builder = std::function<ProcessPresentationContext(const std::vector<DrainSnapshot>&)>;

// The label becomes the last part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
struct NamedBuilder {
    const char* label;
    Builder build;
};

// Both builders must agree whenever one snapshot holds the whole family of processes.
class BothBuilders : public ::testing::TestWithParam<NamedBuilder> {
protected:
    // Tests of this fixture build through here and not through the parameter directly, because
    // this is where the invariant is checked. A test that builds several contexts gets each of
    // them checked.
    ProcessPresentationContext build(const std::vector<DrainSnapshot>& snapshots) {
        auto context = GetParam().build(snapshots);
        expectInvariant(context);
        return context;
    }
};

// node has neither a bundle path nor an identifier, so the walk to its parent, pid 100, supplies
// "Editor". Just the canonical name is folded; the display name stays the row's own.
TEST_P(BothBuilders, ToolTakesTheNameOfTheApplicationThatStartedIt) {
    const auto editor = process(100, kEditor, "com.example.editor", 1);
    const auto node = process(200, "node", std::nullopt, 100);
    const auto context = build({snapshotOf({editor, node})});
    EXPECT_EQ(canonicalOf(context, node), "Editor");
    EXPECT_EQ(displayOf(context, node), "node");
    EXPECT_EQ(canonicalOf(context, editor), "Editor");
}

TEST_P(BothBuilders, WhoIsFoldedIntoAnAncestor) {
    const auto app = process(100, "/Applications/Other.app/Contents/MacOS/Other", "com.other", 1);
    const auto launchd = process(1, "/sbin/launchd", std::nullopt, 0);
    const auto kernel = process(0, "kernel_task");
    struct Case {
        ProcessDrain row;
        std::string expected;
    };
    // "Other" means that the walk reached pid 100 and took its name. A row's own name means that
    // it was not folded, either because it is an application itself or because no host was found.
    // Pid 999 belongs to no row, so that walk has nowhere to go.
    const Case cases[] = {
        // An application nested in another's bundle names itself: its top-level bundle.
        {process(300,
                 "/Applications/Editor.app/Contents/Frameworks/Editor Renderer.app/Contents/"
                 "MacOS/Editor Renderer",
                 std::nullopt, 100),
         "Editor"},
        {process(301, "webhelper", "com.apple.WebKit", 100), "Other"},
        {process(302, "/usr/local/bin/tool", std::nullopt, 100), "Other"},
        // A present but empty bundle identifier makes a (non-system) application.
        {process(303, "selfnamed", "", 100), "selfnamed"},
        // A system application is no application of its own: it is folded like a tool.
        {process(304, "/Applications/Mail.app/Contents/MacOS/Mail", "com.apple.mail", 100),
         "Other"},
        {process(307, "/Applications/Notes.app/Contents/MacOS/Notes", "com.apple.Notes", 1),
         "Notes"},
        // ...and is no host either.
        {process(308, "mailhelper", std::nullopt, 307), "mailhelper"},
        {process(305, "/usr/libexec/trustd", std::nullopt, 1), "trustd"},
        {process(306, "orphan", std::nullopt, 999), "orphan"},
    };
    // The ancestors have to be in the same snapshot as the cases, since parents are looked up
    // among its rows. launchd is there to show that a parent which exists but is no application
    // gives no name: trustd stays "trustd". The cases also serve each other, as 307 is the parent
    // of 308, so pids must stay distinct.
    std::vector<ProcessDrain> rows = {kernel, launchd, app};
    for (const auto& c : cases) {
        rows.push_back(c.row);
    }
    const auto context = build({snapshotOf(rows)});
    for (const auto& c : cases) {
        EXPECT_EQ(canonicalOf(context, c.row), c.expected) << c.row.name;
    }
}

TEST_P(BothBuilders, HostWalkStopsAtCyclesAndAfterEightAncestors) {
    // Chain: tool(10) -> 11 -> 12 -> ... -> 10+n, then the application.
    auto chain = [](int tools) {
        std::vector<ProcessDrain> rows;
        // Tool i has pid 10 + i and parent 11 + i. With 8 tools the application gets pid 18, eight
        // steps up from pid 10; with 9 it gets pid 19, one step beyond the limit.
        for (int i = 0; i < tools; ++i) {
            rows.push_back(process(10 + i, "t" + std::to_string(i), std::nullopt, 11 + i));
        }
        rows.push_back(process(10 + tools, kEditor, "com.example.editor"));
        return rows;
    };
    // The application is the 8th ancestor of t0: found.
    EXPECT_EQ(canonicalOf(build({snapshotOf(chain(8))}), process(10, "t0")), "Editor");
    // The 9th: not examined.
    EXPECT_EQ(canonicalOf(build({snapshotOf(chain(9))}), process(10, "t0")), "t0");

    // A cycle of two rows and a row that is its own parent. Neither contains an application, so
    // the walk must end without a host and leave the rows their own names.
    const auto a = process(20, "a", std::nullopt, 21);
    const auto b = process(21, "b", std::nullopt, 20);
    const auto self = process(22, "self", std::nullopt, 22);
    const auto context = build({snapshotOf({a, b, self})});
    EXPECT_EQ(canonicalOf(context, a), "a");
    EXPECT_EQ(canonicalOf(context, b), "b");
    EXPECT_EQ(canonicalOf(context, self), "self");
}

// Both rows have pid 50. The bare name scores 1, for its positive pid, and the bundle path scores
// 31, so the path's name becomes canonical for both identities while the display name of the bare
// row is untouched.
TEST_P(BothBuilders, SamePidTakesTheBetterScoredName) {
    const auto bare = process(50, "Viewer");
    const auto full = process(50, "/Applications/Photo Viewer.app/Contents/MacOS/Viewer");
    const auto context = build({snapshotOf({bare, full})});
    EXPECT_EQ(displayOf(context, bare), "Viewer");
    EXPECT_EQ(canonicalOf(context, bare), "Photo Viewer");
    EXPECT_EQ(canonicalOf(context, full), "Photo Viewer");
}

// The pids differ here, so the name travels by executable leaf instead: the path of pid 60
// registers "viewer", and the bare "Viewer" finds it because case is ignored.
TEST_P(BothBuilders, BareLeafBorrowsTheBundleExecutablesName) {
    const auto app = process(60, "/Applications/Photo Viewer.app/Contents/MacOS/viewer");
    const auto bare = process(61, "Viewer");
    const auto context = build({snapshotOf({app, bare})});
    EXPECT_EQ(context.aliasByExecutableLeaf.at("viewer"), "Photo Viewer");
    // The alias keeps the score of the row that supplied it: 30 for a path inside an application
    // bundle plus 1 for a positive pid.
    EXPECT_EQ(context.aliasScoreByExecutableLeaf.at("viewer"), 31);
    EXPECT_EQ(canonicalOf(context, bare), "Photo Viewer");
    EXPECT_EQ(displayOf(context, bare), "Viewer");
}

// Both paths end in "run". The first scores 30, as pid 0 adds nothing; the second scores 30 + 3
// for its bundle identifier + 1 for its pid = 34 and takes the alias.
TEST_P(BothBuilders, AliasGoesToTheHigherScore) {
    const auto plain = process(0, "/Applications/First.app/Contents/MacOS/run");
    const auto better = process(7, "/Applications/Second.app/Contents/MacOS/run", "com.second");
    const auto context = build({snapshotOf({plain, better})});
    EXPECT_EQ(context.aliasByExecutableLeaf.at("run"), "Second");
    EXPECT_EQ(context.aliasScoreByExecutableLeaf.at("run"), 34);
}

TEST_P(BothBuilders, EmptyWindowGivesEmptyContext) {
    EXPECT_EQ(build({}), ProcessPresentationContext{});
}

INSTANTIATE_TEST_SUITE_P(
    Naming, BothBuilders,
    ::testing::Values(NamedBuilder{"latestOnly",
                                   [](const std::vector<DrainSnapshot>& s) {
                                       // The lambda leaves the stop token at its default, which a
                                       // plain pointer to the function could not do.
                                       return service::makeLatestOnlyPresentationContext(s);
                                   }},
                      NamedBuilder{"full",
                                   [](const std::vector<DrainSnapshot>& s) {
                                       return service::makePresentationContext(s);
                                   }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PresentationContext, ExecutableLeaf) {
    struct Case {
        ProcessDrain row;
        std::string expected;
    };
    auto blankWithDisplay = process(1, "  ");
    blankWithDisplay.displayName = "Shown";
    // Outer whitespace and a trailing slash are removed before the last component is taken.
    // Parentheses go when they enclose the whole name, so "( spaced )" keeps its inner spaces and
    // "/(abs)" keeps its parentheses. A blank name falls back to the stored display name, and an
    // empty name without one gives an empty leaf.
    const Case cases[] = {
        {process(1, kEditor), "Editor"},
        {process(1, " /usr/libexec/trustd/ "), "trustd"},
        {process(1, "(anonymous)"), "anonymous"},
        {process(1, "( spaced )"), " spaced "},
        {process(1, "/(abs)"), "(abs)"},
        {process(1, "node"), "node"},
        {blankWithDisplay, "Shown"},
        {process(1, ""), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service::executableLeaf(c.row), c.expected) << c.row.name;
    }
}

// Both rows score 31 but arrive in different snapshots. A tie leaves the existing alias in place,
// so the order of the snapshots decides.
TEST(PresentationContext, FirstEqualScoredAliasKeepsItsLeafForTheWholeWindow) {
    const auto first = process(1, "/Applications/First.app/Contents/MacOS/run");
    const auto second = process(2, "/Applications/Second.app/Contents/MacOS/run");
    const auto context =
        service::makePresentationContext(std::vector{snapshotOf({first}), snapshotOf({second})});
    EXPECT_EQ(context.aliasByExecutableLeaf.at("run"), "First");
}

TEST(PresentationContext, LatestOnlyBreaksEqualScoresByName) {
    // Same pid, equal scores: the name that sorts first supplies the preferred name, whatever
    // order the rows arrived in.
    for (const bool reversed : {false, true}) {
        auto rows = std::vector{process(5, "beta"), process(5, "alpha")};
        if (reversed) {
            std::swap(rows[0], rows[1]);
        }
        const auto context =
            service::makeLatestOnlyPresentationContext(std::vector{snapshotOf(rows)});
        EXPECT_EQ(canonicalOf(context, process(5, "beta")), "alpha");
        EXPECT_EQ(canonicalOf(context, process(5, "alpha")), "alpha");
    }
}

TEST(PresentationContext, LaterSnapshotsReplaceNames) {
    auto early = process(9, "tool", std::nullopt, 100);
    const auto app = process(100, kEditor, "com.example.editor");
    // late has the pid and raw name of early, hence the same identity, but no parent. The first
    // snapshot gives that identity "Editor"; the second finds no host and must overwrite it with
    // "tool".
    auto late = early;
    late.parentPID.reset();
    const auto context =
        service::makePresentationContext(std::vector{snapshotOf({app, early}), snapshotOf({late})});
    EXPECT_EQ(canonicalOf(context, late), "tool");
    EXPECT_EQ(context.latestProcessByPID.at(9), late);
    // Host walks of the appending path see only their own snapshot's rows.
    const auto split =
        service::makePresentationContext(std::vector{snapshotOf({app}), snapshotOf({early})});
    EXPECT_EQ(canonicalOf(split, early), "tool");
    // The latest-only path sees the whole window.
    const auto latest = service::makeLatestOnlyPresentationContext(
        std::vector{snapshotOf({app}), snapshotOf({early})});
    EXPECT_EQ(canonicalOf(latest, early), "Editor");
}

TEST(PresentationContext, StoredCanonicalNameWinsWhenAppending) {
    auto stored = process(4, "node", std::nullopt, 100);
    // A canonical name already stored on the row beats the host walk, which would give "Editor"
    // here, and is trimmed before use.
    stored.canonicalName = "  Kept  ";
    const auto app = process(100, kEditor, "com.example.editor");
    const auto context = service::makePresentationContext(std::vector{snapshotOf({app, stored})});
    EXPECT_EQ(canonicalOf(context, stored), "Kept");
}

TEST(PresentationContext, RowWhoseFieldsChangeIsNamedFromItsLatestFields) {
    // The two rows share the identity of pid 4 and "helper" and differ in displayName alone. A
    // name worked out for that identity in an earlier snapshot therefore cannot simply be reused.
    // In the third snapshot both rows appear together, and the later one counts.
    auto before = process(4, "helper");
    auto after = before;
    after.displayName = "Renamed";
    const auto context = service::makePresentationContext(
        std::vector{snapshotOf({before}), snapshotOf({after}), snapshotOf({before, after})});
    EXPECT_EQ(displayOf(context, after), "Renamed");
    // The opposite direction: once the display name is gone, nothing of "Renamed" may linger in
    // either name.
    const auto back =
        service::makePresentationContext(std::vector{snapshotOf({after}), snapshotOf({before})});
    EXPECT_EQ(displayOf(back, before), "helper");
    EXPECT_EQ(canonicalOf(back, before), "helper");
}

TEST(PresentationContext, AppendingExtendsAKeptContext) {
    const auto app = process(100, kEditor, "com.example.editor");
    const auto node = process(200, "node", std::nullopt, 100);
    // Building both snapshots at once must equal building the first and appending the second,
    // compared over the whole context. node comes with its parent in the same snapshot, because
    // the walk would not find app in the kept context.
    const auto all =
        service::makePresentationContext(std::vector{snapshotOf({app}), snapshotOf({app, node})});
    const auto kept = service::makePresentationContext(std::vector{snapshotOf({app})});
    const auto extended =
        service::appendingPresentationContext(kept, std::vector{snapshotOf({app, node})});
    EXPECT_EQ(extended, all);
    EXPECT_EQ(service::appendingPresentationContext(kept, {}), kept);
}

TEST(PresentationContext, CancellationReturnsWhatWasBuilt) {
    const auto app = process(100, kEditor, "com.example.editor");
    const auto kept = service::makePresentationContext(std::vector{snapshotOf({app})});
    std::stop_source source;
    // The stop is requested before either call, so the result does not depend on timing. The
    // appending form hands back its input, and the latest-only form, which starts from nothing,
    // gives an empty context.
    source.request_stop();
    const auto more = std::vector{snapshotOf({process(200, "node", std::nullopt, 100)})};
    // Nothing more is read, and what was there stays.
    EXPECT_EQ(service::appendingPresentationContext(kept, more, source.get_token()), kept);
    EXPECT_EQ(service::makeLatestOnlyPresentationContext(more, source.get_token()),
              ProcessPresentationContext{});
}

// A map keyed by pid has room for one of the two rows, so their order within the snapshot decides
// which stays.
TEST(PresentationContext, RepeatedPidInOneSnapshotKeepsTheLaterRow) {
    const auto first = process(7, "first");
    const auto second = process(7, "second");
    const auto context = service::makePresentationContext(std::vector{snapshotOf({first, second})});
    EXPECT_EQ(context.latestProcessByPID.at(7), second);
    expectInvariant(context);
}

// This constructor stores the aliases without deriving scores or identity entries. Such a context
// does not satisfy expectInvariant, since it has one alias and no score.
TEST(PresentationContext, PublicInitialiserLeavesInternalMapsEmpty) {
    StringMap<std::string> aliases{{"run", "Runner"}};
    const ProcessPresentationContext context(aliases, {{1, process(1, "run")}}, {}, {});
    EXPECT_EQ(context.aliasByExecutableLeaf, aliases);
    EXPECT_TRUE(context.aliasScoreByExecutableLeaf.empty());
    EXPECT_TRUE(context.latestProcessByIdentity.empty());
}

} // namespace
} // namespace voltaro
