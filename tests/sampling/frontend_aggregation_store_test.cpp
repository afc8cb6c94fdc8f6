/*
 * Feeds made-up drain snapshots to FrontendAggregationStore and compares what comes back with
 * energies worked out by hand. Two consecutive snapshots form a segment of mean power, whose
 * energy goes into the time buckets of four ranges, from an hour to a week; the tests read it from
 * the hour summary, the range states and the averaged snapshots made of the buckets. Later tests
 * look at the rows that buckets share, at rows with equal names, and at stores that have run for
 * long, been reset or been given older history.
 */
#include "sampling/frontend_aggregation_store.h"

#include "core/aggregation_page.h"
#include "naming/process_attribution_presentation_service.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace voltaro {
namespace {

// A whole multiple of 30 s (the one-hour range's bucket width) since 1970.
constexpr double kT0 = 1'700'000'010.0;

Date at(double unixSeconds) {
    return Date::fromUnixSeconds(unixSeconds);
}

// Sets the canonical name but no display name and no group key, so the row's identity in the store
// is the bare name, such as "app".
ProcessDrain process(std::int64_t pid, const std::string& name, double watts,
                     std::optional<std::string> bundleID = std::nullopt) {
    ProcessDrain p;
    p.pid = pid;
    p.name = "/usr/bin/" + name;
    p.canonicalName = name;
    p.drainW = watts;
    p.bundleID = std::move(bundleID);
    return p;
}

DrainSnapshot snapshot(double unixSeconds, double totalW, std::vector<ProcessDrain> processes = {},
                       std::optional<double> level = std::nullopt, bool onBattery = true) {
    DrainSnapshot s;
    s.timestamp = at(unixSeconds);
    s.totalDischargeW = totalW;
    s.processes = std::move(processes);
    s.powerContext = PowerUsageContext{onBattery, level};
    return s;
}

// Returns a copy, so callers may pass the temporary that rangeState() gives them. Slots without a
// start are passed over, and starts are matched within a microsecond because doubles of about
// 1.7e9 seconds carry rounding.
std::optional<FrontendAggregationStore::Bucket>
bucketAt(const FrontendAggregationStore::RangeState& range, double bucketStartUnix) {
    for (const auto& b : range.buckets()) {
        if (b.bucketStart && std::abs(b.bucketStart->unixSeconds() - bucketStartUnix) < 1e-6) {
            return b;
        }
    }
    return std::nullopt;
}

GraphPeriodSpec period(double seconds) {
    return GraphPeriodSpec{"p", seconds, 100};
}

// One snapshot has no interval before it, so there is nothing to integrate and the summary equals
// the empty one, with zero in every range.
TEST(FrontendAggregationStoreTest, FirstSnapshotAddsNothing) {
    FrontendAggregationStore store;
    store.ingest(snapshot(kT0, 12.0));
    EXPECT_EQ(store.recentHourSummary(), FrontendHourSummary::empty());
    for (const auto key : {RangeKey::hour1, RangeKey::hour8, RangeKey::day1, RangeKey::day7}) {
        EXPECT_EQ(store.rangeState(key).rollingTotalWh(), 0.0);
    }
    store.reset({});
    EXPECT_EQ(store.recentHourSummary(), FrontendHourSummary::empty());
    EXPECT_EQ(store.lastSnapshot(), std::nullopt);
}

TEST(FrontendAggregationStoreTest, IntegratesTheMeanPowerOfEachInterval) {
    FrontendAggregationStore store;
    // Both times lie in the bucket that starts at kT0, so its energy is the whole of 12 W for 10
    // s, 0.0333 Wh. The process goes from 4 W to 2 W and counts with the mean of 3 W, 0.00833 Wh.
    store.ingest(snapshot(kT0 + 5, 12.0, {process(1, "app", 4.0)}));
    store.ingest(snapshot(kT0 + 15, 12.0, {process(1, "app", 2.0)}));
    const double wh = 12.0 * 10.0 / 3600.0;
    for (const auto key : {RangeKey::hour1, RangeKey::hour8, RangeKey::day1, RangeKey::day7}) {
        EXPECT_NEAR(store.rangeState(key).rollingTotalWh(), wh, 1e-12);
    }
    const auto bucket = bucketAt(store.rangeState(RangeKey::hour1), kT0);
    ASSERT_TRUE(bucket);
    EXPECT_NEAR(bucket->totalWh, wh, 1e-12);
    EXPECT_DOUBLE_EQ(bucket->accumulatedDuration, 10.0);
    const auto summary = store.recentHourSummary();
    EXPECT_NEAR(summary.totalWh, wh, 1e-12);
    EXPECT_NEAR(summary.processWhByRowIdentity.at("app"), 3.0 * 10.0 / 3600.0, 1e-12);
}

TEST(FrontendAggregationStoreTest, LongGapsCountOnlyTheirLastMinute) {
    FrontendAggregationStore store;
    // The gap is 630 s, but only its last 60 s count, at the mean of 10 W and 20 W: 15 W for a
    // minute is 0.25 Wh. Bucket starts at kT0 - 30 and kT0 cut that minute into two halves of
    // 0.125 Wh.
    store.ingest(snapshot(kT0 - 600, 10.0));
    store.ingest(snapshot(kT0 + 30, 20.0));
    const auto hour = store.rangeState(RangeKey::hour1);
    EXPECT_NEAR(hour.rollingTotalWh(), 15.0 * 60.0 / 3600.0, 1e-12);
    // Everything lies in the minute before the second snapshot: [t0 − 30, t0 + 30).
    EXPECT_NEAR(bucketAt(hour, kT0 - 30)->totalWh, 15.0 * 30.0 / 3600.0, 1e-12);
    EXPECT_NEAR(bucketAt(hour, kT0)->totalWh, 15.0 * 30.0 / 3600.0, 1e-12);
}

TEST(FrontendAggregationStoreTest, IntervalsAreSplitAtBucketBoundaries) {
    FrontendAggregationStore store;
    // Ten seconds lie on each side of the boundary at kT0, and 36 W for 10 s is 0.1 Wh per bucket.
    store.ingest(snapshot(kT0 - 10, 36.0));
    store.ingest(snapshot(kT0 + 10, 36.0));
    const auto hour = store.rangeState(RangeKey::hour1);
    EXPECT_NEAR(bucketAt(hour, kT0 - 30)->totalWh, 0.1, 1e-12);
    EXPECT_NEAR(bucketAt(hour, kT0)->totalWh, 0.1, 1e-12);
}

TEST(FrontendAggregationStoreTest, SnapshotsNotLaterThanTheLastAddNothingButBecomeTheReference) {
    FrontendAggregationStore store;
    store.ingest(snapshot(kT0 + 100, 10.0));
    store.ingest(snapshot(kT0 + 100, 50.0));
    // Going back in time adds no energy but moves the reference to kT0 + 90 at 30 W. The next
    // snapshot therefore closes an interval of 10 s, 0.0833 Wh; had the reference stayed at kT0 +
    // 100, it would add nothing.
    store.ingest(snapshot(kT0 + 90, 30.0));
    EXPECT_EQ(store.recentHourSummary().totalWh, 0.0);
    EXPECT_EQ(store.lastSnapshot()->totalDischargeW, 30.0);
    store.ingest(snapshot(kT0 + 100, 30.0));
    EXPECT_NEAR(store.recentHourSummary().totalWh, 30.0 * 10.0 / 3600.0, 1e-12);
}

TEST(FrontendAggregationStoreTest, ReusedSlotsLeaveTheRunningTotals) {
    FrontendAggregationStore store;
    store.ingest(snapshot(kT0, 36.0, {process(1, "old", 36.0)}));
    store.ingest(snapshot(kT0 + 10, 36.0, {process(1, "old", 36.0)}));
    // Keep sampling for an hour; the first slot is reused for the interval an hour later.
    for (double t = kT0 + 60; t <= kT0 + 3600 + 120; t += 60) {
        store.ingest(snapshot(t, 3.6, {process(2, "new", 3.6)}));
    }
    // The hour has 120 buckets of 30 s. With the last interval ending at kT0 + 3720, the oldest
    // bucket left starts at kT0 + 120, while the row "old" last counted in the interval that ends
    // at kT0 + 60. Its running total has to disappear with the reused slots and not linger as a
    // zero entry.
    const auto summary = store.recentHourSummary();
    EXPECT_EQ(summary.processWhByRowIdentity.count("old"), 0u);
    // An hour at 3.6 W, give or take one bucket at the window's start.
    EXPECT_LT(summary.totalWh, 3.6 + 0.04);
    EXPECT_GT(summary.processWhByRowIdentity.at("new"), 3.0);
}

TEST(FrontendAggregationStoreTest, EnergyFromBeforeAPauseIsNotTheLastHour) {
    FrontendAggregationStore store;
    store.ingest(snapshot(kT0, 36.0, {process(1, "before", 36.0)}));
    store.ingest(snapshot(kT0 + 20, 36.0, {process(1, "before", 36.0)}));
    ASSERT_GT(store.recentHourSummary().totalWh, 0.19);
    // Two hours of sleep, then two samples 10 s apart.
    store.ingest(snapshot(kT0 + 7200, 18.0, {process(2, "after", 18.0)}));
    store.ingest(snapshot(kT0 + 7210, 18.0, {process(2, "after", 18.0)}));
    const auto summary = store.recentHourSummary();
    // Only the capped minute of the gap and the ten seconds after it.
    EXPECT_NEAR(summary.totalWh, 18.0 * 10.0 / 3600.0 + 27.0 * 60.0 / 3600.0, 1e-9);
    // The row drew 36 W before the pause and is absent after it, so the capped minute counts it at
    // 18 W, 0.3 Wh. The 0.2 Wh from before the pause is gone from the hour: the whole total is
    // 0.45 Wh for that minute plus 0.05 Wh for the last ten seconds.
    EXPECT_NEAR(summary.processWhByRowIdentity.at("before"), 18.0 * 60.0 / 3600.0, 1e-9);
    // The longer ranges still hold it: the pause is inside their periods.
    EXPECT_GT(store.rangeState(RangeKey::hour8).rollingTotalWh(), 0.19);
}

TEST(FrontendAggregationStoreTest, TinyRunningTotalsStayOutOfTheSummary) {
    FrontendAggregationStore store;
    // 0.00018 W for 10 s is 0.5e-6 Wh.
    store.ingest(snapshot(kT0, 1.0, {process(1, "tiny", 0.00018)}));
    store.ingest(snapshot(kT0 + 10, 1.0, {process(1, "tiny", 0.00018)}));
    // Left out altogether, not listed with a tiny value; expectTotalsOfTheBuckets further down
    // demands an entry only above 1e-6 Wh for the same reason.
    EXPECT_EQ(store.recentHourSummary().processWhByRowIdentity.count("tiny"), 0u);
}

TEST(FrontendAggregationStoreTest, ResetReplaysInTimeOrder) {
    const std::vector<DrainSnapshot> ordered{snapshot(kT0, 10.0, {process(1, "a", 5.0)}),
                                             snapshot(kT0 + 10, 20.0, {process(1, "a", 1.0)}),
                                             snapshot(kT0 + 25, 5.0)};
    FrontendAggregationStore inOrder;
    inOrder.reset(ordered);
    FrontendAggregationStore shuffled;
    shuffled.ingest(snapshot(kT0 - 5000, 99.0));
    // The snapshot at 99 W must leave no trace: reset drops what was ingested before it and sorts
    // its input, so both stores integrate the same two intervals.
    shuffled.reset({ordered[2], ordered[0], ordered[1]});
    EXPECT_EQ(inOrder.recentHourSummary(), shuffled.recentHourSummary());
    EXPECT_EQ(inOrder.syntheticSnapshots(period(3600), ordered[0]),
              shuffled.syntheticSnapshots(period(3600), ordered[0]));

    // Of equal times the one given later is the reference.
    auto first = snapshot(kT0, 1.0);
    auto second = snapshot(kT0, 2.0);
    // The sort has to keep the given order among equal times, since the last one replayed becomes
    // the reference.
    shuffled.reset({first, second});
    EXPECT_EQ(shuffled.lastSnapshot()->totalDischargeW, 2.0);
}

TEST(FrontendAggregationStoreTest, BucketsTakeTheLastSegmentsBatteryState) {
    FrontendAggregationStore store;
    store.ingest(snapshot(kT0 + 1, 10.0, {}, 80.0));
    store.ingest(snapshot(kT0 + 2, 10.0, {}, 79.0));
    // Both snapshots fall into the bucket at kT0, and the segment takes its state from the newer
    // one, 79 %.
    EXPECT_EQ(bucketAt(store.rangeState(RangeKey::hour1), kT0)->batteryLevelPercent, 79.0);
    auto noContext = snapshot(kT0 + 3, 10.0);
    noContext.powerContext.reset();
    store.ingest(noContext);
    // The previous snapshot's level stands in.
    EXPECT_EQ(bucketAt(store.rangeState(RangeKey::hour1), kT0)->batteryLevelPercent, 79.0);
    // A segment without a level overwrites the 79 % the bucket already had; the bucket shows its
    // last segment's state, even an empty one.
    store.ingest(snapshot(kT0 + 4, 10.0, {}, std::nullopt, false));
    EXPECT_EQ(bucketAt(store.rangeState(RangeKey::hour1), kT0)->batteryLevelPercent, std::nullopt);
    EXPECT_EQ(bucketAt(store.rangeState(RangeKey::hour1), kT0)->onBatteryPower, false);
}

TEST(FrontendAggregationStoreTest, ABurstOfProcessesThatEndedLeavesTheOthersEnergyAlone) {
    // The same machine with and without a burst of 600 short-lived processes; the rows kept for
    // the burst's pids are forgotten soon after it ends, and their numbers taken by rows that
    // come later. The burst's last process outlives the rest for a while, so its number is given
    // up only at a later sweep, after a row that came in the meantime took a lower one.
    const auto steady = [](double seconds, bool late) {
        std::vector<ProcessDrain> rows{process(1, "app", 2.0), process(2, "other", 1.0)};
        if (late) {
            rows.push_back(process(3, "late", 0.5));
        }
        if (seconds >= 1500) {
            rows.push_back(process(4, "later", 0.25));
        }
        return snapshot(kT0 + seconds, 12.0, std::move(rows));
    };
    FrontendAggregationStore plain;
    FrontendAggregationStore burst;
    for (auto* store : {&plain, &burst}) {
        store->ingest(steady(5, false));
    }
    // The snapshots at 5 s and 10 s are the same in both stores apart from the 600 extra rows, so
    // any later difference in the steady rows comes from the burst.
    auto withBurst = steady(10, false);
    plain.ingest(withBurst);
    for (int i = 0; i < 600; ++i) {
        withBurst.processes.push_back(process(10000 + i, "tool-" + std::to_string(i), 0.01));
    }
    burst.ingest(withBurst);
    for (double seconds = 15; seconds <= 2000; seconds += 5) {
        plain.ingest(steady(seconds, seconds >= 20));
        auto rows = steady(seconds, seconds >= 20);
        // Pid 10599 stays until 40 s while "late" arrives at 20 s, so the two overlap. "later"
        // comes at 1500 s, long after the burst's last row has ended.
        if (seconds <= 40) {
            rows.processes.push_back(process(10599, "tool-599", 0.01));
        }
        burst.ingest(rows);
    }
    auto withoutBurstRows = burst.recentHourSummary().processWhByRowIdentity;
    // The tools' energy is still inside the hour: a tool seen in one snapshot counts with a mean
    // of 0.005 W over two intervals of 5 s, about 1.4e-5 Wh, and so has an entry that the plain
    // store lacks.
    std::erase_if(withoutBurstRows,
                  [](const auto& entry) { return entry.first.find("tool-") != std::string::npos; });
    const auto expected = plain.recentHourSummary().processWhByRowIdentity;
    ASSERT_EQ(withoutBurstRows.size(), expected.size());
    for (const auto& [identity, wh] : expected) {
        ASSERT_TRUE(withoutBurstRows.contains(identity)) << identity;
        EXPECT_NEAR(withoutBurstRows.at(identity), wh, 1e-12) << identity;
    }
    EXPECT_EQ(expected.size(), 4u);
}

TEST(FrontendAggregationStoreTest, NonFiniteTimesAreIgnored) {
    FrontendAggregationStore store;
    const double inf = std::numeric_limits<double>::infinity();
    // Good times and bad ones alternate, so a bad time that became the reference would spoil the
    // interval after it. 1e300 is finite yet far beyond any real date.
    for (const double t : {kT0, std::nan(""), kT0 + 10, inf, -inf, kT0 + 20, 1e300, kT0 + 30}) {
        store.ingest(snapshot(t, 10.0, {process(1, "a", 1.0)}));
    }
    // NaN compares false with everything, which breaks the ordering a sort relies on, so such
    // times have to be dropped before the replay is sorted.
    store.reset({snapshot(std::nan(""), 1.0), snapshot(kT0, 1.0), snapshot(kT0 + 10, 1.0),
                 snapshot(inf, 1.0)});
    EXPECT_EQ(store.lastSnapshot()->totalDischargeW, 1.0);
    EXPECT_GE(store.recentHourSummary().totalWh, 0.0);
}

// --- Segments ---------------------------------------------------------------------------------

TEST(AveragedSegmentTest, ProcessesAreAveragedByCanonicalName) {
    // A row missing on one side counts as 0 W there: fresh is (0 + 4) / 2 = 2 W and gone is (6 +
    // 0) / 2 = 3 W. A row at zero on both sides gets no entry at all.
    const auto previous = snapshot(
        kT0, 10.0, {process(1, "both", 4.0), process(2, "idle", 0.0), process(3, "gone", 6.0)});
    const auto current =
        snapshot(kT0 + 5, 20.0,
                 {process(1, "both", 0.0), process(2, "idle", 0.0), process(4, "fresh", 4.0)});
    const auto segment = FrontendAggregationStore::makeAveragedSegment(previous, current);
    EXPECT_DOUBLE_EQ(segment.totalDischargeW, 15.0);
    EXPECT_DOUBLE_EQ(segment.processes.at("both").averageWatts, 2.0);
    EXPECT_DOUBLE_EQ(segment.processes.at("fresh").averageWatts, 2.0);
    EXPECT_DOUBLE_EQ(segment.processes.at("gone").averageWatts, 3.0);
    EXPECT_EQ(segment.processes.count("idle"), 0u);
    // The input has neither display name nor group key; the representative gets both from the
    // canonical name and carries the segment's mean, 2 W, instead of its own 4 W.
    const auto& rep = segment.processes.at("fresh").representative;
    EXPECT_EQ(rep.displayName, "fresh");
    EXPECT_EQ(rep.processGroupKey, "fresh");
    EXPECT_EQ(rep.drainW, 2.0);
}

TEST(AveragedSegmentTest, RepresentativeOfAGroup) {
    struct Case {
        const char* name;
        std::vector<ProcessDrain> processes;
        std::int64_t expectedPid;
    };
    // The last two cases hold the same two rows in opposite order. A later row takes the place of
    // the held one when it draws more, or when it has a bundle and the held one has none, so in
    // both the row listed second wins. Each case adds up to 4 W, the figure checked for the whole
    // group below.
    const std::vector<Case> cases{
        {"highest drain", {process(5, "g", 1.0), process(6, "g", 3.0)}, 6},
        {"tie: lower pid", {process(9, "g", 2.0), process(4, "g", 2.0)}, 4},
        {"tie with bundles", {process(9, "g", 2.0, "a"), process(4, "g", 2.0, "b")}, 4},
        {"bundle wins", {process(6, "g", 3.0), process(5, "g", 1.0, "org.x")}, 5},
        {"more power beats a bundle", {process(5, "g", 1.0, "org.x"), process(6, "g", 3.0)}, 6},
    };
    for (const auto& c : cases) {
        const auto grouped =
            FrontendAggregationStore::groupedProcesses(snapshot(kT0, 5, c.processes));
        ASSERT_EQ(grouped.size(), 1u) << c.name;
        EXPECT_EQ(grouped.at("g").representative.pid, c.expectedPid) << c.name;
        EXPECT_DOUBLE_EQ(grouped.at("g").averageWatts, 4.0) << c.name;
        EXPECT_DOUBLE_EQ(grouped.at("g").representative.drainW, 4.0) << c.name;
    }
}

TEST(AveragedSegmentTest, ComponentsPowerContextAndHidden) {
    auto previous = snapshot(kT0, 10.0);
    auto current = snapshot(kT0 + 1, 10.0);
    previous.components = ComponentDrain{1, 2, 3, 4, 5, 6, 7, 8, 9, 0.5};
    current.components = ComponentDrain{3, -10, 3, 4, 5, 6, 7, 8, std::nan(""), 0.5};
    previous.hidden = {HiddenDrain{HiddenDrainKind::dockerContainer, "c", 4.0},
                       HiddenDrain{HiddenDrainKind::dockerContainer, "c", 2.0}};
    current.hidden = {HiddenDrain{HiddenDrainKind::dockerContainer, "c", 0.0}};
    current.powerContext.reset();
    previous.powerContext = PowerUsageContext{true, 55.0};
    const auto segment = FrontendAggregationStore::makeAveragedSegment(previous, current);
    // The first field averages to (1 + 3) / 2 = 2. The segment carries no confidence, and since
    // the newer snapshot has no power context, battery state and level come from the older one.
    EXPECT_EQ(segment.components.screenW, 2.0);
    EXPECT_EQ(segment.components.usbW, 0.0);
    EXPECT_EQ(segment.components.dramW, 0.0);
    EXPECT_EQ(segment.components.memoryFabricW, 0.0);
    EXPECT_EQ(segment.components.pciW, 0.0);
    EXPECT_EQ(segment.components.confidence, std::nullopt);
    EXPECT_TRUE(segment.onBatteryPower);
    EXPECT_EQ(segment.batteryLevelPercent, 55.0);
    // The last drain of an id stands for it: (2 + 0) / 2.
    EXPECT_DOUBLE_EQ(segment.hidden.at("docker_container-c").averageWatts, 1.0);
    // Unlike a process row, a hidden representative keeps the drain of the newer snapshot, 0 W
    // here, and not the mean.
    EXPECT_DOUBLE_EQ(segment.hidden.at("docker_container-c").representative.drainW, 0.0);

    previous.powerContext.reset();
    const auto none = FrontendAggregationStore::makeAveragedSegment(previous, current);
    EXPECT_FALSE(none.onBatteryPower);
    EXPECT_EQ(none.batteryLevelPercent, std::nullopt);
}

// --- Synthetic snapshots ------------------------------------------------------------------------

TEST(SyntheticSnapshotsTest, PeriodsMapToRanges) {
    // The fraction is cut off and not rounded: 3600.7 still means 3600, where rounding would give
    // 3601.
    EXPECT_EQ(rangeKeyForPeriod(period(3600.7)), RangeKey::hour1);
    EXPECT_EQ(rangeKeyForPeriod(period(28800)), RangeKey::hour8);
    EXPECT_EQ(rangeKeyForPeriod(period(86400)), RangeKey::day1);
    EXPECT_EQ(rangeKeyForPeriod(period(604800)), RangeKey::day7);
    // NaN, infinity and 1e30 do not fit an integer, and converting them is undefined in C++, so
    // they have to be turned away before any cut to whole seconds.
    for (const double other :
         {7200.0, 0.0, -3600.0, std::nan(""), 1e30, std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(rangeKeyForPeriod(period(other)), std::nullopt) << other;
    }
    FrontendAggregationStore store;
    store.ingest(snapshot(kT0, 10.0));
    store.ingest(snapshot(kT0 + 10, 10.0));
    EXPECT_TRUE(store.syntheticSnapshots(period(7200), snapshot(kT0, 0)).empty());
    EXPECT_EQ(store.syntheticSnapshots(period(3600.5), snapshot(kT0, 0)).size(), 1u);
}

TEST(SyntheticSnapshotsTest, OneAveragedSnapshotPerRecentBucket) {
    FrontendAggregationStore store;
    // The window starts at kT0, a bucket boundary, so the bucket at windowStart - 30 lies wholly
    // outside it.
    const double anchor = kT0 + 3600;
    const double windowStart = anchor - 3600;
    // A bucket that starts 30 s before the window: left out.
    store.ingest(snapshot(windowStart - 30, 99.0, {process(1, "early", 9.0)}));
    store.ingest(snapshot(windowStart - 20, 99.0, {process(1, "early", 9.0)}));
    // A bucket that starts 30 s after the window start with 15 s at 10 W.
    store.ingest(snapshot(
        windowStart + 30, 10.0,
        {process(3, "b", 2.0, "org.b"), process(2, "a", 2.0), process(4, "c", 6.0)}, 70.0));
    store.ingest(snapshot(
        windowStart + 45, 10.0,
        {process(3, "b", 2.0, "org.b"), process(2, "a", 2.0), process(4, "c", 6.0)}, 70.0));
    // Placed an hour on to set the anchor. Its interval counts only the last minute before it, so
    // the bucket at windowStart + 30 keeps its 15 s of data at 10 W undiluted.
    store.ingest(snapshot(anchor, 20.0));

    auto fallback = snapshot(0, 0);
    const auto snapshots = store.syntheticSnapshots(period(3600), fallback);
    ASSERT_GE(snapshots.size(), 2u);
    // Searched by time and not taken as the first: the 50 s between windowStart - 20 and
    // windowStart + 30 also put energy into the window's first bucket.
    const auto target = std::find_if(snapshots.begin(), snapshots.end(), [&](const auto& s) {
        return s.timestamp.unixSeconds() == windowStart + 45;
    });
    ASSERT_NE(target, snapshots.end());
    const auto& first = *target;
    EXPECT_DOUBLE_EQ(first.timestamp.unixSeconds(), windowStart + 45);
    EXPECT_NEAR(first.totalDischargeW, 10.0, 1e-9);
    ASSERT_EQ(first.processes.size(), 3u);
    EXPECT_EQ(first.processes[0].canonicalName, "c");
    // Equal watts are ordered by display name.
    EXPECT_EQ(first.processes[1].displayName, "a");
    EXPECT_EQ(first.processes[2].displayName, "b");
    EXPECT_EQ(first.processes[2].bundleID, "org.b");
    // In averaged rows the energy share is set to the row's watts, 2.0 here, and not to a
    // fraction.
    EXPECT_NEAR(first.processes[2].energyShare, 2.0, 1e-9);
    EXPECT_EQ(first.processes[2].processGroupKey, "b");
    EXPECT_EQ(first.components.dramW, 0.0);
    ASSERT_TRUE(first.powerContext);
    EXPECT_EQ(first.powerContext->batteryLevelPercent, 70.0);
    EXPECT_TRUE(first.powerContext->onBatteryPower);
    for (const auto& s : snapshots) {
        EXPECT_GE(s.timestamp.unixSeconds(), windowStart);
    }
    // In time order.
    for (std::size_t i = 1; i < snapshots.size(); ++i) {
        EXPECT_LE(snapshots[i - 1].timestamp, snapshots[i].timestamp);
    }
}

TEST(SyntheticSnapshotsTest, AnchorIsTheFallbackUntilSomethingWasIngested) {
    FrontendAggregationStore store;
    EXPECT_TRUE(store.syntheticSnapshots(period(3600), snapshot(kT0, 1)).empty());
    // With the fallback below as anchor, the hour would start at kT0 + 86400 and hold no bucket.
    store.reset({snapshot(kT0, 10.0), snapshot(kT0 + 10, 10.0)});
    // The anchor is the newest replayed snapshot, not the (much later) fallback.
    EXPECT_EQ(store.syntheticSnapshots(period(3600), snapshot(kT0 + 90000, 1)).size(), 1u);
}

// --- Rows that share a name ------------------------------------------------------------------

ProcessDrain keyed(std::int64_t pid, const std::string& path, const std::string& display,
                   const std::string& canonical, const std::string& key, double watts) {
    ProcessDrain p;
    p.pid = pid;
    p.name = path;
    p.displayName = display;
    p.canonicalName = canonical;
    p.processGroupKey = key;
    p.drainW = watts;
    return p;
}

TEST(SameNameRowsTest, EachRowKeepsItsOwnEnergyInEveryRangeAndEveryAveragedSnapshot) {
    struct Case {
        const char* what;
        ProcessDrain first;  // 2 W
        ProcessDrain second; // 1 W
        std::string firstName;
        std::string secondName;
    };
    const Case cases[] = {
        {"two folders", keyed(1, "/a/napper", "napper", "napper", "program:/a/napper\n1000", 2.0),
         keyed(2, "/b/napper", "napper", "napper", "program:/b/napper\n1000", 1.0), "napper",
         "napper"},
        {"two terminal sessions",
         keyed(1, "/usr/bin/bash", "bash", "bash", "program:/usr/bin/bash\n1000\nsession-2.scope",
               2.0),
         keyed(2, "/usr/bin/bash", "bash", "bash", "program:/usr/bin/bash\n1000\nsession-3.scope",
               1.0),
         "bash", "bash"},
        {"two users", keyed(1, "sleep", "sleep", "sleep", "program:sleep\n1000", 2.0),
         keyed(2, "sleep", "sleep", "sleep", "program:sleep\n1001", 1.0), "sleep", "sleep"},
        {"a tool outside its application's unit",
         keyed(1, "/usr/libexec/gnome-terminal-server", "Terminal", "Terminal",
               "application:org.gnome.Terminal", 2.0),
         keyed(2, "/usr/bin/vim", "vim", "Terminal", "program:/usr/bin/vim\n1000", 1.0), "Terminal",
         "vim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrontendAggregationStore store;
        // 36 s of both, inside one bucket of every range but the hour's.
        for (double t = 0; t <= 36; t += 2) {
            // Nineteen snapshots 2 s apart make 36 s, spread over two hour buckets as 30 s and 6
            // s.
            store.ingest(snapshot(kT0 + 600 + t, 5.0, {c.first, c.second}));
        }
        const auto firstID = FrontendAggregationStore::rowIdentity(c.first);
        const auto secondID = FrontendAggregationStore::rowIdentity(c.second);
        EXPECT_EQ(firstID.name, c.firstName);
        EXPECT_EQ(secondID.name, c.secondName);
        // Equal names must not mean equal identities: the group key is part of the identity, so
        // two bash rows in different sessions stay apart. In the last case the canonical names are
        // equal, and the display names tell the rows apart as well.
        ASSERT_NE(firstID.identity, secondID.identity);
        const double firstWh = 2.0 * 36 / 3600;
        const double secondWh = 1.0 * 36 / 3600;
        const auto hour = store.recentHourSummary();
        EXPECT_NEAR(hour.processWhByRowIdentity.at(firstID.identity), firstWh, 1e-12);
        EXPECT_NEAR(hour.processWhByRowIdentity.at(secondID.identity), secondWh, 1e-12);
        for (const double seconds : {3600.0, 28800.0, 86400.0, 604800.0}) {
            SCOPED_TRACE(seconds);
            std::map<std::string, double> whByIdentity;
            std::map<std::string, std::string> keyByIdentity;
            for (const auto& bucket : store.syntheticBuckets(period(seconds), snapshot(kT0, 0))) {
                // Turns mean power back into energy with the time the bucket really covers. For
                // the first row over the hour, 2 W for 30 s plus 2 W for 6 s is 0.02 Wh. Using the
                // bucket's full width instead would count the 6 s as 30.
                const double hours = bucket.coveredSeconds / 3600;
                for (const auto& row : bucket.snapshot.processes) {
                    // The averaged row is named and keyed as its rows were.
                    const auto id = FrontendAggregationStore::rowIdentity(row);
                    whByIdentity[id.identity] += row.drainW * hours;
                    keyByIdentity[id.identity] = row.processGroupKey.value_or("");
                }
            }
            ASSERT_EQ(whByIdentity.size(), 2u);
            EXPECT_NEAR(whByIdentity[firstID.identity], firstWh, 1e-12);
            EXPECT_NEAR(whByIdentity[secondID.identity], secondWh, 1e-12);
            EXPECT_EQ(keyByIdentity[firstID.identity], c.first.processGroupKey);
            EXPECT_EQ(keyByIdentity[secondID.identity], c.second.processGroupKey);
        }
    }
}

TEST(SameNameRowsTest, RowsWithoutAKeyStillGroupByName) {
    FrontendAggregationStore store;
    store.ingest(snapshot(kT0, 5.0, {process(1, "tool", 1.0), process(2, "tool", 2.0)}));
    store.ingest(snapshot(kT0 + 10, 5.0, {process(1, "tool", 1.0), process(2, "tool", 2.0)}));
    const auto hour = store.recentHourSummary();
    ASSERT_EQ(hour.processWhByRowIdentity.size(), 1u);
    EXPECT_NEAR(hour.processWhByRowIdentity.at("tool"), 3.0 * 10 / 3600, 1e-12);
}

// --- Where a bucket's point stands, and older history added behind ---------------------------

TEST(SyntheticSnapshotsTest, EachPointStandsWhereItsDataEnds) {
    FrontendAggregationStore store;
    // From 10 s into a bucket of every range to 0.2 s into the next hour bucket.
    store.ingest(snapshot(kT0 + 10, 6.0));
    // The interval of 20.2 s splits at kT0 + 30 into 20 s and 0.2 s. A bucket's timestamp is the
    // end of its data, so the second point stands at kT0 + 30.2 and not at the bucket's end, kT0 +
    // 60.
    store.ingest(snapshot(kT0 + 30.2, 6.0));
    const auto buckets = store.syntheticBuckets(period(3600), snapshot(kT0, 0));
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_DOUBLE_EQ(buckets[0].dataStart.unixSeconds(), kT0 + 10);
    EXPECT_DOUBLE_EQ(buckets[0].snapshot.timestamp.unixSeconds(), kT0 + 30);
    EXPECT_NEAR(buckets[1].dataStart.unixSeconds(), kT0 + 30, 1e-6);
    EXPECT_NEAR(buckets[1].snapshot.timestamp.unixSeconds(), kT0 + 30.2, 1e-6);
    EXPECT_NEAR(buckets[1].coveredSeconds, 0.2, 1e-6);
    // The week's one bucket holds the first reading's time on, not its own start.
    const auto week = store.syntheticBuckets(period(604800), snapshot(kT0, 0));
    ASSERT_EQ(week.size(), 1u);
    EXPECT_DOUBLE_EQ(week[0].dataStart.unixSeconds(), kT0 + 10);
    EXPECT_NEAR(week[0].snapshot.timestamp.unixSeconds(), kT0 + 30.2, 1e-6);
}

TEST(RepresentativePoolTest, HoldsEachRowOnceAndLetsGoOfRowsNoBucketHolds) {
    FrontendAggregationStore::RepresentativePool pool;
    ProcessDrain row = process(7, "app", 3.0, "org.app");
    row.energyShare = 0.2;
    row.sourceFlags = {"live_cpu_package"};
    // The pool keeps the row without its watts and energy share, both read back as 0, because
    // these differ from bucket to bucket. The handle has to be kept: it is what keeps the entry
    // alive through the many pids at the end.
    const auto held = pool.intern(row);
    EXPECT_EQ(held->row().drainW, 0.0);
    EXPECT_EQ(held->row().energyShare, 0.0);
    EXPECT_EQ(held->row().bundleID, "org.app");
    row.drainW = 5.0;
    row.energyShare = 0.4;
    EXPECT_EQ(pool.intern(row), held) << "watts alone make no other row";

    // Each change touches one field that tells rows apart in the pool, the processor share
    // included, so each gives a new entry; interning the changed row again finds that same entry.
    const struct {
        const char* name;
        void (*change)(ProcessDrain&);
    } others[] = {
        {"pid", [](ProcessDrain& p) { p.pid = 8; }},
        {"parent", [](ProcessDrain& p) { p.parentPID = 1; }},
        {"display name", [](ProcessDrain& p) { p.displayName = "App"; }},
        {"bundle", [](ProcessDrain& p) { p.bundleID.reset(); }},
        {"flags", [](ProcessDrain& p) { p.sourceFlags = {"powermetrics"}; }},
        {"processor share", [](ProcessDrain& p) { p.rawCPUPercent = 12.0; }},
    };
    for (const auto& other : others) {
        ProcessDrain changed = row;
        other.change(changed);
        const auto interned = pool.intern(changed);
        EXPECT_NE(interned, held) << other.name;
        EXPECT_EQ(pool.intern(changed), interned) << other.name;
    }

    // A name too long to be kept inside the string itself finds its row as a short one does.
    const ProcessDrain longNamed = process(9, "tracker-miner-filesystem-indexer", 1.0);
    const auto first = pool.intern(longNamed);
    // Each pass allocates and frees a 64-character string between lookups, so an entry found
    // through memory it no longer owned could be overwritten and missed.
    for (int i = 0; i < 20; ++i) {
        const std::string churn(64, static_cast<char>('a' + i));
        EXPECT_EQ(pool.intern(longNamed), first) << churn.size();
    }

    // Rows nobody holds any more do not pile up; the held one stays.
    for (std::int64_t pid = 1000; pid < 6000; ++pid) {
        row.pid = pid;
        // The returned handle is dropped at once, so after 5000 pids an upper bound of 256 entries
        // shows that the pool clears out unheld rows by itself, without a call for it.
        pool.intern(row);
    }
    EXPECT_LE(pool.size(), 256u);
    row.pid = 7;
    EXPECT_EQ(pool.intern(row), held);
}

TEST(RepresentativePoolTest, AHeldRowGivesBackEveryFieldButItsWatts) {
    ProcessDrain full = process(7, "app", 3.0, "org.app");
    full.parentPID = 1;
    full.displayName = "App";
    full.canonicalName = "App Helper";
    full.processGroupKey = "program:1000:/user.slice/app-42.scope:/usr/bin/app";
    full.energyShare = 0.3;
    full.rawCPUPercent = 12.5;
    full.cpuCapacityFraction = 0.02;
    full.cpuAttributedW = 1.5;
    full.ramAttributedW = 0.25;
    full.sourceFlags = {"live_cpu_package", "powermetrics"};
    full.startTimeTicks = 42;
    ProcessDrain bare;
    bare.pid = -3;
    // Texts that are present but empty, and a processor share of 0.0, have to come back as
    // present; optional fields make that differ from absent.
    ProcessDrain emptyTexts = full;
    emptyTexts.name.clear();
    emptyTexts.bundleID = "";
    emptyTexts.displayName = "";
    emptyTexts.canonicalName = "";
    emptyTexts.processGroupKey = "";
    emptyTexts.rawCPUPercent = 0.0;
    ProcessDrain someAbsent = full;
    someAbsent.bundleID.reset();
    someAbsent.canonicalName.reset();
    someAbsent.cpuCapacityFraction.reset();
    someAbsent.parentPID.reset();
    // A group's row carries its name as both names.
    ProcessDrain sameNames = full;
    sameNames.canonicalName = "App";
    ProcessDrain onlyCanonical = sameNames;
    onlyCanonical.displayName.reset();

    // Reused through the whole loop, starting with the fullest row and then the barest, so a field
    // left from the row before would show up in the comparison.
    FrontendAggregationStore::HeldRow reused;
    for (const auto& [name, row] :
         {std::pair{"every field", full}, std::pair{"none", bare},
          std::pair{"empty texts", emptyTexts}, std::pair{"some absent", someAbsent},
          std::pair{"same names", sameNames}, std::pair{"only canonical", onlyCanonical}}) {
        ProcessDrain expected = row;
        expected.drainW = 0.0;
        expected.energyShare = 0.0;
        EXPECT_EQ(FrontendAggregationStore::HeldRow(row).row(), expected) << name;
        // A row that held another one first gives back only the new one.
        reused.assign(row);
        EXPECT_EQ(reused.row(), expected) << name;
        EXPECT_EQ(reused, FrontendAggregationStore::HeldRow(row)) << name;
    }
    EXPECT_FALSE(FrontendAggregationStore::HeldRow(emptyTexts) ==
                 FrontendAggregationStore::HeldRow(someAbsent));
    EXPECT_FALSE(FrontendAggregationStore::HeldRow(sameNames) ==
                 FrontendAggregationStore::HeldRow(onlyCanonical));

    // Held with the identity of the group it stands for, a row whose names make that identity
    // takes them from it.
    ProcessDrain otherGroup = sameNames;
    otherGroup.displayName = "Other";
    otherGroup.canonicalName = "Other";
    otherGroup.processGroupKey = "program:1000:/user.slice/other-7.scope:/usr/bin/app";
    ProcessDrain withPath = sameNames;
    withPath.name = "/usr/bin/app";
    // The identity's form is display name, line break, group key. Both optionals must be set, as
    // they are dereferenced without a check.
    const auto identityOf = [](const ProcessDrain& row) {
        return *row.displayName + "\n" + *row.processGroupKey;
    };
    // The names and the key can be read back out of the identity only where its text really
    // matches them. In the line-break case the identity also begins with App and a line break, but
    // what follows is not the group key; in the case with "elsewhere" the name matches and the key
    // does not.
    const struct {
        const char* name;
        ProcessDrain row;
        std::string identity;
    } withIdentity[] = {
        {"names in the identity", sameNames, identityOf(sameNames)},
        {"another group's names", otherGroup, identityOf(otherGroup)},
        {"an identity of other names", sameNames, "App\nprogram:1000:elsewhere"},
        {"an identity without a key", sameNames, "App"},
        {"a name with a line break", full, "App\nHelper\n" + *full.processGroupKey},
        // A program's path ends its key, and so the identity.
        {"a name that ends the identity", withPath, identityOf(withPath)},
        {"a name that is the whole identity", sameNames, "app"},
    };
    for (const auto& c : withIdentity) {
        ProcessDrain expected = c.row;
        expected.drainW = 0.0;
        expected.energyShare = 0.0;
        // A row held with an identity has to be read with the same identity, since the parts it
        // took from there are not kept in the row itself.
        EXPECT_EQ(FrontendAggregationStore::HeldRow(c.row, c.identity).row(c.identity), expected)
            << c.name;
        reused.assign(c.row, c.identity);
        EXPECT_EQ(reused.row(c.identity), expected) << c.name;
    }
    // Equal content held with and without an identity counts as different, because the two read
    // back by different means.
    EXPECT_FALSE(FrontendAggregationStore::HeldRow(sameNames, identityOf(sameNames)) ==
                 FrontendAggregationStore::HeldRow(sameNames));
    // An empty text is not an absent one.
    ProcessDrain noBundle = emptyTexts;
    noBundle.bundleID.reset();
    EXPECT_FALSE(FrontendAggregationStore::HeldRow(noBundle) ==
                 FrontendAggregationStore::HeldRow(emptyTexts));
}

TEST(RepresentativePoolTest, BucketsOfAGroupShareItsRowAndStillDrawTheirOwnWatts) {
    FrontendAggregationStore store;
    // Ten minutes of one application at a power that changes, and a tool that is started anew
    // halfway under another pid.
    for (int i = 0; i <= 120; ++i) {
        const double t = kT0 + 5.0 * i;
        store.ingest(snapshot(
            t, 10.0, {process(1, "app", 1.0 + i % 7), process(i < 60 ? 20 : 21, "tool", 0.5)}));
    }
    const auto hour = store.rangeState(RangeKey::hour1);
    std::set<const FrontendAggregationStore::HeldRow*> apps;
    std::set<std::int64_t> toolPIDs;
    for (const auto& bucket : hour.buckets()) {
        for (const auto& [identity, row] : bucket.processRowsByIdentity) {
            const auto& representative = row.representative;
            // Read with the identity's text, since the held row may have taken its names from
            // there; pid() needs none.
            if (representative->row(identity->text()).canonicalName == "app") {
                apps.insert(representative.get());
            } else {
                toolPIDs.insert(representative->pid());
            }
        }
    }
    EXPECT_EQ(apps.size(), 1u) << "one row stands in every bucket";
    EXPECT_EQ(toolPIDs, (std::set<std::int64_t>{20, 21}));

    const auto averaged = store.syntheticSnapshots(period(3600), snapshot(0, 0));
    // 120 intervals of 5 s are 600 s, which fill 20 buckets of 30 s.
    ASSERT_EQ(averaged.size(), 20u);
    for (const auto& s : averaged) {
        for (const auto& p : s.processes) {
            EXPECT_GT(p.drainW, 0.0) << p.name;
            EXPECT_EQ(p.energyShare, p.drainW) << p.name;
        }
    }
}

TEST(RepresentativePoolTest, ALiveRowReplacedAtEachSnapshotLeavesNoOldSelvesBehind) {
    FrontendAggregationStore store;
    // Eighty minutes of one application whose processor share moves at every snapshot: the
    // hour's buckets each roll over at least once.
    for (int i = 0; i <= 960; ++i) {
        ProcessDrain app = process(1, "app", 2.0);
        // Watts are left out of a held row but the processor share is not, so every one of the 961
        // snapshots makes a new row.
        app.rawCPUPercent = 1.0 + i;
        store.ingest(snapshot(kT0 + 5.0 * i, 10.0, {app}));
    }
    const auto hour = store.rangeState(RangeKey::hour1);
    std::set<const FrontendAggregationStore::HeldRow*> held;
    for (const auto& bucket : hour.buckets()) {
        for (const auto& [identity, row] : bucket.processRowsByIdentity) {
            held.insert(row.representative.get());
        }
    }
    // 4800 s fill 160 buckets, of which the hour keeps the last 120. Within a bucket six snapshots
    // replace one another, so 120 rows remain and not 720.
    EXPECT_EQ(held.size(), 120u) << "each bucket keeps the last row it saw";
    EXPECT_EQ(hour.heldRowCount(), held.size());
    // The pool the four ranges share holds what their buckets hold, each row once.
    std::set<const FrontendAggregationStore::HeldRow*> heldByAnyRange;
    std::size_t heldByEachRange = 0;
    for (const auto key : {RangeKey::hour1, RangeKey::hour8, RangeKey::day1, RangeKey::day7}) {
        const auto range = store.rangeState(key);
        // Four ranges hold the newest row, so the sum over ranges counts it four times and the set
        // once: the sum is larger by at least 3.
        heldByEachRange += range.heldRowCount();
        for (const auto& bucket : range.buckets()) {
            for (const auto& [identity, row] : bucket.processRowsByIdentity) {
                heldByAnyRange.insert(row.representative.get());
            }
        }
    }
    EXPECT_EQ(store.heldRowCount(), heldByAnyRange.size());
    // At least the newest row, which every range's newest bucket holds.
    EXPECT_LE(heldByAnyRange.size() + 3, heldByEachRange) << "the ranges share their rows";
    const auto averaged = store.syntheticSnapshots(period(3600), snapshot(0, 0));
    ASSERT_FALSE(averaged.empty());
    ASSERT_EQ(averaged.back().processes.size(), 1u);
    EXPECT_EQ(averaged.back().processes[0].rawCPUPercent, 961.0);
}

// --- An aging store: processes that end, pids taken again, history brought back -------------

// Every range's running totals against the sums of its buckets, and no total kept for a row no
// bucket holds.
void expectTotalsOfTheBuckets(const FrontendAggregationStore& store) {
    // Adds the buckets up afresh and compares with the totals the store keeps as buckets come and
    // go. Distinct held rows are collected by address, because the pool keeps equal rows once.
    for (const auto key : {RangeKey::hour1, RangeKey::hour8, RangeKey::day1, RangeKey::day7}) {
        SCOPED_TRACE(static_cast<int>(key));
        const auto range = store.rangeState(key);
        double totalWh = 0.0;
        std::map<std::string, double> whByIdentity;
        std::set<const FrontendAggregationStore::HeldRow*> held;
        for (const auto& bucket : range.buckets()) {
            totalWh += bucket.totalWh;
            for (const auto& [identity, row] : bucket.processRowsByIdentity) {
                whByIdentity[std::string(identity->text())] += row.wh;
                held.insert(row.representative.get());
            }
        }
        EXPECT_NEAR(range.rollingTotalWh(), totalWh, 1e-9);
        const auto totals = range.rollingProcessWhByRowIdentity();
        for (const auto& [identity, wh] : totals) {
            // Catches an entry left behind after the last bucket with that row was reused.
            ASSERT_TRUE(whByIdentity.contains(identity)) << identity << " is held by no bucket";
            EXPECT_NEAR(wh, whByIdentity[identity], 1e-9) << identity;
        }
        for (const auto& [identity, wh] : whByIdentity) {
            // Totals up to 1e-6 Wh may be left out of the store's map, so a missing entry is no
            // error there.
            if (wh > 1e-6) {
                EXPECT_TRUE(totals.contains(identity)) << identity;
            }
        }
        EXPECT_EQ(range.heldRowCount(), held.size());
    }
}

// The popover's energies of the snapshot's rows, from the hour as it is handed out with a cycle
// and from the whole hour.
void expectTheSameEnergiesShown(const FrontendHourSummary& handedOut,
                                const FrontendHourSummary& whole, const DrainSnapshot& shown,
                                const std::vector<DrainSnapshot>& namingWindow) {
    namespace pas = ProcessAttributionPresentationService;
    EXPECT_EQ(handedOut.totalWh, whole.totalWh);
    const auto a =
        pas::groupVisibleProcessesOverWindow(shown, namingWindow, handedOut.processWhByRowIdentity);
    const auto b =
        pas::groupVisibleProcessesOverWindow(shown, namingWindow, whole.processWhByRowIdentity);
    EXPECT_EQ(a.processWhByID, b.processWhByID);
    // The hour handed out may hold fewer rows than the whole one, so the check runs one way only;
    // the rows it does hold must have equal numbers, to the last bit.
    for (const auto& [identity, wh] : handedOut.processWhByRowIdentity) {
        ASSERT_TRUE(whole.processWhByRowIdentity.contains(identity)) << identity;
        EXPECT_EQ(wh, whole.processWhByRowIdentity.at(identity)) << identity;
    }
}

ProcessDrain programRow(std::int64_t pid, const std::string& name, const std::string& unit,
                        double watts) {
    ProcessDrain p = process(pid, name, watts);
    p.displayName = name;
    p.processGroupKey = "program:1000:" + unit + ":/usr/bin/" + name;
    return p;
}

// A helper started by the application of pid 11, read without a name of its own: a naming window
// that holds the application names the helper after it.
ProcessDrain helperOfApp() {
    // Has no canonical or display name and no key; the parent pid 11 is its one link to the
    // application.
    ProcessDrain p;
    p.pid = 12;
    p.parentPID = 11;
    p.name = "/opt/viewer/bin/render";
    p.drainW = 0.6;
    return p;
}

TEST(AgingStoreTest, TotalsFollowTheBucketsAndTheHourHandedOutShowsWhatTheWholeHourWould) {
    // A day and a half of one-minute cycles (the longer periods' buckets roll many times), in
    // which a short-lived tool starts under a unit of its own every few cycles and ends.
    struct Case {
        const char* what;
        // The rows of cycle `c`, beyond a steady application.
        std::vector<ProcessDrain> (*rows)(int c);
    };
    const auto tools = [](int c) {
        std::vector<ProcessDrain> rows;
        // Tools c / 3 - 1 and c / 3 overlap: tool 2 runs in the cycles 6 to 11, six in all. In the
        // first three cycles the lower number is -1 and is skipped.
        for (int k = c / 3 - 1; k <= c / 3; ++k) {
            if (k >= 0) {
                rows.push_back(
                    programRow(5000 + k, "tool", "run-" + std::to_string(k) + ".scope", 0.5));
            }
        }
        return rows;
    };
    const Case cases[] = {
        {"each tool under a unit of its own", tools},
        {"pids taken again by other programs",
         [](int c) {
             // Every ten cycles another program takes pid 77, in the same session.
             return std::vector<ProcessDrain>{
                 programRow(77, "job" + std::to_string(c / 10), "session-2", 0.3),
                 programRow(78 + c / 10, "tool", "run-" + std::to_string(c / 10), 0.2)};
         }},
        {"a process idle but for a few cycles, shown all along",
         [](int c) {
             // Its energy stays in the hour while it idles again; a new pid of the same
             // program, idle from its start, shares it.
             const bool drawing = c % 90 >= 40 && c % 90 < 43;
             // It draws in 3 cycles of 90. The 87 idle minutes in between are longer than the
             // hour, so its energy both stays for a while and later leaves while the row is still
             // shown. The pid changes every 300 cycles, the identity does not.
             return std::vector<ProcessDrain>{
                 programRow(9 + c / 300, "idler", "idler.scope", drawing ? 0.4 : 0.0),
                 programRow(5000 + c / 3, "tool", "run-" + std::to_string(c / 3), 0.5)};
         }},
        {"a row named only by the naming window now and then",
         [](int c) {
             auto rows = std::vector<ProcessDrain>{
                 programRow(5000 + c / 3, "tool", "run-" + std::to_string(c / 3), 0.5)};
             // An application, and now and then, once it has ended, a helper it started,
             // read without a name of its own: the window names the helper after it.
             if (c % 7 == 3) {
                 rows.push_back(helperOfApp());
             } else {
                 rows.push_back(process(11, "Viewer", 0.8, "org.example.Viewer"));
             }
             return rows;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrontendAggregationStore store;
        std::vector<DrainSnapshot> window;
        bool leftRowsOut = false;
        // 36 hours of cycles 60 s apart; a minute is also the longest interval that counts in
        // full, so no energy is cut off.
        for (int cycle = 0; cycle < 36 * 60; ++cycle) {
            auto rows = c.rows(cycle);
            rows.push_back(programRow(1, "app", "app-1.scope", 2.0 + cycle % 3));
            const auto s = snapshot(kT0 + 60.0 * cycle, 9.0, rows);
            // The naming window ends with the snapshot shown, as the popover's does.
            window.push_back(s);
            if (window.size() > 12) {
                window.erase(window.begin());
            }
            const auto handedOut = store.tryIngest(s);
            ASSERT_TRUE(handedOut);
            if (cycle % 97 == 0 || cycle % 7 == 3) {
                SCOPED_TRACE(cycle);
                const auto whole = store.recentHourSummary();
                expectTheSameEnergiesShown(*handedOut, whole, s, window);
                // The map handed out must have been smaller than the whole hour at least once, or
                // the equal energies above would prove nothing about rows left out.
                leftRowsOut = leftRowsOut || handedOut->processWhByRowIdentity.size() <
                                                 whole.processWhByRowIdentity.size();
            }
        }
        // The rows of processes that ended were not copied with every cycle.
        EXPECT_TRUE(leftRowsOut);
        expectTotalsOfTheBuckets(store);
    }
}

TEST(AgingStoreTest, ARowNamedOnlyByTheWindowFindsTheEnergyOfTheRowItIsNamedAs) {
    namespace pas = ProcessAttributionPresentationService;
    FrontendAggregationStore store;
    std::vector<DrainSnapshot> window;
    // The application runs and ends; its energy stays in the hour.
    for (int i = 0; i < 4; ++i) {
        window.push_back(snapshot(kT0 + 10.0 * i, 5.0,
                                  {process(1, "app", 1.0), process(11, "Viewer", 2.0, "org.v")}));
        store.ingest(window.back());
    }
    // Its helper, shown without it: the window names the helper after the application.
    window.push_back(snapshot(kT0 + 40, 5.0, {process(1, "app", 1.0), helperOfApp()}));
    const auto& shown = window.back();
    const auto helper = helperOfApp();
    ASSERT_EQ(pas::visibleRowIdentity(helper, pas::makeLatestOnlyPresentationContext(window)),
              "Viewer");
    // The store's own identity of the helper is not Viewer, so handing out only the identities of
    // the rows shown would lose the 0.0194 Wh that the window assigns to it: 2 W for 30 s, then a
    // mean of 1 W for 10 s.
    ASSERT_NE(FrontendAggregationStore::rowIdentity(helper).identity, "Viewer");
    const auto handedOut = store.tryIngest(shown);
    ASSERT_TRUE(handedOut);
    const auto whole = store.recentHourSummary();
    expectTheSameEnergiesShown(*handedOut, whole, shown, window);
    EXPECT_EQ(*handedOut, whole);
}

TEST(AgingStoreTest, AnIdleRowShowsTheEnergyOlderHistoryBringsIntoItsHour) {
    // Live: an application and an idle tool, shown every cycle without energy of its own.
    FrontendAggregationStore store;
    const auto live = [](double t) {
        return snapshot(
            t, 5.0,
            {programRow(1, "app", "app-1.scope", 2.0), programRow(7, "tool", "tool.scope", 0.0)});
    };
    // A first snapshot closes no interval; after that the application alone has energy, and the
    // idle tool at 0 W gets no entry.
    for (int i = 0; i < 20; ++i) {
        const auto hour = store.tryIngest(live(kT0 + 600 + 10.0 * i));
        ASSERT_TRUE(hour);
        // The application's energy, from the second snapshot on.
        EXPECT_EQ(hour->processWhByRowIdentity.size(), i == 0 ? 0u : 1u);
    }
    // Older history, still within the hour, where the tool drew power.
    AggregationPage page;
    for (int i = 0; i < 10; ++i) {
        const auto s = snapshot(
            kT0 + 10.0 * i, 5.0,
            {programRow(1, "app", "app-1.scope", 2.0), programRow(7, "tool", "tool.scope", 1.5)});
        AggregationPage::Snapshot row;
        row.id = i + 1;
        row.timestamp = s.timestamp;
        row.totalDischargeW = s.totalDischargeW;
        // Taken before this snapshot's processes are added, so it is the index of its first one in
        // the page's flat list.
        row.firstProcess = static_cast<std::uint32_t>(page.processes.size());
        row.processCount = static_cast<std::uint32_t>(s.processes.size());
        for (const auto& p : s.processes) {
            // Names and flags go into lists of their own, and the process refers to them by index:
            // the size minus one right after the push.
            page.names.push_back(p);
            page.flagLists.push_back(p.sourceFlags);
            page.processes.push_back(AggregationPage::Process{
                p.pid, p.parentPID, static_cast<std::uint32_t>(page.names.size() - 1), p.drainW,
                p.energyShare, static_cast<std::uint32_t>(page.flagLists.size() - 1)});
        }
        page.snapshots.push_back(row);
    }
    // Nine intervals of the page give the tool 1.5 W for 90 s, 0.0375 Wh, within the hour already
    // running. The next cycle has to hand that energy out although no live snapshot ever brought
    // the tool any.
    store.prependOlder(page, store.coverageStart(), nullptr);
    const auto shown = live(kT0 + 800);
    const auto handedOut = store.tryIngest(shown);
    ASSERT_TRUE(handedOut);
    const auto whole = store.recentHourSummary();
    ASSERT_EQ(whole.processWhByRowIdentity.size(), 2u);
    expectTheSameEnergiesShown(*handedOut, whole, shown, {shown});
    EXPECT_EQ(*handedOut, whole);
}

TEST(AgingStoreTest, EndedProcessesLeaveEachPeriodWithItsWindow) {
    FrontendAggregationStore store;
    // Ten minutes of an application and 300 tools, each under a unit of its own, that end.
    std::vector<ProcessDrain> burst{programRow(1, "app", "app-1.scope", 2.0)};
    for (int k = 0; k < 300; ++k) {
        burst.push_back(programRow(3000 + k, "tool", "run-" + std::to_string(k) + ".scope", 0.1));
    }
    for (int i = 0; i <= 60; ++i) {
        store.ingest(snapshot(kT0 + 10.0 * i, 40.0, burst));
    }
    // Nine hours of the application alone, a cycle a minute.
    const auto alone = [](double t) {
        return snapshot(t, 2.0, {programRow(1, "app", "app-1.scope", 2.0)});
    };
    // Counts the tools twice, in the running totals and in the buckets, and requires the same
    // number, so neither may forget a row before the other. Identities start with the display name
    // and a line break.
    const auto toolsIn = [&](RangeKey key) {
        const auto range = store.rangeState(key);
        std::size_t tools = 0;
        for (const auto& [identity, wh] : range.rollingProcessWhByRowIdentity()) {
            tools += identity.starts_with("tool\n") ? 1 : 0;
        }
        std::set<std::string> inBuckets;
        for (const auto& bucket : range.buckets()) {
            for (const auto& [identity, row] : bucket.processRowsByIdentity) {
                if (identity->text().starts_with("tool\n")) {
                    inBuckets.insert(std::string(identity->text()));
                }
            }
        }
        EXPECT_EQ(inBuckets.size(), tools);
        return std::pair{tools, range.heldRowCount()};
    };
    double t = kT0 + 600;
    // The first of these snapshots has the time of the burst's last one, so it adds nothing and
    // only becomes the reference; the tools end there without half an interval more.
    for (; t < kT0 + 600 + 2 * 3600; t += 60) {
        const auto hour = store.tryIngest(alone(t));
        ASSERT_TRUE(hour);
        // One row from the first cycle on: the tools are still in the whole hour, yet none of them
        // is shown.
        EXPECT_EQ(hour->processWhByRowIdentity.size(), 1u);
    }
    // About two hours after the burst the hour has lost all 300, and the application is its one
    // held row.
    EXPECT_EQ(toolsIn(RangeKey::hour1), (std::pair<std::size_t, std::size_t>{0, 1}));
    EXPECT_EQ(toolsIn(RangeKey::hour8).first, 300u);
    EXPECT_EQ(store.recentHourSummary().processWhByRowIdentity.size(), 1u);
    for (; t < kT0 + 600 + 9 * 3600; t += 60) {
        store.ingest(alone(t));
    }
    // Nine hours on, the eight-hour range has lost them as well, while the day and the week still
    // hold 0.1 W for ten minutes of each tool, 0.0167 Wh.
    EXPECT_EQ(toolsIn(RangeKey::hour8), (std::pair<std::size_t, std::size_t>{0, 1}));
    EXPECT_EQ(toolsIn(RangeKey::day1).first, 300u);
    EXPECT_EQ(toolsIn(RangeKey::day7).first, 300u);
    expectTotalsOfTheBuckets(store);
}

TEST(AgingStoreTest, RowsBroughtBackByAResetCountAsIfIngestedInTurn) {
    // Live cycles, then a reset from the stored history with rows the live store never saw
    // (set aside during a salvage and brought back), then live cycles again.
    std::vector<DrainSnapshot> stored;
    for (int i = 0; i < 90; ++i) {
        std::vector<ProcessDrain> rows{programRow(1, "app", "app-1.scope", 1.0 + i % 4)};
        if (i % 30 < 10) {
            // i / 30 takes the values 0, 1 and 2, so three tools run for ten snapshots each under
            // units of their own.
            rows.push_back(
                programRow(400 + i / 30, "restored", "run-" + std::to_string(i / 30), 0.7));
        }
        stored.push_back(snapshot(kT0 + 20.0 * i, 6.0, rows));
    }
    std::vector<DrainSnapshot> later;
    for (int i = 90; i < 130; ++i) {
        // The late row's pid is new in each snapshot but its unit stays run-late, so all of them
        // count as one row.
        later.push_back(snapshot(kT0 + 20.0 * i, 4.0,
                                 {programRow(1, "app", "app-1.scope", 2.0),
                                  programRow(400 + i, "late", "run-late", 0.2)}));
    }
    FrontendAggregationStore live;
    // Every third snapshot, 60 s apart, gives other means than the full history; the reset has to
    // replace them and not add to them.
    for (int i = 0; i < 90; i += 3) {
        live.ingest(stored[static_cast<std::size_t>(i)]);
    }
    live.reset(stored);
    FrontendAggregationStore inTurn;
    for (const auto& s : stored) {
        inTurn.ingest(s);
    }
    for (const auto& s : later) {
        const auto a = live.tryIngest(s);
        const auto b = inTurn.tryIngest(s);
        ASSERT_TRUE(a && b);
        // Equal to the last bit, since the reset store and the one fed in turn have to do the same
        // sums in the same order.
        EXPECT_EQ(*a, *b);
    }
    // All snapshots lie within 2580 s, so nothing has left the hour yet.
    EXPECT_EQ(live.recentHourSummary(), inTurn.recentHourSummary());
    // The application, three restored tools and the late one.
    EXPECT_EQ(live.recentHourSummary().processWhByRowIdentity.size(), 5u);
    for (const double seconds : {3600.0, 604800.0}) {
        EXPECT_EQ(live.syntheticSnapshots(period(seconds), later.back()),
                  inTurn.syntheticSnapshots(period(seconds), later.back()));
    }
    expectTotalsOfTheBuckets(live);
}

} // namespace
} // namespace voltaro
