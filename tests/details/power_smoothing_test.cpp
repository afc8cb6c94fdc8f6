// Both smoothing chains of the system power chart: the engine's filters one by one and the live
// pipeline's smoothSystemPower.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "details/details_pipeline_stages.h"
#include "details/graph_build_engine.h"

namespace voltaro {
namespace {

namespace stages = DetailsDataPipeline::stages;
using Points = std::vector<PowerTrendPoint>;

// The sub-values default to 0, so tests of the total alone need not give them. They are
// independent of the total and need not add up to it.
PowerTrendPoint point(double seconds, double totalW, double processW = 0.0, double componentW = 0.0,
                      double unattributedW = 0.0) {
    return PowerTrendPoint{0, Date(seconds), totalW, processW, componentW, unattributedW, false};
}

std::vector<double> smoothedTotals(const Points& points) {
    std::vector<double> result;
    for (const auto& p : points) {
        result.push_back(p.totalW);
    }
    return result;
}

std::vector<double> components(const Points& points) {
    std::vector<double> result;
    for (const auto& p : points) {
        result.push_back(p.componentW);
    }
    return result;
}

TEST(RateClampTest, StepLimitWorkedNumbers) {
    struct Case {
        const char* what;
        Points input;
        double second;
    };
    // The limit grows with the gap: 4 W for 1 s or less, 18 W for 10 s. It bounds the change from
    // the previous point, so 5 W to 50 W in 1 s gives 5 + 4 = 9. The fall from 1 W to -2 W is 3 W
    // and within the limit, so it passes although it is negative.
    const Case cases[] = {
        {"1 s apart: 4 W step", {point(0, 5.0), point(1, 50.0)}, 9.0},
        {"10 s apart: 18 W step", {point(0, 5.0), point(10, 50.0)}, 23.0},
        {"0.5 s apart", {point(0, 2.0), point(0.5, 30.0)}, 6.0},
        {"2 W to 30 W 10 s apart", {point(0, 2.0), point(10, 30.0)}, 20.0},
        {"a fall is limited too", {point(0, 30.0), point(1, 0.0)}, 26.0},
        {"negative gap: 4 W step", {point(10, 5.0), point(0, 50.0)}, 9.0},
        {"negative total is only clamped", {point(0, 1.0), point(1, -2.0)}, -2.0},
        {"NaN total keeps the previous one", {point(0, 7.0), point(1, std::nan(""))}, 7.0},
    };
    // The second point is the one checked, since the first has no predecessor to be limited
    // against.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(GraphBuildEngine::clampRateOfChange(c.input)[1].totalW, c.second)
            << c.what;
    }
}

TEST(RateClampTest, HoldsAVanishedSubValueOnlyAcrossAShortDropout) {
    struct Case {
        const char* what;
        Points input;
        std::vector<double> componentW;
    };
    // In the third case the 3 W value is carried over points 1 and 2. At point 3 the hold is used
    // up and the value falls to 0, a 3 W change that fits the 4 W step. In the first case the
    // value is back in time, so the gap is not seen.
    const Case cases[] = {
        {"one point dropout while busy is held",
         {point(0, 12.0, 0, 3.0), point(1, 12.0, 0, 0.0), point(2, 12.0, 0, 3.0)},
         {3.0, 3.0, 3.0}},
        {"no hold while the total is 0.5 W or less",
         {point(0, 0.4, 0, 3.0), point(1, 0.4, 0, 0.0)},
         {3.0, 0.0}},
        {"a value that stays at 0 falls after two held points",
         {point(0, 12.0, 0, 3.0), point(1, 12.0, 0, 0.0), point(2, 12.0, 0, 0.0),
          point(3, 12.0, 0, 0.0), point(4, 12.0, 0, 0.0)},
         {3.0, 3.0, 3.0, 0.0, 0.0}},
        {"a negative value with nothing to hold becomes 0",
         {point(0, 12.0, 0, 0.0), point(1, 12.0, 0, -3.0)},
         {0.0, 0.0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(components(GraphBuildEngine::clampRateOfChange(c.input)), c.componentW) << c.what;
    }
    // The held counts expected above are written for a limit of 2. A different constant stops the
    // build here instead of giving puzzling failures.
    static_assert(GraphBuildEngine::kMaxHeldPoints == 2);
}

TEST(TransientDipTest, FillsOnlyIsolatedDipsBetweenHighNeighbours) {
    struct Case {
        std::vector<double> input;
        std::vector<double> output;
    };
    // A filled dip takes the mean of its neighbours: (12 + 14) / 2 = 13. The others stay: a
    // neighbour of 9 W is too low, 1.0 W is not low enough to be a dip, two low points in a row
    // are not isolated, and the last point has no right neighbour.
    const Case cases[] = {
        {{12, 0.5, 14}, {12, 13, 14}},  {{12, 0.5, 9}, {12, 0.5, 9}},
        {{12, 1.0, 14}, {12, 1.0, 14}}, {{20, 0.5, 0.5, 20}, {20, 0.5, 0.5, 20}},
        {{12, 0.5}, {12, 0.5}},
    };
    for (const auto& c : cases) {
        Points input;
        for (std::size_t i = 0; i < c.input.size(); ++i) {
            input.push_back(point(static_cast<double>(i) * 30.0, c.input[i], c.input[i], 1.0, 2.0));
        }
        const auto output = GraphBuildEngine::replaceTransientDips(input);
        EXPECT_EQ(smoothedTotals(output), c.output);
        ASSERT_EQ(output.size(), input.size());
        // Dips are replaced in place: no point is removed or moved, so the output can be matched
        // to the input by index.
        for (std::size_t i = 0; i < output.size(); ++i) {
            EXPECT_EQ(output[i].timestamp, input[i].timestamp);
        }
    }
}

TEST(MedianFilterTest, CentredWindowTruncatedAtTheEnds) {
    Points input;
    for (const double total : {1.0, 100.0, 2.0, 3.0, 4.0}) {
        // The size before the push serves as the time, giving 0 to 4 s.
        input.push_back(point(input.size(), total));
    }
    // At the ends the window shrinks instead of being padded. Index 0 sees {1, 100, 2} with median
    // 2, index 1 sees {1, 100, 2, 3} with the mean of 2 and 3, and index 2 sees all five with
    // median 3. The 100 W spike is gone everywhere.
    EXPECT_EQ(smoothedTotals(GraphBuildEngine::medianFilter(input, 5)),
              (std::vector<double>{2.0, 2.5, 3.0, 3.5, 3.0}));
    // Fewer than 3 points pass unchanged.
    EXPECT_EQ(smoothedTotals(GraphBuildEngine::medianFilter(Points{point(0, 1), point(1, 9)}, 5)),
              (std::vector<double>{1.0, 9.0}));
}

TEST(MedianTest, BothMedians) {
    struct Case {
        std::vector<double> values;
        double median;
    };
    // Empty input gives 0, and an even count gives the mean of the middle two after sorting: {4,
    // 1, 3, 2} gives (2 + 3) / 2 = 2.5.
    const Case cases[] = {{{}, 0.0},
                          {{3.0}, 3.0},
                          {{4.0, 1.0}, 2.5},
                          {{5.0, 1.0, 3.0}, 3.0},
                          {{4.0, 1.0, 3.0, 2.0}, 2.5}};
    for (const auto& c : cases) {
        EXPECT_EQ(GraphBuildEngine::median(c.values), c.median);
        // The second median gets its own copy, so the case values stay as they are whatever it
        // does to its argument.
        auto copy = c.values;
        EXPECT_EQ(stages::median(copy), c.median);
    }
}

TEST(ExponentialSmoothTest, WeightsTheNewValue) {
    // The first point starts the average unchanged; the second is 0.2 * 20 + 0.8 * 10 = 12.
    EXPECT_EQ(smoothedTotals(
                  GraphBuildEngine::exponentialSmooth(Points{point(0, 10), point(1, 20)}, 0.2)),
              (std::vector<double>{10.0, 12.0}));
    EXPECT_TRUE(GraphBuildEngine::exponentialSmooth({}, 0.2).empty());
}

TEST(SmoothSystemPowerTest, WorkedCases) {
    EXPECT_TRUE(stages::smoothSystemPower({}).empty());
    const Points single{point(0, 7.0, 1.0, 2.0, 3.0)};
    // A single point passes with its sub-values unchanged, as there is nothing to clamp or average
    // it with.
    EXPECT_EQ(stages::smoothSystemPower(single), single);

    // Two points: clamped second (6 W), then both medians are the mean (4 W); the exponential
    // average leaves 4 W.
    const auto two = stages::smoothSystemPower(Points{point(0, 2.0), point(0.5, 30.0)});
    EXPECT_EQ(smoothedTotals(two), (std::vector<double>{4.0, 4.0}));

    // A constant series stays constant.
    Points constant;
    for (int i = 0; i < 20; ++i) {
        constant.push_back(point(i * 5.0, 8.0, 5.0, 1.0, 2.0));
    }
    for (const auto& p : stages::smoothSystemPower(constant)) {
        // The comparison allows a few units in the last place, because weighting 8 W by 0.2 and
        // 0.8 and adding need not give exactly 8.
        EXPECT_DOUBLE_EQ(p.totalW, 8.0);
        EXPECT_DOUBLE_EQ(p.processW, 5.0);
    }
}

TEST(SmoothSystemPowerTest, ApproachesAStepGeometrically) {
    Points input;
    for (int i = 0; i < 30; ++i) {
        input.push_back(point(i * 60.0, i < 10 ? 10.0 : 20.0));
    }
    const auto output = stages::smoothSystemPower(input);
    // Once the median window has passed the step, the gap to 20 W shrinks by 0.8 per point.
    for (int i = 14; i < 30; ++i) {
        // Checks the ratio of neighbouring gaps rather than fixed values: with weight 0.2 on the
        // new value a gap of 5 W must become 4 W. The loop starts at 14 and reads point 13, both
        // past the step at 10.
        EXPECT_NEAR(20.0 - output[i].totalW, 0.8 * (20.0 - output[i - 1].totalW), 1e-9);
    }
}

TEST(SmoothSystemPowerTest, DipBetweenHighNeighboursIsFilledBeforeTheMedian) {
    // The 0.5 W point has a 20 W neighbour on both sides, so the fill gives their mean, 20 W. The
    // series is then flat and the averaging has nothing left to change.
    const Points spaced{point(0, 20.0), point(30, 0.5), point(60, 20.0)};
    // The dip becomes 20 W; every median is then 20 W.
    EXPECT_EQ(smoothedTotals(stages::smoothSystemPower(spaced)),
              (std::vector<double>{20.0, 20.0, 20.0}));
}

} // namespace
} // namespace voltaro
