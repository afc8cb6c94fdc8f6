#include "viewmodel/runtime_estimator.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace voltaro {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const Date kStart(700000000.0);

InMemoryHistoryEntry onBattery(double minutes, double level, double watts = 10.0) {
    return {kStart.addingSeconds(minutes * 60.0), watts, 0.0, PowerUsageContext{true, level}};
}

BatteryStatusSample discharging(double level, std::optional<double> remainingWh = std::nullopt,
                                std::optional<double> dischargeWatts = std::nullopt) {
    BatteryStatusSample status;
    status.levelPercent = level;
    status.remainingWh = remainingWh;
    status.dischargeWatts = dischargeWatts;
    return status;
}

TEST(RuntimeEstimatorTest, EmptyBatteryGivesZeroWithoutTouchingTheStabiliser) {
    for (double level : {0.05, 0.1, -1.0, kNaN}) {
        RuntimeEstimator estimator;
        EXPECT_EQ(estimator.modeledRuntimeMinutes(discharging(level, 40.0, 10.0), 6.0, kStart, {}),
                  0)
            << level;
        EXPECT_FALSE(estimator.lastModeledRuntimeMinutes());
        EXPECT_FALSE(estimator.lastModeledRuntimeAt());
    }
}

TEST(RuntimeEstimatorTest, DirectEstimateFromRemainingEnergy) {
    struct Case {
        double level;
        std::optional<double> remainingWh;
        std::optional<double> dischargeWatts;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {80.0, 40.0, 10.0, 240},          {80.0, 100.0, 0.5, 1440}, // 12000 min, held to a day
        {80.0, 1e300, 1.0, 1440},         // huge quotient never reaches an integer
        {80.0, kInf, 1.0, 1440},          //
        {150.0, 40.0, 10.0, 240},         // a level above 100 is no empty battery
        {80.0, 0.1, 10.0, std::nullopt},  // 0.1 Wh is not usable; no other rate either
        {80.0, kInf, kInf, std::nullopt}, // NaN quotient: no direct estimate, no rate
        {80.0, 0.2, 100.0, std::nullopt}, // rounds to 0 min: falls through to the rates
    };
    for (const auto& c : cases) {
        RuntimeEstimator estimator;
        EXPECT_EQ(estimator.modeledRuntimeMinutes(
                      discharging(c.level, c.remainingWh, c.dischargeWatts), 0.0, kStart, {}),
                  c.expected)
            << c.level << " " << c.remainingWh.value_or(-1) << " " << c.dischargeWatts.value_or(-1);
    }
}

TEST(RuntimeEstimatorTest, PowerRateThroughEstimatedCapacity) {
    struct Case {
        double level;
        std::optional<double> remainingWh;
        std::optional<double> dischargeWatts;
        double totalW;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        // 0.4 W exactly is no discharge power: the total of 6 W is used. C 60 Wh, R 10 %/h.
        {50.0, 30.0, 0.4, 6.0, 300},
        // C 20 Wh counts: R 30 %/h.
        {50.0, 10.0, std::nullopt, 6.0, 100},
        // C 16.7 Wh does not count and there is no history for a per-watt factor.
        {60.0, 10.0, std::nullopt, 6.0, std::nullopt},
        // No usable power at all.
        {50.0, 30.0, std::nullopt, 0.4, std::nullopt},
        {50.0, 30.0, std::nullopt, kNaN, std::nullopt},
    };
    for (const auto& c : cases) {
        RuntimeEstimator estimator;
        EXPECT_EQ(estimator.modeledRuntimeMinutes(
                      discharging(c.level, c.remainingWh, c.dischargeWatts), c.totalW, kStart, {}),
                  c.expected)
            << c.level << " " << c.totalW;
    }
}

TEST(RuntimeEstimatorTest, PerWattFactorStandsInForAnImplausibleCapacity) {
    // Level falls 1 % every 6 minutes at 10 W: 10 %/h, 1 %/h per watt.
    std::vector<InMemoryHistoryEntry> history;
    for (int i = 0; i < 5; ++i) {
        history.push_back(onBattery(i * 6.0, 90.0 - i, 10.0));
    }
    const auto points = RuntimeEstimator::onBatteryPoints(history);
    ASSERT_TRUE(RuntimeEstimator::historicalPercentPerHourPerWatt(points));
    EXPECT_NEAR(*RuntimeEstimator::historicalPercentPerHourPerWatt(points), 1.0, 1e-9);

    RuntimeEstimator estimator;
    // C = 10 / 0.6 = 16.7 Wh does not count: R = 6 W × 1 %/h/W = 6 %/h. History: only the
    // 30-minute window holds three points over enough span: H 10, ratio 1.67 → 0.65×10 + 0.35×6.
    const auto minutes =
        estimator.modeledRuntimeMinutes(discharging(60.0, 10.0), 6.0, kStart, history);
    EXPECT_EQ(minutes, std::llround(60.0 / (0.65 * 10.0 + 0.35 * 6.0) * 60.0));
}

TEST(RuntimeEstimatorTest, PerWattFactorNeedsFourPointsAndPlausibleIntervals) {
    std::vector<InMemoryHistoryEntry> three{onBattery(0, 90), onBattery(6, 89), onBattery(12, 88)};
    EXPECT_FALSE(RuntimeEstimator::historicalPercentPerHourPerWatt(
        RuntimeEstimator::onBatteryPoints(three)));
    // Average power of 300 W is implausible; a rising level gives no slope.
    std::vector<InMemoryHistoryEntry> noisy{onBattery(0, 90, 300), onBattery(6, 89, 300),
                                            onBattery(12, 90), onBattery(18, 91)};
    EXPECT_FALSE(RuntimeEstimator::historicalPercentPerHourPerWatt(
        RuntimeEstimator::onBatteryPoints(noisy)));
}

TEST(RuntimeEstimatorTest, HistoryRateOfTheTenMinuteWindow) {
    const std::vector<InMemoryHistoryEntry> history{onBattery(0, 80), onBattery(5, 79),
                                                    onBattery(10, 78)};
    const auto points = RuntimeEstimator::onBatteryPoints(history);
    ASSERT_TRUE(RuntimeEstimator::historicalDrainRatePctPerHour(points, 10));
    EXPECT_NEAR(*RuntimeEstimator::historicalDrainRatePctPerHour(points, 10), 12.0, 1e-9);
    // 30 minutes need a span of 0.2 h.
    EXPECT_FALSE(RuntimeEstimator::historicalDrainRatePctPerHour(points, 30));
    EXPECT_NEAR(*RuntimeEstimator::blendedHistoricalDrainRatePctPerHour(points), 12.0, 1e-9);
}

TEST(RuntimeEstimatorTest, HistoryRateIgnoresPointsOffBatteryOrWithoutLevel) {
    std::vector<InMemoryHistoryEntry> history{onBattery(0, 80), onBattery(5, 79),
                                              onBattery(10, 78)};
    history.insert(history.begin() + 1,
                   {kStart.addingSeconds(120), 10, 0, PowerUsageContext{false, 50.0}});
    history.insert(history.begin() + 1,
                   {kStart.addingSeconds(150), 10, 0, PowerUsageContext{true, std::nullopt}});
    history.insert(history.begin() + 1, {kStart.addingSeconds(180), 10, 0, std::nullopt});
    EXPECT_EQ(RuntimeEstimator::onBatteryPoints(history).size(), 3u);
    EXPECT_NEAR(*RuntimeEstimator::blendedHistoricalDrainRatePctPerHour(
                    RuntimeEstimator::onBatteryPoints(history)),
                12.0, 1e-9);
}

TEST(RuntimeEstimatorTest, HistoryRateRejectsImplausibleSlopes) {
    // Charging while "on battery": negative overall slope and no interval slope above 0.02.
    const std::vector<InMemoryHistoryEntry> rising{onBattery(0, 70), onBattery(5, 71),
                                                   onBattery(10, 72)};
    EXPECT_FALSE(RuntimeEstimator::blendedHistoricalDrainRatePctPerHour(
        RuntimeEstimator::onBatteryPoints(rising)));
    // 100 %/h overall is above 80; intervals of 1 s are too short to count.
    const std::vector<InMemoryHistoryEntry> steep{onBattery(0, 80), onBattery(5, 80),
                                                  onBattery(5 + 1.0 / 60, 67.0)};
    EXPECT_FALSE(RuntimeEstimator::historicalDrainRatePctPerHour(
        RuntimeEstimator::onBatteryPoints(steep), 10));
}

TEST(RuntimeEstimatorTest, Fusion) {
    struct Case {
        std::optional<double> history;
        std::optional<double> power;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {12.0, 10.0, 11.3},         // agree (ratio 1.2)
        {12.0, 30.0, 15.24},        // disagree (ratio 2.5)
        {90.0, 10.0, 10.0},         // history invalid
        {12.0, kNaN, 12.0},         // power invalid
        {0.02, 0.01, std::nullopt}, // both below 0.03
        {std::nullopt, kInf, std::nullopt},
        {0.03, 80.0, 0.82 * 0.03 + 0.18 * 80.0}, // both ends of the valid range
    };
    for (const auto& c : cases) {
        const auto fused = RuntimeEstimator::fusedDrainRatePctPerHour(c.history, c.power);
        ASSERT_EQ(fused.has_value(), c.expected.has_value()) << c.history.value_or(-1);
        if (fused) {
            EXPECT_NEAR(*fused, *c.expected, 1e-9);
        }
    }
}

TEST(RuntimeEstimatorTest, Stabiliser) {
    struct Case {
        std::int64_t previous;
        double secondsLater;
        std::int64_t newMinutes;
        std::int64_t expected;
    };
    const Case cases[] = {
        {200, 30, 100, 196},   // step 18, target 182, a 0.2
        {200, 3, 100, 198},    // dt taken as 10 s: step 8, target 192
        {200, -60, 100, 198},  // a clock that went back counts as 10 s
        {200, 60, 205, 202},   // within the step, a = 1/3
        {200, 3600, 100, 145}, // long pause: 0.45 × 200 + 0.55 × 100
    };
    for (const auto& c : cases) {
        RuntimeEstimator estimator;
        EXPECT_EQ(estimator.stabilizedRuntimeEstimate(c.previous, kStart), c.previous);
        EXPECT_EQ(
            estimator.stabilizedRuntimeEstimate(c.newMinutes, kStart.addingSeconds(c.secondsLater)),
            c.expected)
            << c.previous << " " << c.secondsLater;
        EXPECT_EQ(estimator.lastModeledRuntimeMinutes(), c.expected);
        EXPECT_EQ(estimator.lastModeledRuntimeAt(), kStart.addingSeconds(c.secondsLater));
    }
}

TEST(RuntimeEstimatorTest, ModelledEstimatesPassThroughTheStabiliser) {
    RuntimeEstimator estimator;
    EXPECT_EQ(estimator.modeledRuntimeMinutes(discharging(80, 40, 10), 0, kStart, {}), 240);
    EXPECT_EQ(
        estimator.modeledRuntimeMinutes(discharging(80, 20, 10), 0, kStart.addingSeconds(30), {}),
        std::llround(0.8 * 240 + 0.2 * (240 - 21.6)));
}

TEST(RuntimeEstimatorTest, Median) {
    EXPECT_EQ(RuntimeEstimator::median({3, 1, 2}), 2.0);
    EXPECT_EQ(RuntimeEstimator::median({4, 1, 3, 2}), 2.5);
    EXPECT_FALSE(RuntimeEstimator::median({}));
}

} // namespace
} // namespace voltaro
