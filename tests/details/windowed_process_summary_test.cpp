// The self-contained windowed process summary.

#include <gtest/gtest.h>

#include "details/windowed_process_summary.h"
#include "details_test_support.h"

namespace voltaro {
namespace {

using namespace details_testing;

// Without history there are no intervals and so no energy, but the groups are still built from the
// fallback's processes. With both energies at 0, B at 2 W comes ahead of A at 1 W.
TEST(WindowedProcessSummaryTest, EmptyInputSummarisesTheFallback) {
    const auto fallback =
        snapshot(10, 4, {process(1, "/usr/bin/a", 1.0, "A"), process(2, "/usr/bin/b", 2.0, "B")});
    const auto summary = WindowedProcessSummaryBuilder::summarize({}, fallback, 3600);
    EXPECT_EQ(summary.totalWh, 0.0);
    EXPECT_TRUE(summary.groupedWhByName.empty());
    EXPECT_EQ(summary.rangeSnapshot, fallback);
    ASSERT_EQ(summary.processGroups.size(), 2U);
    EXPECT_EQ(summary.processGroups[0].canonicalName, "B");
    EXPECT_EQ(summary.processGroups[0].totalEnergyWh, 0.0);
}

// The total always draws 6 W and the process 3 W, so the application's energy must be half the
// total in each case.
TEST(WindowedProcessSummaryTest, EnergyIntervals) {
    struct Case {
        const char* what;
        std::vector<double> times;
        double totalWh;
    };
    // Snapshots 0.4 s apart fold into one, leaving no interval. At 0.6 s both stay, giving 6 * 0.6
    // / 3600 = 0.001 Wh. A gap of 600 s is capped at 60 s and gives 0.1 Wh instead of 1.
    const Case cases[] = {
        {"one snapshot", {0}, 0.0},
        {"0.4 s apart collapse", {0, 0.4}, 0.0},
        {"0.6 s apart both count", {0, 0.6}, 6.0 * 0.6 / 3600.0},
        {"10 minutes count as 60 s", {0, 600}, 6.0 / 60.0},
    };
    for (const auto& c : cases) {
        Snapshots raw;
        for (const double t : c.times) {
            raw.push_back(snapshot(t, 6.0, {process(1, "/usr/bin/a", 3.0, "A")}));
        }
        const auto summary = WindowedProcessSummaryBuilder::summarize(raw, snapshot(0, 0), 3600);
        EXPECT_NEAR(summary.totalWh, c.totalWh, 1e-12) << c.what;
        // The name may be absent when no interval was counted, and at() would throw then.
        const double appWh =
            summary.groupedWhByName.contains("A") ? summary.groupedWhByName.at("A") : 0.0;
        EXPECT_NEAR(appWh, c.totalWh / 2.0, 1e-12) << c.what;
    }
}

TEST(WindowedProcessSummaryTest, WindowOfTheLastHour) {
    Snapshots raw;
    for (int i = 0; i <= 5; ++i) {
        raw.push_back(snapshot(i * 3600.0, 3.6, {process(1, "/usr/bin/a", 3.6, "A")}));
    }
    // The newest snapshot is at 18000 s, so the cut falls exactly on the one at 14400 s. That one
    // is kept; without it there would be no interval and the total would be 0.
    const auto summary = WindowedProcessSummaryBuilder::summarize(raw, snapshot(0, 0), 3600);
    // Two snapshots an hour apart: one capped minute.
    EXPECT_NEAR(summary.totalWh, 3.6 / 60.0, 1e-12);
    EXPECT_EQ(summary.rangeSnapshot, raw.back());
    ASSERT_EQ(summary.processGroups.size(), 1U);
    EXPECT_NEAR(summary.processGroups[0].totalEnergyWh, 3.6 / 60.0, 1e-12);
    EXPECT_EQ(summary.processGroups[0].id(), "a");
}

TEST(WindowedProcessSummaryTest, StoredNamesApplyUnlessOneIsMissing) {
    const Snapshots stored = {snapshot(0, 2, {process(1, "/usr/bin/a", 1.0, "Stored Name")}),
                              snapshot(10, 2, {process(1, "/usr/bin/a", 1.0, "Stored Name")})};
    const auto summary = WindowedProcessSummaryBuilder::summarize(stored, snapshot(0, 0), 3600);
    EXPECT_TRUE(summary.groupedWhByName.contains("Stored Name"));

    // One row without any name: the window is named through a latest-only context.
    Snapshots legacy = stored;
    // Process 2 has no stored name, which is enough to set aside the stored names of the whole
    // window.
    legacy.push_back(snapshot(20, 2, {process(2, "/usr/bin/nameless", 1.0)}));
    const auto legacySummary =
        WindowedProcessSummaryBuilder::summarize(legacy, snapshot(0, 0), 3600);
    // Groups cover the processes of the newest snapshot. Process 1 is not in it, so the one group
    // left is named after the last part of the path of process 2.
    EXPECT_EQ(legacySummary.processGroups.size(), 1U);
    EXPECT_EQ(legacySummary.processGroups[0].canonicalName, "nameless");
}

// Stopping before the first interval leaves the sums at 0, yet the range snapshot is still the
// newest one, ten seconds times nine after the start at 1000. A caller therefore can't recognise a
// stopped run by an empty snapshot.
TEST(WindowedProcessSummaryTest, StopKeepsTheSumsSoFar) {
    std::stop_source source;
    source.request_stop();
    const auto summary = WindowedProcessSummaryBuilder::summarize(
        steadyHistory(10, 10, 5), snapshot(0, 0), 3600, source.get_token());
    EXPECT_EQ(summary.totalWh, 0.0);
    EXPECT_EQ(summary.rangeSnapshot.timestamp, Date(1090));
}

} // namespace
} // namespace voltaro
