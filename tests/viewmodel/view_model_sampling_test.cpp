/*
 * Runs the view model's sampling loop step by step on a test clock, with a fake in place of the
 * sampling coordinator. A test queues the outputs the fake will return, starts the view model, and
 * moves time on with advance() so that the armed ticks fire. The fake records the force flag of
 * each sample and the configurations and intervals handed to it, and the assertions compare those
 * records with what the view model publishes. runMain() leaves worker jobs waiting, which lets a
 * test act in the middle of a cycle, while drain() lets the pending work finish.
 */
#include "view_model_test_support.h"

namespace voltaro::testing {
namespace {

using SamplingLoopTest = ViewModelTest;

// The drains add up to 6 W, the total many of the tests pair them with.
std::vector<ProcessDrain> threeProcesses() {
    return {process(101, "editor", 3.0), process(102, "browser", 2.0), process(103, "shell", 1.0)};
}

TEST_F(SamplingLoopTest, ConstructionRendersTheEmptyStatesAndStartsNothing) {
    // Has to be set before make(), because the first render happens during construction and
    // already shows this state.
    lowPower_->enabled = true;
    auto& viewModel = make();
    drain();
    // Checked after drain(), so work that construction had merely queued would show up here as
    // well.
    EXPECT_TRUE(sampling_->sampleForces().empty());
    EXPECT_EQ(installer_->ensureCalls, 0);

    const auto& status = viewModel.statusBarRenderStore().state();
    EXPECT_FALSE(status.batteryRuntimeInfo);
    EXPECT_EQ(status.totalDischargeW, 0.0);
    EXPECT_TRUE(status.telemetryState.processModel && status.telemetryState.totalEstimated);
    EXPECT_FALSE(status.telemetryState.helperXPC || status.telemetryState.liveSamplingBusy);
    // The low-power state shows from the first render on.
    EXPECT_TRUE(viewModel.popoverRenderStore().state().systemLowPowerModeEnabled);
    EXPECT_TRUE(viewModel.popoverRenderStore().state().topProcesses.empty());
    EXPECT_EQ(viewModel.detailsLiveRenderStore().state().helperStatusMessage,
              "Initializing helper...");
    EXPECT_EQ(viewModel.detailsHistoryRenderStore().state().revision, 0);
    // The interval before any sample has been published; the start-up test below sees 5 s after
    // its first cycle.
    EXPECT_EQ(viewModel.currentInterval(), 20.0);
}

TEST_F(SamplingLoopTest, StartUpRegistersConfiguresLoadsAndSamplesOnce) {
    sampling_->queueOutput(output(threeProcesses(), 6.0));
    make();
    // The order of start-up is read from the log further down, so the level has to admit info
    // lines before start() runs.
    RuntimeLog::setMinimumLevel(RuntimeLogLevel::info);
    vm().start();
    drain();

    EXPECT_EQ(installer_->ensureCalls, 1);
    ASSERT_FALSE(sampling_->configs().empty());
    EXPECT_EQ(sampling_->configs().front().samplingMode(), SamplingMode::background);
    EXPECT_EQ(history_->readModelFetches, 1);
    EXPECT_EQ(history_->lastLimit, 1500);
    EXPECT_GE(history_->estimateFetches, 1);
    // Exactly one sample, and not a forced one: starting up does not count as a request for a
    // fresh reading.
    EXPECT_EQ(sampling_->sampleForces(), std::vector<bool>{false});
    EXPECT_EQ(vm().snapshot().processes.size(), 3u);
    EXPECT_EQ(vm().currentInterval(), 5.0);

    const auto lines = log_.lines();
    // Gives the index of the first line holding the fragment, or the number of lines if there is
    // none. A missing fragment therefore ranks behind every line found, and a comparison with it
    // on the left fails.
    const auto position = [&](std::string_view fragment) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(fragment) != l.npos; }) -
               lines.begin();
    };
    EXPECT_LT(position("Initializing helper + storage."), position("Helper configure result"));
    EXPECT_LT(position("Helper configure result: state=requiresApproval message="),
              position("Applied live sampling config (initial start): mode=background, "
                       "interval=5.0s, appleSiliconInterval=5.0s"));
    EXPECT_LT(position("Applied live sampling config (initial start)"),
              position("Using shared read-only SQLite store at /test/battery_history.sqlite"));
    EXPECT_LT(position("Using shared read-only"), position("Sampling cycle complete. "
                                                           "nextInterval=5.0s"));
    // One finished cycle arms one tick. A second line here would mean two timers running side by
    // side.
    EXPECT_EQ(log_.matching("Scheduling next tick in 5.0s").size(), 1u);
}

TEST_F(SamplingLoopTest, EveryPublishedCycleArmsTheNextTick) {
    sampling_->queueOutput(output(threeProcesses(), 6.0));
    started();
    // The clock stops at 4.99, 5.01 and 10.01 s. Nothing fires before the 5 s are over, and the
    // third sample needs the second cycle to have armed its own tick.
    advance(4.99);
    EXPECT_EQ(sampling_->sampleForces().size(), 1u);
    advance(0.02);
    EXPECT_EQ(sampling_->sampleForces(), (std::vector<bool>{false, false}));
    advance(5.0);
    EXPECT_EQ(sampling_->sampleForces().size(), 3u);
}

TEST_F(SamplingLoopTest, RequestsDuringACycleGiveExactlyOneFollowUp) {
    struct Case {
        const char* name;
        std::function<void(BatteryMenuViewModel&)> requests;
        bool followUpForced;
    };
    // The flag of the follow-up is the sum of the requests: a single forced one makes it forced,
    // and in "mixed" the plain request that comes last does not take that back.
    const Case cases[] = {
        {"plain",
         [](BatteryMenuViewModel& vm) {
             vm.setDeveloperMode(true); // each change asks for a plain refresh
             vm.setDeveloperMode(false);
             vm.setDeveloperMode(true);
         },
         false},
        {"wake and display",
         [this](BatteryMenuViewModel& vm) {
             // Wake arrives as a notification and the display change as a direct call, so both
             // ways in have to end in the same follow-up.
             center_.post(std::string(BatteryMenuViewModel::systemDidWakeNotification));
             vm.screenParametersDidChange();
         },
         true},
        {"mixed",
         [](BatteryMenuViewModel& vm) {
             vm.setDeveloperMode(true);
             vm.screenParametersDidChange();
             vm.setDeveloperMode(false);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake starts with an empty record, so each case can compare the complete list of
        // force flags.
        sampling_ = std::make_shared<FakeSampling>(clock_);
        sampling_->queueOutput(output(threeProcesses(), 6.0));
        started();
        // Opens the cycle during which the requests arrive. The assertion that it is in flight
        // matters, because without a running cycle the requests would start cycles of their own
        // instead of being collected.
        vm().screenParametersDidChange();
        runMain(); // the forced cycle's sample waits on the worker
        ASSERT_TRUE(vm().samplingInFlight());
        c.requests(vm());
        runMain();
        drain();
        // The first flag belongs to start-up, the second to the cycle held open, the third to the
        // follow-up. Three requests in a case still add only one entry.
        EXPECT_EQ(sampling_->sampleForces(), (std::vector<bool>{false, true, c.followUpForced}));
        EXPECT_FALSE(vm().samplingInFlight());
    }
}

TEST_F(SamplingLoopTest, WakeAndDisplayChangeAreLoggedAndForceOneCycle) {
    sampling_->queueOutput(output(threeProcesses(), 6.0));
    started();
    RuntimeLog::setMinimumLevel(RuntimeLogLevel::info);
    // The first display change starts a forced cycle. The wake and the second display change come
    // while it is waiting, so they share one follow-up, giving two forced samples for three
    // requests.
    vm().screenParametersDidChange();
    runMain();
    center_.post(std::string(BatteryMenuViewModel::systemDidWakeNotification));
    vm().screenParametersDidChange();
    drain();
    EXPECT_EQ(sampling_->sampleForces(), (std::vector<bool>{false, true, true}));
    // Each request is logged when it comes in, so the log counts three although only two forced
    // cycles ran.
    EXPECT_EQ(log_.matching("Forcing refresh after system wake.").size(), 1u);
    EXPECT_EQ(log_.matching("Forcing refresh after display configuration changed.").size(), 2u);
}

TEST_F(SamplingLoopTest, UnpluggingHoldsTheStableSplitUntilAFreshReading) {
    // On the adapter, with energy counters: a trustworthy snapshot.
    sampling_->queueOutput(output(threeProcesses(), 8.0, battery(80, false, true), true));
    // Leaves a stable snapshot of 8 W behind, which is what the display falls back on after
    // unplugging.
    started();
    ASSERT_TRUE(vm().lastStableSnapshot());
    EXPECT_FALSE(vm().isOnBatteryPower());
    const auto stable = *vm().lastStableSnapshot();

    // Unplugged: the first reading is 0.05 W with nothing attributed.
    auto unplugged = output({}, 0.05, battery(79, false, false), true);
    // Queued twice: once for the tick that notices the change, once for the quick tick 0.5 s
    // later, which must find the reading still unusable.
    sampling_->queueOutput(unplugged);
    sampling_->queueOutput(unplugged);
    advance(5.0);
    EXPECT_TRUE(vm().isOnBatteryPower());
    EXPECT_TRUE(vm().awaitingFreshSnapshotAfterPowerChange());
    // The shown snapshot is a mixture. Processes and the 8 W total come from the stable one, while
    // the power context and the battery level of 79 are already those of the new reading.
    EXPECT_EQ(vm().snapshot().processes, stable.processes);
    EXPECT_EQ(vm().snapshot().totalDischargeW, 8.0);
    ASSERT_TRUE(vm().snapshot().powerContext);
    EXPECT_TRUE(vm().snapshot().powerContext->onBatteryPower);
    EXPECT_EQ(vm().batteryRuntimeInfo()->levelPercent, 79);
    // While waiting, the loop polls every 0.5 s instead of every 5 s, so that a usable reading is
    // picked up soon.
    EXPECT_EQ(vm().currentInterval(), 0.5);
    EXPECT_TRUE(sampling_->configs().back().isOnBatteryPower());
    // The held snapshot must not be taken for a new stable one, or the wait would keep renewing
    // its own fallback.
    EXPECT_EQ(vm().lastStableSnapshot()->timestamp, stable.timestamp);

    // Every 0.5 s now, and every append is forced (no 2 s spacing).
    const auto entries = vm().snapshotHistory().count();
    advance(0.49);
    EXPECT_EQ(sampling_->sampleForces().size(), 2u);
    advance(0.02);
    EXPECT_EQ(sampling_->sampleForces().size(), 3u);
    EXPECT_EQ(vm().snapshotHistory().count(), entries + 1);
    EXPECT_TRUE(vm().awaitingFreshSnapshotAfterPowerChange());

    // 3 W with counters: shown at once, the wait ends.
    sampling_->queueOutput(
        output({process(201, "player", 3.0)}, 3.0, battery(79, false, false), true));
    // One quick tick is enough: the reading has processes and 3 W, so it ends the wait, restores
    // the 5 s interval and becomes the new stable snapshot.
    advance(0.5);
    EXPECT_FALSE(vm().awaitingFreshSnapshotAfterPowerChange());
    EXPECT_EQ(vm().snapshot().totalDischargeW, 3.0);
    EXPECT_EQ(vm().currentInterval(), 5.0);
    EXPECT_EQ(vm().lastStableSnapshot()->processes.front().name, "player");
}

TEST_F(SamplingLoopTest, UnpluggingWithAUsableFirstReadingShowsItAndStillResendsTheConfig) {
    // Here the first reading on battery already has a process and 3 W, so no wait is begun. The
    // configuration must be sent again all the same, as the power source is part of it.
    sampling_->queueOutput(output(threeProcesses(), 8.0, battery(80, true, true), true));
    started();
    RuntimeLog::setMinimumLevel(RuntimeLogLevel::info);
    sampling_->queueOutput(
        output({process(201, "player", 3.0)}, 3.0, battery(79, false, false), true));
    advance(5.0);
    EXPECT_FALSE(vm().awaitingFreshSnapshotAfterPowerChange());
    EXPECT_EQ(vm().snapshot().totalDischargeW, 3.0);
    EXPECT_EQ(log_.matching("Applied live sampling config (power source changed)").size(), 1u);
}

TEST_F(SamplingLoopTest, WithoutEnergyCountersAPowerChangeIsNotWaitedFor) {
    // The last argument says whether energy counters were read. With false, the same 0.05 W
    // reading as in the waiting test starts no wait, and the interval stays at 5 s.
    sampling_->queueOutput(output(threeProcesses(), 8.0, battery(80, false, true), false));
    started();
    sampling_->queueOutput(output({}, 0.05, battery(79, false, false), false));
    advance(5.0);
    EXPECT_TRUE(vm().isOnBatteryPower());
    EXPECT_FALSE(vm().awaitingFreshSnapshotAfterPowerChange());
    EXPECT_EQ(vm().currentInterval(), 5.0);
    // The populated snapshot stays on screen (an empty one never replaces it), with the reading
    // it came with.
    EXPECT_EQ(vm().snapshot().processes.size(), 3u);
}

TEST_F(SamplingLoopTest, TheWaitForAFreshReadingIsBounded) {
    sampling_->queueOutput(output(threeProcesses(), 8.0, battery(80, false, true), true));
    started();
    sampling_->queueOutput(output({}, 0.05, battery(79, false, false), true));
    advance(5.0);
    ASSERT_TRUE(vm().awaitingFreshSnapshotAfterPowerChange());
    // The wait begins with the tick at 5 s. The two checks fall 0.6 s before and 0.4 s after the
    // limit, so they hold without repeating its value.
    advance(BatteryMenuViewModel::freshSnapshotWaitLimitSeconds - 0.6);
    EXPECT_TRUE(vm().awaitingFreshSnapshotAfterPowerChange());
    advance(1.0);
    EXPECT_FALSE(vm().awaitingFreshSnapshotAfterPowerChange());
    // Once the wait is given up the normal interval returns, even though no usable reading was
    // queued.
    EXPECT_EQ(vm().currentInterval(), 5.0);
}

TEST_F(SamplingLoopTest, AnEmptySampleKeepsThePreviousVisibleSnapshot) {
    sampling_->queueOutput(output(threeProcesses(), 6.0));
    started();
    const auto shown = vm().snapshot();
    sampling_->queueOutput(output({}, 4.0));
    advance(5.0);
    // The whole snapshot is compared, so the 4 W total of the empty sample must not slip in beside
    // the old processes either.
    EXPECT_EQ(vm().snapshot(), shown);
    EXPECT_EQ(vm().recentPresentationSnapshots()->back(), shown);
    EXPECT_EQ(vm().recentPresentationSnapshots()->size(), 1u); // merged, same timestamp
}

// A battery that leaves (a bay emptied, a driver removed) takes its figures with it; a reading
// that did not look at the supplies leaves them as they were.
TEST_F(SamplingLoopTest, ASampleWithoutBatteryDropsTheBatteryFigures) {
    sampling_->queueOutput(output(threeProcesses(), 6.0, battery(55, true, true)));
    started();
    ASSERT_TRUE(vm().batteryRuntimeInfo());
    EXPECT_FALSE(vm().isOnBatteryPower());
    auto unread = output(threeProcesses(), 6.0);
    // Neither this output nor the later one contains battery figures; only the presence value
    // differs. "unknown" keeps the 55 % from the first sample, "gone" removes it.
    unread.machine.battery = BatteryPresence::unknown;
    sampling_->queueOutput(unread);
    advance(5.0);
    ASSERT_TRUE(vm().batteryRuntimeInfo());
    EXPECT_EQ(vm().batteryRuntimeInfo()->levelPercent, 55);
    auto gone = output(threeProcesses(), 6.0);
    gone.machine.battery = BatteryPresence::gone;
    sampling_->queueOutput(gone);
    advance(5.0);
    EXPECT_FALSE(vm().batteryRuntimeInfo());
    EXPECT_FALSE(vm().isOnBatteryPower());
}

TEST_F(SamplingLoopTest, BusyFlagsShowOnlyWhenSomethingElseRendersDuringACycle) {
    sampling_->queueOutput(output(threeProcesses(), 6.0));
    started();
    vm().screenParametersDidChange();
    runMain();
    // Starting a cycle does not render anything. The view model already reports busy, while the
    // store still holds the state of the last render.
    EXPECT_TRUE(vm().telemetryState().liveSamplingBusy);
    EXPECT_FALSE(vm().statusBarRenderStore().state().telemetryState.liveSamplingBusy);
    // Opening the popover forces a render in mid-cycle, and that render picks up the busy state.
    // The end of the cycle has to clear it again, or the surfaces would look busy until something
    // else rendered.
    vm().setSamplingActivity(true, std::nullopt);
    EXPECT_TRUE(vm().statusBarRenderStore().state().telemetryState.powermetricsFetching);
    EXPECT_TRUE(vm().popoverRenderStore().state().liveSamplingBusy);
    drain();
    EXPECT_FALSE(vm().statusBarRenderStore().state().telemetryState.powermetricsFetching);
    EXPECT_FALSE(vm().statusBarRenderStore().state().telemetryState.liveSamplingBusy);
    EXPECT_FALSE(vm().popoverRenderStore().state().liveSamplingBusy);
}

TEST_F(SamplingLoopTest, TelemetryComesFromTheOutputAndTheHelperState) {
    // Set before the start, since registration is part of starting up. The enabled state is what
    // turns helperXPC on; the other flags checked below come with the sample.
    installer_->registration = {MetricsDaemonInstallState::enabled,
                                "Privileged helper is enabled."};
    auto out = output(threeProcesses(), 6.0, std::nullopt, true);
    out.screenModelAvailable = false;
    out.totalEstimated = false;
    sampling_->queueOutput(out);
    started();
    // helperXPC and totalEstimated are the telling ones, as both have the opposite value right
    // after construction.
    const auto& telemetry = vm().statusBarRenderStore().state().telemetryState;
    EXPECT_TRUE(telemetry.helperXPC);
    EXPECT_TRUE(telemetry.powermetrics);
    EXPECT_TRUE(telemetry.directPowerAvailable);
    EXPECT_FALSE(telemetry.screenModel);
    EXPECT_TRUE(telemetry.usbModel);
    EXPECT_FALSE(telemetry.totalEstimated);
    EXPECT_TRUE(telemetry.processModel);
}

TEST_F(SamplingLoopTest, TrackerPowerCountsTheMonitorsOwnProcesses) {
    // "Voltaro" counts by its name and "helper" by its identifier: 0.4 + 0.3 = 0.7 W. The -1.0 W
    // entry adds nothing, where a plain sum would give -0.3 W, and the editor is not one of the
    // monitor's own.
    sampling_->queueOutput(
        output({process(10, "Voltaro", 0.4), process(11, "helper", 0.3, "com.voltaro.daemon"),
                process(12, "voltaro-ui", -1.0), process(13, "editor", 3.0)},
               4.0));
    started();
    EXPECT_NEAR(vm().trackerCurrentDrainW(), 0.7, 1e-12);
}

TEST_F(SamplingLoopTest, PollingIntervalChangeRearmsTheTick) {
    sampling_->queueOutput(output(threeProcesses(), 6.0));
    pollingInterval_ = 1.0;
    started();
    RuntimeLog::setMinimumLevel(RuntimeLogLevel::info);
    advance(0.5);
    pollingInterval_ = 30.0;
    // The notification carries only its name, so the view model has to read the new value itself.
    // The change comes 0.5 s into the old wait.
    center_.post(std::string(BatteryMenuViewModel::pollingIntervalChangedNotification));
    drain();
    EXPECT_EQ(sampling_->intervals().back(), 30.0);
    EXPECT_EQ(log_.matching("Polling interval changed to 30.0s").size(), 1u);
    // Counted after the change has been handled, so the checks below see only what the new timer
    // does. The next sample comes 30 s after the change; one before that would mean the old tick
    // was still armed.
    const auto samples = sampling_->sampleForces().size();
    advance(29.99);
    EXPECT_EQ(sampling_->sampleForces().size(), samples);
    advance(0.02);
    EXPECT_EQ(sampling_->sampleForces().size(), samples + 1);
    advance(30.0);
    EXPECT_EQ(sampling_->sampleForces().size(), samples + 2);
}

TEST_F(SamplingLoopTest, PollingIntervalsOutsideTheRangeAreHeldForTheCoordinator) {
    sampling_->queueOutput(output(threeProcesses(), 6.0));
    started();
    // The range is 1 to 60 s: 0.2 becomes 1 and 600 becomes 60. NaN compares false with both
    // limits, so an ordinary clamp would let it through; it has to become 1.
    for (double interval : {0.2, 600.0, std::numeric_limits<double>::quiet_NaN()}) {
        pollingInterval_ = interval;
        center_.post(std::string(BatteryMenuViewModel::pollingIntervalChangedNotification));
        drain();
    }
    const auto intervals = sampling_->intervals();
    // Start-up hands over intervals too, so only the last three are compared. The size check keeps
    // end() - 3 inside the vector.
    ASSERT_GE(intervals.size(), 3u);
    EXPECT_EQ(std::vector<double>(intervals.end() - 3, intervals.end()),
              (std::vector<double>{1.0, 60.0, 1.0}));
}

TEST_F(SamplingLoopTest, NotificationsAfterTheViewModelIsGoneDoNothing) {
    sampling_->queueOutput(output(threeProcesses(), 6.0));
    started();
    // The notification center, the clock and the fake outlive the view model. Its subscriptions
    // and its armed tick must end with it: the 10 s below would otherwise bring the tick due at 5
    // s.
    viewModel_.reset();
    center_.post(std::string(BatteryMenuViewModel::systemDidWakeNotification));
    center_.post(std::string(BatteryMenuViewModel::pollingIntervalChangedNotification));
    center_.post(std::string(BatteryMenuViewModel::powerStateDidChangeNotification));
    advance(10.0);
    EXPECT_EQ(sampling_->sampleForces().size(), 1u);
}

} // namespace
} // namespace voltaro::testing
