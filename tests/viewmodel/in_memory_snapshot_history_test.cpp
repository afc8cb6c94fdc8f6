/*
 * Exercises the in-memory ring of drain snapshots and the energy totals kept beside it. Appends
 * update the totals step by step: a new snapshot adds the interval to its predecessor, a near
 * duplicate swaps the last interval for another, and a full ring gives up its oldest. Snapshot
 * times are wall-clock dates and drive merging and energy, while the spacing of unforced appends
 * runs on a separate steady clock that the tests pass in by hand. The last test covers the bounded
 * presentation list, which a static function builds without a history object.
 */
#include "viewmodel/in_memory_snapshot_history.h"

#include "view_model_test_support.h"

#include <gtest/gtest.h>

namespace voltaro::testing {
namespace {

using Steady = std::chrono::steady_clock;
const Steady::time_point kSteady{std::chrono::hours(10)};
const Date kHistoryStart(700000000.0);

// Offsets count from a fixed base, so spacing can be tested to a tenth of a second without
// waiting.
Steady::time_point steadyAt(double seconds) {
    return kSteady +
           std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
}

// Without a battery flag the snapshot has no power context at all, which is a different case from
// a context that says "not on battery".
DrainSnapshot snap(double seconds, double watts, std::optional<bool> onBattery = std::nullopt,
                   std::vector<ProcessDrain> processes = {}) {
    DrainSnapshot snapshot;
    snapshot.timestamp = kHistoryStart.addingSeconds(seconds);
    snapshot.totalDischargeW = watts;
    if (onBattery) {
        snapshot.powerContext = PowerUsageContext{*onBattery, 50.0};
    }
    snapshot.processes = std::move(processes);
    return snapshot;
}

TEST(InMemorySnapshotHistoryTest, UnforcedAppendsAreAtLeastTwoSecondsApart) {
    InMemorySnapshotHistory history("com.voltaro");
    EXPECT_TRUE(history.appendSnapshotToHistoryIfNeeded(snap(0, 10), false, steadyAt(0)));
    // A refused append does not restart the spacing: the next one, at 2.0, is accepted because it
    // is measured from 0 and not from 1.9.
    EXPECT_FALSE(history.appendSnapshotToHistoryIfNeeded(snap(1.9, 10), false, steadyAt(1.9)));
    EXPECT_TRUE(history.appendSnapshotToHistoryIfNeeded(snap(2.0, 10), false, steadyAt(2.0)));
    // Forcing gets past the two-second rule but not past merging: 2.1 lies 0.1 s after 2.0 and
    // takes its place.
    EXPECT_TRUE(history.appendSnapshotToHistoryIfNeeded(snap(2.1, 10), true, steadyAt(2.1)));
    EXPECT_EQ(history.count(), 2); // 2.1 replaced 2.0
    // A wall clock set back an hour does not stop appends: spacing runs on steady time.
    EXPECT_TRUE(history.appendSnapshotToHistoryIfNeeded(snap(-3600, 10), false, steadyAt(4.2)));
    EXPECT_EQ(history.count(), 3);
}

TEST(InMemorySnapshotHistoryTest, NearDuplicatesReplaceTheNewest) {
    InMemorySnapshotHistory history("com.voltaro");
    history.appendSnapshotToHistory(snap(0, 10));
    history.appendSnapshotToHistory(snap(5, 12));
    const auto summary = history.energyUsageSummary();
    // The gap of 0.2 s merges, while 0.3 s below does not. The last interval now runs from 0 to
    // 5.2 s with a mean of (10 + 14) / 2 = 12 W, and nothing of the old 5 s interval may remain in
    // the total.
    history.appendSnapshotToHistory(snap(5.2, 14)); // replaced
    EXPECT_EQ(history.count(), 2);
    EXPECT_EQ(history.elements().back().totalDischargeW, 14);
    // Times near 7e8 s carry about 1e-7 s of rounding.
    EXPECT_NEAR(history.energyUsageSummary().totalWh, 12.0 * 5.2 / 3600.0, 1e-9);
    history.appendSnapshotToHistory(snap(5.5, 14)); // 0.3 s: appended
    EXPECT_EQ(history.count(), 3);
    // The same snapshot again: it replaces itself, the summary loses and regains the same part.
    const auto before = history.energyUsageSummary();
    history.appendSnapshotToHistory(snap(5.5, 14));
    EXPECT_EQ(history.count(), 3);
    EXPECT_NEAR(history.energyUsageSummary().totalWh, before.totalWh, 1e-15);
    (void)summary;
}

TEST(InMemorySnapshotHistoryTest, EnergySummaryOfIntervals) {
    InMemorySnapshotHistory history("com.voltaro");
    history.appendSnapshotToHistory(snap(0, 10));
    // A single snapshot spans no interval, so the totals stay at zero until a second one arrives.
    EXPECT_EQ(history.energyUsageSummary(), EnergyUsageSummary{});
    history.appendSnapshotToHistory(snap(5, 12));
    // An interval is worth the mean of its two ends times its length: (10 + 12) / 2 = 11 W over 5
    // s, about 0.0153 Wh.
    EXPECT_NEAR(history.energyUsageSummary().totalWh, 11.0 * 5.0 / 3600.0, 1e-9);
    EXPECT_NEAR(history.energyUsageSummary().trackedHours, 5.0 / 3600.0, 1e-9);
    EXPECT_EQ(history.energyUsageSummary().batteryWh, 0.0);

    struct Case {
        DrainSnapshot earlier;
        DrainSnapshot later;
        EnergyUsageSummary expected;
    };
    const double h60 = 60.0 / 3600.0;
    // Expected values are listed as total, battery and tracked hours; the fourth is not compared.
    // A gap of exactly 60 s still counts and 61 s does not. Ends of -10 W and 4 W average -3 W,
    // which adds no energy but still adds tracked time. The later snapshot's context decides about
    // battery use, and the earlier one's steps in when the later has none.
    const Case cases[] = {
        {snap(0, 10), snap(61, 10), {}},                    // longer than 60 s
        {snap(0, 10), snap(60, 10), {10 * h60, 0, h60, 0}}, // exactly 60 s
        {snap(5, 10), snap(5, 10), {}},                     // not positive
        {snap(0, -10), snap(60, 4), {0, 0, h60, 0}},        // negative mean counts as 0
        {snap(0, 10, false), snap(60, 10, true), {10 * h60, 10 * h60, h60, 0}},
        {snap(0, 10, true), snap(60, 10), {10 * h60, 10 * h60, h60, 0}}, // earlier's context
    };
    for (const auto& c : cases) {
        const auto got = InMemorySnapshotHistory::intervalContribution(history.entry(c.earlier),
                                                                       history.entry(c.later));
        EXPECT_NEAR(got.totalWh, c.expected.totalWh, 1e-12);
        EXPECT_NEAR(got.batteryWh, c.expected.batteryWh, 1e-12);
        EXPECT_NEAR(got.trackedHours, c.expected.trackedHours, 1e-12);
    }
}

TEST(InMemorySnapshotHistoryTest, TrackerEnergyCountsTheMonitorsOwnProcesses) {
    InMemorySnapshotHistory history("Org.Example.Voltaro");
    const auto own =
        snap(0, 10, std::nullopt,
             {process(1, "Voltaro", 0.5), process(2, "x", 0.5, "org.example.voltaro.d"),
              process(3, "joulestatd", -2.0), process(4, "editor", 5.0)});
    // Two rows of 0.5 W make 1.0 W: one matches by name, the other by a bundle id that extends the
    // history's own, whatever the letter case. The negative row takes nothing off, and the editor
    // is not counted.
    EXPECT_NEAR(history.trackerPower(own), 1.0, 1e-12);
    history.appendSnapshotToHistory(own);
    auto later = own;
    later.timestamp = own.timestamp.addingSeconds(36);
    history.appendSnapshotToHistory(later);
    // 1 W held for 36 s is 0.01 Wh.
    EXPECT_NEAR(history.energyUsageSummary().trackerWh, 0.01, 1e-12);
}

TEST(InMemorySnapshotHistoryTest, AFullRingDropsTheOldestInterval) {
    InMemorySnapshotHistory history("com.voltaro");
    // Steps of 3 s are too long to merge and short enough to count as intervals, so the loop fills
    // the ring exactly. The first snapshot alone has 100 W, which makes its loss visible in the
    // total.
    for (int i = 0; i < InMemorySnapshotHistory::maxInMemoryHistory; ++i) {
        history.appendSnapshotToHistory(snap(i * 3.0, i == 0 ? 100.0 : 10.0));
    }
    const auto full = history.energyUsageSummary();
    history.appendSnapshotToHistory(snap(InMemorySnapshotHistory::maxInMemoryHistory * 3.0, 10.0));
    EXPECT_EQ(history.count(), InMemorySnapshotHistory::maxInMemoryHistory);
    // Lost: the first interval (100 W and 10 W); gained: one of 10 W.
    EXPECT_NEAR(history.energyUsageSummary().totalWh,
                full.totalWh - 55.0 * 3.0 / 3600.0 + 10.0 * 3.0 / 3600.0, 1e-9);
    EXPECT_EQ(history.elements().front().timestamp, kHistoryStart.addingSeconds(3.0));
}

TEST(InMemorySnapshotHistoryTest, ReplaceAllKeepsTheNewestAndTheStoredSummary) {
    InMemorySnapshotHistory history("com.voltaro");
    std::vector<DrainSnapshot> stored;
    for (int i = 0; i < 1600; ++i) {
        stored.push_back(snap(i, 1.0));
    }
    history.replaceAll(stored, {7, 6, 5, 4});
    // Of 1600 snapshots the first 100 are dropped, so stored[100] becomes the oldest.
    EXPECT_EQ(history.count(), 1500);
    EXPECT_EQ(history.elements().front().timestamp, stored[100].timestamp);
    // The summary is taken over as given. Worked out from these 1 W snapshots it would be below
    // half a watt-hour.
    EXPECT_EQ(history.energyUsageSummary(), (EnergyUsageSummary{7, 6, 5, 4}));
    EXPECT_EQ(history.lastHistoryAppendAt(), stored.back().timestamp);
    // The spacing starts over.
    EXPECT_TRUE(history.appendSnapshotToHistoryIfNeeded(snap(1600.5, 1), false, steadyAt(0)));
    history.replaceAll({}, {});
    EXPECT_EQ(history.count(), 0);
}

TEST(InMemorySnapshotHistoryTest, PresentationSnapshotsMergeAndStayBounded) {
    std::vector<DrainSnapshot> list;
    for (int i = 0; i < 12; ++i) {
        list = InMemorySnapshotHistory::appendingPresentationSnapshot(snap(i, i), list, 12);
    }
    // 11.2 merges with 11, so the list stays at twelve without losing its oldest entry; 13 below
    // is a real addition and pushes out 0.
    list = InMemorySnapshotHistory::appendingPresentationSnapshot(snap(11.2, 99), list, 12);
    EXPECT_EQ(list.size(), 12u);
    EXPECT_EQ(list.back().totalDischargeW, 99);
    list = InMemorySnapshotHistory::appendingPresentationSnapshot(snap(13, 13), list, 12);
    EXPECT_EQ(list.size(), 12u);
    EXPECT_EQ(list.front().timestamp, kHistoryStart.addingSeconds(1));
    // Further appends keep the newest twelve in order, each with its own rows.
    const auto rows = [](int count) {
        // The names encode the row count, for example "p30" to "p32" for three rows and none for
        // zero, so rows left over from a neighbouring snapshot would show up in the comparison.
        std::vector<ProcessDrain> processes(static_cast<std::size_t>(count));
        for (int p = 0; p < count; ++p) {
            processes[static_cast<std::size_t>(p)].name = "p" + std::to_string(count * 10 + p);
        }
        return processes;
    };
    for (int i = 14; i < 40; ++i) {
        list = InMemorySnapshotHistory::appendingPresentationSnapshot(
            snap(i, i, std::nullopt, rows(i % 4)), list, 12);
    }
    ASSERT_EQ(list.size(), 12u);
    for (std::size_t k = 0; k < list.size(); ++k) {
        // The last append is 39, so the newest twelve are 28 to 39 and index 0 holds 28.
        const int i = 28 + static_cast<int>(k);
        EXPECT_EQ(list[k].timestamp, kHistoryStart.addingSeconds(i)) << k;
        EXPECT_EQ(list[k].totalDischargeW, i) << k;
        EXPECT_EQ(list[k].processes, rows(i % 4)) << k;
    }
}

} // namespace
} // namespace voltaro::testing
