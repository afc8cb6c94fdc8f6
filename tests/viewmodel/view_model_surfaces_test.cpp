/*
 * Follows samples from the view model into the four render stores: status item, popover, live
 * details and details history. The tests open or close the popover and the details with
 * setSamplingActivity(), whose two arguments stand for these surfaces and where nullopt leaves one
 * as it is. They then check which stores announce a change and what state each one holds. Other
 * tests watch the configurations handed to the coordinator when visibility or developer mode
 * changes. The last one feeds the view model from a coordinator rig reading fixture files, so that
 * the path from power supply to surface is covered in one piece.
 */
#include "view_model_test_support.h"

#include "platform/power_sources.h"
#include "sampling/coordinator_test_support.h"

namespace voltaro::testing {
namespace {

using SurfacesTest = ViewModelTest;

// Counts the announcements of the four stores.
struct StoreCounters {
    // Each handler keeps a pointer to this object, so a counter set must stay where it was built.
    // Connecting does not count as an announcement: the counts start at 0 and show only what is
    // sent afterwards.
    explicit StoreCounters(BatteryMenuViewModel& vm)
        : status(vm.statusBarRenderStore().stateValues().connect(
              [this](const StatusBarRenderState&) { ++statusCount; })),
          popover(vm.popoverRenderStore().stateValues().connect(
              [this](const PopoverRenderState&) { ++popoverCount; })),
          live(vm.detailsLiveRenderStore().stateValues().connect(
              [this](const DetailsLiveRenderState&) { ++liveCount; })),
          history(vm.detailsHistoryRenderStore().stateValues().connect(
              [this](const DetailsHistoryRenderState&) { ++historyCount; })) {}
    int statusCount = 0;
    int popoverCount = 0;
    int liveCount = 0;
    int historyCount = 0;
    // Declared after the counts on purpose. Members are built in order and destroyed in reverse,
    // so the counts exist before the first handler can run and the connections end before the
    // counts do.
    ScopedConnection status, popover, live, history;
};

TEST_F(SurfacesTest, HiddenSurfacesKeepTheirStateWhileTheStatusItemFollows) {
    sampling_->queueOutput(output({process(1, "a", 2.0)}, 2.0));
    started();
    // Created after the start, so the renders of the first cycle are not counted.
    StoreCounters counters(vm());
    sampling_->queueOutput(output({process(1, "a", 3.0)}, 3.0));
    advance(5.0);
    EXPECT_EQ(counters.statusCount, 1);
    EXPECT_EQ(counters.popoverCount, 0);
    EXPECT_EQ(counters.liveCount, 0);
    EXPECT_EQ(counters.historyCount, 0);
}

TEST_F(SurfacesTest, AVisiblePopoverFollowsAndTheHiddenDetailsDoNot) {
    sampling_->queueOutput(output({process(1, "a", 2.0)}, 2.0));
    started();
    // Only the popover is opened; the details stay hidden, since nullopt does not touch them.
    vm().setSamplingActivity(true, std::nullopt); // renders every surface once
    drain();
    StoreCounters counters(vm());
    sampling_->queueOutput(output({process(1, "a", 3.0)}, 3.0));
    const auto revision = vm().detailsHistoryRevision();
    advance(5.0);
    // The history moves on even though its store announces nothing. A hidden surface misses the
    // announcement, not the data.
    EXPECT_GT(vm().detailsHistoryRevision(), revision);
    EXPECT_EQ(counters.popoverCount, 1);
    EXPECT_EQ(counters.liveCount, 0);
    EXPECT_EQ(counters.historyCount, 0);
    EXPECT_EQ(vm().popoverRenderStore().state().currentSystemTotalW, 3.0);
}

TEST_F(SurfacesTest, ForcedRendersReachEveryStoreAndUnchangedStatesAreNotAnnounced) {
    sampling_->queueOutput(output({process(1, "a", 2.0)}, 2.0));
    started();
    // Brings every store up to date before counting begins, so the two calls below have nothing
    // new to show.
    vm().setSamplingActivity(false, true);
    StoreCounters counters(vm());
    // With no visibility change these calls still render. The total of 0 shows that a store
    // compares the new state with the old one and stays silent when they are equal.
    vm().setSamplingActivity(std::nullopt, std::nullopt);
    vm().setSamplingActivity(std::nullopt, std::nullopt);
    EXPECT_EQ(counters.statusCount + counters.popoverCount + counters.liveCount +
                  counters.historyCount,
              0);
    // Silence could also mean that nothing was rendered, so the stores are checked to hold the
    // current revision and snapshot.
    EXPECT_EQ(vm().detailsHistoryRenderStore().state().revision, vm().detailsHistoryRevision());
    EXPECT_EQ(*vm().detailsLiveRenderStore().state().snapshot, vm().snapshot());
}

TEST_F(SurfacesTest, StatusTotalPrefersTheLiveFigureAboveOneHundredthOfAWatt) {
    struct Case {
        double liveW;
        double expected;
    };
    // The limit itself does not count as above: 0.01 W leaves the snapshot's 8 W in place, while
    // 0.0101 W is shown as it is.
    for (const Case c : {Case{0.01, 8.0}, Case{0.0101, 0.0101}}) {
        sampling_ = std::make_shared<FakeSampling>(clock_);
        sampling_->queueOutput(output({process(1, "a", 8.0)}, 8.0));
        started();
        // An empty sample: the shown snapshot stays the populated 8 W one.
        auto empty = output({}, 0.01);
        // Set apart from the output's own 0.01 W total, so that the live figure is the only thing
        // that differs between the cases.
        empty.liveSurfaceState.currentSystemTotalW = c.liveW;
        sampling_->queueOutput(empty);
        advance(5.0);
        EXPECT_EQ(vm().statusBarRenderStore().state().totalDischargeW, c.expected) << c.liveW;
    }
}

TEST_F(SurfacesTest, PopoverComponentsAreClampedAndTheDetailsCarryThemUnchanged) {
    auto out = output({process(1, "a", 2.0)}, 2.0);
    // 1 W and -3 W make -2 W, and the popover shows 0 for the package. Clamping the GPU alone
    // would have left 1 W. NaN has to become 0 as well, which not every way of taking a maximum
    // would do.
    out.snapshot.components.cpuW = 1.0;
    out.snapshot.components.gpuW = -3.0;
    out.snapshot.components.ramW = std::numeric_limits<double>::quiet_NaN();
    out.liveSurfaceState.displayEstimateW = -0.5;
    out.liveSurfaceState.usbEstimateW = 0.75;
    sampling_->queueOutput(out);
    // Both surfaces are opened before the start, so the render after the first sample reaches
    // their stores.
    make().setSamplingActivity(true, true);
    vm().start();
    drain();
    const auto& popover = vm().popoverRenderStore().state();
    EXPECT_EQ(popover.componentPackageW, 0.0);
    EXPECT_EQ(popover.componentRamW, 0.0);
    EXPECT_EQ(popover.componentScreenW, 0.0);
    EXPECT_EQ(popover.componentUSBW, 0.75);
    // The popover turns the same -0.5 W into 0; the details keep the sign.
    EXPECT_EQ(vm().detailsLiveRenderStore().state().displayEstimateW, -0.5);
}

// The surfaces learn from each sample what the machine measures: whether the counters were
// read and why not, whether anything measured the whole machine, and that a battery not found
// by the first reading is not there.
TEST_F(SurfacesTest, TheSurfacesSayWhatTheSampleMeasured) {
    struct Case {
        const char* name;
        EnergyCounterAccess counters;
        TotalSource total;
        bool battery;
        bool totalMeasured;
    } const cases[] = {
        {"laptop with counters", EnergyCounterAccess::readable, TotalSource::discharge, true, true},
        {"desktop with counters, no platform zone", EnergyCounterAccess::readable,
         TotalSource::countersEstimate, false, true},
        {"laptop discharging, no counters", EnergyCounterAccess::absent, TotalSource::discharge,
         true, true},
        {"laptop on mains, no counters", EnergyCounterAccess::absent, TotalSource::none, true,
         false},
        {"desktop, counters only root may read", EnergyCounterAccess::rootOnly, TotalSource::none,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a battery the output carries no status at all, as opposed to one filled with
        // zeros.
        auto out = output({process(1, "a", 2.0)}, 2.0,
                          c.battery ? std::optional(battery(80, false, false)) : std::nullopt);
        out.energyCounters = c.counters;
        out.machine.counters = c.counters;
        out.machine.total = c.total;
        sampling_->queueOutput(out);
        make().setSamplingActivity(true, true);
        // Before the first reading the popover must not claim that there is no battery; it only
        // knows that nobody has looked yet.
        EXPECT_FALSE(vm().popoverRenderStore().state().machine.batteryChecked());
        vm().start();
        drain();
        // Every surface carries the one description the reading decided.
        const auto& popover = vm().popoverRenderStore().state();
        // True for the desktops as well: having looked and found nothing is an answer, and it is
        // what separates them from the state before the start.
        EXPECT_TRUE(popover.machine.batteryChecked());
        EXPECT_EQ(popover.batteryRuntimeInfo.has_value(), c.battery);
        EXPECT_EQ(popover.machine.counters, c.counters);
        EXPECT_EQ(popover.machine.total, c.total);
        EXPECT_EQ(popover.totalMeasured(), c.totalMeasured);
        ASSERT_FALSE(popover.topProcesses.empty());
        // The process rows carry their own copy of the description, so it has to agree with that
        // of the popover around them.
        EXPECT_EQ(popover.topProcesses.front().machine, popover.machine);
        const auto& live = vm().detailsLiveRenderStore().state();
        EXPECT_EQ(live.machine, popover.machine);
        EXPECT_EQ(live.totalMeasured(), c.totalMeasured);
        EXPECT_EQ(vm().statusBarRenderStore().state().machine, popover.machine);
        vm().setSamplingActivity(false, std::nullopt);
    }
}

// A battery that leaves is gone at the next reading: no level, time left or battery words stay
// on any surface.
TEST_F(SurfacesTest, ABatteryThatLeavesIsGoneFromEverySurface) {
    auto with = output({process(1, "a", 2.0)}, 9.0, battery(76, false, false), true);
    sampling_->queueOutput(with);
    auto without = output({process(1, "a", 2.0)}, 5.0, std::nullopt, true);
    // Leaving out the status is not enough to drop the old figures; the reading has to say that
    // the battery is gone.
    without.machine.battery = BatteryPresence::gone;
    without.machine.total = TotalSource::countersEstimate;
    sampling_->queueOutput(without);
    make().setSamplingActivity(true, true);
    vm().start();
    drain();
    // Makes sure the first sample did put the battery on the surfaces, so that its absence after
    // the next tick is a change.
    ASSERT_TRUE(vm().popoverRenderStore().state().batteryRuntimeInfo);
    advance(5.0);
    EXPECT_FALSE(vm().popoverRenderStore().state().batteryRuntimeInfo);
    EXPECT_FALSE(vm().detailsLiveRenderStore().state().batteryRuntimeInfo);
    EXPECT_FALSE(vm().statusBarRenderStore().state().batteryRuntimeInfo);
    EXPECT_EQ(vm().popoverRenderStore().state().machine.battery, BatteryPresence::gone);
    vm().setSamplingActivity(false, std::nullopt);
}

TEST_F(SurfacesTest, OpeningAndClosingThePopoverSwitchesTheSamplingMode) {
    sampling_->queueOutput(output({process(1, "a", 2.0)}, 2.0));
    started();
    RuntimeLog::setMinimumLevel(RuntimeLogLevel::info);
    // Start-up has already handed over configurations, so the test counts from here.
    const auto handed = sampling_->configs().size();
    vm().setSamplingActivity(true, std::nullopt);
    drain();
    // Opening the popover gives exactly one hand-over, and it changes the mode from background to
    // interactive.
    ASSERT_EQ(sampling_->configs().size(), handed + 1);
    EXPECT_EQ(sampling_->configs().back().samplingMode(), SamplingMode::interactive);
    EXPECT_EQ(log_.matching("Applied live sampling config (sampling activity changed): "
                            "mode=interactive")
                  .size(),
              1u);

    // Opening the details window as well changes nothing in the configuration.
    vm().setSamplingActivity(std::nullopt, true);
    drain();
    EXPECT_EQ(sampling_->configs().size(), handed + 1);

    // Both surfaces are closed in one call. The mode goes back to background only now that neither
    // is visible.
    vm().setSamplingActivity(false, false);
    drain();
    EXPECT_EQ(sampling_->configs().back().samplingMode(), SamplingMode::background);
}

TEST_F(SurfacesTest, HandOversReachTheCoordinatorInTheOrderMade) {
    sampling_->queueOutput(output({process(1, "a", 2.0)}, 2.0));
    started();
    const auto handed = sampling_->configs().size();
    // Opened and closed again before the coordinator has handled the first change. Both hand-overs
    // must still arrive, and the background one last, or the coordinator would stay in interactive
    // mode with nothing open.
    vm().setSamplingActivity(true, std::nullopt);
    runMain(); // the interactive hand-over waits on the coordinator queue
    vm().setSamplingActivity(false, std::nullopt);
    runMain(); // and the background one behind it
    drain();
    const auto configs = sampling_->configs();
    ASSERT_EQ(configs.size(), handed + 2);
    EXPECT_EQ(configs[handed].samplingMode(), SamplingMode::interactive);
    EXPECT_EQ(configs[handed + 1].samplingMode(), SamplingMode::background);
    // Each hand-over sets the interval first, then the configuration.
    EXPECT_EQ(sampling_->intervals().size(), configs.size());
}

TEST_F(SurfacesTest, TheConfigurationFollowsTheViewModel) {
    sampling_->queueOutput(output({process(1, "a", 2.0)}, 2.0, battery(70, false, false)));
    started();
    vm().setDeveloperMode(true);
    drain();
    const auto config = sampling_->configs().back();
    // These limits are expected with developer mode on and the popover closed. isOnBatteryPower
    // comes from the sample, whose battery is at 70 % and not on external power.
    EXPECT_EQ(config.minIntervalSec(), 1);
    EXPECT_EQ(config.maxIntervalSec(), 5);
    EXPECT_TRUE(config.developerMode());
    EXPECT_EQ(config.hiddenRefreshIntervalSec(), 30);
    EXPECT_EQ(config.usbRefreshIntervalSec(), 30);
    EXPECT_TRUE(config.isOnBatteryPower());
    EXPECT_TRUE(vm().detailsLiveRenderStore().state().developerMode == false); // details hidden
    // Opening the details renders them at once, so they catch up with the developer mode set while
    // they were hidden, without waiting for a sample.
    vm().setSamplingActivity(std::nullopt, true);
    EXPECT_TRUE(vm().detailsLiveRenderStore().state().developerMode);
}

TEST_F(SurfacesTest, LowPowerStateChangesRenderWithoutSampling) {
    sampling_->queueOutput(output({process(1, "a", 2.0)}, 2.0));
    started();
    // The popover has to be visible for the change to reach its store.
    vm().setSamplingActivity(true, std::nullopt);
    lowPower_->enabled = true;
    center_.post(std::string(BatteryMenuViewModel::powerStateDidChangeNotification));
    drain();
    EXPECT_TRUE(vm().systemLowPowerModeEnabled());
    EXPECT_TRUE(vm().popoverRenderStore().state().systemLowPowerModeEnabled);
    // The single sample is the one from the start; the low-power change only renders.
    EXPECT_EQ(sampling_->sampleForces().size(), 1u);
}

TEST_F(SurfacesTest, PublishedChangesAreAnnouncedBeforeAndAfter) {
    sampling_->queueOutput(output({process(1, "a", 2.0)}, 2.0));
    auto& viewModel = make();
    std::vector<std::string> events;
    // Reads the property inside the handler, so the text records the value at that moment: still 0
    // in the first announcement, 1 in the second. The connections are kept in variables because
    // they would end with a temporary.
    auto before = viewModel.objectWillChange().connect(
        [&] { events.push_back("will:" + std::to_string(viewModel.developerMode())); });
    auto after = viewModel.objectDidChange().connect(
        [&] { events.push_back("did:" + std::to_string(viewModel.developerMode())); });
    viewModel.setDeveloperMode(true);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "will:0");
    EXPECT_EQ(events[1], "did:1");
}

// What the sampling took from a laptop's supplies and counters reaches the tray and the popover;
// a driver's unset power register (2^63-1 µW) does not: there the counters' 5 W estimate stands
// and the battery has no current.
TEST_F(SurfacesTest, AReadingNoComputerDrawsReachesNoSurface) {
    struct Case {
        const char* supplies;
        double total;
        bool hasCurrent;
    } cases[] = {
        {"laptop-discharging", 9.87, true},
        {"laptop-absurd-power", 5.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.supplies);
        {
            // The rig lives only inside this block. The output it produced has been queued by
            // then, so the view model part below runs without it.
            CoordinatorRig rig(true, {{1001, {"/usr/bin/busy-worker", 500'000'000, 12'000'000}}},
                               {},
                               std::make_unique<SysfsPowerSources>(
                                   std::string(VOLTARO_FIXTURES_DIR) + "/sys/" + c.supplies));
            // Each read adds 4 J for the CPU and 1 J for the memory. Over the 1 s between the two
            // samples that makes the 5 W expected when the battery's own figure is rejected.
            rig.energy->cpuUJPerRead = 4'000'000;
            rig.energy->dramUJPerRead = 1'000'000;
            // Counters only ever give a running sum, so the first sample serves as the starting
            // point and its result is dropped. The second one has a difference and a time span to
            // work with.
            rig.coordinator->sample(true);
            rig.clock.advance(1.0);
            sampling_->queueOutput(rig.coordinator->sample(true));
        }
        started();
        vm().setSamplingActivity(true, std::nullopt);
        drain();
        const auto& status = vm().statusBarRenderStore().state();
        EXPECT_NEAR(status.totalDischargeW, c.total, 0.01);
        ASSERT_TRUE(status.batteryRuntimeInfo);
        // A power register that is rejected must not leave a current behind either, and the
        // battery record itself has to remain.
        EXPECT_EQ(status.batteryRuntimeInfo->amperageMa.has_value(), c.hasCurrent);
        const auto& popover = vm().popoverRenderStore().state();
        EXPECT_NEAR(popover.currentSystemTotalW, c.total, 0.01);
        ASSERT_TRUE(popover.batteryRuntimeInfo);
        EXPECT_EQ(popover.batteryRuntimeInfo->amperageMa.has_value(), c.hasCurrent);
        // Ends this case's view model and whatever it still had pending, so that the next case
        // starts with a view model of its own.
        viewModel_.reset();
        drain();
    }
}

} // namespace
} // namespace voltaro::testing
