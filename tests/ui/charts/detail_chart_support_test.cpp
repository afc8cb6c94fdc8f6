/*
 * Checks chart helpers with literal inputs and worked-out results: gaps without data, hover,
 * tooltip placement, axis maxima and ticks, clock texts, and the wrapping of chips into rows. Most
 * tests are tables or direct comparisons, and they share just two constants and a small builder of
 * date lists. The hover tests are chained instead: the state returned by one updatedHover call
 * goes into the next, so the order of their steps matters.
 */
#include "ui/charts/detail_chart_support.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include <cmath>
#include <limits>

namespace voltaro {
namespace {

using namespace DetailChartSupport;

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
// At 3600 s the two percent limit for gaps is 72 s, and a plot 100 points wide has 36 s to the
// point.
const ChartTimeDomain kSupportHour{Date(0), Date(3600)};

std::vector<Date> dates(std::initializer_list<double> seconds) {
    std::vector<Date> out;
    for (const double s : seconds) {
        out.emplace_back(s);
    }
    return out;
}

// A stretch must exceed the limit, so 72 s is no gap and 73 s is one. The first member of a gap
// counts the gaps found, not the edges: a lone trailing gap gets 0, and 1 when a leading gap
// precedes it. Pauses between samples do not count, however long.
TEST(ChartSupport, GapsAreTheEdgeStretchesLongerThanTwoPercent) {
    const struct {
        const char* name;
        std::vector<Date> samples;
        std::vector<NoDataGap> gaps;
    } cases[] = {
        {"no samples", {}, {{0, Date(0), Date(3600)}}},
        {"last half hour only", dates({1800, 2400, 3600}), {{0, Date(0), Date(1800)}}},
        {"first to last minute", dates({60, 1800, 3540}), {}},
        {"exactly 2 % (72 s)", dates({72, 3600}), {}},
        {"73 s", dates({73, 3600}), {{0, Date(0), Date(73)}}},
        {"both edges", dates({600, 2400}), {{0, Date(0), Date(600)}, {1, Date(2400), Date(3600)}}},
        {"trailing only", dates({0, 2400}), {{0, Date(2400), Date(3600)}}},
        {"unsorted",
         dates({2400, 600, 1200}),
         {{0, Date(0), Date(600)}, {1, Date(2400), Date(3600)}}},
        {"one sample in the middle",
         dates({1800}),
         {{0, Date(0), Date(1800)}, {1, Date(1800), Date(3600)}}},
        {"sample before the start", dates({-100, 3600}), {}},
        {"long pause inside the data", dates({0, 100, 3500, 3600}), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(noDataGaps(kSupportHour, c.samples), c.gaps) << c.name;
    }
}

// 15 is 5 away from both 10 and 20 and goes to 10, while 16 is 6 and 4 away and goes to 20. A date
// outside the list still gets the nearest end, and an empty list gives nothing.
TEST(ChartSupport, NearestDateTakesTheFirstOfEquallyNearDates) {
    EXPECT_EQ(nearestDate(Date(5), {}), std::nullopt);
    EXPECT_EQ(nearestDate(Date(15), dates({10, 20})), Date(10));
    EXPECT_EQ(nearestDate(Date(16), dates({10, 20})), Date(20));
    EXPECT_EQ(nearestDate(Date(-50), dates({10, 20})), Date(10));
    EXPECT_EQ(uniqueSortedTimes(dates({3, 1, 3, 2})), dates({1, 2, 3}));
}

TEST(ChartSupport, HoverSnapsToSamplesAndFollowsThePointerInsideGaps) {
    // A 100-point plot over an hour: 1 point = 36 s. Samples every 360 s from 1800 s.
    const ChartTimeScale scale{kSupportHour, 100};
    // The first sample at 1800 s leaves a leading gap over x = 0 to 50. The last one sits on the
    // domain's end, so there is no trailing gap.
    const auto samples = dates({1800, 2160, 2520, 2880, 3240, 3600});
    const auto gaps = noDataGaps(kSupportHour, samples);
    ASSERT_EQ(gaps.size(), 1U);

    ChartHoverState state;
    // 20 points * 36 s = 720 s lies in the gap, so time and position are those of the pointer,
    // without snapping.
    state = updatedHover(state, 20.0, scale, gaps, samples);
    EXPECT_EQ(state, (ChartHoverState{Date(720), 20.0, true}));

    // Pointer at 2250 s: nearest sample 2160 s at x = 60.
    state = updatedHover(state, 62.5, scale, gaps, samples);
    // The neighbours of 2250 s are 90 s and 270 s away, so 2160 s wins and the rule moves to 2160
    // / 36 = 60. Below, x = 64 is 2304 s, still nearer to 2160 than to 2520, and x = 65 is 2340 s,
    // 180 s from both.
    EXPECT_EQ(state, (ChartHoverState{Date(2160), 60.0, false}));
    // Moving while the same sample stays nearest changes nothing.
    EXPECT_EQ(updatedHover(state, 64.0, scale, gaps, samples), state);
    // Halfway between two samples: the earlier one.
    EXPECT_EQ(updatedHover(state, 65.0, scale, gaps, samples).hoveredTimestamp, Date(2160));

    // Left of the plot, right of it, outside the chart or NaN: idle.
    for (const std::optional<double> x :
         {std::optional<double>(-1.0), std::optional<double>(100.5), std::optional<double>(),
          std::optional<double>(kNotANumber)}) {
        // The state passed in still holds a sample, so an idle result shows that the hover was
        // cleared and not merely left empty.
        EXPECT_TRUE(updatedHover(state, x, scale, gaps, samples).isIdle());
    }
    // Gap boundaries count as inside the gap.
    EXPECT_TRUE(updatedHover({}, 50.0, scale, gaps, samples).hoveringNoData);
    // No samples and no gap (cannot happen from noDataGaps, but the rule holds): idle.
    EXPECT_TRUE(updatedHover(state, 50.0, scale, {}, {}).isIdle());
    // No plot width: the scale gives no time.
    EXPECT_TRUE(updatedHover(state, 0.0, ChartTimeScale{kSupportHour, 0}, gaps, samples).isIdle());
}

TEST(ChartSupport, DenseSamplesChangeTheTimestampButNotThePositionWithinHalfAPoint) {
    const ChartTimeScale scale{kSupportHour, 100};
    const auto samples = dates({0, 10, 3590, 3600});
    ChartHoverState state{Date(0), 0.0, false};
    // 10 s is 0.28 points away: the timestamp moves, the rule stays.
    state = updatedHover(state, 0.2, scale, {}, samples);
    // x = 0.2 is 7.2 s, which is 2.8 s from the sample at 10 and 7.2 s from the one at 0.
    EXPECT_EQ(state.hoveredTimestamp, Date(10));
    EXPECT_EQ(state.hoveredPlotX, 0.0);
}

TEST(ChartSupport, TooltipsStayInsideThePlot) {
    // Plot from x = 40 to x = 440.
    EXPECT_DOUBLE_EQ(noDataTooltipCenterX(40, 440, 0), 80);
    // 40 + 200 is far from both edges and stays as it is. The cases around it are held 40 inside
    // an edge: 40 becomes 80, and 439 becomes 400.
    EXPECT_DOUBLE_EQ(noDataTooltipCenterX(40, 440, 200), 240);
    EXPECT_DOUBLE_EQ(noDataTooltipCenterX(40, 440, 399), 400);

    EXPECT_DOUBLE_EQ(trendTooltipCenterX(40, 440, 0), 130);   // minX + 90
    EXPECT_DOUBLE_EQ(trendTooltipCenterX(40, 440, -20), 124); // clamp at minX + 84
    EXPECT_DOUBLE_EQ(trendTooltipCenterX(40, 440, 380), 356); // maxX - 84, left of the rule
    // The limits cross here: minX + 84 is 124 but maxX - 84 is 56, and the upper one wins.
    EXPECT_DOUBLE_EQ(trendTooltipCenterX(40, 140, 10), 56);   // narrow plot: maxX - 84

    EXPECT_DOUBLE_EQ(appTooltipLeft(40, 440, 100), 150); // 10 right of the rule
    EXPECT_DOUBLE_EQ(appTooltipLeft(40, 440, -20), 48);  // 8 inside the left edge
    EXPECT_DOUBLE_EQ(appTooltipLeft(40, 440, 390), 212); // right edge 8 inside: 440 - 228
}

// The maximum is 1.25 times the largest finite value, but at least the floor: 20 gives 25, while 2
// gives 2.5 and is raised to 4 for power. Without a finite value the floor itself is scaled: 8 to
// 10, 4 to 5 and 0.5 to 0.625.
TEST(ChartSupport, YMaximaHaveTheirFloors) {
    const std::vector<double> none;
    const struct {
        std::vector<double> values;
        double system;
        double power;
        double energy;
    } cases[] = {
        {{}, 10.0, 5.0, 0.625},
        {{4.0}, 8.0, 5.0, 5.0},
        {{20.0, 3.0}, 25.0, 25.0, 25.0},
        {{2.0}, 8.0, 4.0, 2.5},
        {{10.0}, 12.5, 12.5, 12.5},
        {{0.2}, 8.0, 4.0, 0.5},
        {{kNotANumber, 4.0}, 8.0, 5.0, 5.0},
        {{std::numeric_limits<double>::infinity()}, 10.0, 5.0, 0.625},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(systemPowerYMax(c.values), c.system) << testing::PrintToString(c.values);
        EXPECT_DOUBLE_EQ(appChartYMax(c.values, 4.0), c.power);
        EXPECT_DOUBLE_EQ(appChartYMax(c.values, 0.5), c.energy);
    }
}

TEST(ChartSupport, AxisTicksAreRoundNumbers) {
    // The last tick may lie beyond the maximum, as 30 does for 25, so that the steps stay round.
    EXPECT_EQ(niceTicks(10), (std::vector<double>{0, 2.5, 5, 7.5, 10}));
    EXPECT_EQ(niceTicks(25), (std::vector<double>{0, 10, 20, 30}));
    EXPECT_EQ(niceTicks(8), (std::vector<double>{0, 2, 4, 6, 8}));
    // The vectors are compared exactly. In doubles 3 * 0.2 is 0.6000000000000001, which would not
    // equal the 0.6 expected here.
    EXPECT_EQ(niceTicks(0.625), (std::vector<double>{0, 0.2, 0.4, 0.6, 0.8}));
    EXPECT_EQ(niceTicks(0), (std::vector<double>{0}));
    EXPECT_EQ(niceTicks(kNotANumber), (std::vector<double>{0}));
    EXPECT_EQ(tickLabel(2.5), "2.5");
    EXPECT_EQ(tickLabel(20), "20");
    EXPECT_EQ(tickLabel(0.2), "0.2");
    // Negative zero must not show its sign.
    EXPECT_EQ(tickLabel(-0.0), "0");
}

TEST(ChartSupport, ClockFormatsLoseTheirSeconds) {
    // The seconds go together with one separator before them, so a doubled colon keeps its first.
    // At the start there is none before them, and the one after stays. Quoted text is left alone.
    const std::pair<const char*, const char*> cases[] = {
        {"HH:mm:ss", "HH:mm"},   {"h:mm:ss AP", "h:mm AP"},
        {"HH.mm.ss", "HH.mm"},   {"HH:mm", "HH:mm"},
        {"ss:HH:mm", ":HH:mm"},  {"H:mm:s 't'", "H:mm 't'"},
        {"HH:mm::ss", "HH:mm:"}, {"", ""},
    };
    for (const auto& [format, expected] : cases) {
        EXPECT_EQ(clockFormatWithoutSeconds(QString::fromLatin1(format)), expected) << format;
    }
}

TEST(ChartSupport, TimeTicksFallOnRoundClockTimes) {
    // Anchored at an arbitrary second, so the domain's edges are not round.
    const Date end = Date::fromUnixSeconds(1'700'000'123);
    for (const double span : {3600.0, 28800.0, 86400.0, 604800.0}) {
        const ChartTimeDomain domain{end.addingSeconds(-span), end};
        const auto ticks = timeTicks(domain, 7);
        // This has to stop the test on failure, because ticks[0] and ticks[1] are read below.
        ASSERT_GE(ticks.ticks.size(), 3U) << span;
        EXPECT_LE(ticks.ticks.size(), 8U) << span;
        for (const Date t : ticks.ticks) {
            EXPECT_GE(t, domain.start);
            EXPECT_LE(t, domain.end);
            EXPECT_FALSE(timeTickLabel(t, ticks.stepSeconds).isEmpty());
        }
        EXPECT_DOUBLE_EQ(ticks.ticks[1].secondsSince(ticks.ticks[0]), ticks.stepSeconds) << span;
    }
    // An empty domain and one with a NaN edge give no ticks.
    EXPECT_TRUE(timeTicks({Date(10), Date(10)}, 6).ticks.empty());
    EXPECT_TRUE(timeTicks({Date(kNotANumber), Date(10)}, 6).ticks.empty());
}

TEST(ChartSupport, HoverTimeIsTheLocaleShortClockTime) {
    const Date t = Date::fromUnixSeconds(1'700'000'000);
    // The expected text goes through the machine's own time zone and locale, so the test holds in
    // whichever it runs.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    EXPECT_EQ(hoverTimeText(t), QLocale().toString(local.time(), QLocale::ShortFormat));
    EXPECT_EQ(hoverTimeText(Date(kNotANumber)), "--");
}

TEST(FlowWrapLayout, MeasuresAndPlacesRowsFromTheTopLeft) {
    const std::vector<FlowWrap::Size> chips{{50, 20}, {70, 24}, {40, 20}, {200, 20}};
    // No width: one row.
    EXPECT_EQ(FlowWrap::measure(chips, std::nullopt, 10, 8), (FlowWrap::Size{390, 24}));
    // 140 wide: [50 70] [40] [200 alone, not shrunk].
    EXPECT_EQ(FlowWrap::measure(chips, 140.0, 10, 8), (FlowWrap::Size{200, 24 + 8 + 20 + 8 + 20}));
    // The second chip starts at 5 + 50 + 10 = 65. The third would end at 185, past 145, so it
    // opens a row at 2 + 24 + 8 = 34, and the last one follows at 34 + 20 + 8 = 62.
    EXPECT_EQ(FlowWrap::place(chips, 5, 2, 145, 10, 8),
              (std::vector<FlowWrap::Point>{{5, 2}, {65, 2}, {5, 34}, {5, 62}}));
    // Narrower than every chip: one chip per row.
    EXPECT_EQ(FlowWrap::measure(chips, 10.0, 10, 8).height, 20 + 8 + 24 + 8 + 20 + 8 + 20);
    EXPECT_EQ(FlowWrap::measure({}, 100.0, 10, 8), (FlowWrap::Size{0, 0}));
}

} // namespace
} // namespace voltaro
