#include "view_model_test_support.h"

namespace voltaro::testing {
namespace {

using DetailsReadModelTest = ViewModelTest;

DrainSnapshot at(double seconds, double watts) {
    DrainSnapshot snapshot;
    snapshot.timestamp = Date(seconds);
    snapshot.totalDischargeW = watts;
    return snapshot;
}

TEST_F(DetailsReadModelTest, MergesTheStoredWindowBeforeTheAveragedDataAndRunsThePipeline) {
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    advance(5.0); // two live samples: the aggregation store holds one interval
    // The database holds older rows and one after the averaged data.
    const double now = clock_.now().secondsSinceReferenceDate;
    history_->window = {at(now - 3000, 1), at(now - 1000, 2), at(now + 100, 9)};
    const GraphPeriodSpec hour{"1h", 3600, 120};
    std::optional<DetailsPipelineOutput> result;
    vm().loadDetailsReadModel(hour, [&](DetailsPipelineOutput output) { result = output; });
    EXPECT_FALSE(result);
    drain();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rangeSnapshot, vm().snapshot());
    EXPECT_EQ(history_->lastWindowSeconds, 3600);
    EXPECT_EQ(history_->lastMaxRows, 120);
    EXPECT_EQ(lastMaxChartPoints_, 120);
    const auto synthetic = store_->syntheticSnapshots(hour, vm().snapshot());
    ASSERT_FALSE(synthetic.empty());
    std::vector<double> times;
    for (const auto& s : rebuildInputs_) {
        times.push_back(s.timestamp.secondsSinceReferenceDate);
    }
    std::vector<double> expected{now - 3000, now - 1000};
    for (const auto& s : synthetic) {
        expected.push_back(s.timestamp.secondsSinceReferenceDate);
    }
    EXPECT_EQ(times, expected);
}

TEST_F(DetailsReadModelTest, AnswersEvenWhenTheViewModelIsGone) {
    make();
    std::optional<DetailsPipelineOutput> result;
    vm().loadDetailsReadModel({"1w", 604800, 40},
                              [&](DetailsPipelineOutput output) { result = output; });
    viewModel_.reset();
    drain();
    EXPECT_TRUE(result);
}

} // namespace
} // namespace voltaro::testing
