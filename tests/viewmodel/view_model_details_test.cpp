#include "view_model_test_support.h"

#include <map>
#include <tuple>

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
    // One averaged bucket, at the time its data ends: the stored rows before its data count,
    // the one inside its time only draws the line beside it.
    ASSERT_EQ(synthetic.size(), 1U);
    EXPECT_EQ(times, (std::vector<double>{now - 3000, now - 1000, now, now + 100}));
    EXPECT_EQ(rebuildCovered_,
              (std::vector<double>{0.0, 0.0, 5.0, DetailsDataPipeline::kDrawnOnlySeconds}));
}

TEST_F(DetailsReadModelTest, ClosingTheWindowDropsWhatItsReadsKept) {
    started();
    // The popover opening and closing, and the window opening, keep the reads' caches.
    vm().setSamplingActivity(true, std::nullopt);
    vm().setSamplingActivity(false, std::nullopt);
    vm().setSamplingActivity(std::nullopt, true);
    drain();
    EXPECT_EQ(history_->cacheReleases, 0);
    vm().setSamplingActivity(std::nullopt, false);
    drain();
    EXPECT_EQ(history_->cacheReleases, 1);
    // Already closed: nothing more to drop.
    vm().setSamplingActivity(std::nullopt, false);
    drain();
    EXPECT_EQ(history_->cacheReleases, 1);
}

// Every 5 s from `from` to `to` (seconds before `now`): a compiler at 6 W and a browser at 2 W of
// a 10 W total, on battery.
void appendHistory(std::vector<DrainSnapshot>& history, double now, double from, double to) {
    for (double t = from; t >= to - 1e-9; t -= 5.0) {
        DrainSnapshot s;
        s.timestamp = Date(now - t);
        s.totalDischargeW = 10.0;
        s.unattributedW = 2.0;
        for (const auto& [pid, name, watts] :
             {std::tuple{100, "cc1", 6.0}, std::tuple{200, "firefox", 2.0}}) {
            ProcessDrain p;
            p.pid = pid;
            p.name = std::string("/usr/bin/") + name;
            p.canonicalName = name == std::string("cc1") ? "Compiler" : "Firefox";
            p.displayName = p.canonicalName;
            p.drainW = watts;
            s.processes.push_back(p);
        }
        s.powerContext = PowerUsageContext{true, 80.0};
        history.push_back(std::move(s));
    }
}

struct Stretch {
    double from; // seconds before now
    double to;
};

TEST_F(DetailsReadModelTest, EveryPeriodShowsTheHistoryAndEnergyGrowsWithThePeriod) {
    const std::vector<GraphPeriodSpec> periods = {
        {"1h", 3600, 120}, {"8h", 28800, 90}, {"24h", 86400, 60}, {"7d", 604800, 40}};
    struct Case {
        const char* what;
        std::vector<Stretch> stretches;
        // Hours of history each period covers, at 10 W.
        std::vector<double> hours;
    };
    const double hour = 3600.0;
    const Case cases[] = {
        {"13 minutes", {{780, 0}}, {0.2167, 0.2167, 0.2167, 0.2167}},
        {"2 hours", {{2 * hour, 0}}, {1, 2, 2, 2}},
        {"a suspended night", {{12 * hour, 9 * hour}, {hour, 0}}, {1, 1, 4, 4}},
    };
    // Starts, odd against every bucket width, so that the buckets are partly filled.
    for (const double start : {1'000'000'017.0, 1'000'000'913.0}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " from " + std::to_string(start));
            viewModel_.reset();
            drain();
            make();
            realPipeline_ = true;
            std::vector<DrainSnapshot> history;
            for (const auto& stretch : c.stretches) {
                appendHistory(history, start, stretch.from, stretch.to);
            }
            // As after a restart: the aggregation replays the database, which holds every row.
            store_->reset(history);
            history_->window = history;
            history_->likeTheStore = true;

            std::vector<double> totals;
            std::vector<std::map<std::string, double>> groupWh;
            for (std::size_t k = 0; k < periods.size(); ++k) {
                std::optional<DetailsPipelineOutput> result;
                vm().loadDetailsReadModel(periods[k],
                                          [&](DetailsPipelineOutput output) { result = output; });
                drain();
                ASSERT_TRUE(result);
                SCOPED_TRACE(periods[k].label);
                // A line, not a point nor an empty card.
                EXPECT_GE(result->systemPowerPoints.size(), 2U);
                EXPECT_GE(result->snapshotCount, 2);
                EXPECT_EQ(result->snapshotCount, static_cast<std::int64_t>(rebuildInputs_.size()));
                // The energy of the history the period covers, within 2 %.
                const double truth = 10.0 * c.hours[k];
                EXPECT_NEAR(result->energySummary.totalWh, truth, truth * 0.02);
                EXPECT_NEAR(result->energySummary.batteryWh, truth, truth * 0.02);
                totals.push_back(result->energySummary.totalWh);
                std::map<std::string, double> byName;
                for (const auto& group : result->processGroups) {
                    byName[group.canonicalName] = group.totalEnergyWh;
                }
                EXPECT_NEAR(byName["Compiler"], 6.0 * c.hours[k], 6.0 * c.hours[k] * 0.02);
                EXPECT_NEAR(byName["Firefox"], 2.0 * c.hours[k], 2.0 * c.hours[k] * 0.02);
                groupWh.push_back(byName);
            }
            // Never less over a longer period of the same data (within rounding).
            for (std::size_t k = 1; k < periods.size(); ++k) {
                EXPECT_GE(totals[k], totals[k - 1] * 0.995) << periods[k].label;
                for (const auto& [name, wh] : groupWh[k - 1]) {
                    EXPECT_GE(groupWh[k][name], wh * 0.995) << periods[k].label << " " << name;
                }
            }
        }
    }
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
