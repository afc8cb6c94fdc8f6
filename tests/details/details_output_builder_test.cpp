// The engine's chart build: thinning by bucket averages, and the assembled output.

#include <gtest/gtest.h>

#include "details/graph_build_engine.h"
#include "details_test_support.h"

namespace voltaro {
namespace {

using namespace details_testing;

// Point i carries id i, time 10 * i seconds and i watts, so expected values follow from the
// indices: points 2 and 3 average 2.5 W.
std::vector<PowerTrendPoint> ramp(int count) {
    std::vector<PowerTrendPoint> points;
    for (int i = 0; i < count; ++i) {
        points.push_back(PowerTrendPoint{i, Date(i * 10.0), i * 1.0, 0, 0, 0, false});
    }
    return points;
}

std::vector<double> totals(const std::vector<PowerTrendPoint>& points) {
    std::vector<double> result;
    for (const auto& p : points) {
        result.push_back(p.totalW);
    }
    return result;
}

TEST(DownsampleTest, WorkedCases) {
    EXPECT_EQ(GraphBuildEngine::downsample(ramp(100), 100), ramp(100));

    // 101 points, budget 100: buckets of 2; the last bucket is point 100 alone.
    const auto hundredOne = GraphBuildEngine::downsample(ramp(101), 100);
    // Points 0 to 99 make 50 pairs and point 100 makes the 51st entry; it already ends the result,
    // so it must not appear twice.
    ASSERT_EQ(hundredOne.size(), 51U);
    // The first entry is raw point 0, not the 0.5 W mean of its bucket, so the curve starts at the
    // true window start.
    EXPECT_EQ(hundredOne.front(), ramp(1).front());
    EXPECT_EQ(hundredOne[1].totalW, 2.5);
    EXPECT_EQ(hundredOne.back(), ramp(101).back());

    // 10 points, budget 3: buckets of 4 give averages 1.5, 5.5, 8.5; the first becomes point 0,
    // point 9 is appended; thinning by 2 keeps point 0 and 8.5, and point 9 again.
    EXPECT_EQ(totals(GraphBuildEngine::downsample(ramp(10), 3)),
              (std::vector<double>{0.0, 8.5, 9.0}));
    // A budget of zero must neither fail nor empty the chart; two points remain.
    EXPECT_EQ(GraphBuildEngine::downsample(ramp(10), 0).size(), 2U);
}

TEST(AveragePointTest, MiddlePointsIdentityAndMeanValues) {
    auto bucket = ramp(4);
    // Only point 2, at index 4 / 2, has the flag, so a majority vote over the four would fail
    // here. The id and time come from the same point, while the watts are the mean (0 + 1 + 2 + 3)
    // / 4.
    bucket[2].onBatteryPower = true;
    const auto average = GraphBuildEngine::averagePoint(bucket);
    EXPECT_EQ(average.id, 2);
    EXPECT_EQ(average.timestamp, Date(20.0));
    EXPECT_TRUE(average.onBatteryPower);
    EXPECT_EQ(average.totalW, 1.5);
    // An empty bucket has no middle point to read, and must yield zero watts.
    EXPECT_EQ(GraphBuildEngine::averagePoint({}).totalW, 0.0);
}

TEST(BuildDetailsOutputTest, OnePreparedSnapshot) {
    const Snapshots raw = {
        withBattery(snapshot(50, 7, {process(1, "/usr/bin/a", 2.0, "A")}), true, 60)};
    const GraphPeriodSpec period{"h", 3600, 120};
    // The fallback sits at time 0 with 0 W, so the 50 s and 7 W expected below can come only from
    // the raw history.
    const GraphBuildRequestView request(raw, snapshot(0, 0), period);
    const auto history = GraphBuildEngine::normalizeAndPrepareSnapshots(request, true, nullptr);
    const auto sums = GraphBuildEngine::accumulateIntervals(history->snapshots);
    const auto outputs = GraphBuildEngine::buildProcessOutputs(*history, sums);
    const auto output = GraphBuildEngine::buildDetailsOutput(request, *history, sums, outputs, 1, 2,
                                                             3, GraphBuildEngine::Clock::now());
    EXPECT_EQ(output.systemPowerPoints.size(), 1U);
    EXPECT_EQ(output.batteryLevelPoints.size(), 1U);
    // Energy needs an interval between two snapshots, so a single one leaves the summary at its
    // defaults, while the averages still report its 7 W.
    EXPECT_EQ(output.energySummary, EnergyUsageSummary{});
    EXPECT_EQ(output.windowStart, Date(50));
    EXPECT_EQ(output.windowEnd, Date(50));
    EXPECT_EQ(output.snapshotCount, 1);
    EXPECT_TRUE(output.onBatteryPower);
    EXPECT_EQ(output.componentAverages.totalW, 7.0);
    // The first of the three numbers passed in comes back unchanged as this stage time.
    EXPECT_EQ(output.metrics.windowFilterMs, 1.0);
    EXPECT_EQ(output.metrics.chartBuildMs, 0.0);
    ASSERT_EQ(output.processGroups.size(), 1U);
    EXPECT_EQ(output.processGroups[0].canonicalName, "A");
}

TEST(CancelledDetailsOutputTest, EmptyAroundTheSnapshot) {
    const auto s = snapshot(12, 3, {process(1, "a", 1.0)});
    const auto output = GraphBuildEngine::cancelledDetailsOutput(s);
    EXPECT_EQ(output.rangeSnapshot, s);
    // The window shrinks to the snapshot's own time, and the count stays 0 although a range
    // snapshot is carried.
    EXPECT_EQ(output.windowStart, Date(12));
    EXPECT_EQ(output.windowEnd, Date(12));
    EXPECT_TRUE(output.systemPowerPoints.empty());
    EXPECT_EQ(output.metrics, DetailsPipelineMetrics{});
    EXPECT_EQ(output.snapshotCount, 0);
}

} // namespace
} // namespace voltaro
