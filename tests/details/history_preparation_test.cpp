// The engine's prepared history: from scratch and extended from the build cache.

#include <gtest/gtest.h>

#include "details/graph_build_engine.h"
#include "details_test_support.h"

namespace voltaro {
namespace {

using namespace details_testing;

// The second field is the window length in seconds, the third the point budget. The whole spec is
// part of the cache key, so a request that differs in the budget alone cannot reuse a history
// prepared for this one.
const GraphPeriodSpec kHour{"1 Hour", 3600.0, 120};
// Its time, 99999 s, lies outside the input times used with it, so a 99999 in a result shows that
// the fallback was taken instead of the raw input.
const DrainSnapshot kPreparationFallback = snapshot(99999.0, 1.0);

std::vector<double> times(std::span<const DrainSnapshot> snapshots) {
    std::vector<double> result;
    for (const auto& s : snapshots) {
        result.push_back(s.timestamp.secondsSinceReferenceDate);
    }
    return result;
}

// Reads the times from the prepared entries rather than from the source. Comparing this with
// times(effectiveSource()) shows that the prepared list and the source window cover the same
// snapshots in the same order.
std::vector<double> preparedTimes(const PreparedHistory& history) {
    std::vector<double> result;
    for (const auto& p : history.snapshots) {
        result.push_back(p.snapshot.timestamp.secondsSinceReferenceDate);
    }
    return result;
}

Snapshots at(std::initializer_list<double> seconds) {
    Snapshots result;
    for (const double s : seconds) {
        result.push_back(snapshot(s, 5.0, {process(1, "/usr/bin/app", 2.0, "App")}));
    }
    return result;
}

TEST(PrepareSnapshotTest, SumsAndMaps) {
    // The app's own process. Its watts are reported separately as trackerW and also stay in
    // processW.
    auto tracker = process(3, "voltaro", 1.0, "Voltaro");
    const auto s = withHidden(withBattery(snapshot(10.0, 9.0,
                                                   {process(1, "/usr/bin/a", 2.0, "Shared"),
                                                    process(1, "/usr/bin/a", 3.0, "Shared"),
                                                    process(2, "/usr/bin/b", -2.0, "B"), tracker}),
                                          true, 55.0),
                              {docker("db", -1.0), docker("db", 0.5)});
    ProcessPresentationContext context;
    // Identity 2 is given the name that process 1 has as its display name, so two different
    // identities must end up under one app name.
    context.canonicalNameByIdentity.emplace(ProcessIdentity{2, "/usr/bin/b"}, "Shared");
    // An output map that prepareSnapshot fills with the last hidden row per identity. The caller
    // owns it, so it can collect rows over several calls.
    std::unordered_map<HiddenIdentity, HiddenDrain> latest;
    const auto prepared = GraphBuildEngine::prepareSnapshot(s, context, true, latest);

    // Two rows with one identity: the later wins in the identity map, both count in the sums.
    EXPECT_EQ(prepared.processWattsByIdentity.at(ProcessIdentity{1, "/usr/bin/a"}), 3.0);
    EXPECT_EQ(prepared.processWattsByIdentity.at(ProcessIdentity{2, "/usr/bin/b"}), 0.0);
    // 2 + 3 + 0 + 1: both rows of the repeated identity count, the -2 W row counts 0, and the
    // tracker's 1 W is included.
    EXPECT_EQ(prepared.processW, 6.0);
    EXPECT_EQ(prepared.trackerW, 1.0);
    // The two "db" rows share one identity, so the later 0.5 replaces the earlier -1 instead of
    // being added to it.
    EXPECT_EQ(
        prepared.hiddenWattsByIdentity.at(HiddenIdentity{HiddenDrainKind::dockerContainer, "db"}),
        0.5);
    EXPECT_EQ(latest.at(HiddenIdentity{HiddenDrainKind::dockerContainer, "db"}).drainW, 0.5);
    EXPECT_EQ(prepared.onBatteryPower, std::optional<bool>(true));
    EXPECT_EQ(prepared.batteryLevelPercent, std::optional<double>(55.0));
    // The context names b "Shared" by identity; a has no context name and is charted under its
    // own display name, which is "Shared" too.
    EXPECT_EQ(prepared.appWattsByName.at("Shared"), 5.0);
    EXPECT_EQ(prepared.appWattsByName.at("Voltaro"), 1.0);

    // With the app flag off the name map stays empty. Callers that need app energy later must
    // prepare with the flag on.
    const auto noApps = GraphBuildEngine::prepareSnapshot(s, context, false, latest);
    EXPECT_TRUE(noApps.appWattsByName.empty());

    // Negative hidden drains are kept as stored in the latest-row map.
    std::unordered_map<HiddenIdentity, HiddenDrain> negative;
    GraphBuildEngine::prepareSnapshot(withHidden(snapshot(0, 1), {docker("x", -1.0)}), context,
                                      true, negative);
    // The map started empty and the snapshot has one hidden row, so begin() is that row.
    EXPECT_EQ(negative.begin()->second.drainW, -1.0);
}

TEST(NormalizeAndPrepareTest, FromScratch) {
    // `full` is the history after normalization, `start` the index in it where the window begins,
    // and `window` the part that is prepared.
    struct Case {
        const char* what;
        Snapshots raw;
        std::vector<double> full;
        std::int64_t start;
        std::vector<double> window;
    };
    // For the long span the newest time is 5000, so the window starts at 5000 - 3600 = 1400. The
    // snapshot at exactly 1400 belongs to it, which makes index 2 the start. With empty input the
    // fallback appears in the window while the full source stays empty.
    const Case cases[] = {
        {"empty: the fallback alone", {}, {}, 0, {99999.0}},
        {"5000 s span, 3600 s window: the boundary snapshot is in",
         at({0, 1000, 1400, 1500, 4000, 5000}),
         {0, 1000, 1400, 1500, 4000, 5000},
         2,
         {1400, 1500, 4000, 5000}},
        {"near-duplicates folded", at({0, 0.3, 100}), {0.3, 100}, 0, {0.3, 100}},
    };
    for (const auto& c : cases) {
        // A null cache makes this a preparation from scratch: nothing is reused between the cases
        // and nothing is stored.
        const auto history = GraphBuildEngine::normalizeAndPrepareSnapshots(
            GraphBuildRequestView(c.raw, kPreparationFallback, kHour), true, nullptr);
        EXPECT_EQ(times(history->fullSource), c.full) << c.what;
        EXPECT_EQ(history->effectiveStartIndex, c.start) << c.what;
        EXPECT_EQ(times(history->effectiveSource()), c.window) << c.what;
        EXPECT_EQ(preparedTimes(*history), c.window) << c.what;
        // The selected snapshot is the newest of the window; for empty input that is the fallback.
        EXPECT_EQ(history->selectedSnapshot.timestamp, Date(c.window.back())) << c.what;
    }
}

TEST(NormalizeAndPrepareTest, StopGivesTheCancelledHistoryAndLeavesTheCache) {
    std::stop_source source;
    // The stop is requested before the call, so the outcome does not depend on timing.
    source.request_stop();
    GraphBuildCacheState cache;
    const Snapshots raw = at({0, 10});
    const auto history = GraphBuildEngine::normalizeAndPrepareSnapshots(
        GraphBuildRequestView(raw, kPreparationFallback, kHour), true, &cache, source.get_token());
    EXPECT_EQ(*history, GraphBuildEngine::cancelledPreparedHistory(
                            GraphBuildRequestView(raw, kPreparationFallback, kHour)));
    // Unlike the result for empty input, the cancelled history has the fallback in its full source
    // too. The two cases can be told apart by that.
    EXPECT_EQ(times(history->fullSource), (std::vector<double>{99999.0}));
    // The cache keeps its default state. If a cancelled result were stored, the next request could
    // extend a history that never held the raw snapshots.
    EXPECT_FALSE(cache.preparedHistory);
    EXPECT_EQ(cache.rawSourceCount, 0);
}

TEST(NormalizeAndPrepareTest, WithoutAppWattsTheCacheIsNotTouched) {
    GraphBuildCacheState cache;
    const Snapshots raw = at({0, 10});
    const auto history = GraphBuildEngine::normalizeAndPrepareSnapshots(
        GraphBuildRequestView(raw, kPreparationFallback, kHour), false, &cache);
    EXPECT_TRUE(history->snapshots[0].appWattsByName.empty());
    // This history has empty app maps. Were it cached, a later request that wants app watts could
    // take over entries without them.
    EXPECT_FALSE(cache.preparedHistory);
}

// GoogleTest builds a new fixture object per test, so the first prepare() in a test meets an empty
// cache and the later ones meet what the earlier ones left.
class IncrementalPreparationTest : public ::testing::Test {
protected:
    // Passes true for app watts because the cache is not used without them. The returned pointer
    // may refer to the very object held in the cache.
    std::shared_ptr<const PreparedHistory> prepare(const Snapshots& raw,
                                                   const GraphPeriodSpec& period = kHour) {
        return GraphBuildEngine::normalizeAndPrepareSnapshots(
            GraphBuildRequestView(raw, kPreparationFallback, period), true, &cache_);
    }
    // Carries the prepared history, the key of the raw input it came from, the known process
    // identities and the interval sums from one prepare() to the next.
    GraphBuildCacheState cache_;
};

TEST_F(IncrementalPreparationTest, CacheRecordsTheRawKey) {
    // The times are out of order, so the key's first timestamp (20) differs from the smallest one
    // (10).
    const Snapshots raw = at({20, 10, 30});
    const auto history = prepare(raw);
    EXPECT_EQ(cache_.period, kHour);
    EXPECT_EQ(cache_.rawSourceCount, 3);
    // First and last by position, not by time.
    EXPECT_EQ(cache_.rawEarliestTimestamp, Date(20).unixSeconds());
    EXPECT_EQ(cache_.rawLatestTimestamp, Date(30).unixSeconds());
    // The cache and the caller share one object, not two equal copies. This is why an extension
    // must take care not to alter a history that someone still holds.
    EXPECT_EQ(cache_.preparedHistory.get(), history.get());
}

TEST_F(IncrementalPreparationTest, CacheKnowsTheHistorysProcessIdentities) {
    // Each identity occurs in just one of the two snapshots, so the set has to be gathered over
    // the whole history rather than from its newest entry.
    prepare({snapshot(0, 5, {process(1, "/usr/bin/a", 1.0, "A")}),
             snapshot(10, 5, {process(2, "/usr/bin/b", 1.0, "B")})});
    using Known = decltype(cache_.knownProcessIdentities);
    EXPECT_EQ(cache_.knownProcessIdentities,
              (Known{ProcessIdentity{1, "/usr/bin/a"}, ProcessIdentity{2, "/usr/bin/b"}}));
    // A new raw key replaces the set with the new history's identities.
    prepare({snapshot(100, 5, {process(3, "/usr/bin/c", 1.0, "C")})});
    EXPECT_EQ(cache_.knownProcessIdentities, (Known{ProcessIdentity{3, "/usr/bin/c"}}));
}

TEST_F(IncrementalPreparationTest, ExtendsOnlyTheTail) {
    const auto first = prepare(at({0, 10, 20}));
    // Copied by value before the second call, so the later comparison does not depend on what the
    // extension does to the first history.
    const PreparedSnapshot keptAt10 = first->snapshots[1];
    const auto second = prepare(at({0, 10, 20, 30}));
    EXPECT_EQ(preparedTimes(*second), (std::vector<double>{0, 10, 20, 30}));
    EXPECT_EQ(second->snapshots[1], keptAt10);
    // Same input again: the cached history as it is.
    const auto third = prepare(at({0, 10, 20, 30}));
    // The pointers are compared, not the contents: an unchanged raw key returns the cached object
    // without building a new one.
    EXPECT_EQ(third.get(), second.get());
}

TEST_F(IncrementalPreparationTest, NearDuplicateAppendReplacesOrIsDropped) {
    Snapshots raw = at({0, 10, 20});
    // Fills the cache with three snapshots. The steps below append to the same vector, so the
    // input stays an extension of what was cached.
    prepare(raw);
    // Lower quality 0.3 s later: dropped; the raw key moves on, the history stays.
    raw.push_back(snapshot(20.3, 5.0));
    const auto afterDrop = prepare(raw);
    EXPECT_EQ(preparedTimes(*afterDrop), (std::vector<double>{0, 10, 20}));
    // The key counts raw snapshots, including the dropped one: 4 raw against 3 in the history. The
    // two lengths must not be mixed up when the next append is located.
    EXPECT_EQ(cache_.rawSourceCount, 4);
    // Higher quality: replaces the last one.
    raw.push_back(snapshot(20.4, 2.0, {process(1, "/usr/bin/app", 2.0, "App")}));
    const auto afterReplace = prepare(raw);
    // The new snapshot at 20.4 is compared with the kept one at 20, as the dropped 20.3 left no
    // trace in the history.
    EXPECT_EQ(preparedTimes(*afterReplace), (std::vector<double>{0, 10, 20.4}));
}

TEST_F(IncrementalPreparationTest, WindowMovingForwardDropsPreparedSnapshots) {
    // A 25 s window over snapshots 10 s apart. The first call ends at 30 and covers 5 to 30, thus
    // 10, 20 and 30. The second ends at 50 and covers 25 to 50.
    const GraphPeriodSpec short_{"short", 25.0, 10};
    prepare(at({0, 10, 20, 30}), short_);
    const auto history = prepare(at({0, 10, 20, 30, 40, 50}), short_);
    EXPECT_EQ(history->effectiveStartIndex, 3);
    // From the cached entries 10 and 20 fall out and 30 stays; 40 and 50 are appended. The start
    // index 3 counts in the full source, not in the prepared list.
    EXPECT_EQ(preparedTimes(*history), (std::vector<double>{30, 40, 50}));
}

// The newest time 20000 puts the window start at 16400, so the appended snapshot at 10000 is
// outside as well and one entry remains.
TEST_F(IncrementalPreparationTest, JumpFarAheadPastEveryCachedSnapshot) {
    // The window start moves past all three cached prepared snapshots.
    prepare(at({0, 10, 20}));
    // Puts sums into the cache so that the next prepare() has something to update. Passing &cache_
    // also records the key that the update checks.
    cache_.accumulation = GraphBuildEngine::accumulateIntervals(*cache_.preparedHistory, &cache_);
    const auto history = prepare(at({0, 10, 20, 10000, 20000}));
    EXPECT_EQ(history->effectiveStartIndex, 4);
    EXPECT_EQ(preparedTimes(*history), (std::vector<double>{20000}));
    // ASSERT ends the test here if the sums are missing, since the next lines dereference them.
    // Their presence also shows that prepare() carried them along instead of dropping them.
    ASSERT_TRUE(cache_.accumulation);
    // A window of one snapshot has no interval and so no energy. The tolerance allows for rounding
    // left when old intervals are subtracted from the sums.
    EXPECT_NEAR(cache_.accumulation->totalWh, 0.0, 1e-12);
    EXPECT_EQ(cache_.accumulation->trackedHours, 0.0);
}

TEST_F(IncrementalPreparationTest, ReuseConditionsFallBackToAFullPreparation) {
    struct Case {
        const char* what;
        Snapshots second;
        GraphPeriodSpec period;
    };
    // The cache holds 0, 10, 20 for a budget of 120. The cases break one condition after another:
    // the first timestamp differs at equal count, the count shrinks, the period spec differs, or
    // position 2 holds 21 where the cached input ended with 20.
    const Case cases[] = {
        {"sliding raw window", at({10, 20, 30}), kHour},
        {"fewer raw snapshots", at({0, 10}), kHour},
        {"other point budget", at({0, 10, 20, 30}), GraphPeriodSpec{"1 Hour", 3600.0, 60}},
        {"changed snapshot where the input ended", at({0, 10, 21, 30}), kHour},
    };
    for (const auto& c : cases) {
        // A cache per case, so that each starts from the same cached input and not from the result
        // of the case before.
        GraphBuildCacheState cache;
        const Snapshots first = at({0, 10, 20});
        const auto before = GraphBuildEngine::normalizeAndPrepareSnapshots(
            GraphBuildRequestView(first, kPreparationFallback, kHour), true, &cache);
        const auto after = GraphBuildEngine::normalizeAndPrepareSnapshots(
            GraphBuildRequestView(c.second, kPreparationFallback, c.period), true, &cache);
        // The reference result, prepared without a cache. In the last case a wrong reuse would
        // keep 20 where the input now has 21.
        const auto scratch = GraphBuildEngine::normalizeAndPrepareSnapshots(
            GraphBuildRequestView(c.second, kPreparationFallback, c.period), true, nullptr);
        EXPECT_EQ(*after, *scratch) << c.what;
        // The first history is still held by `before`; the full preparation must put a new object
        // into the cache and leave this one as it was.
        EXPECT_EQ(times(before->fullSource), (std::vector<double>{0, 10, 20})) << c.what;
    }
}

TEST_F(IncrementalPreparationTest, EmptyFirstInputCannotBeExtended) {
    prepare({});
    EXPECT_EQ(cache_.rawSourceCount, 0);
    // The cached window holds the fallback at 99999. Extending it would leave that time as the
    // newest and push 0 and 10 out of the one-hour window, so the history has to be built anew.
    const auto history = prepare(at({0, 10}));
    EXPECT_EQ(preparedTimes(*history), (std::vector<double>{0, 10}));
}

TEST_F(IncrementalPreparationTest, FullPreparationDropsTheCachedSums) {
    // Two different histories of one length and window start: the sums of the first must not
    // serve the second.
    const auto first = prepare(at({0, 10, 20}));
    // Called for its effect on the cache: it stores the sums under the key of 3 source snapshots
    // and start index 0, which the second history will have too.
    GraphBuildEngine::accumulateIntervals(*first, &cache_);
    ASSERT_TRUE(cache_.accumulation);
    Snapshots other;
    for (const double t : {100.0, 110.0, 120.0}) {
        other.push_back(snapshot(t, 50.0, {process(2, "/usr/bin/other", 20.0, "Other")}));
    }
    const auto second = prepare(other);
    EXPECT_FALSE(cache_.accumulation);
    const auto sums = GraphBuildEngine::accumulateIntervals(*second, &cache_);
    // 50 W over two gaps of 10 s is 50 * 20 / 3600, about 0.278 Wh. The first history at 5 W has
    // about 0.028 Wh, so stale sums would be noticed.
    EXPECT_NEAR(sums.totalWh, 50.0 * 20.0 / 3600.0, 1e-12);
}

TEST_F(IncrementalPreparationTest, AHistoryStillHeldElsewhereIsNotChanged) {
    // The test and the cache now both own this history. Extending it in place would change it
    // under its other holder.
    const auto first = prepare(at({0, 10, 20}));
    // A deep value to compare with, because `first` itself would show any change made through the
    // cache's pointer.
    const PreparedHistory copy = *first;
    prepare(at({0, 10, 20, 30}));
    EXPECT_EQ(*first, copy);
}

} // namespace
} // namespace voltaro
