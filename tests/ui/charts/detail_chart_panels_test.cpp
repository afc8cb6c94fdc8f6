#include "ui/charts/detail_app_chart_panel.h"
#include "ui/charts/detail_power_distribution_panel.h"
#include "ui/charts/detail_trend_chart_panel.h"
#include "ui/components/palette.h"
#include "ui/support/ui_test_support.h"

#include <QAreaSeries>
#include <QCoreApplication>
#include <QLineSeries>

#include <algorithm>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

const ChartTimeDomain kHour{Date(0), Date(3600)};

std::vector<PowerTrendPoint> powerPoints(double from, double to, double step, double watts) {
    std::vector<PowerTrendPoint> points;
    std::int64_t id = 0;
    for (double t = from; t <= to + 1e-9; t += step) {
        points.push_back({id++, Date(t), watts + 4 * std::sin(t / 300.0), 0, 0, 0, true});
    }
    return points;
}

std::vector<AppPowerPoint> appPoints(const std::vector<std::pair<std::string, double>>& apps,
                                     double from, double to, double step) {
    std::vector<AppPowerPoint> points;
    for (double t = from; t <= to + 1e-9; t += step) {
        for (const auto& [name, watts] : apps) {
            points.push_back({name + std::to_string(t), Date(t), name, watts});
        }
    }
    return points;
}

std::vector<DetailAppLegendEntry> legend(const std::vector<std::string>& names) {
    const QColor colours[] = {QColor(255, 112, 67), QColor(41, 121, 255), QColor(171, 71, 188),
                              QColor(29, 185, 84),  QColor(96, 125, 139), QColor(3, 169, 244)};
    std::vector<DetailAppLegendEntry> entries;
    for (std::size_t i = 0; i < names.size(); ++i) {
        entries.push_back({names[i], std::nullopt, colours[i % 6]});
    }
    return entries;
}

// Shows the panel at `width` and lets the chart lay out its plot.
void showAt(QWidget& panel, int width) {
    uitest::layOut(panel, width);
    panel.show();
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::processEvents();
    }
}

// A pointer at a time of the domain, in view coordinates, at the plot's middle height.
QPointF at(const DetailTimeChartView& chart, double seconds) {
    const QRectF plot = chart.plotFrame();
    return QPointF(plot.left() + seconds / 3600.0 * plot.width(), plot.center().y());
}

TEST(TrendChartPanel, SystemPowerScaleReadoutAndGapShading) {
    DetailSystemPowerChartPanel panel;
    // Samples only in the second half of the hour: one leading gap.
    const auto points = powerPoints(1800, 3600, 60, 12);
    panel.setInputs(points, kHour);
    showAt(panel, 640);
    auto* chart = panel.chartView();
    ASSERT_FALSE(chart->plotFrame().isEmpty());
    double largest = 0;
    for (const auto& p : points) {
        largest = std::max(largest, p.totalW);
    }
    EXPECT_DOUBLE_EQ(chart->valueTop(), 1.25 * largest);
    ASSERT_EQ(chart->gaps().size(), 1U);
    EXPECT_EQ(chart->lineSeries()->count(), 31);

    // Over the gap: the no-data tooltip, no readout.
    chart->pointerAt(at(*chart, 600));
    EXPECT_TRUE(chart->hoverState().hoveringNoData);
    EXPECT_FALSE(chart->tooltipRect());
    uitest::savePng(uitest::render(panel, 2), "detail-system-power-no-data-hover");

    // Over data: snapped to the nearest sample; the card stays inside the plot.
    chart->pointerAt(at(*chart, 2425));
    ASSERT_TRUE(chart->hoveredSample());
    EXPECT_EQ(chart->hoveredSample()->timestamp, Date(2400));
    const auto card = chart->tooltipRect();
    ASSERT_TRUE(card);
    EXPECT_GE(card->left(), chart->plotFrame().left());
    EXPECT_LE(card->right(), chart->plotFrame().right());
    uitest::savePng(uitest::render(panel, 2), "detail-system-power-hover");

    // New inputs keep the hover where the pointer is.
    panel.setInputs(powerPoints(1800, 3600, 60, 14), kHour);
    EXPECT_EQ(chart->hoverState().hoveredTimestamp, Date(2400));
    // Leaving the chart clears it.
    chart->pointerAt(std::nullopt);
    EXPECT_TRUE(chart->hoverState().isIdle());
}

// Where nothing measures the machine's power, a period of zeros is no 0 W line but a note; power
// measured earlier in the period is still drawn.
TEST(TrendChartPanel, SystemPowerNotMeasuredIsNoZeroWattLine) {
    DetailSystemPowerChartPanel panel;
    auto zeros = powerPoints(0, 3600, 60, 0);
    for (auto& p : zeros) {
        p.totalW = 0;
    }
    panel.setInputs(zeros, kHour);
    showAt(panel, 640);
    EXPECT_GT(panel.chartView()->lineSeries()->count(), 0);
    EXPECT_TRUE(panel.notMeasuredText().isEmpty());

    panel.setNotMeasured(QStringLiteral("Not measured: there is no battery."));
    EXPECT_EQ(panel.chartView()->lineSeries()->count(), 0);
    EXPECT_FALSE(panel.notMeasuredText().isEmpty());
    // The chart lays out its new value scale on the next turn of the event loop.
    QCoreApplication::processEvents();
    uitest::savePng(uitest::render(panel, 2), "detail-system-power-not-measured");

    auto earlier = zeros;
    earlier.front().totalW = 8.5;
    panel.setInputs(earlier, kHour);
    EXPECT_GT(panel.chartView()->lineSeries()->count(), 0);
    EXPECT_TRUE(panel.notMeasuredText().isEmpty());
}

TEST(TrendChartPanel, SystemPowerScaleFollowsTheLargestValueWithItsFloor) {
    DetailSystemPowerChartPanel panel;
    const auto flat = [](double watts) {
        return std::vector<PowerTrendPoint>{{0, Date(0), watts, 0, 0, 0, false},
                                            {1, Date(3600), watts, 0, 0, 0, false}};
    };
    panel.setInputs(flat(4), kHour);
    EXPECT_DOUBLE_EQ(panel.chartView()->valueTop(), 8.0);
    panel.setInputs(flat(20), kHour);
    EXPECT_DOUBLE_EQ(panel.chartView()->valueTop(), 25.0);
    panel.setInputs({}, kHour);
    EXPECT_DOUBLE_EQ(panel.chartView()->valueTop(), 10.0);
    ASSERT_EQ(panel.chartView()->gaps().size(), 1U);
}

TEST(TrendChartPanel, BatteryLevelHasFixedQuarterTicks) {
    DetailBatteryLevelChartPanel panel;
    panel.setInputs({{0, Date(0), 80}, {1, Date(1800), 57.26}, {2, Date(3600), 40}}, kHour);
    showAt(panel, 640);
    auto* chart = panel.chartView();
    EXPECT_DOUBLE_EQ(chart->valueTop(), 100);
    EXPECT_EQ(chart->valueTicks(), (std::vector<double>{0, 25, 50, 75, 100}));
    chart->pointerAt(at(*chart, 1700));
    ASSERT_TRUE(chart->hoveredSample());
    EXPECT_DOUBLE_EQ(chart->hoveredSample()->value, 57.26);
    EXPECT_EQ(chart->height(), 200);
    uitest::savePng(uitest::render(panel, 2), "detail-battery-level-hover");
}

// A week's chart is drawn again when a rebuild moves what it shows by a quarter of a pixel or
// more (its points, its clock labels), and the readout always shows the newest samples.
TEST(TrendChartPanel, ARebuildRedrawsWhatMovesAndTheReadoutIsAlwaysNew) {
    constexpr double week = 7 * 86400.0;
    const auto levels = [](double from, double newest) {
        std::vector<BatteryLevelPoint> points;
        for (int hour = 0; hour <= 168; ++hour) {
            points.push_back({hour, Date(from + hour * 3600.0), 50 + 30 * std::sin(hour / 5.0)});
        }
        points.back().levelPercent = newest;
        return points;
    };
    // A start just before the clock labels change, found by stepping four seconds at a time.
    double start = 1'700'000'000;
    const auto labelsChange = [](double at) {
        const auto a = DetailChartSupport::timeTicks({Date(at), Date(at + week)}, 10);
        const auto b = DetailChartSupport::timeTicks({Date(at + 4), Date(at + 4 + week)}, 10);
        return a.ticks != b.ticks;
    };
    while (!labelsChange(start)) {
        start += 4;
    }
    start -= 8;
    const auto domain = [&](double from) { return ChartTimeDomain{Date(from), Date(from + week)}; };

    DetailBatteryLevelChartPanel panel;
    panel.setInputs(levels(start - 3600, 60), domain(start));
    showAt(panel, 1280);
    auto* chart = panel.chartView();
    const struct {
        const char* what;
        double from;
        double newest;
        bool redrawn;
        bool labelsMove;
    } steps[] = {
        {"four seconds on", start + 4, 60.02, false, false},
        {"past a clock label", start + 12, 60.02, true, true},
        {"an hour on", start + 3612, 60.02, true, false},
        {"a newest level a pixel higher", start + 3612, 61, true, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const QImage before = uitest::render(panel, 1);
        const auto labels = chart->timeLabels();
        panel.setInputs(levels(step.from - 3600, step.newest), domain(step.from));
        QCoreApplication::processEvents();
        EXPECT_EQ(uitest::render(panel, 1) != before, step.redrawn);
        EXPECT_EQ(chart->domain() == domain(step.from), step.redrawn);
        if (!step.redrawn) {
            EXPECT_EQ(chart->timeLabels(), labels);
        }
        if (step.labelsMove) {
            EXPECT_NE(chart->timeLabels(), labels);
        }
        chart->pointerAt(QPointF(chart->plotFrame().right(), chart->plotFrame().center().y()));
        ASSERT_TRUE(chart->hoveredSample());
        EXPECT_DOUBLE_EQ(chart->hoveredSample()->value, step.newest);
        chart->pointerAt(std::nullopt);
    }
}

TEST(AppChartPanel, StacksVisibleSeriesAndHidesThemFromTheLegend) {
    DetailAppPowerChartPanel panel;
    panel.setInputs(appPoints({{"Firefox", 3}, {"Code", 2}, {"Slack", 1}}, 0, 3600, 120),
                    legend({"Firefox", "Code", "Slack"}), kHour);
    showAt(panel, 640);
    auto* chart = panel.chartView();
    ASSERT_EQ(chart->stacked().bands.size(), 3U);
    EXPECT_DOUBLE_EQ(chart->stacked().maxTotal, 6);
    EXPECT_EQ(chart->areaOf("Code")->upperSeries()->at(0).y(), 5);
    EXPECT_EQ(chart->areaOf("Code")->lowerSeries()->at(0).y(), 3);
    ASSERT_EQ(panel.chips().size(), 3U);

    chart->pointerAt(at(*chart, 1810));
    auto rows = chart->hoverValues();
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].name, "Firefox");
    uitest::savePng(uitest::render(panel, 2), "detail-app-power-hover");

    // A click on a chip hides the series from the stack and the tooltip; the hover survives.
    panel.chips()[0]->click();
    EXPECT_FALSE(panel.chips()[0]->isShown());
    EXPECT_EQ(chart->stacked().bands.size(), 2U);
    EXPECT_DOUBLE_EQ(chart->stacked().maxTotal, 3);
    rows = chart->hoverValues();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].name, "Code");
    uitest::savePng(uitest::render(panel, 2), "detail-app-power-hidden");

    // A live refresh with new points keeps the hidden series hidden.
    panel.setInputs(appPoints({{"Firefox", 4}, {"Code", 2}, {"Slack", 1}}, 0, 3600, 120),
                    legend({"Firefox", "Code", "Slack"}), kHour);
    EXPECT_TRUE(chart->hiddenSeries().contains("Firefox"));
    EXPECT_EQ(chart->stacked().bands.size(), 2U);
    EXPECT_FALSE(panel.chips()[0]->isShown());

    // Hiding everything: one gap over the whole domain, the legend stays.
    panel.toggleSeries("Code");
    panel.toggleSeries("Slack");
    EXPECT_TRUE(chart->stacked().bands.empty());
    ASSERT_EQ(chart->gaps().size(), 1U);
    EXPECT_DOUBLE_EQ(chart->noDataTop(), 5.0);
    chart->pointerAt(at(*chart, 100));
    EXPECT_TRUE(chart->hoverState().hoveringNoData);
    EXPECT_TRUE(panel.legend()->isVisibleTo(&panel));
    // Shown again in its old colour.
    panel.toggleSeries("Firefox");
    EXPECT_EQ(chart->areaOf("Firefox")->brush().color().rgb(), QColor(255, 112, 67).rgb());
}

TEST(AppChartPanel, TooltipListsTheFourLargestAndStaysInsideThePlot) {
    DetailAppEnergyChartPanel panel;
    const std::vector<std::string> names{"A", "B", "C", "D", "E", "F"};
    panel.setInputs(
        appPoints({{"A", 1}, {"B", 6}, {"C", 3}, {"D", 3}, {"E", 0.456}, {"F", 5}}, 0, 3600, 300),
        legend(names), kHour);
    showAt(panel, 520);
    auto* chart = panel.chartView();
    chart->pointerAt(at(*chart, 3590));
    const auto rows = chart->hoverValues();
    ASSERT_EQ(rows.size(), 6U);
    EXPECT_EQ(rows[0].name, "B");
    EXPECT_EQ(rows[1].name, "F");
    EXPECT_EQ(rows[2].name, "C") << "equal values keep the points' order";
    EXPECT_EQ(rows[3].name, "D");
    const auto card = chart->tooltipRect();
    ASSERT_TRUE(card);
    EXPECT_DOUBLE_EQ(card->right(), chart->plotFrame().right() - 8);
    uitest::savePng(uitest::render(panel, 2), "detail-app-energy-hover-right-edge");
}

TEST(PowerDistribution, SegmentsRemainderAndBar) {
    ComponentAverages averages;
    averages.totalW = 20;
    averages.cpuW = 6;
    averages.gpuW = -1;
    averages.aneW = std::numeric_limits<double>::quiet_NaN();
    averages.screenW = 2;
    averages.usbW = 0.01;
    averages.pciW = 0.02;
    averages.ramW = 99; // not shown: the memory figures come separately
    const auto segments = PowerDistribution::segments(averages, 1.5, 0.5);
    ASSERT_EQ(segments.size(), 9U);
    std::vector<std::string> ids;
    for (const auto& s : segments) {
        ids.push_back(s.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"cpu", "gpu", "ram", "memory-controller", "neural",
                                             "pcie", "display", "usb", "other"}));
    EXPECT_DOUBLE_EQ(segments[1].watts, 0);
    EXPECT_DOUBLE_EQ(segments[4].watts, 0);
    EXPECT_DOUBLE_EQ(segments[8].watts, 20 - 6 - 1.5 - 0.5 - 2 - 0.01 - 0.02);
    EXPECT_EQ(segments[2].color, segments[3].color);
    EXPECT_EQ(segments[1].icon, "cpu.fill");
    EXPECT_EQ(segments[0].icon, "cpu");

    // 0.01 W is not in the bar, yet its column reads 10mW.
    const auto visible = PowerDistribution::visibleSegments(segments);
    EXPECT_EQ(visible.size(), 6U);
    // A tiny bucket still gets 3 points.
    const auto widths = PowerDistribution::segmentWidths(visible, 300);
    EXPECT_DOUBLE_EQ(*std::min_element(widths.begin(), widths.end()), 3);

    ComponentAverages more = averages;
    more.totalW = 5; // below the buckets: no remainder
    EXPECT_DOUBLE_EQ(PowerDistribution::segments(more, 1.5, 0.5)[8].watts, 0);
    EXPECT_DOUBLE_EQ(PowerDistribution::barTotal({}), 0.01);
    ComponentAverages one;
    one.cpuW = 4;
    one.totalW = 4;
    const auto single = PowerDistribution::visibleSegments(PowerDistribution::segments(one, 0, 0));
    EXPECT_EQ(PowerDistribution::segmentWidths(single, 300), std::vector<double>{300});

    DetailPowerDistributionPanel panel;
    panel.setInputs(averages, 1.5, 0.5);
    showAt(panel, 640);
    // Buckets without a reading (neural engine, USB at 0.01 W) get no column; CPU, GPU and
    // memory keep theirs, as the counters read them.
    EXPECT_EQ(panel.columnTexts(),
              (std::vector<QString>{"6.0W", "0W", "1.5W", "500mW", "20mW", "2.0W", "10.0W"}));
    EXPECT_EQ(panel.barSegmentRects().size(), 6U);
    uitest::savePng(uitest::render(panel, 2), "detail-power-distribution");

    // A laptop with RAPL counters only: the battery's 9.87 W as CPU, GPU, memory and the rest.
    ComponentAverages laptop;
    laptop.totalW = 9.87;
    laptop.cpuW = 4.4;
    laptop.gpuW = 0.6;
    const auto shown = PowerDistribution::shownColumns(PowerDistribution::segments(laptop, 0, 0));
    std::vector<std::string> shownIds;
    double shownSum = 0;
    for (const auto& s : shown) {
        shownIds.push_back(s.id);
        shownSum += s.watts;
    }
    EXPECT_EQ(shownIds, (std::vector<std::string>{"cpu", "gpu", "ram", "other"}));
    EXPECT_NEAR(shownSum, 9.87, 1e-9);
    // Drawn as such a laptop shows it: without a memory zone its memory reads "—", not 0 W.
    MachineDescription withoutMemoryZone;
    withoutMemoryZone.battery = BatteryPresence::discharging;
    withoutMemoryZone.total = TotalSource::discharge;
    withoutMemoryZone.memoryZone = false;
    DetailPowerDistributionPanel rapl;
    rapl.setInputs(laptop, 0, 0, PowerDistribution::sources(withoutMemoryZone));
    showAt(rapl, 640);
    EXPECT_EQ(rapl.columnTexts(), (std::vector<QString>{"4.4W", "600mW", "—", "4.9W"}));
    uitest::savePng(uitest::render(rapl, 2), "detail-power-distribution-rapl");
}

// A bucket nothing on this machine measures reads "—" with the reason, never 0 W, and stays out
// of the bar: the counters' buckets without counters, the memory without a memory zone, and the
// remainder unless both the whole machine and the counters are measured.
TEST(PowerDistribution, WhatNothingMeasuresIsNotZeroWatts) {
    struct Case {
        const char* name;
        EnergyCounterAccess counters;
        bool wholeMachine;
        bool battery;
        double dramW;
        std::vector<std::string> unmeasured;
        const char* reason;
        bool graphicsZone = true;
    } const cases[] = {
        // A server's packages and memory: no graphics zone, so no GPU figure.
        {"server without a graphics zone",
         EnergyCounterAccess::readable,
         false,
         false,
         2.4,
         {"gpu", "other"},
         "no graphics zone",
         false},
        {"laptop with counters, no DRAM zone",
         EnergyCounterAccess::readable,
         true,
         true,
         0,
         {"ram"},
         "no memory zone"},
        {"desktop with every zone",
         EnergyCounterAccess::readable,
         false,
         false,
         2.4,
         {"other"},
         "rest of the machine"},
        // The remainder is the whole less the counters' parts: without them it is unknown.
        {"laptop without counters",
         EnergyCounterAccess::absent,
         true,
         true,
         0,
         {"cpu", "gpu", "ram", "other"},
         "this machine has no energy counters"},
        {"desktop without counters",
         EnergyCounterAccess::absent,
         false,
         false,
         0,
         {"cpu", "gpu", "ram", "other"},
         "there is no battery"},
        {"counters only root may read",
         EnergyCounterAccess::rootOnly,
         true,
         true,
         0,
         {"cpu", "gpu", "ram", "other"},
         "only root"},
    };
    ComponentAverages averages;
    averages.totalW = 9.87;
    averages.cpuW = 4.4;
    averages.gpuW = 0.6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineDescription machine;
        machine.counters = c.counters;
        machine.memoryZone = c.dramW > 0;
        machine.graphicsZone = c.graphicsZone;
        machine.battery = c.battery ? BatteryPresence::discharging : BatteryPresence::none;
        machine.total = c.wholeMachine ? TotalSource::discharge
                        : c.counters == EnergyCounterAccess::readable
                            ? TotalSource::countersEstimate
                            : TotalSource::none;
        const auto sources = PowerDistribution::sources(machine);
        const auto segments = PowerDistribution::segments(averages, c.dramW, 0, sources);
        std::vector<std::string> unmeasured;
        bool saysWhy = false;
        for (const auto& segment : segments) {
            if (segment.notMeasured) {
                unmeasured.push_back(segment.id);
                EXPECT_EQ(segment.watts, 0);
                saysWhy = saysWhy || segment.notMeasured->find(c.reason) != std::string::npos;
            }
        }
        EXPECT_EQ(unmeasured, c.unmeasured);
        EXPECT_TRUE(saysWhy);
        for (const auto& segment : PowerDistribution::visibleSegments(segments)) {
            EXPECT_FALSE(segment.notMeasured) << segment.id;
        }
        DetailPowerDistributionPanel panel;
        panel.setInputs(averages, c.dramW, 0, sources);
        showAt(panel, 640);
        const auto texts = panel.columnTexts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), QStringLiteral("0W")), 0);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), QStringLiteral("—")),
                  static_cast<std::ptrdiff_t>(c.unmeasured.size()));
    }
}

} // namespace
} // namespace voltaro
