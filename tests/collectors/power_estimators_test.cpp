/*
 * Checks the estimators that give watts for the display, the USB ports, the whole system and the
 * battery drain. A scripted controller hands out readings one at a time, including absent,
 * negative and non-finite ones, and the tests pin down what each of these turns into. The system
 * total keeps state between samples, namely the energy so far and the last usable reading, so its
 * tests depend on the order and the times of the calls.
 */
#include "collectors/power_estimators.h"

#include "support/fake_shell_runner.h"

#include <deque>
#include <gtest/gtest.h>
#include <limits>

namespace voltaro {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Controller readings scripted per key; a key with nothing left reads as absent.
class ScriptedSmc final : public SMCDisplayPowerReading,
                          public SMCTotalPowerReading,
                          public SMCUSBPowerReading {
public:
    // An empty optional in a queue scripts a failed reading, the same result a used-up queue
    // gives.
    std::deque<std::optional<double>> display, total, left, right;
    int leftReads = 0;
    int rightReads = 0;

    std::optional<double> readDisplayPowerWatts() override { return next(display); }
    std::optional<double> readSystemTotalPowerWatts() override { return next(total); }
    std::optional<double> readThunderboltLeftPowerWatts() override {
        ++leftReads;
        return next(left);
    }
    std::optional<double> readThunderboltRightPowerWatts() override {
        ++rightReads;
        return next(right);
    }

private:
    // Each call uses up one entry. The empty check has to come first, as front() on an empty deque
    // is undefined.
    static std::optional<double> next(std::deque<std::optional<double>>& queue) {
        if (queue.empty()) {
            return std::nullopt;
        }
        auto value = queue.front();
        queue.pop_front();
        return value;
    }
};

TEST(DisplayPowerEstimator, NegativeAbsentAndNonFiniteReadingsGiveZero) {
    const std::pair<std::optional<double>, double> cases[] = {
        {-0.5, 0.0}, {std::nullopt, 0.0}, {3.25, 3.25}, {0.0, 0.0}, {kNaN, 0.0}, {kInf, 0.0},
    };
    for (const auto& [reading, watts] : cases) {
        auto smc = std::make_shared<ScriptedSmc>();
        smc->display = {reading};
        DisplayPowerEstimator estimator(nullptr, smc);
        // An absent reading is shown as -999 in a failure message, which sets it apart from the
        // readings in the table.
        EXPECT_EQ(estimator.estimateWatts(), watts) << reading.value_or(-999);
    }
}

// Each port is judged before the sum: -1.0 and 1.5 give 1.5, not 0.5, and a NaN on one side does
// not spoil the 1.0 on the other. Both ports are read exactly once per estimate, even if the first
// is unusable.
TEST(USBPowerEstimator, AddsBothPortsCountingUnusableOnesAsZero) {
    struct Case {
        std::optional<double> left, right;
        double watts;
    } cases[] = {
        {2.0, std::nullopt, 2.0},          {-1.0, 1.5, 1.5}, {2.0, 3.5, 5.5},
        {std::nullopt, std::nullopt, 0.0}, {kNaN, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        auto smc = std::make_shared<ScriptedSmc>();
        smc->left = {c.left};
        smc->right = {c.right};
        USBPowerEstimator estimator(std::make_shared<testing::FakeShellRunner>(), smc);
        EXPECT_EQ(estimator.estimateWatts(), c.watts);
        EXPECT_EQ(smc->leftReads, 1);
        EXPECT_EQ(smc->rightReads, 1);
    }
}

TEST(USBPowerEstimator, WithoutReaderOnlyTheSystemRunnerOpensTheController) {
    // Another runner gives no reader at all; the system runner opens a controller connection,
    // which Linux does not have, so both report 0.
    USBPowerEstimator fake(std::make_shared<testing::FakeShellRunner>());
    USBPowerEstimator system(std::make_shared<DefaultShellRunner>());
    // The second round shows that an estimate after a failed attempt to open the controller still
    // gives 0.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(fake.estimateWatts(), 0.0);
        EXPECT_EQ(system.estimateWatts(), 0.0);
    }
    DisplayPowerEstimator display;
    EXPECT_EQ(display.estimateWatts(), 0.0);
}

class SystemTotal : public ::testing::Test {
protected:
    const Date start_{700000000.0};
    std::shared_ptr<ScriptedSmc> smc_ = std::make_shared<ScriptedSmc>();
    // Declared after smc_ and start_ because members are initialised in that order and the reader
    // is built from both.
    StatsSystemTotalPowerReader reader_{smc_, start_};

    // Replaces the queue with a single reading, so leftovers of an earlier call cannot slip into
    // this sample. The time counts from start_, not from the previous call.
    StatsSystemTotalSnapshot at(double seconds, std::optional<double> watts) {
        smc_->total = {watts};
        return reader_.sample(start_.addingSeconds(seconds));
    }
};

// The first reading is taken to hold since the start date: 10 W over 36 s is 360 J, or 0.1 Wh, and
// 0.1 * 3600 / 36 gives the average of 10 W.
TEST_F(SystemTotal, IntegratesFromTheStartDate) {
    const auto first = at(36, 10.0);
    EXPECT_DOUBLE_EQ(first.instantaneousW, 10.0);
    EXPECT_DOUBLE_EQ(first.totalConsumptionWh, 0.1);
    EXPECT_DOUBLE_EQ(first.averageW, 10.0);
    EXPECT_TRUE(first.available);
    // A failed reading right after reports the same figures.
    EXPECT_EQ(at(40, std::nullopt), first);
}

// No time has passed, so energy over time would be 0 / 0; the average is the reading itself.
TEST_F(SystemTotal, FirstReadingAtTheStartDateIsItsOwnAverage) {
    EXPECT_EQ(at(0, 7.5), (StatsSystemTotalSnapshot{7.5, 7.5, 0.0, true}));
}

// A reading of exactly 0 counts as unusable too. The failures at 50 s do not move the time of the
// last good reading, so 5 W is applied to the 36 s from 36 to 72 and adds 0.05 Wh to 0.2. The
// average is 0.25 * 3600 / 72 = 12.5 W.
TEST_F(SystemTotal, UnusableReadingsChangeNothingAndTheNextSpansTheGap) {
    EXPECT_EQ(at(0, std::nullopt), StatsSystemTotalSnapshot::empty());
    at(36, 20.0);
    for (const std::optional<double> unusable :
         {std::optional<double>(), std::optional(0.0), std::optional(-3.0), std::optional(kNaN),
          std::optional(kInf)}) {
        const auto held = at(50, unusable);
        EXPECT_DOUBLE_EQ(held.instantaneousW, 20.0);
        EXPECT_DOUBLE_EQ(held.totalConsumptionWh, 0.2);
    }
    const auto later = at(72, 5.0);
    EXPECT_DOUBLE_EQ(later.totalConsumptionWh, 0.25);
    EXPECT_DOUBLE_EQ(later.averageW, 12.5);
    EXPECT_DOUBLE_EQ(later.instantaneousW, 5.0);
}

// The energy stays at 0.1 Wh, but the new reading is taken over and the average is worked out over
// the 20 s since the start, which gives 18 W.
TEST_F(SystemTotal, TimeGoingBackwardsAddsNoEnergy) {
    at(36, 10.0);
    const auto earlier = at(20, 30.0);
    EXPECT_DOUBLE_EQ(earlier.totalConsumptionWh, 0.1);
    EXPECT_DOUBLE_EQ(earlier.instantaneousW, 30.0);
    EXPECT_DOUBLE_EQ(earlier.averageW, 0.1 * 3600.0 / 20.0);
}

// The instantaneous value must be above 0.01 to be shown; exactly 0.01 gives way to the average.
// If neither is usable, negative or NaN, the result is 0.
TEST(StatsSystemTotalSnapshot, PreferredVisiblePower) {
    const std::tuple<double, double, double> cases[] = {
        {0.005, 3.0, 3.0}, {5.0, 3.0, 5.0}, {-1.0, -2.0, 0.0}, {kNaN, kNaN, 0.0}, {0.01, 2.0, 2.0},
    };
    for (const auto& [instantaneous, average, visible] : cases) {
        EXPECT_EQ(
            (StatsSystemTotalSnapshot{instantaneous, average, 0.0, false}.preferredVisibleW()),
            visible)
            << instantaneous << " / " << average;
    }
    EXPECT_EQ(StatsSystemTotalSnapshot::empty(), (StatsSystemTotalSnapshot{0.0, 0.0, 0.0, false}));
}

// The reading of 0.005 W is too small to show, yet the 0.2 Wh from before keep the average near 10
// W over 72 s, and that is enough to stay available.
TEST_F(SystemTotal, FailedReadingIsAvailableWhileTheAverageAloneIsVisible) {
    at(36, 20.0);
    at(72, 0.005);
    const auto held = at(80, std::nullopt);
    EXPECT_DOUBLE_EQ(held.instantaneousW, 0.005);
    EXPECT_GT(held.averageW, 0.01);
    EXPECT_TRUE(held.available);
}

// A successful reading is available however small. After the failure neither the held 0.005 W nor
// its equal average exceeds 0.01, so nothing is left to show.
TEST_F(SystemTotal, FailedReadingAfterOnlyATinyOneIsUnavailable) {
    EXPECT_TRUE(at(0, 0.005).available);
    EXPECT_FALSE(at(1, std::nullopt).available);
}

// The values fit 2.4 + 0.22 * sum, with 65 as the upper bound: 10 and 20 give 2.4 + 6.6 = 9.0, and
// 1000 would give 222.4 but is held at 65. Negative and NaN percentages count as 0 one by one, so
// -50 and 10 give 4.6.
TEST(BatteryDrainEstimator, LinearInTheSummedPercentagesWithinBounds) {
    const std::pair<std::vector<double>, double> cases[] = {
        {{}, 2.4},        {{10, 20}, 9.0}, {{-5}, 2.4},    {{1000}, 65.0},
        {{-50, 10}, 4.6}, {{kNaN}, 2.4},   {{kInf}, 65.0},
    };
    for (const auto& [percentages, watts] : cases) {
        EXPECT_NEAR(BatteryDrainEstimator{}.estimateTotalDischargeW(percentages), watts, 1e-12);
    }
}

} // namespace
} // namespace voltaro
