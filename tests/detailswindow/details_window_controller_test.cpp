/*
 * Exercises a details window controller with time, background work and read-model loads all moved
 * by hand. The fixture owns the render stores and the fakes the controller refers to; a test
 * changes a store or calls the controller, and the outcome shows in its accessors, in the loads
 * the fake recorded and in `applied_`. Work the controller hands to the background sits in a queue
 * until settle() or a direct run takes it, and its result then needs a pass of the main executor.
 * A check made before any settling shows what the call did by itself.
 */
#include "detailswindow/details_window_controller.h"
#include "naming/process_termination_target_resolver.h"

#include "core/benchmark_component.h"
#include "details_window_test_support.h"
#include "naming/naming_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voltaro {
namespace {

using namespace std::chrono_literals;
using testing::ExecutorClock;
using testing::FakeDetailsServices;
using testing::ManualBackground;
using testing::TestProfiler;

ProcessDrain app(std::int64_t pid, std::string name, double drainW) {
    auto p = testing::process(pid, name, std::nullopt, std::nullopt, drainW);
    // The name is moved from here, so this has to stay after the call above, which still reads it.
    p.canonicalName = std::move(name);
    return p;
}

DrainSnapshot liveSnapshot(std::vector<ProcessDrain> processes, double timestamp) {
    return testing::snapshotOf(std::move(processes), timestamp);
}

class DetailsWindowControllerTest : public ::testing::Test {
protected:
    // The stores must exist before makeController() dereferences them. Alpha at 2 W and beta at 1
    // W give the order alpha, beta under the default sort, which the tests rely on throughout.
    explicit DetailsWindowControllerTest(bool profiling = false) : profiler_(profiling) {
        DetailsLiveRenderState live;
        live.snapshot = liveSnapshot({app(11, "alpha", 2.0), app(12, "beta", 1.0)}, 10);
        live_ = std::make_unique<SurfaceRenderStore<DetailsLiveRenderState>>(live);
        history_ = std::make_unique<SurfaceRenderStore<DetailsHistoryRenderState>>(
            DetailsHistoryRenderState{});
        controller_ = makeController();
        // This listens to the controller built just above. One that recordBuildTimes() puts in its
        // place is not connected, so `applied_` stays empty in tests that use it.
        appliedConnection_ = controller_->pipelineApplied().connect(
            [this](const std::shared_ptr<const DetailsPipelineOutput>& output) {
                applied_.push_back(output->snapshotCount);
            });
    }

    // The controller gets references to fixture members, and the runner points at `background_`,
    // so all of these have to outlive it.
    std::unique_ptr<DetailsWindowController> makeController() {
        return std::make_unique<DetailsWindowController>(
            services_, *live_, *history_,
            DetailsWindowControllerEnvironment{main_, background_.runner(), clock_,
                                               profiler_.profiler()});
    }

    // Runs the builders and the main thread until both are quiet.
    void settle() {
        // A pass of the main thread can queue another build, so one round is not enough. The body
        // runs at least once, because main-thread work may be waiting while no builder is.
        do {
            background_.runAll();
            main_.runPending();
        } while (background_.size() > 0);
    }
    void advance(std::chrono::nanoseconds by) {
        main_.advance(by);
        settle();
    }
    // Raises the stored number by one, so every call is a change the controller can see.
    void raiseRevision() {
        history_->setState(DetailsHistoryRenderState{history_->state().revision + 1});
    }
    void publishSnapshot(std::vector<ProcessDrain> processes) {
        // Starting from a copy of the current state keeps its other fields, such as the dismissed
        // row ids, while the snapshot is replaced.
        auto state = live_->state();
        state.snapshot = liveSnapshot(std::move(processes),
                                      std::chrono::duration<double>(main_.elapsed()).count());
        live_->update(std::move(state));
    }
    double nowSeconds() const { return std::chrono::duration<double>(main_.elapsed()).count(); }
    // A new controller whose table builds note their start times in `builds`.
    void recordBuildTimes(std::vector<double>& builds) {
        auto runner = background_.runner();
        // The old controller goes first, so that two of them never watch the stores at the same
        // time.
        controller_.reset();
        controller_ = std::make_unique<DetailsWindowController>(
            services_, *live_, *history_,
            DetailsWindowControllerEnvironment{main_,
                                               [this, &builds, runner](Task task) {
                                                   // The time noted is when the controller hands the
                                                   // build over, not when the queue runs it. `builds`
                                                   // is held by reference, so no build may start once
                                                   // the caller's vector is gone.
                                                   builds.push_back(nowSeconds());
                                                   runner(std::move(task));
                                               },
                                               clock_, profiler_.profiler()});
    }
    std::vector<std::string> visibleNames() const {
        std::vector<std::string> names;
        for (const auto& row : controller_->visibleProcesses()) {
            names.push_back(row.name);
        }
        return names;
    }

    // Applied read models log their timings: into memory, never the machine's log.
    NotificationCenter center_;
    testing::ViewModelLogCapture log_{center_};
    // Declared ahead of the clock and the services, which are constructed with a reference to it.
    ManualExecutor main_;
    ManualBackground background_;
    ExecutorClock clock_{main_};
    TestProfiler profiler_;
    FakeDetailsServices services_{main_};
    std::unique_ptr<SurfaceRenderStore<DetailsLiveRenderState>> live_;
    std::unique_ptr<SurfaceRenderStore<DetailsHistoryRenderState>> history_;
    std::unique_ptr<DetailsWindowController> controller_;
    // snapshotCount of each applied read model: the fake numbers its loads from 1.
    std::vector<std::int64_t> applied_;
    // Members are destroyed in reverse order: this connection ends first, then the controller,
    // then the stores, services and queues that the controller refers to.
    ScopedConnection appliedConnection_;
};

// --- Lifecycle ----------------------------------------------------------------------------------

TEST_F(DetailsWindowControllerTest, OpeningStartsAtOnceFromTheInitialState) {
    EXPECT_EQ(controller_->timePeriod(), TimePeriod::hour1);
    EXPECT_EQ(controller_->sortOption(), ProcessSortOption::wHigh);
    EXPECT_EQ(controller_->sourceFilter(), ProcessSourceFilter::all);
    EXPECT_EQ(controller_->processSearch(), "");
    EXPECT_EQ(controller_->minDrainW(), 0.0);
    EXPECT_EQ(controller_->pipelineOutput(), nullptr);

    // Everything checked above holds before the window opens: constructing the controller has
    // produced no output.
    controller_->windowDidAppear();
    // Only the second half of the pair, the details window, is reported; the popover's half stays
    // empty, so it is left unchanged by this call.
    EXPECT_EQ(services_.activity, (std::vector<std::pair<std::optional<bool>, std::optional<bool>>>{
                                      {std::nullopt, true}}));
    // Nothing has been settled yet, so the load was requested inside windowDidAppear() itself.
    ASSERT_EQ(services_.loads.size(), 1u);
    EXPECT_EQ(services_.loads[0].period, graphPeriodSpec(TimePeriod::hour1));
    EXPECT_EQ(controller_->rebuildPhase(), RebuildPhase::loading);

    // The table is built before any read model: every row at 0 Wh.
    settle();
    EXPECT_EQ(visibleNames(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(controller_->processTotalWhByID().at(controller_->displayedProcesses()[0].id()), 0.0);

    // Load 0 hands back snapshotCount 0 + 1 = 1, which is the number expected in `applied_` below.
    services_.complete(0);
    settle();
    ASSERT_NE(controller_->pipelineOutput(), nullptr);
    EXPECT_EQ(applied_, std::vector<std::int64_t>{1});
    EXPECT_TRUE(controller_->hasCompletedFirstDetailsLoad());
    EXPECT_EQ(controller_->rebuildPhase(), RebuildPhase::idle);
}

// Closing gives up a load without being able to stop it: the phase turns idle at once, and the
// result that still arrives is dropped, leaving the first-load flag unset.
TEST_F(DetailsWindowControllerTest, ClosingDuringALoadAppliesNothing) {
    controller_->windowDidAppear();
    controller_->windowDidDisappear();
    EXPECT_EQ(services_.activity.back(),
              (std::pair<std::optional<bool>, std::optional<bool>>{std::nullopt, false}));
    EXPECT_EQ(controller_->rebuildPhase(), RebuildPhase::idle);
    services_.complete(0);
    settle();
    EXPECT_EQ(controller_->pipelineOutput(), nullptr);
    EXPECT_TRUE(applied_.empty());
    EXPECT_FALSE(controller_->hasCompletedFirstDetailsLoad());

    // Revisions and snapshots while hidden start nothing.
    raiseRevision();
    publishSnapshot({app(3, "gamma", 1.0)});
    // Ten seconds is longer than both the 4 s rebuild throttle and the 2 s table spacing, so a
    // timer left behind would have fired by now.
    advance(10s);
    EXPECT_EQ(services_.loads.size(), 1u);
    EXPECT_EQ(background_.size(), 0u);
}

// The load started at 0 s makes the revision at 1 s wait until 4 s. Closing must cancel that
// timer, or a second load would show up within the ten seconds that follow.
TEST_F(DetailsWindowControllerTest, ClosingWhileARebuildWaitsStartsNothingLater) {
    controller_->windowDidAppear();
    services_.complete(0);
    settle();
    advance(1s);
    raiseRevision();
    EXPECT_EQ(controller_->rebuildPhase(), RebuildPhase::waiting);
    controller_->windowDidDisappear();
    advance(10s);
    EXPECT_EQ(services_.loads.size(), 1u);
}

TEST_F(DetailsWindowControllerTest, ALateResultAfterTheControllerIsGoneTouchesNothing) {
    controller_->windowDidAppear();
    publishSnapshot({app(3, "gamma", 1.0)});
    // Guards the scenario: without a settle, a builder is still queued and load 0 is still open
    // when the controller goes away.
    ASSERT_GT(background_.size(), 0u);
    controller_.reset();
    // Destroying the controller with the window still open reports the window as hidden, just as
    // closing it does.
    EXPECT_EQ(services_.activity.back(),
              (std::pair<std::optional<bool>, std::optional<bool>>{std::nullopt, false}));
    // The load, the builder and their hops to the main thread all end after the controller.
    services_.complete(0);
    settle();
    advance(5s);
    EXPECT_TRUE(applied_.empty());
}

// The first load belongs to an opening that has ended. Its result arrives after the window is open
// again, and must still be told apart from that of the second load, so only number 2 is applied.
TEST_F(DetailsWindowControllerTest, ReopeningStartsANewLoad) {
    controller_->windowDidAppear();
    controller_->windowDidDisappear();
    controller_->windowDidAppear();
    ASSERT_EQ(services_.loads.size(), 2u);
    services_.complete(0);
    services_.complete(1);
    settle();
    EXPECT_EQ(applied_, std::vector<std::int64_t>{2});
}

// --- The rebuild schedule -----------------------------------------------------------------------

TEST_F(DetailsWindowControllerTest, RevisionsEverySecondRebuildEveryFourSeconds) {
    // With a zero load time each load completes through the main executor as soon as it is pumped,
    // so the throttle alone decides the start times. The revisions at 1, 2 and 3 s share the
    // rebuild at 4 s, and those from 4 to 7 s share the one at 8 s.
    services_.loadSeconds = 0.0;
    controller_->windowDidAppear();
    settle();
    for (int second = 1; second <= 9; ++second) {
        advance(1s);
        raiseRevision();
        settle();
    }
    EXPECT_EQ(services_.loadStartSeconds(), (std::vector<double>{0, 4, 8}));
    EXPECT_EQ(applied_, (std::vector<std::int64_t>{1, 2, 3}));
    // The revision at 9 s waits for 12 s.
    EXPECT_EQ(controller_->rebuildPhase(), RebuildPhase::waiting);
}

// Five seconds have passed since the load at 0 s, more than the 4 s throttle, so the revision has
// nothing to wait for. There is no settle before the check: the load starts inside the store's
// update.
TEST_F(DetailsWindowControllerTest, ARevisionLongAfterTheLastRebuildRebuildsAtOnce) {
    services_.loadSeconds = 0.0;
    controller_->windowDidAppear();
    settle();
    advance(5s);
    raiseRevision();
    EXPECT_EQ(services_.loadStartSeconds(), (std::vector<double>{0, 5}));
}

TEST_F(DetailsWindowControllerTest, ASlowLoadUnderRevisionsEveryTwoSecondsIsStillApplied) {
    // Each load takes 5 s, longer than the 4 s throttle: an automatic rebuild that falls due
    // during a load must not throw that load away.
    services_.loadSeconds = 5.0;
    controller_->windowDidAppear();
    for (int second = 2; second <= 20; second += 2) {
        advance(2s);
        raiseRevision();
        settle();
        // Counts the loads not yet completed. An automatic rebuild waits for the running load, so
        // there is never more than one, unlike after a period change.
        int running = 0;
        for (const auto& load : services_.loads) {
            running += load.completed ? 0 : 1;
        }
        EXPECT_LE(running, 1) << "at " << second << " s";
    }
    // Loads start at 0, 5, 10, 15 and 20 s, each as the previous one was applied.
    EXPECT_EQ(services_.loadStartSeconds(), (std::vector<double>{0, 5, 10, 15, 20}));
    // The fifth load has only just started at 20 s, so four results have been applied.
    EXPECT_EQ(applied_, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(DetailsWindowControllerTest, APeriodChangeDuringALoadNeverAppliesTheOldResult) {
    controller_->windowDidAppear();
    controller_->setTimePeriod(TimePeriod::week);
    // The new period does not wait for the running load or for the throttle: both loads are now
    // open side by side.
    ASSERT_EQ(services_.loads.size(), 2u);
    EXPECT_EQ(services_.loads[1].period, graphPeriodSpec(TimePeriod::week));

    // The old load ends first, then the new one; and the other way round.
    services_.complete(0);
    settle();
    EXPECT_TRUE(applied_.empty());
    services_.complete(1);
    settle();
    EXPECT_EQ(applied_, std::vector<std::int64_t>{2});

    // Two changes in a row open loads 2 and 3, whose outputs are numbered 3 and 4. The newer one
    // completes first and is applied; the older result then comes too late and must not replace
    // it.
    controller_->setTimePeriod(TimePeriod::day);
    controller_->setTimePeriod(TimePeriod::hour8);
    ASSERT_EQ(services_.loads.size(), 4u);
    services_.complete(3);
    services_.complete(2);
    settle();
    EXPECT_EQ(applied_, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(services_.loads[3].period, graphPeriodSpec(TimePeriod::hour8));

    // Choosing the period already shown does nothing.
    controller_->setTimePeriod(TimePeriod::hour8);
    EXPECT_EQ(services_.loads.size(), 4u);
}

// The waiting rebuild would start at 4 s. The period change at 1 s loads at once and takes its
// place, so the ten seconds that follow bring no third start.
TEST_F(DetailsWindowControllerTest, APeriodChangeReplacesAWaitingRebuild) {
    services_.loadSeconds = 0.0;
    controller_->windowDidAppear();
    settle();
    advance(1s);
    raiseRevision();
    ASSERT_EQ(controller_->rebuildPhase(), RebuildPhase::waiting);
    controller_->setTimePeriod(TimePeriod::day);
    advance(10s);
    EXPECT_EQ(services_.loadStartSeconds(), (std::vector<double>{0, 1}));
    EXPECT_EQ(services_.loads[1].period, graphPeriodSpec(TimePeriod::day));
}

TEST_F(DetailsWindowControllerTest, AnAppliedReadModelRefreshesTheTableWithItsEnergy) {
    controller_->windowDidAppear();
    settle();
    auto output = FakeDetailsServices::outputFor(services_.loads[0].period, 0);
    // The group shares its name with the beta row, and its 9.0 is the energy expected under that
    // row's id. Before this load the table had every row at 0 Wh.
    output.processGroups = {ProcessGroup("beta", 1.0, 9.0, {}, {})};
    services_.complete(0, output);
    settle();
    // Beta draws less than alpha, so it is the second row.
    const auto& beta = controller_->displayedProcesses()[1];
    EXPECT_EQ(beta.name, "beta");
    EXPECT_EQ(controller_->processTotalWhByID().at(beta.id()), 9.0);
}

// --- The pipeline's log line --------------------------------------------------------------------

TEST_F(DetailsWindowControllerTest, MetricsLineAndLevel) {
    // The values are in the order filter, naming, aggregation, chart and total, while the line
    // puts the total first.
    const DetailsPipelineMetrics metrics{0.4, 1.0, 6.2, 4.7, 12.3};
    EXPECT_EQ(DetailsWindowController::pipelineMetricsLine(TimePeriod::hour8, metrics),
              "Pipeline 8H total=12.3ms filter=0.4 naming=1.0 agg=6.2 chart=4.7");

    // The first line expected below is at info level, so a higher minimum would hide it.
    RuntimeLog::setMinimumLevel(RuntimeLogLevel::info);
    log_.clear();
    // The pair sits on either side of the limit: exactly 40.0 ms still logs as info, and anything
    // above it as a warning. The level is chosen from the unrounded value.
    for (const double totalMs : {40.0, 40.05}) {
        controller_->logPipelineMetrics(DetailsPipelineMetrics{0, 0, 0, 0, totalMs});
    }
    EXPECT_EQ(log_.lines(),
              (std::vector<std::string>{
                  "[1700000000.000] [INFO] [DetailsPerf] Pipeline 1H total=40.0ms filter=0.0 "
                  "naming=0.0 agg=0.0 chart=0.0\n",
                  // 40.05 is written 40.0, yet it is above the limit.
                  "[1700000000.000] [WARN] [DetailsPerf] Pipeline 1H total=40.0ms filter=0.0 "
                  "naming=0.0 agg=0.0 chart=0.0\n",
              }));
}

// --- The process table --------------------------------------------------------------------------

TEST_F(DetailsWindowControllerTest, LiveSnapshotsRefreshTheTableEveryTwoSeconds) {
    std::vector<double> builds;
    // The load opened below is never completed, so the builds noted come from the opening, the
    // live refreshes and the sort change alone.
    recordBuildTimes(builds);
    controller_->windowDidAppear();
    settle();
    for (int tick = 1; tick <= 8; ++tick) {
        advance(500ms);
        publishSnapshot(
            {app(11, "alpha", 2.0), app(100 + tick, "tick" + std::to_string(tick), 1.0)});
        settle();
    }
    // The snapshot at 0.5 s is held until 2 s, the opening build being at 0 s. At 2 s the waiting
    // build runs before that tick's snapshot is published, which therefore waits for 4 s in its
    // turn.
    EXPECT_EQ(builds, (std::vector<double>{0, 2, 4}));
    // The build at 4 s took the newest snapshot then (published at 3.5 s).
    EXPECT_EQ(visibleNames(), (std::vector<std::string>{"alpha", "tick7"}));

    // A sort change builds at once and restarts the spacing.
    advance(200ms);
    // The time is now 4.2 s, and a refresh for the eighth snapshot was due at 6 s. The sort build
    // already contains that snapshot and moves the next refresh to 4.2 + 2 = 6.2 s.
    controller_->setSortOption(ProcessSortOption::name);
    settle();
    for (int tick = 9; tick <= 11; ++tick) {
        advance(500ms);
        publishSnapshot(
            {app(11, "alpha", 2.0), app(100 + tick, "tick" + std::to_string(tick), 1.0)});
        settle();
    }
    // The ticks at 4.7, 5.2 and 5.7 s all fall inside the new spacing, so none of them builds.
    EXPECT_EQ(builds, (std::vector<double>{0, 2, 4, 4.2}));
    advance(500ms);
    EXPECT_EQ(builds, (std::vector<double>{0, 2, 4, 4.2, 6.2}));
}

// A refresh that falls due while an automatic load runs is left to the load's result, which
// builds the table again; a long load holds it back one spacing at most.
TEST_F(DetailsWindowControllerTest, ARefreshDueDuringAnAutomaticLoadWaitsForItsResult) {
    std::vector<double> builds;
    recordBuildTimes(builds);
    // Every load now completes by itself after one second, the one requested on opening included.
    services_.loadSeconds = 1.0;
    controller_->windowDidAppear();
    settle();
    // Steps the clock by half a second up to `seconds`, publishing a snapshot at each step and
    // raising a revision at the listed times. Those times must be multiples of 0.5, since they are
    // compared exactly.
    const auto runUntil = [&](double seconds, std::vector<double> revisions) {
        // The small tolerance keeps rounding from adding a step beyond the end time.
        while (nowSeconds() < seconds - 1e-9) {
            advance(500ms);
            // The drain equals the publishing time, so the row on screen tells which snapshot its
            // table was built from.
            publishSnapshot({app(11, "alpha", nowSeconds())});
            if (std::erase(revisions, nowSeconds()) > 0) {
                raiseRevision();
            }
            settle();
        }
    };
    // The first load is the user's: builds at 0 and when it lands at 1 s, then every 2 s.
    runUntil(4.5, {4.5});
    EXPECT_EQ(builds, (std::vector<double>{0, 1, 3}));
    // The refresh due at 5 s waits for the load started at 4.5 s, which builds at 5.5 s.
    runUntil(7.5, {});
    EXPECT_EQ(builds, (std::vector<double>{0, 1, 3, 5.5, 7.5}));
    EXPECT_EQ(visibleNames(), std::vector<std::string>{"alpha"});
    // Built before the snapshot of 7.5 s came.
    EXPECT_EQ(controller_->visibleProcesses().front().drainW, 7.0);

    // A load of 10 s from 9.5 s: each refresh due during it waits 2 s, never longer.
    services_.loadSeconds = 10.0;
    runUntil(20.0, {9.5});
    // The refresh due at 11.5 s is put off to 13.5 s, and the one due at 15.5 s to 17.5 s. The
    // load lands at 19.5 s and builds the table itself.
    EXPECT_EQ(builds, (std::vector<double>{0, 1, 3, 5.5, 7.5, 9.5, 13.5, 17.5, 19.5}));
}

TEST_F(DetailsWindowControllerTest, ATableLikeTheOneShownChangesNothingOnScreen) {
    int changes = 0;
    // Declared after the counter it captures by reference, so the connection ends before the
    // counter does.
    const ScopedConnection connection =
        controller_->processTableChanged().connect([&] { ++changes; });
    controller_->windowDidAppear();
    settle();
    // The table built on opening counts as the first change.
    ASSERT_EQ(changes, 1);
    // The same processes once more: the rows on screen stay as they are.
    advance(2s);
    publishSnapshot({app(11, "alpha", 2.0), app(12, "beta", 1.0)});
    settle();
    // The snapshot is new, but its rows equal those on screen, so no change is signalled.
    EXPECT_EQ(changes, 1);
    advance(2s);
    // The same two processes in the same order, but alpha's drain differs, which is enough to
    // count as a change.
    publishSnapshot({app(11, "alpha", 2.5), app(12, "beta", 1.0)});
    settle();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(controller_->visibleProcesses().front().drainW, 2.5);
}

TEST_F(DetailsWindowControllerTest, OnlyTheLatestOfTwoBuildsIsApplied) {
    controller_->windowDidAppear();
    settle();
    controller_->setProcessSearch("al");
    controller_->setProcessSearch("be");
    // Each search text queued its own build without waiting for the spacing: index 0 looks for
    // "al" and index 1 for "be".
    ASSERT_EQ(background_.size(), 2u);
    // The newer build ends first, the older one last.
    background_.run(1);
    // The main executor is pumped on its own here, because settle() would also run the older build
    // and lose the order under test.
    main_.runPending();
    EXPECT_EQ(visibleNames(), std::vector<std::string>{"beta"});
    // The build left over finds alpha, yet its result is outdated by now and must not replace
    // beta.
    background_.run(0);
    main_.runPending();
    EXPECT_EQ(visibleNames(), std::vector<std::string>{"beta"});
    EXPECT_TRUE(controller_->hasActiveProcessFilters());
}

TEST_F(DetailsWindowControllerTest, HidingCancelsTheRefreshesButNotTheHoverRelease) {
    controller_->windowDidAppear();
    settle();
    controller_->beginProcessHover(controller_->displayedProcesses()[0].id());
    controller_->endProcessHover(controller_->displayedProcesses()[0].id());
    publishSnapshot({app(3, "gamma", 1.0)}); // throttled: waits until 2 s
    controller_->setProcessSearch("gam");    // a build in flight
    // Only the search build is queued, as the refresh for gamma is still held by the spacing.
    ASSERT_EQ(background_.size(), 1u);
    controller_->windowDidDisappear();
    // Three seconds cover both the 2 s refresh and the 120 ms hover release, and the queued search
    // build runs as well.
    advance(3s);
    EXPECT_EQ(background_.size(), 0u);
    EXPECT_EQ(visibleNames(), (std::vector<std::string>{"alpha", "beta"}));
    // The release still happens while hidden; if it were cancelled with the refreshes, the table
    // would come back frozen on reopening.
    EXPECT_FALSE(controller_->isProcessTableFrozen());
}

TEST_F(DetailsWindowControllerTest, HoverFreezesTheVisibleTable) {
    controller_->windowDidAppear();
    settle();
    const auto rowA = controller_->displayedProcesses()[0].id();
    const auto rowB = controller_->displayedProcesses()[1].id();

    controller_->beginProcessHover(rowA);
    // Entering B without first leaving A moves the hover, but takes no second copy of the table.
    controller_->beginProcessHover(rowB);
    EXPECT_EQ(controller_->hoveredProcessRowID(), rowB);

    // New live rows arrive under the pointer: the panel keeps the copy taken when A was entered.
    advance(2s);
    publishSnapshot({app(11, "alpha", 0.5), app(12, "beta", 1.0)});
    settle();
    // displayedProcesses() follows the live rows, where beta now leads with 1.0 W against 0.5 W,
    // while visibleProcesses() keeps the frozen order.
    EXPECT_EQ(controller_->displayedProcesses()[0].name, "beta");
    EXPECT_EQ(visibleNames(), (std::vector<std::string>{"alpha", "beta"}));

    // Leaving a row that is not the hovered one changes nothing.
    controller_->endProcessHover(rowA);
    // One second is far beyond the release delay, so a release wrongly started by leaving A would
    // show up here.
    advance(1s);
    EXPECT_TRUE(controller_->isProcessTableFrozen());

    controller_->endProcessHover(rowB);
    // The release comes 120 ms after leaving the hovered row: 119 ms still hold the freeze, and
    // one more ends it and clears the hovered id.
    advance(119ms);
    EXPECT_TRUE(controller_->isProcessTableFrozen());
    advance(1ms);
    EXPECT_FALSE(controller_->isProcessTableFrozen());
    EXPECT_EQ(controller_->hoveredProcessRowID(), std::nullopt);
    EXPECT_EQ(visibleNames(), (std::vector<std::string>{"beta", "alpha"}));
}

TEST_F(DetailsWindowControllerTest, TheUsersOwnSortAndSearchShowAtOnceUnderTheFreeze) {
    // Each case makes one choice of the user's and names the rows it must show, starting from
    // alpha at 2 W and beta at 1 W. A minimum of 1.5 W, for example, leaves alpha alone.
    const struct {
        const char* what;
        std::function<void(DetailsWindowController&)> choose;
        std::vector<std::string> shown;
    } cases[] = {
        {"sort", [](auto& c) { c.setSortOption(ProcessSortOption::wLow); }, {"beta", "alpha"}},
        {"search", [](auto& c) { c.setProcessSearch("be"); }, {"beta"}},
        {"minimum drain", [](auto& c) { c.setMinDrainW(1.5); }, {"alpha"}},
    };
    controller_->windowDidAppear();
    settle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case has to start from the plain table, so this also checks the reset at the end
        // of the one before.
        ASSERT_EQ(visibleNames(), (std::vector<std::string>{"alpha", "beta"}));
        const auto rowA = controller_->displayedProcesses()[0].id();
        controller_->beginProcessHover(rowA);
        c.choose(*controller_);
        settle();
        EXPECT_EQ(visibleNames(), c.shown);
        // The freeze still holds what the choice showed against new live rows.
        EXPECT_TRUE(controller_->isProcessTableFrozen());
        advance(2s);
        // Gamma at 5 W would join the rows in the sort and minimum drain cases if the freeze let
        // live data through.
        publishSnapshot({app(11, "alpha", 2.0), app(12, "beta", 1.0), app(13, "gamma", 5.0)});
        settle();
        EXPECT_EQ(visibleNames(), c.shown);
        controller_->endProcessHover(rowA);
        advance(120ms);
        EXPECT_FALSE(controller_->isProcessTableFrozen());
        // Back to the plain table for the next case.
        advance(2s);
        publishSnapshot({app(11, "alpha", 2.0), app(12, "beta", 1.0)});
        // All three choices are reset whichever one the case made, so that none of them carries
        // over into the next.
        controller_->setSortOption(ProcessSortOption::wHigh);
        controller_->setProcessSearch("");
        controller_->setMinDrainW(0);
        settle();
    }
}

TEST_F(DetailsWindowControllerTest, ReenteringTheRowWithinTheDelayKeepsTheFreeze) {
    controller_->windowDidAppear();
    settle();
    const auto rowA = controller_->displayedProcesses()[0].id();
    controller_->beginProcessHover(rowA);
    controller_->endProcessHover(rowA);
    // 100 ms is short of the 120 ms release delay. Entering the row again has to cancel the
    // pending release, or it would thaw the table 20 ms later.
    advance(100ms);
    controller_->beginProcessHover(rowA);
    advance(1s);
    EXPECT_TRUE(controller_->isProcessTableFrozen());
    EXPECT_EQ(controller_->hoveredProcessRowID(), rowA);
}

TEST_F(DetailsWindowControllerTest, DismissingTheHoveredRowThawsAtOnce) {
    controller_->windowDidAppear();
    settle();
    const auto rowA = controller_->displayedProcesses()[0].id();
    controller_->beginProcessHover(rowA);

    auto state = live_->state();
    // The snapshot still holds alpha; marking its row as dismissed is the one thing that changes.
    state.dismissedTerminatedProcessRowIDs = {rowA};
    live_->update(state);
    // There has been no settle, so the thaw happens inside the store's update; the table without
    // the row follows once the builder has run.
    EXPECT_FALSE(controller_->isProcessTableFrozen());
    settle();
    EXPECT_EQ(visibleNames(), std::vector<std::string>{"beta"});
    // The dismissed row keeps its map entries.
    EXPECT_TRUE(controller_->processMetadataByID().contains(rowA));
}

TEST_F(DetailsWindowControllerTest, PanelScaleFollowsTheVisibleRows) {
    controller_->windowDidAppear();
    settle();
    // The scale is the sum over the visible rows: 2.0 + 1.0 = 3.0 W.
    EXPECT_DOUBLE_EQ(controller_->processPanelMaxW(), 3.0);
    controller_->beginProcessHover(controller_->displayedProcesses()[0].id());
    advance(2s);
    publishSnapshot({app(11, "alpha", 0.5)});
    settle();
    EXPECT_EQ(controller_->displayedProcesses().size(), 1U);
    // The live table is down to one row of 0.5 W, but the scale goes with the frozen rows, so bars
    // on screen do not jump under the pointer.
    EXPECT_DOUBLE_EQ(controller_->processPanelMaxW(), 3.0);
    // This release has neither the 120 ms delay nor a rebuild: the rows built meanwhile and their
    // scale take over at once.
    controller_->releaseProcessFreeze();
    EXPECT_DOUBLE_EQ(controller_->processPanelMaxW(), 0.5);
}

TEST_F(DetailsWindowControllerTest, QuitReachesTheProcessAGroupedRowIsDrawnFrom) {
    controller_->windowDidAppear();
    // Two processes of one name are drawn as a single row, which has both of them as its
    // subprocesses. The opening build leaves this snapshot to the refresh at 2 s at the latest.
    publishSnapshot({app(7, "editor", 2.0), app(8, "editor", 1.0)});
    advance(2s);
    ASSERT_EQ(controller_->visibleProcesses().size(), 1u);
    const auto row = controller_->visibleProcesses()[0];
    const auto shown = controller_->visibleProcessSubprocessesByID().at(row.id());
    controller_->terminateProcess(row, shown);
    ASSERT_EQ(services_.terminated.size(), 1u);
    EXPECT_EQ(services_.terminated[0].first, row);
    EXPECT_EQ(services_.terminated[0].second.size(), 2u);
    // The row shows what it showed at the press: the request says so.
    EXPECT_EQ(services_.shownAtRequest[0], ProcessTerminationTargetResolver::shownProcessesIdentity(
                                               row, services_.terminated[0].second));
}

// A request tells what the table's row of that id shows when it is made, so that a row that
// changed since the press (a pid taken again, a row gone) ends nothing.
TEST_F(DetailsWindowControllerTest, QuitSaysWhatTheRowShowsWhenItIsAsked) {
    controller_->windowDidAppear();
    auto alpha = app(7, "alpha", 2.0);
    alpha.startTimeTicks = 100;
    publishSnapshot({alpha, app(8, "bravo", 1.0)});
    advance(2s);
    // A copy of the row as it was at the press, which later snapshots do not alter.
    const auto pressed = controller_->visibleProcesses()[0];
    ASSERT_EQ(pressed.id(), alpha.id());

    auto reused = alpha;
    // The pid stays the same and only the start time differs, as when the system gives the number
    // to a new process. The row keeps its id, so the id alone cannot tell the two apart.
    reused.startTimeTicks = 900;
    publishSnapshot({reused, app(8, "bravo", 1.0)});
    advance(2s);
    controller_->terminateProcess(pressed, {});
    // With alpha gone there is no row of that id left, and the second request carries no identity
    // at all.
    publishSnapshot({app(8, "bravo", 1.0)});
    advance(2s);
    controller_->terminateProcess(pressed, {});
    ASSERT_EQ(services_.terminated.size(), 2u);
    // This is the identity of the row as pressed, against which the one sent with the first
    // request must differ.
    const std::string asked = ProcessTerminationTargetResolver::shownProcessesIdentity(pressed, {});
    ASSERT_TRUE(services_.shownAtRequest[0].has_value());
    EXPECT_NE(*services_.shownAtRequest[0], asked) << "pid taken again";
    EXPECT_EQ(services_.shownAtRequest[1], std::nullopt) << "row gone";
}

// --- Profiling ----------------------------------------------------------------------------------

class DetailsWindowControllerProfilingTest : public DetailsWindowControllerTest {
protected:
    // The flag goes through the base constructor because the profiler is created there, before the
    // controller that receives it.
    DetailsWindowControllerProfilingTest() : DetailsWindowControllerTest(true) {}
};

TEST_F(DetailsWindowControllerProfilingTest, TheFirstLoadAndItsApplyShareATrace) {
    controller_->windowDidAppear();
    settle();
    auto output = FakeDetailsServices::outputFor(services_.loads[0].period, 0);
    // Distinctive values set by hand, so that they can be recognised in the context of the events
    // below.
    output.snapshotCount = 720;
    output.processGroups = {ProcessGroup("beta", 1.0, 9.0, {}, {})};
    services_.complete(0, output);
    settle();

    const auto first = profiler_.events(BenchmarkComponent::appStartupFirstDetailsRender);
    ASSERT_EQ(first.size(), 1u);
    // A search with rfind from position 0 succeeds only at the very start, so this is a prefix
    // test. The 4242 is the fixed process id of TestProfiler.
    EXPECT_EQ(first[0].correlationID.rfind("details-startup-4242-", 0), 0u);
    EXPECT_EQ(first[0].context.at("snapshotCount"), "720");
    EXPECT_EQ(first[0].context.at("processGroupCount"), "1");

    const auto apply = profiler_.events(BenchmarkComponent::appUIDetailsApplyPipeline);
    ASSERT_EQ(apply.size(), 1u);
    EXPECT_EQ(apply[0].parentComponent, std::string(BenchmarkComponent::detailsPipelineRebuild));
    EXPECT_EQ(apply[0].correlationID.rfind("pipeline-4242-", 0), 0u);
    EXPECT_EQ(apply[0].context.at("snapshotCount"), "720");

    // The table built for the read model joins its trace; the one built on opening does not.
    const auto tables = profiler_.events(BenchmarkComponent::appUIDetailsFilterProcesses);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].parentComponent, std::nullopt);
    EXPECT_EQ(tables[0].correlationID.rfind("details-processes-4242-", 0), 0u);
    EXPECT_EQ(tables[1].parentComponent,
              std::string(BenchmarkComponent::appUIDetailsApplyPipeline));
    // Sharing the correlation id is what ties the table build to the apply that caused it, across
    // the hop to the background.
    EXPECT_EQ(tables[1].correlationID, apply[0].correlationID);
    EXPECT_EQ(tables[1].context.at("searchActive"), "0");

    // Later loads and reopening the same window open no second first-load span.
    controller_->windowDidDisappear();
    controller_->windowDidAppear();
    // Index 1 is the load requested on reopening; load 0 was completed above.
    services_.complete(1);
    settle();
    EXPECT_EQ(profiler_.events(BenchmarkComponent::appStartupFirstDetailsRender).size(), 1u);
}

TEST_F(DetailsWindowControllerTest, WithProfilingOffTheFirstLoadStillCompletes) {
    controller_->windowDidAppear();
    services_.complete(0);
    settle();
    // The flag is the controller's own and must not depend on a profiling span being recorded.
    EXPECT_TRUE(controller_->hasCompletedFirstDetailsLoad());
    EXPECT_TRUE(profiler_.events().empty());
}

} // namespace
} // namespace voltaro
