/*
 * Checks which pids a request to terminate a row resolves to, and in which order. Candidates come
 * from the row itself, an optional representative and the subprocesses; those without a real pid
 * are dropped, repeated pids are merged, and the rest are ordered by priority. One test first runs
 * the grouping service, so that the resolver receives rows with synthetic pids exactly as that
 * service makes them.
 */
#include <gtest/gtest.h>

#include "naming/process_attribution_presentation_service.h"
#include "naming/process_termination_target_resolver.h"
#include "naming_test_support.h"

namespace voltaro {
namespace {

using ProcessTerminationTargetResolver::targetPIDs;
using testing::process;
using Targets = std::vector<std::int32_t>;

TEST(TerminationTargets, RowAloneOrNothing) {
    EXPECT_EQ(targetPIDs(process(812, "Viewer"), {}), Targets{812});
    // A negative pid is synthetic and names no process, so without subprocesses there is nothing
    // to terminate and the result is empty.
    EXPECT_EQ(targetPIDs(process(-1347656037, "Viewer"), {}), Targets{});
    // Subprocesses without a real pid are not candidates.
    const auto unreal = std::vector{process(0, "kernel"), process(-3, "x")};
    EXPECT_EQ(targetPIDs(process(812, "Viewer"), unreal), Targets{812});
    EXPECT_EQ(targetPIDs(process(-5, "Viewer"), unreal), Targets{});
    // Beyond 32 bits is no process id at all.
    EXPECT_EQ(targetPIDs(process(std::int64_t{1} << 33, "Viewer"), {}), Targets{});
    // An unusable subprocess is skipped on its own and does not spoil the rest: pid 9 still comes
    // back.
    EXPECT_EQ(targetPIDs(process(-5, "G"),
                         std::vector{process(std::int64_t{1} << 32, "x"), process(9, "y")}),
              Targets{9});
}

TEST(TerminationTargets, GroupedRowReachesItsRepresentative) {
    // Viewer 900 and its helper 901 form one row with a synthetic pid; the row is drawn from
    // 900, which its subprocess list leaves out.
    const auto viewer = process(900, "/usr/lib/viewer/viewer", std::nullopt, 1, 3.0);
    const auto helper = process(901, "/usr/lib/viewer/viewer", std::nullopt, 900, 1.0);
    const std::vector<DrainSnapshot> window = {testing::snapshotOf({helper, viewer})};
    const auto grouping =
        ProcessAttributionPresentationService::groupVisibleProcesses(window[0], {}, {});
    ASSERT_EQ(grouping.processes.size(), 1u);
    const ProcessDrain& row = grouping.processes[0];
    // Fatal on purpose: with a positive pid the row would be a target itself, and the expectations
    // below would no longer test the representative.
    ASSERT_LT(row.pid, 0);
    const auto& subprocesses = grouping.subprocessesByID.at(row.id());
    const auto& representative = grouping.representativeByID.at(row.id());
    EXPECT_EQ(representative.pid, 900);
    EXPECT_EQ(targetPIDs(row, representative, subprocesses), (Targets{900, 901}));

    // The same through the window-wide rows.
    const auto unique = ProcessAttributionPresentationService::makeUniqueProcesses(
        window, {}, {}, 1.0, window[0], nullptr);
    ASSERT_EQ(unique.processes.size(), 1u);
    const ProcessDrain& uniqueRow = unique.processes[0];
    EXPECT_EQ(targetPIDs(uniqueRow, unique.representativeByID.at(uniqueRow.id()),
                         unique.subprocessesByID.at(uniqueRow.id())),
              (Targets{900, 901}));

    // A representative without a real pid adds nothing.
    EXPECT_EQ(targetPIDs(row, process(-7, "Viewer"), subprocesses), Targets{901});
}

TEST(TerminationTargets, EachPidOnce) {
    // The names differ, so this shows that duplicates are recognised by pid alone.
    EXPECT_EQ(targetPIDs(process(-5, "G"), std::vector{process(7, "a"), process(7, "b")}),
              Targets{7});
}

TEST(TerminationTargets, MainExecutableBeforeNestedHelper) {
    auto row = process(-5, "/Applications/Viewer.app", "com.example.viewer");
    row.displayName = "Viewer";
    const auto helper = process(
        901, "/Applications/Viewer.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper",
        "com.example.viewer", 900);
    const auto main =
        process(900, "/Applications/Viewer.app/Contents/MacOS/Viewer", "com.example.viewer");
    // The helper is passed first, so the expected order cannot come from the input order.
    EXPECT_EQ(targetPIDs(row, std::vector{helper, main}), (Targets{900, 901}));
}

TEST(TerminationTargets, PriorityElementsInOrder) {
    auto row = process(-5, "Viewer", "COM.Example.Viewer");
    struct Case {
        const char* label;
        ProcessDrain better;
        ProcessDrain worse;
    };
    // The criteria run from strongest to weakest. In the earlier cases the loser is ahead on a
    // weaker criterion, so swapping two of them shows up: in the first, pid 10 shares the row's
    // display name and still loses to the matching identifier. Up to the last case the loser also
    // has the lower pid, which would lead if the criterion under test were ignored. For the parent
    // case, pid 10 has candidate 20 as its parent, while 99 is no candidate.
    const Case cases[] = {
        {"same bundle, any case", process(20, "x", "com.example.viewer"),
         process(10, "Viewer", "com.other")},
        {"same display name", process(20, "viewer"), process(10, "/Applications/Z.app/x", "z")},
        {"direct executable", process(20, "/Applications/Z.app/Contents/MacOS/z"),
         process(10, "/Applications/Z.app/Contents/Helpers/z", "id")},
        {"has a bundle id", process(20, "a", "id"), process(10, "/usr/bin/a")},
        {"parent outside the candidates", process(20, "b", std::nullopt, 99),
         process(10, "b", std::nullopt, 20)},
        {"presentation score", process(20, "/usr/bin/c"), process(10, "c")},
        {"lower pid at equal priority", process(10, "d"), process(20, "d")},
    };
    for (const auto& c : cases) {
        // The worse candidate goes in first, so a result left in input order fails.
        EXPECT_EQ(targetPIDs(row, std::vector{c.worse, c.better}),
                  (Targets{static_cast<std::int32_t>(c.better.pid),
                           static_cast<std::int32_t>(c.worse.pid)}))
            << c.label;
    }
}

TEST(TerminationTargets, AbsentBundleIdNeverMatches) {
    const auto row = process(-5, "G");
    // Neither has a bundle id: no "same bundle" point, so the lower pid leads.
    EXPECT_EQ(targetPIDs(row, std::vector{process(20, "q"), process(10, "q")}), (Targets{10, 20}));
    // Only the candidate has one: it gains a point for having it, not for matching.
    const auto withID = process(20, "q", "id");
    // withID has the higher pid, so nothing but its identifier can put it first.
    EXPECT_EQ(targetPIDs(row, std::vector{withID, process(10, "q")}), (Targets{20, 10}));
}

} // namespace
} // namespace voltaro
