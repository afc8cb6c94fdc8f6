#include "core/graph_types.h"

#include <limits>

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
