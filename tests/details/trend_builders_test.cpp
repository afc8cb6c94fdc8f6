// The engine's battery, application and energy trends, drain rate, averages and thinning.

#include <gtest/gtest.h>

#include "details/graph_build_engine.h"
#include "details_test_support.h"

namespace voltaro {
namespace {

using namespace details_testing;

// Makes snapshots a minute apart whose battery level falls by 0.1 per step. With
// `withoutLevelEvery` at 3, positions 0, 3, 6 and so on get no level; 0 gives every snapshot one
// and also avoids a modulo by zero.
std::vector<PreparedSnapshot> withLevels(int count, int withoutLevelEvery = 0) {
    std::vector<PreparedSnapshot> result;
    for (int i = 0; i < count; ++i) {
        const bool level = withoutLevelEvery == 0 || i % withoutLevelEvery != 0;
        auto s = snapshot(i * 60.0, 5.0);
        result.push_back(prepared(level ? withBattery(s, true, 100.0 - i * 0.1) : s));
    }
    return result;
}

TEST(BatteryLevelTrendTest, StrideOverSnapshotsWithALevel) {
    // The stride is 250 / 120 rounded down, so 2. That takes ids 0 to 248, 125 points, and the
    // last snapshot, 249, is added to make 126. The result can thus exceed the budget, unlike a
    // stride that rounds up.
    const auto many = GraphBuildEngine::buildBatteryLevelTrend(withLevels(250), 120);
    ASSERT_EQ(many.size(), 126U);
    EXPECT_EQ(many[1].id, 2);
    EXPECT_EQ(many[124].id, 248);
    EXPECT_EQ(many.back().id, 249);
    EXPECT_EQ(GraphBuildEngine::buildBatteryLevelTrend(withLevels(100), 120).size(), 100U);
    // Snapshots without a level are skipped but keep their positions as ids.
    const auto gaps = GraphBuildEngine::buildBatteryLevelTrend(withLevels(6, 3), 120);
    std::vector<std::int64_t> ids;
    for (const auto& p : gaps) {
        ids.push_back(p.id);
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 4, 5}));
    // A budget of 0 must not divide by zero; what remains is the first and the last point.
    EXPECT_EQ(GraphBuildEngine::buildBatteryLevelTrend(withLevels(10), 0).size(), 2U);
}

// NaN has no natural rank, so it is placed after all real values. A limit above the number of
// names returns them all.
TEST(TopAppNamesTest, LargestFirstAtMostTheLimit) {
    const StringMap<double> energy{{"a", 1.0}, {"b", 7.0}, {"c", 3.0}, {"d", std::nan("")}};
    EXPECT_EQ(GraphBuildEngine::topAppNames(energy, 2), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(GraphBuildEngine::topAppNames(energy, 9),
              (std::vector<std::string>{"b", "c", "a", "d"}));
}

// Each new value is 0.75 of the previous one plus 0.25 of the reading, and the first reading is
// taken as it is. Mail goes 8, then 6 + 1 = 7, then 5.25 + 0 = 5.25.
TEST(AppTrendsTest, PowerSmoothsOverSampledSnapshots) {
    std::vector<PreparedSnapshot> snapshots;
    for (const auto& [t, watts] :
         std::vector<std::pair<double, double>>{{0, 8}, {10, 4}, {20, 0}}) {
        snapshots.push_back(prepared(snapshot(t, 10, {process(1, "m", watts, "Mail")})));
    }
    snapshots.push_back(prepared(snapshot(30, 10)));
    const auto power = GraphBuildEngine::buildAppPowerTrend(snapshots, 120, {"Mail", "Late"});
    // Four snapshots times two names. The points of one snapshot stand together in the order of
    // the names, so Mail has the even indexes and Late the odd ones.
    ASSERT_EQ(power.size(), 8U);
    EXPECT_EQ(power[0].id, "0-Mail");
    EXPECT_EQ(power[0].watts, 8.0);
    EXPECT_EQ(power[2].watts, 7.0);
    EXPECT_EQ(power[4].watts, 5.25);
    // Absent: decays by 0.75 per sample.
    EXPECT_EQ(power[6].watts, 5.25 * 0.75);
    EXPECT_EQ(power[1].appName, "Late");
    // A requested name that never appears still gets its points, at zero, so the series have equal
    // length.
    EXPECT_EQ(power[1].watts, 0.0);
    // One snapshot is not enough for a trend, and without names there is nothing to draw; both
    // give an empty result.
    EXPECT_TRUE(
        GraphBuildEngine::buildAppPowerTrend(std::span(snapshots).first(1), 120, {"Mail"}).empty());
    EXPECT_TRUE(GraphBuildEngine::buildAppPowerTrend(snapshots, 120, {}).empty());
}

// At a steady 6 W the sum grows by 6 * 60 / 3600 = 0.1 for the capped gap, by nothing for the
// repeated time, and by 6 * 30 / 3600 = 0.05 for the last 30 s. The `watts` field carries
// watt-hours here. A repeated time still yields a point.
TEST(AppTrendsTest, EnergyCapsGapsAndSkipsEqualTimes) {
    std::vector<PreparedSnapshot> snapshots;
    for (const double t : {0.0, 300.0, 300.0, 330.0}) {
        snapshots.push_back(prepared(snapshot(t, 10, {process(1, "m", 6.0, "Mail")})));
    }
    const auto energy = GraphBuildEngine::buildAppEnergyTrend(snapshots, 120, {"Mail"});
    ASSERT_EQ(energy.size(), 4U);
    EXPECT_EQ(energy[0].id, "0-e-Mail");
    EXPECT_DOUBLE_EQ(energy[1].watts, 0.1); // 5 minutes count as one
    EXPECT_DOUBLE_EQ(energy[2].watts, 0.1); // equal times add nothing
    EXPECT_DOUBLE_EQ(energy[3].watts, 0.15);
}

// Zed comes before Mail because it is seen first, not by name or size. The series id is the label
// in lower case.
TEST(ChartSeriesTest, OneSeriesPerApplicationInFirstAppearanceOrder) {
    const std::vector<AppPowerPoint> points = {{"0-Zed", Date(100), "Zed", 1.0},
                                               {"0-Mail", Date(100), "Mail", 2.0},
                                               {"1-Zed", Date(110), "Zed", 3.0}};
    const auto series = GraphBuildEngine::chartSeries(points, Date(90));
    ASSERT_EQ(series.size(), 2U);
    EXPECT_EQ(series[0].label, "Zed");
    EXPECT_EQ(series[1].id(), "mail");
    ASSERT_EQ(series[0].points.size(), 2U);
    // Offsets are seconds from the given start date, 110 - 90 = 20, not from the first point at
    // 100.
    EXPECT_EQ(series[0].points[1].xOffset, 20.0F);
    EXPECT_EQ(series[0].points[1].y, 3.0F);
}

// Every point draws 10 W, so 36 s give 0.1 Wh, and the 120 s up to the last point count as 60 s,
// giving 10 / 60 Wh. The closing flag marks battery use: point 1 has it, so the interval ending
// there goes to the battery as well, although point 0 lacks it.
TEST(EnergyTrendTest, CumulativeFromZero) {
    const std::vector<PowerTrendPoint> trend = {{0, Date(0), 10, 0, 0, 0, false},
                                                {1, Date(36), 10, 0, 0, 0, true},
                                                {2, Date(36), 10, 0, 0, 0, false},
                                                {3, Date(156), 10, 0, 0, 0, false}};
    const auto energy = GraphBuildEngine::buildEnergyTrend(trend);
    // The repeated time emits nothing.
    ASSERT_EQ(energy.size(), 3U);
    EXPECT_EQ(energy[0], (EnergyTrendPoint{0, Date(0), 0.0, 0.0}));
    EXPECT_DOUBLE_EQ(energy[1].totalWh, 0.1);
    EXPECT_DOUBLE_EQ(energy[1].batteryWh, 0.1);
    EXPECT_DOUBLE_EQ(energy[2].totalWh, 0.1 + 10.0 / 60.0);
    EXPECT_DOUBLE_EQ(energy[2].batteryWh, 0.1);
    // Ids are taken from the source points, so the skipped one leaves a gap after 1.
    EXPECT_EQ(energy[2].id, 3);
}

TEST(EnergyTrendTest, DownsamplingKeepsTheLastPointOnce) {
    const auto trend = [](int count) {
        std::vector<EnergyTrendPoint> points;
        for (int i = 0; i < count; ++i) {
            points.push_back(EnergyTrendPoint{i, Date(i), i * 1.0, 0.0});
        }
        return points;
    };
    // The stride is the count over the budget rounded up; the last point is added once.
    struct Case {
        int count;
        std::int64_t budget;
        std::size_t size;
        std::int64_t secondID;
    };
    // The second id shows the stride, except at budget 0, where the stride of 240 passes the end
    // and the second point is the added last one.
    const Case cases[] = {
        {250, 100, 84, 3},  // stride 3: 0 … 249, the last kept already
        {241, 120, 81, 3},  // stride 3: 0 … 240
        {240, 120, 121, 2}, // stride 2: 0 … 238, then 239
        {200, 100, 101, 2}, // stride 2: 0 … 198, then 199
        {240, 1000, 240, 1},
        {240, 0, 2, 239}, // a budget below 1 counts as 1: the first and the last
    };
    for (const auto& c : cases) {
        const auto thinned = GraphBuildEngine::downsampleEnergyTrend(trend(c.count), c.budget);
        ASSERT_EQ(thinned.size(), c.size) << c.count << " at " << c.budget;
        EXPECT_EQ(thinned[1].id, c.secondID) << c.count << " at " << c.budget;
        EXPECT_EQ(thinned.front().id, 0);
        EXPECT_EQ(thinned.back().id, c.count - 1) << c.count << " at " << c.budget;
        // Rounding the stride up keeps the regular points within the budget, so the separately
        // added last point can exceed it by one at most.
        EXPECT_LE(thinned.size(),
                  static_cast<std::size_t>(std::max<std::int64_t>(c.budget, 1)) + 1);
    }
}

// The rate is in percent per hour and negative while discharging: one percent lost in 1800 s is
// -2.
TEST(DrainRateTest, WorkedNumbers) {
    const auto level = [](double t, double percent) {
        return prepared(withBattery(snapshot(t, 5), true, percent));
    };
    struct Case {
        const char* what;
        std::vector<PreparedSnapshot> snapshots;
        std::optional<double> rate;
    };
    // In the fourth case the last 900 s hold 81 and 80, 600 s apart, which gives -6; the whole
    // span would give -20 in two hours, or -10. In the first case those 900 s hold a single level,
    // so the older one is used too. Too short a span or a single level gives no rate, not zero.
    const Case cases[] = {
        {"80 % at 0 s, 79 % at 1800 s", {level(0, 80), level(1800, 79)}, -2.0},
        {"18 s apart", {level(0, 80), level(18, 79)}, std::nullopt},
        {"one level", {level(0, 80)}, std::nullopt},
        {"last 900 s preferred", {level(0, 100), level(6600, 81), level(7200, 80)}, -6.0},
        {"snapshots without a level are skipped",
         {level(0, 80), prepared(snapshot(900, 5)), level(1800, 79)},
         -2.0},
    };
    for (const auto& c : cases) {
        const auto rate = GraphBuildEngine::calculateDrainRate(c.snapshots);
        ASSERT_EQ(rate.has_value(), c.rate.has_value()) << c.what;
        if (rate) {
            EXPECT_NEAR(*rate, *c.rate, 1e-9) << c.what;
        }
    }
}

// Averages come from the interval sums when there are any, otherwise from the fallback snapshot.
// The two paths treat the components differently, so each is checked on its own.
TEST(ComponentAveragesTest, FromTheSumsOrFromTheFallback) {
    auto s = snapshot(0, 10, {process(1, "a", 3.0), process(2, "b", -1.0)});
    s.components.screenW = 2.0;
    s.components.usbW = -1.0;
    s.components.cpuW = 5.0;
    auto later = s;
    later.timestamp = Date(36);
    const std::vector<PreparedSnapshot> two = {prepared(s), prepared(later)};
    const auto sums = GraphBuildEngine::accumulateIntervals(two);
    const auto averages = GraphBuildEngine::buildComponentAverages(two, sums, s);
    EXPECT_NEAR(averages.totalW, 10.0, 1e-12);
    // The process at -1 W counts as 0; added as it stands it would pull the average down to 2.
    EXPECT_NEAR(averages.processW, 3.0, 1e-12);
    EXPECT_NEAR(averages.screenW, 2.0, 1e-12);
    // On the path through the sums cpuW is 0 although both snapshots carry 5 W, whereas the
    // fallback path below returns the stored value.
    EXPECT_EQ(averages.cpuW, 0.0);

    auto negative = snapshot(0, -4.0, {process(1, "a", 3.0), process(2, "b", -1.0)});
    negative.components.usbW = -1.0;
    // An empty accumulation has no time to average over, which selects the fallback. Its total
    // keeps the negative sign, while the process sum and the components are held at 0 or above.
    const auto fallback = GraphBuildEngine::buildComponentAverages(
        std::vector<PreparedSnapshot>{prepared(negative)}, IntervalAccumulation{}, negative);
    EXPECT_EQ(fallback.totalW, -4.0);
    EXPECT_EQ(fallback.processW, 3.0);
    EXPECT_EQ(fallback.usbW, 0.0);
    EXPECT_EQ(fallback.unattributedW, 0.0);

    // The fallback's own components stand as they are, a negative reading counting as 0.
    auto drawing = snapshot(0, 9.0);
    drawing.components.cpuW = 5.0;
    drawing.components.gpuW = 1.5;
    drawing.components.aneW = 0.25;
    drawing.components.ramW = 0.5;
    drawing.components.pciW = -0.1;
    const auto own = GraphBuildEngine::buildComponentAverages(
        std::vector<PreparedSnapshot>{prepared(drawing)}, IntervalAccumulation{}, drawing);
    EXPECT_EQ(own.cpuW, 5.0);
    EXPECT_EQ(own.gpuW, 1.5);
    EXPECT_EQ(own.aneW, 0.25);
    EXPECT_EQ(own.ramW, 0.5);
    EXPECT_EQ(own.pciW, 0.0);
}

} // namespace
} // namespace voltaro
