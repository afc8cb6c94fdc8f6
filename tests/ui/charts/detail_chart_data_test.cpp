/*
 * Checks the functions that turn a read model or a live snapshot into what the detail charts draw.
 * Read-model points are numbered and widened to double, long series are thinned to a budget, and
 * application points are flattened and stacked into bands. The hover functions then pick the
 * nearest time and the tooltip rows. Much of the work here is on edge cases: a null read model,
 * empty input, NaN or negative watts, and ties.
 */
#include "ui/charts/detail_chart_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace voltaro {
namespace {

using namespace DetailChartData;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The id joins the name and the time, as in "A10.000000", so it is unique only while an
// application has one point per time.
AppPowerPoint appPoint(double t, const std::string& app, double watts) {
    return AppPowerPoint{app + std::to_string(t), Date(t), app, watts};
}

TEST(ChartData, ReadModelPointsAreNumberedAndWidened) {
    DetailsPipelineOutput output;
    output.systemPowerPoints = {{Date(10), 0, 4.5F}, {Date(20), 0, 6.25F}};
    output.batteryLevelPoints = {{Date(10), 0, 80.5F}};
    const auto power = systemPowerPoints(&output, true);
    ASSERT_EQ(power.size(), 2U);
    // Ids count from 0, and the flag passed in comes back as the last field. Exact equality works
    // because 6.25 has an exact float value.
    EXPECT_EQ(power[1], (PowerTrendPoint{1, Date(20), 6.25, 0, 0, 0, true}));
    EXPECT_EQ(batteryLevelPoints(&output), (std::vector<BatteryLevelPoint>{{0, Date(10), 80.5}}));
    EXPECT_TRUE(systemPowerPoints(nullptr, false).empty());
    EXPECT_TRUE(batteryLevelPoints(nullptr).empty());
}

TEST(ChartData, AppPointIdsCarryTheShortestRoundTripSeconds) {
    const std::vector<ChartSeries> series{
        ChartSeries("Firefox", {ChartPoint{Date::fromUnixSeconds(1700000000), 0, 2.5F},
                                ChartPoint{Date::fromUnixSeconds(1700000000.25), 0, 1.0F}}),
        ChartSeries("Code", {ChartPoint{Date::fromUnixSeconds(12), 0, 0.5F}})};
    const auto points = flattenAppPoints(series);
    ASSERT_EQ(points.size(), 3U);
    // The id is the lower-case label and the seconds, with at least one decimal but no padding:
    // ".0" and ".25", not ".250000". The application name keeps its case.
    EXPECT_EQ(points[0].id, "firefox-1700000000.0");
    EXPECT_EQ(points[1].id, "firefox-1700000000.25");
    EXPECT_EQ(points[1].appName, "Firefox");
    EXPECT_DOUBLE_EQ(points[1].watts, 1.0);
    EXPECT_EQ(points[2].id, "code-12.0");
}

TEST(ChartData, AnchorIsTheWindowEndOnceAReadModelIsApplied) {
    DrainSnapshot live;
    live.timestamp = Date(500);
    DetailsPipelineOutput output;
    output.windowEnd = Date(400);
    EXPECT_EQ(chartAnchorTimestamp(nullptr, live), Date(500));
    // The window's end wins even though the live snapshot is newer.
    EXPECT_EQ(chartAnchorTimestamp(&output, live), Date(400));
}

TEST(ChartData, LiveAveragesCountNegativeInputsAsZero) {
    DrainSnapshot snapshot;
    snapshot.processes = {ProcessDrain{}, ProcessDrain{}};
    snapshot.processes[0].drainW = 3;
    snapshot.processes[1].drainW = -2;
    snapshot.components.cpuW = 2;
    snapshot.components.gpuW = kNaN;
    snapshot.components.ramW = 1;
    // Each process is held to 0 before summing: 3 and -2 give 3, not 1. The parts 3, 1.5, 2 and 1
    // make 7.5, which leaves 2.5 of a total of 10 and would leave -3.5 of the 4 used below.
    auto averages = liveComponentAverages(snapshot, 10, 1.5, -1);
    EXPECT_DOUBLE_EQ(averages.processW, 3);
    EXPECT_DOUBLE_EQ(averages.usbW, 0);
    EXPECT_DOUBLE_EQ(averages.gpuW, 0);
    EXPECT_DOUBLE_EQ(averages.unattributedW, 10 - 3 - 1.5 - 2 - 1);
    // Parts summing above the total leave no remainder.
    averages = liveComponentAverages(snapshot, 4, 1.5, 0);
    EXPECT_DOUBLE_EQ(averages.unattributedW, 0);
}

TEST(ChartData, ThinningKeepsTheEndsAndThePeaksWithinTheBudget) {
    std::vector<PowerTrendPoint> points;
    for (int i = 0; i < 500; ++i) {
        // The other values only cycle between 5 and 11, so the 90 at index 237 is the one peak
        // that must survive.
        points.push_back({i, Date(i * 10.0), i == 237 ? 90.0 : 5.0 + (i % 7), 0, 0, 0, false});
    }
    for (const std::size_t budget : {40U, 60U, 90U, 120U}) {
        const auto kept = thinned(points, budget);
        ASSERT_EQ(kept.size(), budget);
        EXPECT_EQ(kept.front().id, 0);
        EXPECT_EQ(kept.back().id, 499);
        EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(),
                                   [](const auto& a, const auto& b) { return a.id < b.id; }));
        EXPECT_TRUE(
            std::any_of(kept.begin(), kept.end(), [](const auto& p) { return p.id == 237; }))
            << "the spike must survive a budget of " << budget;
    }
    EXPECT_EQ(thinned(points, 1000).size(), 500U);
    // A budget of 2 has room for the two ends only.
    EXPECT_EQ(shapeKeepingIndices(std::vector<double>{1, 2, 3}, std::vector<double>{1, 2, 3}, 2),
              (std::vector<std::size_t>{0, 2}));
}

TEST(ChartData, AppThinningChoosesWholeTimestampsAcrossSeries) {
    std::vector<ChartPoint> a;
    std::vector<ChartPoint> b;
    for (int i = 0; i < 200; ++i) {
        a.push_back({Date(i), 0, i == 120 ? 31.0F : 1.0F});
        b.push_back({Date(i), 0, 2.0F});
    }
    // The budget counts timestamps, not points, so two series keep 80 points between them. B is
    // flat, yet it keeps time 120 because A peaks there.
    const auto kept =
        thinned(std::vector<ChartSeries>{ChartSeries("A", a), ChartSeries("B", b)}, 40);
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0].label, "A");
    ASSERT_EQ(kept[0].points.size(), 40U);
    ASSERT_EQ(kept[1].points.size(), 40U) << "both series keep a point at every chosen time";
    for (std::size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(kept[0].points[i].timestamp, kept[1].points[i].timestamp);
    }
    EXPECT_TRUE(std::any_of(kept[0].points.begin(), kept[0].points.end(),
                            [](const ChartPoint& p) { return p.timestamp == Date(120); }));
}

TEST(ChartData, StackingSumsPerTimestampOnTheUnionOfTimes) {
    const std::vector<AppPowerPoint> points{
        appPoint(0, "A", 1),  appPoint(10, "A", 3),    appPoint(20, "A", 5),  appPoint(10, "B", 2),
        appPoint(30, "B", 4), appPoint(20, "C", kNaN), appPoint(30, "C", -1),
    };
    // The list sets the order from the bottom up. C is not in it but still gets a band, above the
    // listed ones.
    const auto stacked = stack(points, {"B", "A"});
    EXPECT_EQ(stacked.times, (std::vector<Date>{Date(0), Date(10), Date(20), Date(30)}));
    ASSERT_EQ(stacked.bands.size(), 3U);
    // B first (bottom): 0 before its span, 2, interpolated 3, 4.
    EXPECT_EQ(stacked.bands[0].name, "B");
    EXPECT_EQ(stacked.bands[0].lower, (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(stacked.bands[0].upper, (std::vector<double>{0, 2, 3, 4}));
    // A on top of B, 0 after its span.
    EXPECT_EQ(stacked.bands[1].lower, stacked.bands[0].upper);
    // A's own 1, 3, 5 and 0 stand on B's 0, 2, 3 and 4.
    EXPECT_EQ(stacked.bands[1].upper, (std::vector<double>{1, 5, 8, 4}));
    // C: NaN and negative values count as 0.
    EXPECT_EQ(stacked.bands[2].name, "C");
    EXPECT_EQ(stacked.bands[2].upper, stacked.bands[1].upper);
    // The highest stack is at time 20, where B's interpolated 3 carries A's 5.
    EXPECT_DOUBLE_EQ(stacked.maxTotal, 8);
    EXPECT_TRUE(stack({}, {"A"}).bands.empty());
}

TEST(ChartData, TooltipRowsAreThePointsWithinHalfASecondLargestFirst) {
    const std::vector<AppPowerPoint> points{
        appPoint(100, "A", 1),   appPoint(100.4, "B", 3), appPoint(99.6, "C", 1),
        appPoint(100.5, "D", 9), appPoint(200, "E", 5),   appPoint(100, "F", 2),
    };
    const std::map<std::string, QColor> colours{{"A", Qt::red}, {"B", Qt::green}};
    // D has the largest value but lies exactly 0.5 seconds away and is left out, so the limit
    // itself does not count as within reach. B at 0.4 seconds is in.
    const auto rows = appValues(Date(100), points, colours, Qt::blue);
    ASSERT_EQ(rows.size(), 4U);
    EXPECT_EQ(rows[0], (AppHoverValue{"B", 3, Qt::green}));
    EXPECT_EQ(rows[1].name, "F");
    EXPECT_EQ(rows[1].color, QColor(Qt::blue)) << "a name without a colour";
    // Equal values keep the points' order.
    EXPECT_EQ(rows[2].name, "A");
    EXPECT_EQ(rows[3].name, "C");
    EXPECT_TRUE(appValues(Date(150), points, colours, Qt::blue).empty());
}

TEST(ChartData, NearestIndexTakesTheFirstOfEquallyNearPoints) {
    const std::vector<Date> times{Date(10), Date(10), Date(20)};
    EXPECT_EQ(nearestIndex(times, Date(11)), 0U);
    // Time 15 is 5 seconds from all three points, and the lowest index wins; the same rule picks
    // the first of the two equal times for 11.
    EXPECT_EQ(nearestIndex(times, Date(15)), 0U);
    EXPECT_EQ(nearestIndex(times, Date(19)), 2U);
    EXPECT_EQ(nearestIndex({}, Date(19)), std::nullopt);
}

} // namespace
} // namespace voltaro
