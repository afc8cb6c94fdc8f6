// Near-duplicate folding, ordering and the window cut, as every chart pipeline applies them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "details/details_pipeline_stages.h"
#include "details/graph_build_engine.h"
#include "details/windowed_process_summary.h"
#include "details_test_support.h"

namespace voltaro {
namespace {

using namespace details_testing;
namespace stages = DetailsDataPipeline::stages;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The score is the share of the total that the processes explain, capped at 1, plus a bonus of 1
// in the cases where a process draws 1 W or more. For 3 W of 5 W that is 0.6 + 1 = 1.6; for 3 W of
// 2 W the share stops at 1, giving 2.0.
TEST(SnapshotQualityTest, WorkedScores) {
    struct Case {
        const char* what;
        DrainSnapshot snapshot;
        double quality;
    };
    // The floor of 0.1 W keeps a tiny, negative or NaN total from spoiling the division: 0.02 /
    // 0.1 = 0.2 in all three cases. In the last case only process 3 counts, so 1 / 10 plus the
    // bonus gives 1.1.
    const Case cases[] = {
        {"no processes", snapshot(0, 5.0), 0.0},
        {"3 W of 5 W", snapshot(0, 5.0, {process(1, "a", 3.0)}), 1.6},
        {"more than the total is capped", snapshot(0, 2.0, {process(1, "a", 3.0)}), 2.0},
        {"0.05 W earns no bonus", snapshot(0, 0.2, {process(1, "a", 0.05)}), 0.25},
        {"total below 0.1 W counts as 0.1", snapshot(0, 0.01, {process(1, "a", 0.02)}), 0.2},
        {"negative total counts as 0.1", snapshot(0, -4.0, {process(1, "a", 0.02)}), 0.2},
        {"NaN total counts as 0.1", snapshot(0, kNaN, {process(1, "a", 0.02)}), 0.2},
        {"negative and NaN drains count as 0",
         snapshot(0, 10.0, {process(1, "a", -2.0), process(2, "b", kNaN), process(3, "c", 1.0)}),
         1.1},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(GraphBuildEngine::snapshotQuality(c.snapshot), c.quality, 1e-12) << c.what;
    }
}

// A match in either the name or the bundle identifier is enough, and letter case is ignored. The
// two are searched separately: "volta" and "ro" would match only if they were joined.
TEST(TrackerProcessTest, NameAndBundleIdentifier) {
    struct Case {
        std::string name;
        std::optional<std::string> bundleID;
        bool tracker;
    };
    const Case cases[] = {
        {"/Applications/VOLTARO.app/Contents/MacOS/Voltaro", std::nullopt, true},
        {"JouleStatD", std::nullopt, true},
        {"helper", std::string("COM.Voltaro.metricsd"), true},
        {"/usr/bin/python3", std::string("org.python"), false},
        {"volta", std::string("ro"), false},
    };
    for (const auto& c : cases) {
        ProcessDrain p = process(1, c.name, 1.0);
        p.bundleID = c.bundleID;
        EXPECT_EQ(GraphBuildEngine::isTrackerProcess(p), c.tracker) << c.name;
    }
}

// Builds snapshots of two qualities: `good` scores 1.6, while `bare` has no processes and scores
// 0. Times closer than the fold limit then show which of two neighbours survives.
TEST(NormalizedHistoryTest, FoldsNearDuplicatesByQuality) {
    const auto good = [](double t) { return snapshot(t, 5.0, {process(1, "a", 3.0)}); };
    const auto bare = [](double t) { return snapshot(t, 5.0); };
    struct Case {
        const char* what;
        std::vector<DrainSnapshot> input;
        std::vector<double> keptTimes;
    };
    // In the first case 0.8 is compared with the kept 0.4, not with the 0.0 already replaced. A
    // run of close snapshots can therefore collapse into one, even when its ends are more than 0.5
    // s apart.
    const Case cases[] = {
        {"equal quality: each later one replaces", {good(0.0), good(0.4), good(0.8)}, {0.8}},
        {"lower quality is dropped", {good(0.0), bare(0.4)}, {0.0}},
        {"exactly 0.5 s is a near-duplicate", {good(0.0), good(0.5)}, {0.5}},
        {"0.5001 s is not", {good(0.0), good(0.5001)}, {0.0, 0.5001}},
        {"descending input is sorted first",
         {good(20.0), good(10.0), good(0.0)},
         {0.0, 10.0, 20.0}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        const auto kept = GraphBuildEngine::normalizedHistory(c.input);
        std::vector<double> times;
        for (const auto& s : kept) {
            times.push_back(s.timestamp.secondsSinceReferenceDate);
        }
        EXPECT_EQ(times, c.keptTimes) << c.what;
    }
}

TEST(NormalizedHistoryTest, EqualTimesKeepInputOrderAndSortIsStable) {
    // Two snapshots at one time in reverse input order: the sort keeps them, the fold keeps the
    // later of equal quality.
    auto first = snapshot(10.0, 5.0, {process(1, "first", 3.0)});
    // Same time and same quality as `first`, so the name alone tells which one survived. A sort
    // that swapped equal times would leave "first" in the result.
    auto second = snapshot(10.0, 5.0, {process(1, "second", 3.0)});
    const auto kept =
        GraphBuildEngine::normalizedHistory(Snapshots{snapshot(30.0, 1.0), first, second});
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0].processes[0].name, "second");
    // Equal times count as in order; only a step back in time, as from 10 to 1 in the next check,
    // does not.
    EXPECT_TRUE(GraphBuildEngine::isNondecreasingHistory(Snapshots{first, second}));
    EXPECT_FALSE(GraphBuildEngine::isNondecreasingHistory(Snapshots{second, snapshot(1.0, 1.0)}));
}

// The stop is requested before the call, so nothing has been kept yet and the result is empty, not
// the unprocessed input.
TEST(NormalizedHistoryTest, StopReturnsWhatWasKept) {
    std::stop_source source;
    source.request_stop();
    EXPECT_TRUE(
        GraphBuildEngine::normalizedHistory(steadyHistory(10, 10.0, 1.0), source.get_token())
            .empty());
}

// Applies the folding rule to one new snapshot against the end of an existing history. The calls
// build on each other, so their order matters.
TEST(AppendNormalizedSnapshotTest, ThreeOutcomes) {
    std::vector<DrainSnapshot> history;
    EXPECT_EQ(GraphBuildEngine::appendNormalizedSnapshot(snapshot(10.0, 5.0), history),
              AppendChange::appended);
    // Earlier by 0.3 s is still a near-duplicate: the difference is absolute.
    EXPECT_EQ(GraphBuildEngine::appendNormalizedSnapshot(snapshot(9.7, 5.0, {process(1, "a", 2.0)}),
                                                         history),
              AppendChange::replaced);
    // Only 0.4 s from the kept 9.7, and without processes it scores 0 against 2 / 5 + 1 = 1.4, so
    // the history stays as it is.
    EXPECT_EQ(GraphBuildEngine::appendNormalizedSnapshot(snapshot(10.1, 5.0), history),
              AppendChange::dropped);
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0].timestamp, Date(9.7));
    // The distance is measured from 9.7, the time of the replacement. That makes 0.6 s and a new
    // entry; measured from the first snapshot at 10.0 it would be 0.3 s and a near-duplicate.
    EXPECT_EQ(GraphBuildEngine::appendNormalizedSnapshot(snapshot(10.3, 5.0), history),
              AppendChange::appended);
}

TEST(WindowFilterTest, CutsTheWindowAtTheNewestSnapshot) {
    struct Case {
        const char* what;
        double windowSeconds;
        std::size_t kept;
        double firstKept;
    };
    // Snapshots every 500 s from 0 to 5000 s.
    const auto history = steadyHistory(11, 500.0, 2.0, 0.0);
    // The cut is the newest time less the window: 5000 - 3600 = 1400, so 1500 is the first kept
    // and eight remain up to 5000. Zero, negative and NaN lengths still leave one snapshot, so
    // callers get a non-empty window.
    const Case cases[] = {
        {"3600 s keeps the boundary snapshot", 3600.0, 8, 1500.0},
        {"longer than the history keeps all", 1e9, 11, 0.0},
        {"zero keeps the newest", 0.0, 1, 5000.0},
        {"negative keeps the newest", -10.0, 1, 5000.0},
        {"NaN keeps the newest", kNaN, 1, 5000.0},
    };
    for (const auto& c : cases) {
        // The fallback at 99999 s must not count as the newest snapshot, or the cut would move
        // past the whole history. It is a temporary, which is fine here because the window points
        // into `history`.
        const auto window = stages::windowFilter(history, snapshot(99999.0, 1.0), c.windowSeconds);
        ASSERT_EQ(window.size(), c.kept) << c.what;
        EXPECT_EQ(window.front()->timestamp, Date(c.firstKept)) << c.what;
        // The summary's window is the same cut.
        const auto summaryWindow = WindowedProcessSummaryBuilder::windowedSnapshots(
            history, snapshot(1.0, 1.0), c.windowSeconds);
        ASSERT_EQ(summaryWindow.size(), c.kept) << c.what;
        EXPECT_EQ(summaryWindow.front().timestamp, Date(c.firstKept)) << c.what;
    }
}

TEST(WindowFilterTest, EmptyInputIsTheFallbackAlone) {
    const DrainSnapshot fallback = snapshot(42.0, 3.0);
    const auto window = stages::windowFilter({}, fallback, 3600.0);
    ASSERT_EQ(window.size(), 1U);
    // The window holds a pointer to the caller's fallback, not a copy, so the fallback has to
    // outlive the window.
    EXPECT_EQ(window[0], &fallback);
    EXPECT_EQ(WindowedProcessSummaryBuilder::windowedSnapshots({}, fallback, 3600.0),
              std::vector<DrainSnapshot>{fallback});
}

// Ordered input that needs no folding is not copied: each entry is the address of the element in
// `history`. Such a window becomes invalid when the history is destroyed or reallocated.
TEST(WindowFilterTest, BorrowsTheInputWhenInOrder) {
    const auto history = steadyHistory(5, 10.0, 1.0);
    const auto window = stages::windowFilter(history, snapshot(0, 0), 1e9);
    ASSERT_EQ(window.size(), 5U);
    for (std::size_t i = 0; i < window.size(); ++i) {
        EXPECT_EQ(window[i], &history[i]);
    }
}

// A plain `<` on NaN is not a valid ordering for the standard sorts, so NaN needs a defined place
// at the end. It is not folded either, since its distance to 20 is NaN and not within 0.5 s.
TEST(WindowFilterTest, NaNTimesSortLastWithoutBreakingTheSort) {
    std::vector<DrainSnapshot> input = {snapshot(20.0, 1.0), snapshot(kNaN, 1.0),
                                        snapshot(10.0, 1.0)};
    const auto kept = GraphBuildEngine::normalizedHistory(input);
    ASSERT_EQ(kept.size(), 3U);
    EXPECT_EQ(kept[0].timestamp, Date(10.0));
    EXPECT_EQ(kept[1].timestamp, Date(20.0));
    EXPECT_TRUE(std::isnan(kept[2].timestamp.secondsSinceReferenceDate));
}

} // namespace
} // namespace voltaro
