/*
 * Checks how annotateSnapshot fills in the display name, canonical name and group key of a
 * snapshot's rows. The rows to name arrive as one snapshot and the rows that help to name them as
 * a window of snapshots, so several tests keep the first and vary the second. A tool is tied to
 * its application through its parent pid, which is why the editor is pid 100 and the node process
 * has 100 as its parent. Names and keys already stored on a row take precedence over derived ones,
 * and this is what lets a second pass keep the result of the first.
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

// Uses a one-row snapshot both as the thing to name and as its whole window, so no parent or
// earlier row can affect the outcome. The row is returned by value, which copies it before the
// temporary snapshot is gone.
ProcessDrain annotatedAlone(const ProcessDrain& row) {
    const auto snapshot = snapshotOf({row});
    return service::annotateSnapshot(snapshot, std::vector{snapshot}).processes.at(0);
}

TEST(SnapshotAnnotation, GroupKeys) {
    struct Case {
        ProcessDrain row;
        std::string expected;
    };
    auto stored = process(9, kEditor, "com.example.editor");
    stored.processGroupKey = "  Custom:Key ";
    auto blankStored = process(9, "node");
    blankStored.processGroupKey = "  ";
    // The order of the sources shows in the pairs: the editor's bundle id beats its path, but for
    // /usr/libexec/trustd the path beats the bundle id. A blank bundle id counts as none. Derived
    // keys are lower-cased and trimmed, yet a path with a leading space is keyed as a name, not as
    // an executable, and a blank name ends in the raw form.
    const Case cases[] = {
        {process(1, kEditor, " com.Example.Editor "), "bundle:com.example.editor"},
        {process(1, kEditor), "app:/applications/editor.app"},
        {process(1, kEditor, "  "), "app:/applications/editor.app"},
        {process(1, "/usr/libexec/trustd", "com.example.x"), "exec:/usr/libexec/trustd"},
        {process(1, "/usr/local/bin/Tool "), "exec:/usr/local/bin/tool"},
        {process(1, "Node"), "name:node"},
        {process(1, " /usr/bin/tool"), "name:/usr/bin/tool"},
        {process(1, ""), "raw:"},
        {process(1, "  "), "raw:"},
        // A stored key wins, trimmed but otherwise as stored.
        {stored, "Custom:Key"},
        {blankStored, "name:node"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(annotatedAlone(c.row).processGroupKey, c.expected) << c.row.name;
    }
}

TEST(SnapshotAnnotation, ToolIsSummedUnderItsApplication) {
    const auto editor = process(100, kEditor, "com.example.editor", 1);
    const auto node = process(200, "node", std::nullopt, 100);
    const auto live = snapshotOf({editor, node}, 10);
    const auto earlier = snapshotOf({editor}, 5);
    // The earlier snapshot holds the editor alone, so node has to be tied to it through the live
    // rows.
    const auto annotated = service::annotateSnapshot(live, std::vector{earlier, live});

    ASSERT_EQ(annotated.processes.size(), 2u);
    const auto& n = annotated.processes[1];
    EXPECT_EQ(n.displayName, "node");
    EXPECT_EQ(n.canonicalName, "Editor");
    EXPECT_EQ(n.processGroupKey, "bundle:com.example.editor");
    const auto& e = annotated.processes[0];
    EXPECT_EQ(e.displayName, "Editor");
    EXPECT_EQ(e.canonicalName, "Editor");
    EXPECT_EQ(e.processGroupKey, "bundle:com.example.editor");

    // Everything else is the input's.
    auto stripped = annotated;
    // With the three annotated fields cleared the result must equal the input again, which holds
    // because the live rows came in without them. A field that annotation changed by accident
    // would show up here.
    for (auto& p : stripped.processes) {
        p.displayName.reset();
        p.canonicalName.reset();
        p.processGroupKey.reset();
    }
    EXPECT_EQ(stripped, live);

    // Without that parent, node is its own group.
    const auto orphan = annotatedAlone(process(200, "node"));
    EXPECT_EQ(orphan.canonicalName, "node");
    EXPECT_EQ(orphan.processGroupKey, "name:node");
}

TEST(SnapshotAnnotation, EmptyWindowNamesTheSnapshotAgainstItself) {
    const auto snapshot = snapshotOf(
        {process(100, kEditor, "com.example.editor"), process(200, "node", std::nullopt, 100)});
    EXPECT_EQ(service::annotateSnapshot(snapshot, std::span<const DrainSnapshot>{}),
              service::annotateSnapshot(snapshot, std::vector{snapshot}));
}

TEST(SnapshotAnnotation, RowsOutsideTheWindowKeepStoredOrDerivedNames) {
    auto stored = process(5, "helper");
    stored.displayName = " Shown ";
    stored.canonicalName = " Group ";
    const auto bare = process(6, "(anonymous)");
    // The window holds pid 1 only, so neither row under test can be found in it. Stored names are
    // then trimmed and used, and the key follows the stored group name, not the process name:
    // "name:group" and not "name:helper". The bare row loses the parentheses around its name.
    const auto window = std::vector{snapshotOf({process(1, "other")})};
    const auto annotated = service::annotateSnapshot(snapshotOf({stored, bare}), window);
    EXPECT_EQ(annotated.processes[0].displayName, "Shown");
    EXPECT_EQ(annotated.processes[0].canonicalName, "Group");
    EXPECT_EQ(annotated.processes[0].processGroupKey, "name:group");
    EXPECT_EQ(annotated.processes[1].displayName, "anonymous");
    EXPECT_EQ(annotated.processes[1].canonicalName, "anonymous");
    EXPECT_EQ(annotated.processes[1].processGroupKey, "name:anonymous");
}

TEST(SnapshotAnnotation, AnnotatingAgainKeepsTheNames) {
    const auto editor = process(100, kEditor, "com.example.editor", 1);
    const auto node = process(200, "node", std::nullopt, 100);
    const auto live = snapshotOf({editor, node});
    const auto once = service::annotateSnapshot(live, std::vector{live});
    // Even in a window that no longer shows the parent.
    const auto lone = snapshotOf({once.processes[1]});
    const auto twice = service::annotateSnapshot(lone, std::vector{lone});
    EXPECT_EQ(twice.processes[0], once.processes[1]);
}

TEST(SnapshotAnnotation, HostIsFoundAmongTheWindowsLatestRows) {
    // The parent appears only in an earlier snapshot of the window: the group key still follows
    // it, while the name (from the snapshot's own rows) stays the tool's.
    const auto editor = process(100, kEditor, "com.example.editor", 1);
    const auto node = process(200, "node", std::nullopt, 100);
    const auto live = snapshotOf({node});
    // The row is copied out on purpose: a reference into the temporary result would dangle after
    // this statement.
    const auto annotated =
        service::annotateSnapshot(live, std::vector{snapshotOf({editor}), live}).processes[0];
    EXPECT_EQ(annotated.canonicalName, "node");
    EXPECT_EQ(annotated.processGroupKey, "bundle:com.example.editor");
}

} // namespace
} // namespace voltaro
