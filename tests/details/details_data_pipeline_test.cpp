// The live details pipeline, end to end and stage by stage.

#include <gtest/gtest.h>

#include "details/details_data_pipeline.h"
#include "details/details_pipeline_stages.h"
#include "details_test_support.h"
#include "profiler_capture.h"

namespace voltaro {
namespace {

using namespace details_testing;
namespace stages = DetailsDataPipeline::stages;

// Runs the details pipeline from raw snapshots to finished output and checks the figures, series,
// groups and profiler events it yields. Raw snapshots are cut to a time window, named, aggregated
// and then built into charts, in that order; the fallback snapshot stands in when there are none.
// A few tests call a single stage or pass covered seconds along with the snapshots. The fallback's
// time, watts and name differ from the test data, so a value taken from it by mistake shows up.
const DrainSnapshot kPipelineFallback =
    snapshot(5000.0, 9.0, {process(1, "fallback", 2.0, "Fallback")});

// The default window of 1e9 s is far longer than the data in these tests, so no snapshot is
// filtered out and a test sees just the effect of the budget and the later stages.
DetailsPipelineOutput rebuild(const Snapshots& raw, double windowSeconds = 1e9,
                              std::optional<std::int64_t> budget = std::nullopt) {
    return DetailsDataPipeline::rebuild(raw, kPipelineFallback, windowSeconds, budget);
}

TEST(DetailsDataPipelineTest, EmptyInputIsBuiltAroundTheFallback) {
    ProfilerCapture capture;
    const auto output = DetailsDataPipeline::rebuild({}, kPipelineFallback, 3600.0, std::nullopt,
                                                     capture.context());
    // The count is 1, not 0, because the fallback becomes a real member of the window. The filter
    // event below shows the same step as raw 0 and windowed 1.
    EXPECT_EQ(output.snapshotCount, 1);
    EXPECT_EQ(output.rangeSnapshot, kPipelineFallback);
    ASSERT_EQ(output.systemPowerPoints.size(), 1U);
    EXPECT_EQ(output.systemPowerPoints[0].xOffset, 0.0F);
    EXPECT_EQ(output.systemPowerPoints[0].y, 9.0F);
    // A single snapshot has no interval, so no application has gathered energy and no series is
    // drawn, while the system power chart still gets its one point.
    EXPECT_TRUE(output.appPowerSeries.empty());
    // No interval: the averages describe the fallback itself.
    EXPECT_EQ(output.componentAverages.totalW, 9.0);
    EXPECT_EQ(output.componentAverages.processW, 2.0);
    EXPECT_EQ(output.energySummary, EnergyUsageSummary{});
    ASSERT_EQ(output.processGroups.size(), 1U);
    EXPECT_EQ(output.processGroups[0].canonicalName, "Fallback");

    const auto events = capture.events();
    // Each stage reports once and in the order it runs. A new stage or a changed order breaks the
    // fixed indexes here and in the legacy naming test.
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(events[0].component, "app.details.pipeline.windowFilter");
    EXPECT_EQ(events[0].context.at("raw"), "0");
    EXPECT_EQ(events[0].context.at("windowed"), "1");
    EXPECT_EQ(events[0].correlationID, "details-test-1");
    EXPECT_EQ(events[0].parentComponent, std::optional<std::string>("app.details"));
    EXPECT_EQ(events[1].component, "app.details.pipeline.naming");
    EXPECT_EQ(events[1].context.at("mode"), "stored");
    EXPECT_EQ(events[2].component, "app.details.pipeline.aggregation");
    EXPECT_EQ(events[3].component, "app.details.pipeline.chartBuild");
}

TEST(DetailsDataPipelineTest, LegacyNamingWhenAProcessHasNoStoredName) {
    ProfilerCapture capture;
    const Snapshots raw = {snapshot(0.0, 5.0, {process(1, "/usr/bin/unnamed", 2.0)})};
    DetailsDataPipeline::rebuild(raw, kPipelineFallback, 3600.0, std::nullopt, capture.context());
    // Event 1 is the naming stage, after the window filter. The output is dropped since the mode
    // can be seen in the event alone.
    EXPECT_EQ(capture.events().at(1).context.at("mode"), "legacy");
}

TEST(DetailsDataPipelineTest, StopBeforeTheCallGivesTheCancelledOutput) {
    std::stop_source source;
    source.request_stop();
    const auto output =
        DetailsDataPipeline::rebuild(steadyHistory(10, 10.0, 3.0), kPipelineFallback, 3600.0, 120,
                                     std::nullopt, source.get_token());
    // A cancelled run is compared as a whole, so nothing from the history may leak into it. The
    // bounds and the range snapshot come from the fallback, not from the ten snapshots passed in.
    DetailsPipelineOutput expected;
    expected.rangeSnapshot = kPipelineFallback;
    expected.windowStart = kPipelineFallback.timestamp;
    expected.windowEnd = kPipelineFallback.timestamp;
    EXPECT_EQ(output, expected);
}

TEST(DetailsDataPipelineTest, PowerSeriesAreThinnedToTheBudget) {
    struct Case {
        std::size_t snapshots;
        std::optional<std::int64_t> budget;
        std::size_t points;
    };
    // The stride is the count divided by the budget, rounded down, and the last point is added if
    // the stride misses it. The budget is therefore no hard limit: 599 / 300 gives 1 and keeps all
    // 599, while 600 / 300 gives 2 and keeps 300 even indexes plus 599.
    const Case cases[] = {
        {599, std::nullopt, 599}, // absent: 300, stride 1
        {600, std::nullopt, 301}, // stride 2: 0, 2, ... 598 and 599
        {600, 300, 301},
        {10, 0, 10}, // 0 counts as 1: stride 10 keeps 0 and the last
    };
    for (const auto& c : cases) {
        const auto output = rebuild(steadyHistory(c.snapshots, 10.0, 4.0), 1e9, c.budget);
        // An absent budget does not equal 0, so just the zero-budget row expects 2 points, indexes
        // 0 and 9, and its points column is not read.
        const std::size_t expected = c.budget == 0 ? 2 : c.points;
        EXPECT_EQ(output.systemPowerPoints.size(), expected) << c.snapshots;
        EXPECT_EQ(output.processPowerPoints.size(), expected);
        // The newest reading must survive thinning. With 600 snapshots it has index 599, which a
        // stride of 2 would skip, and time 1000 + 5990 s.
        EXPECT_EQ(output.systemPowerPoints.back().timestamp,
                  Date(1000.0 + 10.0 * static_cast<double>(c.snapshots - 1)));
    }
}

TEST(DetailsDataPipelineTest, BatteryLevelsThinWithTheirOwnStride) {
    Snapshots raw;
    for (int i = 0; i < 100; ++i) {
        auto s = snapshot(i * 10.0, 5.0);
        // Half of the snapshots carry a level, so the two counts lead to different strides: 100 /
        // 40 gives 2 for power, 50 / 40 gives 1 for levels. Sharing the power stride would leave
        // 26 levels instead of 50.
        if (i % 2 == 0) {
            s = withBattery(s, true, 100.0 - i * 0.01);
        }
        raw.push_back(s);
    }
    // 50 levels with a budget of 40: stride 1, every level.
    EXPECT_EQ(rebuild(raw, 1e9, 40).batteryLevelPoints.size(), 50U);
}

TEST(DetailsDataPipelineTest, SixApplicationsWithTheMostEnergyGetSeries) {
    Snapshots raw;
    for (int i = 0; i < 3; ++i) {
        std::vector<ProcessDrain> rows;
        for (int app = 1; app <= 7; ++app) {
            // The app number doubles as its watts, so the order by energy is known beforehand and
            // App 1 is the one left out of the six.
            rows.push_back(
                process(app, "app" + std::to_string(app), app, "App " + std::to_string(app)));
        }
        raw.push_back(snapshot(i * 60.0, 40.0, rows));
    }
    const auto output = rebuild(raw);
    std::vector<std::string> labels;
    for (const auto& series : output.appPowerSeries) {
        labels.push_back(series.label);
    }
    EXPECT_EQ(labels,
              (std::vector<std::string>{"App 7", "App 6", "App 5", "App 4", "App 3", "App 2"}));
    // The id is the label in lower case.
    EXPECT_EQ(output.appPowerSeries[0].id(), "app 7");
    ASSERT_EQ(output.appEnergySeries.size(), 6U);
    // 7 W for two minutes.
    EXPECT_FLOAT_EQ(output.appEnergySeries[0].points.back().y, 7.0F * 2.0F / 60.0F);
}

TEST(DetailsDataPipelineTest, ApplicationPowerStartsAtItsFirstSampleThenAverages) {
    const Snapshots raw = {
        snapshot(0.0, 10.0, {process(1, "a", 8.0, "A")}),
        snapshot(10.0, 10.0, {process(1, "a", 4.0, "A")}),
        snapshot(20.0, 10.0, {process(1, "a", 0.0, "A")}),
    };
    const auto output = rebuild(raw);
    ASSERT_EQ(output.appPowerSeries.size(), 1U);
    const auto& points = output.appPowerSeries[0].points;
    ASSERT_EQ(points.size(), 3U);
    // The curve starts at the first reading rather than climbing from zero. Each later 10 s step
    // moves it a quarter of the way to the new reading: 8 + (4 - 8) / 4 = 7, then 7 + (0 - 7) / 4
    // = 5.25.
    EXPECT_FLOAT_EQ(points[0].y, 8.0F);
    EXPECT_FLOAT_EQ(points[1].y, 7.0F);
    EXPECT_FLOAT_EQ(points[2].y, 5.25F);
    EXPECT_FLOAT_EQ(points[2].xOffset, 20.0F);
}

TEST(DetailsDataPipelineTest, EnergySeriesCapsLongGaps) {
    const Snapshots raw = {
        snapshot(0.0, 10.0, {process(1, "a", 6.0, "A")}),
        snapshot(120.0, 10.0, {process(1, "a", 6.0, "A")}),
        snapshot(240.0, 10.0, {process(1, "a", 6.0, "A")}),
    };
    const auto output = rebuild(raw);
    ASSERT_EQ(output.appEnergySeries.size(), 1U);
    const auto& points = output.appEnergySeries[0].points;
    // The running sum starts at 0 and each 120 s gap adds only 60 s: 6 W * 60 / 3600 = 0.1 Wh.
    // Uncapped, the points would be 0.2 and 0.4. This is the same limit the aggregated totals use,
    // so chart and totals agree.
    EXPECT_FLOAT_EQ(points[0].y, 0.0F);
    EXPECT_FLOAT_EQ(points[1].y, 0.1F);
    EXPECT_FLOAT_EQ(points[2].y, 0.2F);
}

TEST(DetailsDataPipelineTest, DrainRateWorkedNumbers) {
    using Level = stages::BatteryLevelSample;
    const Date t(100000.0);
    struct Case {
        const char* what;
        std::vector<Level> recent;
        std::optional<double> rate;
    };
    const Level first{Date(0.0), 100.0};
    const Level last{t, 70.0};
    // The rate is percent per hour and negative while the level falls: -1 % in 600 s is -6. Two
    // recent levels settle the matter even if they stand too close, so 20 s apart gives no rate
    // and not the one from first and last. With a single recent level the whole window is used:
    // -30 % over 27.8 h, about -1.08.
    const Case cases[] = {
        {"80 % at T - 600 s, 79 % at T", {{t.addingSeconds(-600), 80.0}, {t, 79.0}}, -6.0},
        {"recent levels 20 s apart", {{t.addingSeconds(-20), 80.0}, {t, 79.0}}, std::nullopt},
        {"one recent level: first and last of the window",
         {{t, 79.0}},
         -30.0 / (100000.0 / 3600.0)},
    };
    for (const auto& c : cases) {
        const auto rate = stages::calculateDrainRate(first, last, c.recent);
        // Checked before the values are read: once both sides agree, a present rate means c.rate
        // may be dereferenced too.
        ASSERT_EQ(rate.has_value(), c.rate.has_value()) << c.what;
        if (rate) {
            EXPECT_NEAR(*rate, *c.rate, 1e-9) << c.what;
        }
    }
    EXPECT_EQ(stages::calculateDrainRate(std::nullopt, last, {}), std::nullopt);
}

TEST(DetailsDataPipelineTest, GroupsHiddenDrainsAndAverages) {
    auto unnamed = process(2, "/usr/bin/worker", 1.0);
    // The display name differs from the path's last part by its capital letter, so "Worker" in the
    // group list proves that the stored name was used.
    unnamed.displayName = "Worker";
    const Snapshots raw = {
        withHidden(
            withBattery(snapshot(0.0, 10.0, {process(1, "a", 4.0, "Alpha"), unnamed}), true, 50.0),
            {docker("one", 1.0), docker("three", 3.0), docker("two", 2.0)}),
        withHidden(
            withBattery(snapshot(36.0, 10.0, {process(1, "a", 4.0, "Alpha"), unnamed}), true, 49.0),
            {docker("one", 1.0), docker("three", 3.0), docker("two", 2.0)}),
    };
    const auto output = rebuild(raw);
    std::vector<double> hidden;
    for (const auto& h : output.hiddenDrains) {
        hidden.push_back(h.drainW);
    }
    // The input order is 1, 3, 2 W, so this holds only if the pipeline sorts by falling watts.
    EXPECT_EQ(hidden, (std::vector<double>{3.0, 2.0, 1.0}));
    EXPECT_NEAR(output.hiddenTotalWhByID.at("docker_container-three"), 0.03, 1e-12);

    ASSERT_EQ(output.processGroups.size(), 2U);
    EXPECT_EQ(output.processGroups[0].canonicalName, "Alpha");
    // Both snapshots carry equal readings 0.01 h apart, so energies are watts times 0.01: 4 W for
    // Alpha gives 0.04 Wh, and the 10 W total gives 0.1 Wh, all of it on battery.
    EXPECT_NEAR(output.processGroups[0].totalEnergyWh, 0.04, 1e-12);
    EXPECT_EQ(output.processGroups[1].canonicalName, "Worker");
    EXPECT_EQ(output.processGroups[1].id(), "worker");

    EXPECT_TRUE(output.onBatteryPower);
    EXPECT_NEAR(output.componentAverages.totalW, 10.0, 1e-12);
    EXPECT_NEAR(output.componentAverages.processW, 5.0, 1e-12);
    EXPECT_NEAR(output.energySummary.totalWh, 0.1, 1e-12);
    EXPECT_NEAR(output.energySummary.batteryWh, 0.1, 1e-12);
    EXPECT_NEAR(output.energySummary.trackedHours, 0.01, 1e-12);
    EXPECT_EQ(output.snapshotCount, 2);
    EXPECT_EQ(output.windowStart, Date(0.0));
    EXPECT_EQ(output.windowEnd, Date(36.0));
    EXPECT_EQ(output.rangeSnapshot, raw.back());
    // Timings vary from run to run, so only their relation can be tested: the total includes the
    // chart stage.
    EXPECT_GE(output.metrics.totalMs, output.metrics.chartBuildMs);
}

TEST(DetailsDataPipelineTest, SteadyLowPowerProcessOverAnHour) {
    // 0.2 W at 1 s sampling: each interval holds 0.2 / 3600 Wh, far below any display cut-off.
    Snapshots raw;
    for (int i = 0; i <= 3600; ++i) {
        raw.push_back(snapshot(i, 5.0,
                               {process(7, "/usr/bin/quiet", 0.2, "Quiet"),
                                process(8, "/usr/bin/busy", 4.0, "Busy")}));
    }
    // The budget of 60 thins the charts, but energy has to come from all 3600 intervals. Dropping
    // each one as too small, at about 0.00006 Wh, would lose the whole 0.2 Wh.
    const auto output = DetailsDataPipeline::rebuild(raw, kPipelineFallback, 3600.0, 60);
    const auto quiet =
        std::find_if(output.processGroups.begin(), output.processGroups.end(),
                     [](const ProcessGroup& g) { return g.canonicalName == "Quiet"; });
    ASSERT_NE(quiet, output.processGroups.end());
    // The tolerance is one percent, which is the energy of 36 one-second intervals.
    EXPECT_NEAR(quiet->totalEnergyWh, 0.2, 0.002);
}

TEST(DetailsDataPipelineTest, AveragedBucketsCountTheirOwnSampledTime) {
    // Buckets of 320 s at 10 W with an application at 4 W; a stored reading before them.
    const auto bucket = [](double end, double watts) {
        // A bucket is stamped with its end time. The application stays at 4 W whatever the total,
        // so its expected energy is 4 W times the seconds counted.
        return snapshot(end, watts, {process(1, "/usr/bin/app", 4.0, "App")});
    };
    struct Case {
        const char* what;
        std::vector<DrainSnapshot> raw;
        // Runs parallel to raw, one entry for each snapshot: the seconds a bucket holds, 0 for an
        // ordinary stored reading, or kDrawnOnlySeconds for one that adds to the line but not to
        // the energy. Left empty, it selects the ordinary capped intervals.
        std::vector<double> covered;
        double totalWh;
        double appWh;
    };
    // A bucket's energy is its own watts times its own seconds, free of the 60 s cap and of the
    // rule that drops very short gaps. Three full buckets give 10 W * 960 / 3600 = 2.67 Wh, where
    // two capped gaps would give 0.33. In the last case the 30 W readings add nothing, and the
    // bucket counts its 300 s although a drawn reading shares its timestamp.
    const Case cases[] = {
        // Each bucket its own 320 s, the first one included, not a capped minute between them.
        {"three full buckets",
         {bucket(320, 10), bucket(640, 10), bucket(960, 10)},
         {320, 320, 320},
         10.0 * 960 / 3600,
         4.0 * 960 / 3600},
        {"a partly filled bucket counts what it holds",
         {bucket(320, 10), bucket(400, 10)},
         {320, 80},
         10.0 * 400 / 3600,
         4.0 * 400 / 3600},
        // A stored reading 30 s before: its interval into the bucket is the bucket's own time.
        {"a stored reading before",
         {bucket(-30, 10), bucket(320, 10)},
         {0, 320},
         10.0 * 320 / 3600,
         4.0 * 320 / 3600},
        {"ordinary readings keep the capped intervals",
         {bucket(0, 10), bucket(300, 10)},
         {},
         10.0 * 60 / 3600,
         4.0 * 60 / 3600},
        // A bucket that has just begun stands 0.2 s after the full one: both count.
        {"a bucket begun 0.2 s after a full one",
         {bucket(320, 10), bucket(320.2, 10)},
         {320, 0.2},
         10.0 * 320.2 / 3600,
         4.0 * 320.2 / 3600},
        // Readings inside a lone bucket's time draw its line; its energy is its own.
        {"readings drawn beside a lone bucket",
         {bucket(100, 10), bucket(110, 30), bucket(200, 30), bucket(320, 10), bucket(320, 10)},
         {DetailsDataPipeline::kDrawnOnlySeconds, DetailsDataPipeline::kDrawnOnlySeconds,
          DetailsDataPipeline::kDrawnOnlySeconds, DetailsDataPipeline::kDrawnOnlySeconds, 300},
         10.0 * 300 / 3600,
         4.0 * 300 / 3600},
    };
    for (const auto& c : cases) {
        const auto output = DetailsDataPipeline::rebuild(c.raw, c.covered, kPipelineFallback, 28800,
                                                         std::int64_t{90});
        EXPECT_NEAR(output.energySummary.totalWh, c.totalWh, 1e-9) << c.what;
        ASSERT_EQ(output.processGroups.size(), 1U) << c.what;
        EXPECT_NEAR(output.processGroups[0].totalEnergyWh, c.appWh, 1e-9) << c.what;
        // The energy chart ends at the same figure.
        ASSERT_EQ(output.appEnergySeries.size(), 1U) << c.what;
        // The chart has to skip drawn-only readings and count covered seconds just as the group
        // totals do, or one application would show two different energies.
        EXPECT_NEAR(output.appEnergySeries[0].points.back().y, c.appWh, 1e-6) << c.what;
    }
}

} // namespace
} // namespace voltaro
