/*
 * Tests the value records behind the battery and details surfaces by calling the free functions
 * that build them, without a view model. One part turns a status sample into battery figures, a
 * condition label and a time remaining with its source. The other merges averaged buckets with
 * stored rows into the points of a chart and the seconds each point accounts for. Most tests are
 * tables of inputs and expected results. The estimator passed to buildBatteryRuntimeInfo is the
 * one object that can remember earlier calls, so the table builds a new one for each case.
 */
#include "viewmodel/battery_runtime_info.h"
#include "viewmodel/details_read_model_window.h"

#include "view_model_test_support.h"

#include <gtest/gtest.h>

namespace voltaro::testing {
namespace {

// The other fields keep their defaults, so the label under test can only follow from these two
// capacities.
BatteryRuntimeInfo capacities(std::optional<std::int64_t> maxMah,
                              std::optional<std::int64_t> designMah) {
    BatteryRuntimeInfo info;
    info.maxCapacityMah = maxMah;
    info.designCapacityMah = designMah;
    return info;
}

TEST(BatteryRuntimeInfoTest, ConditionLabel) {
    struct Case {
        std::optional<std::int64_t> maxMah;
        std::optional<std::int64_t> designMah;
        const char* expected;
    };
    // The limits are 80 % and 60 % of the design capacity, and both belong to the better label:
    // 4000 of 5000 is still "Normal", 3000 of 5000 still "Service Recommended". A design capacity
    // of 0 allows no ratio and counts as unknown, while a maximum of 0 or below is taken as a
    // reading and gets the worst label.
    const Case cases[] = {
        {4000, 5000, "Normal"},
        {3999, 5000, "Service Recommended"},
        {3000, 5000, "Service Recommended"},
        {2999, 5000, "Service Battery"},
        {5600, 5000, "Normal"},
        {4000, 0, "Unknown"},
        {0, 5000, "Service Battery"},
        {-10, 5000, "Service Battery"},
        {std::nullopt, 5000, "Unknown"},
        {4000, std::nullopt, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conditionLabel(capacities(c.maxMah, c.designMah)), c.expected);
    }
}

TEST(BatteryRuntimeInfoTest, MinutesAndTheirSource) {
    struct Case {
        const char* name;
        BatteryStatusSample status;
        std::optional<std::int64_t> expectedMinutes;
        const char* expectedSource;
    };
    auto charging = [](std::optional<std::int64_t> system) {
        auto s = battery(60, true, true);
        s.systemTimeRemainingMinutes = system;
        return s;
    };
    // The system's own estimate is passed along with the energy and power, so a case can show
    // which of the two wins.
    auto onBattery = [](double level, std::optional<double> remainingWh,
                        std::optional<double> dischargeW, std::optional<std::int64_t> system) {
        auto s = battery(level, false, false);
        s.remainingWh = remainingWh;
        s.dischargeWatts = dischargeW;
        s.systemTimeRemainingMinutes = system;
        return s;
    };
    // Full and on the adapter, yet with energy and power that would model 240 minutes: the
    // expected 30 shows that external power alone rules the model out.
    auto adapterFull = battery(100, false, true);
    adapterFull.systemTimeRemainingMinutes = 30;
    adapterFull.remainingWh = 40;
    adapterFull.dischargeWatts = 10;
    // On battery, 40 Wh at 10 W gives 4 h, so the model's 240 minutes beat the system's 180.
    // System figures of 0 and -1 mean no estimate, and 5000 is held to 1440 minutes, one day. At a
    // level of 0.05 % the result is 0 whatever energy is reported, and the source still reads
    // "model".
    const Case cases[] = {
        {"charging", charging(95), 95, "system"},
        {"charging, 0", charging(0), std::nullopt, "system"},
        {"charging, -1", charging(-1), std::nullopt, "system"},
        {"charging, long", charging(5000), 1440, "system"},
        {"adapter, full", adapterFull, 30, "system"},
        {"model", onBattery(80, 40, 10, 180), 240, "model"},
        {"no model", onBattery(80, std::nullopt, std::nullopt, 180), 180, "system"},
        {"neither", onBattery(80, std::nullopt, std::nullopt, std::nullopt), std::nullopt,
         "system"},
        {"empty battery", onBattery(0.05, 40, 10, 180), 0, "model"},
    };
    for (const auto& c : cases) {
        // The estimator keeps its last modeled runtime, so sharing one could let a case influence
        // the next.
        RuntimeEstimator estimator;
        const auto info = buildBatteryRuntimeInfo(c.status, 0.0, Date(700000000.0), estimator, {});
        EXPECT_EQ(info.estimatedMinutesRemaining, c.expectedMinutes) << c.name;
        EXPECT_EQ(info.estimateSource, c.expectedSource) << c.name;
        EXPECT_EQ(info.levelPercent, c.status.levelPercent);
    }
}

TEST(BatteryRuntimeInfoTest, OnExternalPowerTheStabiliserIsLeftAlone) {
    RuntimeEstimator estimator;
    auto status = battery(60, true, true);
    status.remainingWh = 40;
    status.dischargeWatts = 10;
    // The returned record is ignored on purpose; what matters is that the call stored no modeled
    // runtime, although 40 Wh and 10 W would be enough to compute one.
    buildBatteryRuntimeInfo(status, 10.0, Date(700000000.0), estimator, {});
    EXPECT_FALSE(estimator.lastModeledRuntimeMinutes());
}

TEST(BatteryRuntimeInfoTest, CopiesTheBatteryFiguresAndComparesFieldByField) {
    auto status = battery(70, false, true);
    status.cycleCount = 321;
    status.voltageMV = 12000;
    status.amperageMa = -800;
    status.temperatureCentiC = 3012;
    status.designCapacityMah = 5000;
    status.maxCapacityMah = 4500;
    status.currentCapacityMah = 3150;
    status.nominalChargeCapacityMah = 4600;
    status.designCycleCount = 1000;
    status.serialNumber = "SN1";
    status.deviceName = "BAT0";
    status.fullyCharged = false;
    status.adapterWatts = 65;
    status.adapterName = "USB-C";
    RuntimeEstimator estimator;
    const auto info = buildBatteryRuntimeInfo(status, 5.0, Date(700000000.0), estimator, {});
    EXPECT_EQ(info.cycleCount, 321);
    EXPECT_EQ(info.amperageMa, -800);
    EXPECT_EQ(info.nominalChargeCapacityMah, 4600);
    EXPECT_EQ(info.serialNumber, "SN1");
    EXPECT_EQ(info.adapterWatts, 65);
    EXPECT_TRUE(info.externalPowerConnected);
    // A copy that differs in one text field must already compare unequal.
    auto other = info;
    other.adapterName = "Barrel";
    EXPECT_NE(info, other);
}

DrainSnapshot recordAt(double seconds, double watts) {
    DrainSnapshot snapshot;
    snapshot.timestamp = Date(seconds);
    snapshot.totalDischargeW = watts;
    return snapshot;
}

// A bucket whose data begins `dataStart` after its start; its point stands where the data ends.
FrontendAggregationStore::SyntheticBucket bucket(double start, double covered, double watts,
                                                 double dataStart = 0) {
    // With bucket(0, 10, 4, 20) the bucket starts at 0, its data runs from 20 to 30, and its point
    // stands at 30 with 10 covered seconds.
    return {recordAt(start + dataStart + covered, watts), Date(start), covered,
            Date(start + dataStart)};
}

TEST(DetailsReadModelWindowTest, AveragedBucketsWinWhereTheyExist) {
    // Marks stored rows that shape the line inside a bucket's time; the bucket's own point already
    // accounts for those seconds.
    constexpr double kDrawn = DetailsDataPipeline::kDrawnOnlySeconds;
    using Pairs = std::vector<std::pair<double, double>>;
    const auto timesAndWatts = [](const DetailsWindowInput& input) {
        Pairs result;
        for (const auto& s : input.snapshots) {
            result.emplace_back(s.timestamp.secondsSinceReferenceDate, s.totalDischargeW);
        }
        return result;
    };
    struct Case {
        const char* what;
        std::vector<FrontendAggregationStore::SyntheticBucket> synthetic;
        std::vector<DrainSnapshot> stored;
        Pairs window;
        std::vector<double> covered;
    };
    // Plain stored rows are expected with 0 covered seconds, bucket points with their own. In the
    // case with rows before the first bucket, the row at 9.999 stays and the one at 10 goes,
    // because the limit is strict; the row at 25 lies in the gap between 15 and 30 and goes too.
    const Case cases[] = {
        {"no buckets: the stored window",
         {},
         {recordAt(1, 1), recordAt(2, 2)},
         {{1, 1}, {2, 2}},
         {0, 0}},
        {"no stored rows: the buckets in time order",
         {bucket(10, 10, 5), bucket(0, 10, 4)},
         {},
         {{10, 4}, {20, 5}},
         {10, 10}},
        {"one bucket and no stored rows", {bucket(0, 4, 4)}, {}, {{4, 4}}, {4}},
        // The rows inside its time draw the line; its energy is its own.
        {"one bucket draws no line: the stored rows beside it",
         {bucket(0, 30, 4)},
         {recordAt(-5, 3), recordAt(3, 1), recordAt(20, 2)},
         {{-5, 3}, {3, 1}, {20, 2}, {30, 4}},
         {0, kDrawn, kDrawn, 30}},
        // After a restart a bucket can begin long before the first row the aggregation saw:
        // the stored rows stand for the time up to there.
        {"a bucket whose data begins after its start",
         {bucket(0, 10, 4, 20), bucket(30, 10, 5)},
         {recordAt(5, 1), recordAt(15, 2), recordAt(25, 3), recordAt(35, 6)},
         {{5, 1}, {15, 2}, {30, 4}, {40, 5}},
         {0, 0, 10, 10}},
        // Stored rows before the earliest bucket's start are kept; inside its time or after it
        // (also in gaps) they are already counted and are dropped.
        {"stored rows before the first bucket",
         {bucket(10, 5, 4), bucket(30, 10, 5)},
         {recordAt(9.999, 1), recordAt(10, 2), recordAt(14, 3), recordAt(25, 6), recordAt(50, 7)},
         {{9.999, 1}, {15, 4}, {40, 5}},
         {0, 5, 10}},
        {"nothing", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto merged = mergedDetailsWindow(c.synthetic, c.stored);
        EXPECT_EQ(timesAndWatts(merged), c.window) << c.what;
        EXPECT_EQ(merged.coveredSeconds, c.covered) << c.what;
        // Reading only the stored rows before where the buckets take over changes nothing.
        auto fewer = c.stored;
        // No value means no limit, and then all stored rows are kept. With a single bucket the
        // rows at 3 and 20 have to survive this step, since they are drawn inside the bucket's
        // time.
        if (const auto before = storedRowsChartedBefore(c.synthetic)) {
            std::erase_if(fewer, [&](const DrainSnapshot& s) { return !(s.timestamp < *before); });
        }
        const auto fromFewer = mergedDetailsWindow(c.synthetic, fewer);
        // Compares whole snapshots, not just the time and watts checked above.
        EXPECT_EQ(fromFewer.snapshots, merged.snapshots) << c.what;
        EXPECT_EQ(fromFewer.coveredSeconds, merged.coveredSeconds) << c.what;
    }
}

} // namespace
} // namespace voltaro::testing
