#include "core/graph_types.h"

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/snapshot_history_read_model.h"

namespace voltaro {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

TEST(GraphTypesTest, SeriesAndGroupIdsAreLowerCased) {
    const ChartSeries mixed("Safari Technology Preview", {{Date(1.0), 0.0F, 2.0F}});
    EXPECT_EQ(mixed.id(), "safari technology preview");
    EXPECT_EQ(mixed.label, "Safari Technology Preview");
    EXPECT_EQ(ChartSeries("SAFARI technology PREVIEW", {}).id(), mixed.id());
    // Full Unicode mapping, not ASCII only.
    EXPECT_EQ(ChartSeries("\xC3\x89"
                          "DITEUR \xC3\x84",
                          {})
                  .id(),
              "\xC3\xA9"
              "diteur \xC3\xA4");

    const ProcessGroup upper("Mail", 1.0, 2.0, ProcessDrain{}, {});
    const ProcessGroup lower("mail", 1.0, 2.0, ProcessDrain{}, {});
    EXPECT_EQ(upper.id(), "mail");
    EXPECT_EQ(upper.id(), lower.id());
    EXPECT_NE(upper, lower);
}

TEST(GraphTypesTest, NaNMakesValuesAndTheirHoldersUnequal) {
    const ChartPoint point{Date(5.0), 1.0F, kNaNf};
    EXPECT_NE(point, point);

    DetailsPipelineOutput output;
    output.systemPowerPoints = {point};
    EXPECT_NE(output, output);

    const ChartSeries series("Mail", {point});
    EXPECT_NE(series, series);
}

TEST(GraphTypesTest, FieldByFieldEquality) {
    EXPECT_EQ(ComponentAverages::zero,
              (ComponentAverages{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ((ComponentAverages{-0.0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ComponentAverages::zero);

    DetailsPipelineOutput absent;
    DetailsPipelineOutput zeroRate;
    zeroRate.batteryDrainRatePerHour = 0.0;
    EXPECT_NE(absent, zeroRate);

    GraphBuildPayload a;
    a.hiddenTotalWhByID = {{"docker_container-web", 1.5}};
    GraphBuildPayload b = a;
    EXPECT_EQ(a, b);
    b.hiddenTotalWhByID["launchd_service-x"] = 0.0;
    EXPECT_NE(a, b);
}

// "Café" precomposed and with a combining accent.
const std::string kCafeComposed = "Caf\xC3\xA9";
const std::string kCafeDecomposed = "Cafe\xCC\x81";

TEST(GraphTypesTest, TextComparesByCanonicalEquivalence) {
    EXPECT_EQ(ChartSeries(kCafeComposed, {}), ChartSeries(kCafeDecomposed, {}));
    EXPECT_NE(ChartSeries(kCafeComposed, {}), ChartSeries("Cafe", {}));
    EXPECT_EQ(ProcessGroup(kCafeComposed, 1.0, 2.0, ProcessDrain{}, {}),
              ProcessGroup(kCafeDecomposed, 1.0, 2.0, ProcessDrain{}, {}));
    EXPECT_EQ((GraphPeriodSpec{kCafeComposed, 3600.0, 120}),
              (GraphPeriodSpec{kCafeDecomposed, 3600.0, 120}));
    EXPECT_EQ((AppPowerPoint{"1-" + kCafeComposed, Date(1.0), kCafeComposed, 2.0}),
              (AppPowerPoint{"1-" + kCafeDecomposed, Date(1.0), kCafeDecomposed, 2.0}));
    EXPECT_NE((AppPowerPoint{"1", Date(1.0), kCafeComposed, 2.0}),
              (AppPowerPoint{"1", Date(1.0), "Cafe", 2.0}));

    // Map keys too, with values still compared.
    GraphBuildPayload composed;
    composed.processTotalWhByID = {{"7-" + kCafeComposed, 1.5}, {"8-mail", 0.5}};
    composed.processSubprocessesByID = {{"7-" + kCafeComposed, {ProcessDrain{}}}};
    GraphBuildPayload decomposed;
    decomposed.processTotalWhByID = {{"7-" + kCafeDecomposed, 1.5}, {"8-mail", 0.5}};
    decomposed.processSubprocessesByID = {{"7-" + kCafeDecomposed, {ProcessDrain{}}}};
    EXPECT_EQ(composed, decomposed);
    decomposed.processTotalWhByID["7-" + kCafeDecomposed] = 2.5;
    EXPECT_NE(composed, decomposed);

    DetailsPipelineOutput a;
    a.hiddenTotalWhByID = {{"launchd_service-" + kCafeComposed, 1.0}};
    DetailsPipelineOutput b;
    b.hiddenTotalWhByID = {{"launchd_service-" + kCafeDecomposed, 1.0}};
    EXPECT_EQ(a, b);
    b.hiddenTotalWhByID = {{"launchd_service-Cafe", 1.0}};
    EXPECT_NE(a, b);

    // Two different malformed bytes are not both read as U+FFFD.
    EXPECT_NE(ChartSeries("x\xFF", {}), ChartSeries("x\xFE", {}));
    // Snapshot rows keep their own byte-wise equality.
    EXPECT_NE(ProcessGroup("Mail", 1.0, 2.0, ProcessDrain{.name = kCafeComposed}, {}),
              ProcessGroup("Mail", 1.0, 2.0, ProcessDrain{.name = kCafeDecomposed}, {}));
}

// The two largest read models spell out their equality; every field must take part in it.
TEST(GraphTypesTest, EqualityOfTheReadModelsSeesEveryField) {
    const ChartPoint point{Date(1.0), 1.0F, 2.0F};
    const std::function<void(DetailsPipelineOutput&)> outputChanges[] = {
        [&](auto& o) { o.systemPowerPoints = {point}; },
        [&](auto& o) { o.processPowerPoints = {point}; },
        [&](auto& o) { o.componentPowerPoints = {point}; },
        [&](auto& o) { o.unattributedPowerPoints = {point}; },
        [&](auto& o) { o.batteryLevelPoints = {point}; },
        [](auto& o) { o.onBatteryPower = true; },
        [](auto& o) { o.batteryDrainRatePerHour = 1.0; },
        [](auto& o) { o.appPowerSeries = {ChartSeries("Mail", {})}; },
        [](auto& o) { o.appEnergySeries = {ChartSeries("Mail", {})}; },
        [](auto& o) { o.processGroups = {ProcessGroup("Mail", 0, 0, {}, {})}; },
        [](auto& o) { o.hiddenDrains = {HiddenDrain{}}; },
        [](auto& o) {
            o.hiddenTotalWhByID = {{"x", 0.0}};
        },
        [](auto& o) { o.componentAverages.pciW = 1.0; },
        [](auto& o) { o.energySummary.trackerWh = 1.0; },
        [](auto& o) { o.rangeSnapshot.unattributedW = 1.0; },
        [](auto& o) { o.metrics.totalMs = 1.0; },
        [](auto& o) { o.snapshotCount = 1; },
        [](auto& o) { o.windowStart = Date(1.0); },
        [](auto& o) { o.windowEnd = Date(1.0); },
    };
    for (std::size_t index = 0; index < std::size(outputChanges); ++index) {
        DetailsPipelineOutput changed;
        outputChanges[index](changed);
        EXPECT_NE(changed, DetailsPipelineOutput{}) << "field " << index;
        EXPECT_EQ(changed, changed) << "field " << index;
    }

    const std::function<void(GraphBuildPayload&)> payloadChanges[] = {
        [](auto& p) { p.selectedRangeSnapshot.totalDischargeW = 1.0; },
        [](auto& p) { p.rangeEnergySummary.totalWh = 1.0; },
        [](auto& p) { p.rangeComponentAverage.totalW = 1.0; },
        [](auto& p) {
            p.processTotalWhByID = {{"1-a", 0.0}};
        },
        [](auto& p) {
            p.processSubprocessesByID = {{"1-a", {}}};
        },
        [](auto& p) {
            p.hiddenTotalWhByID = {{"x", 0.0}};
        },
        [](auto& p) { p.rangeProcesses = {ProcessDrain{}}; },
        [](auto& p) { p.rangeHidden = {HiddenDrain{}}; },
        [](auto& p) { p.batteryLevel = {BatteryLevelPoint{}}; },
        [](auto& p) { p.batteryDrainRatePerHour = 0.0; },
        [](auto& p) { p.smoothedTrend = {PowerTrendPoint{}}; },
        [](auto& p) { p.energyTrend = {EnergyTrendPoint{}}; },
        [](auto& p) { p.appPowerTrend = {AppPowerPoint{}}; },
        [](auto& p) { p.appEnergyTrend = {AppPowerPoint{}}; },
        [](auto& p) { p.metrics.appSeriesMs = 1.0; },
    };
    for (std::size_t index = 0; index < std::size(payloadChanges); ++index) {
        GraphBuildPayload changed;
        payloadChanges[index](changed);
        EXPECT_NE(changed, GraphBuildPayload{}) << "field " << index;
        EXPECT_EQ(changed, changed) << "field " << index;
    }
}

TEST(SnapshotHistoryReadModelTest, EqualityCoversSnapshotsAndSummary) {
    DrainSnapshot snapshot;
    snapshot.totalDischargeW = 4.0;
    const SnapshotHistoryReadModel model{{snapshot}, {10.0, 6.0, 2.5, 0.1}};
    EXPECT_EQ(model, (SnapshotHistoryReadModel{{snapshot}, {10.0, 6.0, 2.5, 0.1}}));
    EXPECT_NE(model, (SnapshotHistoryReadModel{{snapshot}, {10.0, 6.0, 2.5, 0.2}}));
    EXPECT_NE(model, (SnapshotHistoryReadModel{{snapshot, snapshot}, {10.0, 6.0, 2.5, 0.1}}));
}

} // namespace
} // namespace voltaro
