// The cached engine end to end: incremental rebuilds against rebuilds from scratch, stage spans,
// cancellation, and the summary-based payload.

#include <gtest/gtest.h>

#include <random>

#include "details/cached_details_pipeline_engine.h"
#include "details/details_data_pipeline.h"
#include "details/graph_build_engine.h"
#include "details_test_support.h"
#include "profiler_capture.h"

namespace voltaro {
namespace {

using namespace details_testing;

// Pid 9 and the name "Fallback" occur in no history built below, so an output holding this
// snapshot shows that the fallback was used.
const DrainSnapshot kEngineFallback =
    snapshot(1.0, 2.0, {process(9, "/usr/bin/fallback", 1.0, "Fallback")});

// The fixed part of the tolerance covers values near zero and the relative part grows with the
// reference b: for b = 1000 the allowed difference is about 1.001e-6.
void expectClose(double a, double b, const std::string& what) {
    EXPECT_NEAR(a, b, 1e-9 + 1e-9 * std::abs(b)) << what;
}

void expectSamePoints(const std::vector<ChartPoint>& a, const std::vector<ChartPoint>& b,
                      const std::string& what) {
    // A failed ASSERT leaves only this helper, and the caller runs on. It is needed before the
    // loop, which indexes both vectors by the size of a.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].timestamp, b[i].timestamp) << what;
        EXPECT_EQ(a[i].xOffset, b[i].xOffset) << what;
        // The y values are compared at float precision, hence a wider tolerance than in
        // expectClose; times and offsets must match exactly.
        EXPECT_NEAR(a[i].y, b[i].y, 1e-5F + 1e-5F * std::abs(b[i].y)) << what;
    }
}

// Equal apart from stage timings and the rounding of sums carried across rebuilds.
void expectSameOutput(const DetailsPipelineOutput& a, const DetailsPipelineOutput& b) {
    expectSamePoints(a.systemPowerPoints, b.systemPowerPoints, "system");
    expectSamePoints(a.processPowerPoints, b.processPowerPoints, "process");
    expectSamePoints(a.componentPowerPoints, b.componentPowerPoints, "component");
    expectSamePoints(a.unattributedPowerPoints, b.unattributedPowerPoints, "unattributed");
    expectSamePoints(a.batteryLevelPoints, b.batteryLevelPoints, "battery");
    EXPECT_EQ(a.onBatteryPower, b.onBatteryPower);
    EXPECT_EQ(a.batteryDrainRatePerHour, b.batteryDrainRatePerHour);
    // The first entry fixes the pair type and the braces of the second convert to it. Pointers
    // avoid copying the series.
    for (const auto& [mine, theirs] : {std::pair{&a.appPowerSeries, &b.appPowerSeries},
                                       {&a.appEnergySeries, &b.appEnergySeries}}) {
        ASSERT_EQ(mine->size(), theirs->size());
        for (std::size_t i = 0; i < mine->size(); ++i) {
            EXPECT_EQ((*mine)[i].label, (*theirs)[i].label);
            expectSamePoints((*mine)[i].points, (*theirs)[i].points, (*mine)[i].label);
        }
    }
    ASSERT_EQ(a.processGroups.size(), b.processGroups.size());
    for (std::size_t i = 0; i < a.processGroups.size(); ++i) {
        EXPECT_EQ(a.processGroups[i].canonicalName, b.processGroups[i].canonicalName);
        // Process rows must be identical; only the group's energy, a sum that may be carried
        // between rebuilds, gets a tolerance.
        EXPECT_EQ(a.processGroups[i].processes, b.processGroups[i].processes);
        expectClose(a.processGroups[i].totalEnergyWh, b.processGroups[i].totalEnergyWh, "group Wh");
    }
    ASSERT_EQ(a.hiddenDrains.size(), b.hiddenDrains.size());
    for (std::size_t i = 0; i < a.hiddenDrains.size(); ++i) {
        EXPECT_EQ(a.hiddenDrains[i].identifier, b.hiddenDrains[i].identifier);
        expectClose(a.hiddenDrains[i].drainW, b.hiddenDrains[i].drainW, "hidden W");
    }
    ASSERT_EQ(a.hiddenTotalWhByID.size(), b.hiddenTotalWhByID.size());
    // With equal sizes, finding each id of b in a proves that the key sets match. A missing id
    // makes at() throw, which fails the test.
    for (const auto& [id, wh] : b.hiddenTotalWhByID) {
        expectClose(a.hiddenTotalWhByID.at(id), wh, id);
    }
    const auto& x = a.componentAverages;
    const auto& y = b.componentAverages;
    for (const auto& [u, v] : {std::pair{x.totalW, y.totalW},
                               {x.processW, y.processW},
                               {x.screenW, y.screenW},
                               {x.usbW, y.usbW},
                               {x.unattributedW, y.unattributedW}}) {
        expectClose(u, v, "averages");
    }
    expectClose(a.energySummary.totalWh, b.energySummary.totalWh, "totalWh");
    expectClose(a.energySummary.batteryWh, b.energySummary.batteryWh, "batteryWh");
    expectClose(a.energySummary.trackerWh, b.energySummary.trackerWh, "trackerWh");
    // Tracked hours must agree exactly, unlike the energies above.
    EXPECT_EQ(a.energySummary.trackedHours, b.energySummary.trackedHours);
    EXPECT_EQ(a.rangeSnapshot, b.rangeSnapshot);
    EXPECT_EQ(a.snapshotCount, b.snapshotCount);
    EXPECT_EQ(a.windowStart, b.windowStart);
    EXPECT_EQ(a.windowEnd, b.windowEnd);
}

// Random snapshots over a fixed set of named processes and workloads, in time order, with
// near-duplicates, long gaps, negative and tiny drains.
class HistoryGenerator {
public:
    // The seed fixes the whole sequence of draws, so a failing seed can be replayed with the same
    // standard library. Adding or reordering a draw in next() changes the history of every seed.
    explicit HistoryGenerator(unsigned seed) : random_(seed) {}

    DrainSnapshot next() {
        // Repeated entries are weights: 1 s and 5 s each come up in 2 of 9 draws, the others in 1
        // of 9. All steps are positive, so time strictly rises, and one 700 s gap is longer than
        // the 1 and 10 minute periods, which leaves earlier snapshots behind the window.
        static const double steps[] = {0.2, 0.4, 1.0, 1.0, 5.0, 5.0, 30.0, 90.0, 700.0};
        time_ += steps[pick(std::size(steps))];
        std::vector<ProcessDrain> rows;
        for (int p = 0; p < 8; ++p) {
            // Each process is missing from about a quarter of the snapshots, so rows come and go
            // between neighbours.
            if (pick(4) == 0) {
                continue;
            }
            // One draw in ten gives -0.5 W. Of the rest, one in five gives 0.0004 W, so about 10%
            // are negative, 18% tiny and 72% ordinary.
            const double drain = pick(10) == 0 ? -0.5 : (pick(5) == 0 ? 0.0004 : uniform(0.0, 6.0));
            // Eight pids share five stored names: pids 100 and 105 are both "App 0", 101 and 106
            // "App 1", 102 and 107 "App 2". Groups of one and of two processes therefore both
            // occur.
            auto row = process(100 + p, "/usr/bin/tool" + std::to_string(p), drain,
                               "App " + std::to_string(p % 5));
            // The name is replaced after process() has run, so the stored names of pid 107 stay
            // "App 2".
            if (p == 7) {
                row.name = "/usr/libexec/voltarod";
            }
            rows.push_back(row);
        }
        // The total is drawn independently of the rows, so the unattributed rest can be negative:
        // a total of 3 W with rows summing to 10 W leaves -7 W.
        auto s = snapshot(time_, uniform(-1.0, 40.0), rows);
        s.components.screenW = uniform(0.0, 3.0);
        s.components.usbW = pick(3) == 0 ? 0.0 : uniform(0.0, 1.0);
        // About one snapshot in five has no power context at all. Otherwise two in three are on
        // battery, and the level falls one point per 500 s: 98 at 1000 s, 90 at 5000 s.
        if (pick(5) != 0) {
            s.powerContext = PowerUsageContext{pick(3) != 0, 100.0 - time_ / 500.0};
        }
        // Each workload is drawn separately, so a snapshot holds from none to three of them, and a
        // drain may be slightly negative.
        for (const char* name : {"db", "cache", "web"}) {
            if (pick(3) == 0) {
                s.hidden.push_back(docker(name, uniform(-0.1, 2.0)));
            }
        }
        return s;
    }

    // Returns an index from 0 to count - 1, both included. The count must be at least 1, because 0
    // - 1 wraps around in size_t. The property test draws its append sizes here too, so they
    // follow from the same seed.
    std::size_t pick(std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
    }

private:
    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random_);
    }

    std::mt19937 random_;
    double time_ = 1000.0;
};

// One engine lives through all steps of a seed and carries its cache along, while the reference
// call gets a null cache and computes everything anew. Any state wrongly kept or dropped between
// steps shows up as a difference.
TEST(GraphBuildEnginePropertyTest, IncrementalRebuildsEqualRebuildsFromScratch) {
    const GraphPeriodSpec periods[] = {{"1 Minute", 60.0, 5},
                                       {"10 Minutes", 600.0, 40},
                                       {"1 Hour", 3600.0, 120},
                                       {"Day", 86400.0, 60}};
    for (unsigned seed = 1; seed <= 24; ++seed) {
        HistoryGenerator generator(seed);
        // The remainder cycles through the four periods, so the 24 seeds give each one six
        // histories; seed 1 gets "10 Minutes" and seed 4 "1 Minute".
        const GraphPeriodSpec& period = periods[seed % std::size(periods)];
        CachedDetailsPipelineEngine engine;
        Snapshots raw;
        for (int step = 0; step < 40; ++step) {
            // The first step adds 1 to 20 snapshots, so the history is never empty. Later steps
            // add 0 to 3, and a step of 0 rebuilds from an unchanged history.
            const std::size_t appended = step == 0 ? 1 + generator.pick(20) : generator.pick(4);
            for (std::size_t i = 0; i < appended; ++i) {
                raw.push_back(generator.next());
            }
            SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step));
            const auto incremental = engine.rebuild(raw, kEngineFallback, period);
            const auto scratch = GraphBuildEngine::rebuildDetailsOutput(
                raw, kEngineFallback, period, nullptr, std::nullopt);
            expectSameOutput(incremental, scratch);
            // The comparison helpers return only from themselves on failure, so the test is ended
            // here; otherwise later steps would bury the first mismatch under repeats.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST(GraphBuildEngineTest, SteadyLowPowerProcessOverAnHourOfAppends) {
    // 0.2 W sampled every second: 0.2 / 3600 Wh per interval. The last minute arrives one
    // snapshot at a time, so the sums are carried from rebuild to rebuild.
    const GraphPeriodSpec hour{"1 Hour", 3600.0, 120};
    CachedDetailsPipelineEngine engine;
    Snapshots raw;
    DetailsPipelineOutput output;
    // 3601 snapshots make 3600 intervals of one second. Rebuilds start at 3540, so the first
    // covers the long history at once and 60 more each add one snapshot.
    for (int i = 0; i <= 3600; ++i) {
        raw.push_back(snapshot(i, 5.0,
                               {process(7, "/usr/bin/quiet", 0.2, "Quiet"),
                                process(8, "/usr/bin/busy", 4.0, "Busy")}));
        if (i >= 3540) {
            output = engine.rebuild(raw, kEngineFallback, hour);
        }
    }
    const auto quiet =
        std::find_if(output.processGroups.begin(), output.processGroups.end(),
                     [](const ProcessGroup& g) { return g.canonicalName == "Quiet"; });
    // The iterator is dereferenced below, so a missing group has to end the test here.
    ASSERT_NE(quiet, output.processGroups.end());
    // 0.2 W over an hour is 0.2 Wh. One interval adds about 0.000056 Wh, so the tolerance is worth
    // some 36 intervals; dropping or rounding away such small amounts would exceed it.
    EXPECT_NEAR(quiet->totalEnergyWh, 0.2, 0.002);
    ASSERT_EQ(output.appEnergySeries.size(), 2U);
    // Busy uses about 4 Wh and comes first, so index 1 is Quiet. The last point of its series
    // holds the energy accumulated over the window.
    EXPECT_NEAR(output.appEnergySeries[1].points.back().y, 0.2F, 0.002F);
}

TEST(GraphBuildEngineTest, SpansAndNamingMode) {
    struct Case {
        ProcessDrain row;
        const char* mode;
    };
    auto displayOnly = process(1, "/usr/bin/a", 1.0);
    // process() without a canonical name leaves both stored names empty; setting only the display
    // name gives the row that must be reported as "legacy".
    displayOnly.displayName = "A";
    const Case cases[] = {{process(1, "/usr/bin/a", 1.0, "A"), "stored"}, {displayOnly, "legacy"}};
    for (const auto& c : cases) {
        ProfilerCapture capture;
        const Snapshots raw = {snapshot(0, 3, {c.row}), snapshot(10, 3, {c.row})};
        // The output is dropped on purpose: the spans recorded in the capture are what is checked.
        GraphBuildEngine::rebuildDetailsOutput(raw, kEngineFallback, GraphPeriodSpec{"h", 3600, 60},
                                               nullptr, capture.context());
        const auto events = capture.events();
        // The size is asserted first because the events are read by index, in the order in which
        // the stages finish.
        ASSERT_EQ(events.size(), 4U);
        EXPECT_EQ(events[0].component, "app.details.pipeline.windowFilter");
        EXPECT_EQ(events[0].context.at("raw"), "2");
        EXPECT_EQ(events[0].context.at("windowed"), "2");
        EXPECT_EQ(events[1].context.at("mode"), c.mode);
        EXPECT_EQ(events[2].component, "app.details.pipeline.aggregation");
        EXPECT_EQ(events[3].component, "app.details.pipeline.chartBuild");
    }
}

TEST(GraphBuildEngineTest, StopBeforeTheCallLeavesTheCacheUntouched) {
    std::stop_source source;
    source.request_stop();
    GraphBuildCacheState cache;
    const auto output = GraphBuildEngine::rebuildDetailsOutput(
        steadyHistory(5, 10, 3), kEngineFallback, GraphPeriodSpec{"h", 3600, 60}, &cache,
        std::nullopt, source.get_token());
    // The five snapshots of history leave no trace: the output is built around the fallback alone.
    EXPECT_EQ(output, GraphBuildEngine::cancelledDetailsOutput(kEngineFallback));
    EXPECT_FALSE(cache.preparedHistory);
    EXPECT_FALSE(cache.accumulation);
}

// A stop requested while a stage runs: the profiler's clock read at a span's start or end
// requests it.
TEST(GraphBuildEngineTest, StopDuringARebuildGivesTheCancelledOutputAndAConsistentCache) {
    const GraphPeriodSpec period{"10 Minutes", 600.0, 40};
    HistoryGenerator generator(7);
    Snapshots raw;
    for (int i = 0; i < 30; ++i) {
        raw.push_back(generator.next());
    }
    // Clock reads: 1 window filter begins, 2 it ends, 3-4 naming, 5-6 aggregation, 7-8 chart.
    for (int stopAtRead = 1; stopAtRead <= 7; ++stopAtRead) {
        SCOPED_TRACE("stop at clock read " + std::to_string(stopAtRead));
        CachedDetailsPipelineEngine engine;
        // This fills the cache from 20 snapshots without a profiler, so clock read 1 belongs to
        // the next rebuild, which has five new snapshots to add when it is stopped.
        engine.rebuild(std::span(raw).first(20), kEngineFallback, period);
        std::stop_source source;
        int reads = 0;
        // The callback holds references to source and reads, so both are declared before the
        // capture and outlive it. The equality test requests the stop at exactly one read.
        ProfilerCapture capture([&] {
            if (++reads == stopAtRead) {
                source.request_stop();
            }
        });
        const auto cancelled = engine.rebuild(std::span(raw).first(25), kEngineFallback, period,
                                              capture.context(), source.get_token());
        // Up to read 6 the stop comes no later than the end of aggregation and must give the
        // cancelled output. Read 7 opens the chart span; its output is left unchecked, and only
        // the following rebuild is compared.
        if (stopAtRead <= 6) {
            EXPECT_EQ(cancelled, GraphBuildEngine::cancelledDetailsOutput(kEngineFallback));
        }
        // The same engine goes on without a stop token. Whatever the stopped run left in the cache
        // must still lead to the result of a rebuild from scratch.
        const auto next = engine.rebuild(raw, kEngineFallback, period);
        expectSameOutput(next, GraphBuildEngine::rebuildDetailsOutput(raw, kEngineFallback, period,
                                                                      nullptr, std::nullopt));
    }
}

TEST(DetailsDataPipelineCancellationTest, StopDuringARebuildGivesTheCancelledOutput) {
    // The loop ends at read 6, the last one before the chart stage, so each of these stops must
    // discard the work already done.
    for (int stopAtRead = 1; stopAtRead <= 6; ++stopAtRead) {
        std::stop_source source;
        int reads = 0;
        ProfilerCapture capture([&] {
            if (++reads == stopAtRead) {
                source.request_stop();
            }
        });
        const auto output =
            DetailsDataPipeline::rebuild(steadyHistory(50, 5, 3), kEngineFallback, 3600, 60,
                                         capture.context(), source.get_token());
        EXPECT_EQ(output, GraphBuildEngine::cancelledDetailsOutput(kEngineFallback)) << stopAtRead;
    }
}

TEST(GraphBuildPayloadTest, OneSnapshotWindow) {
    const Snapshots raw = {snapshot(10, 4, {process(1, "/usr/bin/a", 1.0, "A")})};
    GraphBuildCacheState cache;
    const auto payload = GraphBuildEngine::rebuildPayload(
        raw, kEngineFallback, GraphPeriodSpec{"h", 3600, 60}, &cache, std::nullopt);
    // A single snapshot spans no interval and so has no energy, yet the trend keeps its one point
    // and the selected snapshot is the raw one, not the fallback.
    EXPECT_EQ(payload.rangeEnergySummary, EnergyUsageSummary{});
    EXPECT_EQ(payload.smoothedTrend.size(), 1U);
    EXPECT_EQ(payload.metrics, GraphBuildMetrics{});
    EXPECT_EQ(payload.selectedRangeSnapshot, raw[0]);
    // The cache is neither read nor written.
    EXPECT_FALSE(cache.preparedHistory);
    EXPECT_EQ(cache.rawSourceCount, 0);
}

TEST(GraphBuildPayloadTest, HiddenWorkloadsOfTheWindow) {
    // The snapshots are 36 s apart, which is 0.01 h, so each interval turns 1 W into 0.01 Wh and
    // the window of 72 s covers 0.02 h.
    const Snapshots raw = {
        withHidden(snapshot(0, 4, {process(1, "/usr/bin/a", 1.0, "A")}), {docker("old", 1.0)}),
        withHidden(snapshot(36, 4, {process(1, "/usr/bin/a", 1.0, "A")}),
                   {docker("three", 3.0), docker("five", 5.0)}),
        withHidden(snapshot(72, 4, {process(1, "/usr/bin/a", 1.0, "A")}),
                   {docker("three", 3.0), docker("five", 5.0), docker("idle", 0.0)}),
    };
    ProfilerCapture capture;
    const auto payload = GraphBuildEngine::rebuildPayload(
        raw, kEngineFallback, GraphPeriodSpec{"h", 3600, 60}, nullptr, capture.context());
    std::vector<std::string> order;
    for (const auto& h : payload.rangeHidden) {
        order.push_back(h.identifier);
    }
    // The order agrees with falling energy over the window: 0.075, 0.045, 0.005 and 0 Wh. It is
    // neither alphabetical nor the order of appearance.
    EXPECT_EQ(order, (std::vector<std::string>{"five", "three", "old", "idle"}));
    // "old" is only in the first snapshot: half its watts over one 36 s interval.
    EXPECT_NEAR(payload.hiddenTotalWhByID.at("docker_container-old"), 0.005, 1e-12);
    // "five" is absent at 0 s, so the first interval counts half its watts, 2.5 W * 0.01 h, and
    // the second all of them, 5 W * 0.01 h: 0.075 Wh in total.
    EXPECT_NEAR(payload.hiddenTotalWhByID.at("docker_container-five"), 5.0 * 0.015, 1e-12);
    // A workload without drain keeps its entry with zero energy; if it were left out, at() would
    // throw.
    EXPECT_EQ(payload.hiddenTotalWhByID.at("docker_container-idle"), 0.0);
    EXPECT_NEAR(payload.rangeEnergySummary.totalWh, 4.0 * 0.02, 1e-12);
    ASSERT_EQ(payload.rangeProcesses.size(), 1U);
    // The three rows of pid 1 merge into one process: 1 W over 0.02 h.
    EXPECT_NEAR(payload.processTotalWhByID.at(payload.rangeProcesses[0].id()), 0.02, 1e-12);
    ASSERT_EQ(payload.appEnergyTrend.size(), 3U);
    EXPECT_EQ(payload.energyTrend.size(), 3U);

    const auto events = capture.events();
    // The payload build records one span for the whole run, unlike the four stage spans of
    // rebuildDetailsOutput.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].component, "app.details.graph.rebuild");
    EXPECT_EQ(events[0].context.at("snapshotCount"), "3");
    EXPECT_EQ(events[0].context.at("processGroupCount"), "1");
}

TEST(GraphBuildPayloadTest, StopBeforeTheCallGivesTheEmptyPayload) {
    std::stop_source source;
    source.request_stop();
    const auto payload = GraphBuildEngine::rebuildPayload(steadyHistory(3, 10, 1), kEngineFallback,
                                                          GraphPeriodSpec{"h", 3600, 60}, nullptr,
                                                          std::nullopt, source.get_token());
    // Only the selected snapshot is set on a default payload, so comparing whole objects also
    // catches partial results left in any other compared field.
    GraphBuildPayload expected;
    expected.selectedRangeSnapshot = kEngineFallback;
    EXPECT_EQ(payload, expected);
}

TEST(UnifiedProcessDatasetTest, RowsOfTheSummaryGroups) {
    // Two pids share the canonical name "A" and merge into one row of 3 + 1 = 4 W. Over 0.01 h
    // that is 0.04 Wh; the other 2 W of the 6 W total belong to no process and must not be added.
    const Snapshots raw = {
        snapshot(0, 6,
                 {process(1, "/usr/bin/a", 3.0, "A"), process(2, "/usr/bin/a-helper", 1.0, "A")}),
        snapshot(36, 6,
                 {process(1, "/usr/bin/a", 3.0, "A"), process(2, "/usr/bin/a-helper", 1.0, "A")}),
    };
    const auto dataset = GraphBuildEngine::unifiedProcessDataset(raw, kEngineFallback,
                                                                 GraphPeriodSpec{"h", 3600, 60});
    ASSERT_EQ(dataset.processes.size(), 1U);
    const std::string id = dataset.processes[0].id();
    EXPECT_NEAR(dataset.processTotalWhByID.at(id), 0.04, 1e-12);
    // Of the two processes in the group, one is listed as a subprocess of the row.
    EXPECT_EQ(dataset.processSubprocessesByID.at(id).size(), 1U);
}

} // namespace
} // namespace voltaro
