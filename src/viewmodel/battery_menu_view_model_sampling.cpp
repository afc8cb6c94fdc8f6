// The sampling loop: refresh requests, the cycle from sample to publish, the next tick.

#include "viewmodel/battery_menu_view_model.h"

#include "core/benchmark_component.h"
#include "core/number_format.h"
#include "runtime/runtime_log.h"
#include "viewmodel/battery_menu_view_model_internal.h"
#include "viewmodel/battery_runtime_info.h"

#include <utility>

namespace voltaro {

using view_model_internal::kComponent;

struct BatteryMenuViewModel::CycleContext {
    bool forceImmediate = false;
    std::string correlationID;
    Continuation done;
    SamplingOutput output;
    DerivedSamplingState derived;
    // Of the derived display snapshot, which is moved into `visible` when that is the one shown.
    std::size_t displayProcessCount = 0;
    double displayTotalDischargeW = 0.0;
    DrainSnapshot visible;
    // Inputs of the popover rows as the cycle found them.
    bool buildRows = false;
    RecentSnapshots previousRecent;
    std::set<std::string> dismissed;
    std::set<std::string> terminating;
    // Made off the main thread.
    RecentSnapshots recent;
    FrontendHourSummary hour;
    std::vector<PopoverTopProcessState> rows;
    StringMap<ProcessDrain> representatives;
    InMemoryHistoryEntry visibleHistoryEntry;
};

void BatteryMenuViewModel::refresh(bool manual) {
    postToMain([manual](Self& self) { self.requestRefreshNow(manual); });
}

void BatteryMenuViewModel::requestRefreshNow(bool manual) {
    if (auto force = refresh_.requestRefresh(manual)) {
        runRefreshLoop(*force);
    }
}

void BatteryMenuViewModel::forcedRefresh() {
    // Recorded by a running loop, the request is its follow-up cycle: posted as well, it
    // would ask for a second one whenever the loop reaches the follow-up before the post.
    if (!refresh_.noteForcedRequest()) {
        refresh(true);
    }
}

void BatteryMenuViewModel::runRefreshLoop(bool forceImmediate) {
    runSamplingCycle(forceImmediate, [](Self& self) {
        if (auto next = self.refresh_.nextCycle()) {
            self.runRefreshLoop(*next);
        }
    });
}

void BatteryMenuViewModel::runSamplingCycle(bool forceImmediate, Continuation done) {
    // Whatever last held the finished context (a queue's task) has let go by now, unless this
    // cycle follows the last one at once.
    std::shared_ptr<CycleContext> cycle = std::move(spareCycle_);
    if (!cycle || cycle.use_count() != 1) {
        cycle = std::make_shared<CycleContext>();
    }
    cycle->forceImmediate = forceImmediate;
    cycle->correlationID = componentProfiler_.makeCorrelationID("sampling-cycle");
    cycle->done = std::move(done);
    setSamplingBusy(true);
    syncSamplingConfigIfNeeded(false, "before sample", [cycle](Self& self) {
        auto sampling = self.sampling_;
        ComponentProfiler* profiler = &self.componentProfiler_;
        const bool force = cycle->forceImmediate;
        const std::string correlationID = cycle->correlationID;
        self.await(
            *self.backgroundQueue_,
            [sampling, profiler, force, correlationID] {
                auto span =
                    profiler->beginSpan(BenchmarkComponent::appSamplingCollectDaemon, std::nullopt,
                                        correlationID, {{"forceImmediate", force ? "1" : "0"}});
                auto output = sampling->sample(force);
                profiler->endSpan(span);
                return output;
            },
            [cycle](Self& self, SamplingOutput output) {
                cycle->output = std::move(output);
                self.continueCycleWithOutput(cycle);
            });
    });
}

void BatteryMenuViewModel::continueCycleWithOutput(std::shared_ptr<CycleContext> cycle) {
    const bool wasOnBatteryPower = isOnBatteryPower_;
    if (processBurst_.ended(cycle->output.snapshot.processes.size())) {
        backgroundQueue_->post([] { releaseFreedHeapMemory(); });
    }
    cycle->derived = componentProfiler_.measureSyncCall(
        BenchmarkComponent::appUISamplingDerive, std::nullopt, cycle->correlationID,
        {{"processCount", std::to_string(cycle->output.snapshot.processes.size())}},
        [&] { return deriveSamplingState(std::move(cycle->output.snapshot), cycle->output); });
    const auto& context = cycle->derived.annotatedOutput.powerContext;
    if (context && context->onBatteryPower != wasOnBatteryPower) {
        syncSamplingConfigIfNeeded(false, "power source changed",
                                   [cycle](Self& self) { self.continueCycleAfterDerive(cycle); });
        return;
    }
    continueCycleAfterDerive(std::move(cycle));
}

void BatteryMenuViewModel::continueCycleAfterDerive(std::shared_ptr<CycleContext> cycle) {
    const DrainSnapshot* previousVisible = lastStableSnapshot_ ? &*lastStableSnapshot_ : &snapshot_;
    DrainSnapshot& display = cycle->derived.displaySnapshot();
    cycle->displayProcessCount = display.processes.size();
    cycle->displayTotalDischargeW = display.totalDischargeW;
    const DrainSnapshot& preferred =
        SamplingLoop::preferredVisibleAttributionSnapshot(display, previousVisible);
    // Nothing reads the display snapshot after this: moved, not copied, when it is the one shown.
    if (&preferred == &display) {
        cycle->visible = std::move(display);
    } else {
        cycle->visible = preferred;
    }
    // The popover rows are built while the popover shows, off the main thread, from the
    // presentation list as it is now (naming a few hundred rows over twelve snapshots costs
    // milliseconds); while it is hidden they are built when it is next rendered, from the same
    // fields.
    cycle->buildRows = popoverVisible_;
    if (cycle->buildRows) {
        cycle->previousRecent = recentPresentationSnapshots_;
        cycle->dismissed = dismissedTerminatedProcessRowIDs_;
        cycle->terminating = terminatingProcessRowIDs_;
    }
    auto store = frontendAggregationStore_;
    // Wherever the rest of the cycle runs, it makes the shown snapshot's history entry.
    const auto makeHistoryEntry = [cycle, trackerPrefix = history_.trackerPrefix()] {
        cycle->visibleHistoryEntry = InMemorySnapshotHistory::entry(cycle->visible, trackerPrefix);
    };
    const auto publishAndFinish = [cycle](Self& self) {
        // A terminate request or a dismissal meanwhile: the rows must show it.
        if (cycle->buildRows && (cycle->dismissed != self.dismissedTerminatedProcessRowIDs_ ||
                                 cycle->terminating != self.terminatingProcessRowIDs_)) {
            cycle->rows = buildPopoverTopProcesses(
                cycle->hour, cycle->visible, *cycle->recent, self.dismissedTerminatedProcessRowIDs_,
                self.terminatingProcessRowIDs_, &cycle->representatives);
        }
        self.componentProfiler_.measureSyncCall(
            BenchmarkComponent::appUISamplingPublish, std::nullopt, cycle->correlationID,
            {{"processCount", std::to_string(cycle->displayProcessCount)},
             {"helperXPC", cycle->output.helperXPCAvailable ? "1" : "0"}},
            [&] { self.publishCycle(*cycle); });
        self.refreshEstimateTrackingReport(false, cycle->correlationID, [cycle](Self& self) {
            self.syncSamplingConfigIfNeeded(false, "after sample",
                                            [cycle](Self& self) { self.finishCycle(cycle); });
        });
    };
    if (!cycle->buildRows) {
        // Without popover rows what is left takes a fraction of a millisecond: done here it
        // spares the cycle a trip to the background queue and back. A store held by a history
        // reload or a details read is waited for there instead.
        if (auto hour = store->tryIngest(cycle->visible)) {
            cycle->hour = std::move(*hour);
            makeHistoryEntry();
            publishAndFinish(*this);
            return;
        }
    }
    // The main thread leaves the cycle alone until the work comes back.
    await(
        *backgroundQueue_,
        [store, cycle, makeHistoryEntry] {
            cycle->hour = store->ingestShowing(cycle->visible);
            if (cycle->buildRows) {
                // The main thread keeps its list meanwhile, so the rows need a list of their own.
                cycle->recent = std::make_shared<std::vector<DrainSnapshot>>(
                    InMemorySnapshotHistory::appendingPresentationSnapshot(
                        cycle->visible, *cycle->previousRecent, maxRecentPresentationSnapshots));
                cycle->rows = buildPopoverTopProcesses(cycle->hour, cycle->visible, *cycle->recent,
                                                       cycle->dismissed, cycle->terminating,
                                                       &cycle->representatives);
            }
            makeHistoryEntry();
        },
        publishAndFinish);
}

void BatteryMenuViewModel::finishCycle(std::shared_ptr<CycleContext> cycle) {
    if (!cycle->output.collectionErrorMessage && !awaitingFreshSnapshotAfterPowerChange_ &&
        !snapshot_.processes.empty()) {
        lastStableSnapshot_.followPublished();
    }
    RuntimeLog::info(kComponent, [&] {
        return "Sampling cycle complete. nextInterval=" +
               numfmt::defaultTextForm(currentInterval_) + "s";
    });
    setSamplingBusy(false);
    Continuation done = std::move(cycle->done);
    // What the cycle held is released now, not when the next one starts.
    *cycle = CycleContext{};
    spareCycle_ = std::move(cycle);
    done(*this);
}

BatteryMenuViewModel::DerivedSamplingState
BatteryMenuViewModel::deriveSamplingState(DrainSnapshot working, const SamplingOutput& output) {
    DerivedSamplingState derived;
    const Date now = clock_.now();
    if (working.batteryStatus) {
        derived.batteryInfo =
            buildBatteryRuntimeInfo(*working.batteryStatus, working.totalDischargeW, now);
    }

    std::optional<bool> onBattery;
    if (derived.batteryInfo) {
        onBattery =
            !derived.batteryInfo->isCharging && !derived.batteryInfo->externalPowerConnected;
        working.powerContext = PowerUsageContext{*onBattery, derived.batteryInfo->levelPercent};
    } else if (working.powerContext) {
        onBattery = working.powerContext->onBatteryPower;
    }
    if (onBattery && *onBattery != isOnBatteryPower_) {
        isOnBatteryPower_ = *onBattery;
        awaitingFreshSnapshotAfterPowerChange_ = true;
        powerChangeSeenAt_ = clock_.sinceBootNow();
    }

    if (awaitingFreshSnapshotAfterPowerChange_) {
        const bool freshReading = output.powermetricsAvailable() && working.totalDischargeW > 0.1;
        // Without energy counters no reading will ever count as fresh, so there is nothing to
        // wait for; with them, the wait is bounded.
        const bool waitedLongEnough =
            powerChangeSeenAt_ &&
            std::chrono::duration<double>(clock_.sinceBootNow() - *powerChangeSeenAt_).count() >=
                freshSnapshotWaitLimitSeconds;
        if (freshReading || !output.powermetricsAvailable() || waitedLongEnough) {
            awaitingFreshSnapshotAfterPowerChange_ = false;
            powerChangeSeenAt_.reset();
        } else if (lastStableSnapshot_) {
            derived.stablePowerMerge =
                SamplingLoop::snapshotWithStablePowerDetails(*lastStableSnapshot_, working);
        }
    }
    derived.annotatedOutput = std::move(working);
    return derived;
}

void BatteryMenuViewModel::publishCycle(CycleContext& cycle) {
    const SamplingOutput& output = cycle.output;
    publish(collectionErrorMessage_, errorLineForCycle(output.collectionErrorMessage));
    publish(currentSystemTotalW_, output.liveSurfaceState.currentSystemTotalW > 0.01
                                      ? output.liveSurfaceState.currentSystemTotalW
                                      : cycle.displayTotalDischargeW);
    publish(snapshot_, std::move(cycle.visible));
    cycle.previousRecent.reset();
    if (cycle.recent) {
        // The old list's few thousand rows are freed off the main thread.
        backgroundQueue_->post(
            [old = std::exchange(recentPresentationSnapshots_, std::move(cycle.recent))] {});
    } else if (recentPresentationSnapshots_.use_count() == 1) {
        // Nobody else holds the list: merge in place, moving instead of copying.
        *recentPresentationSnapshots_ = InMemorySnapshotHistory::appendingPresentationSnapshot(
            snapshot_, std::move(*recentPresentationSnapshots_), maxRecentPresentationSnapshots);
    } else {
        recentPresentationSnapshots_ = std::make_shared<std::vector<DrainSnapshot>>(
            InMemorySnapshotHistory::appendingPresentationSnapshot(
                snapshot_, *recentPresentationSnapshots_, maxRecentPresentationSnapshots));
    }
    // The cycle's own values are moved: nothing after this reads them.
    const double hourTotalWh = cycle.hour.totalWh;
    cachedHourSummary_ = std::move(cycle.hour);
    if (cycle.buildRows) {
        cachedPopoverSummary_ = CachedPopoverSummary{std::move(cycle.rows), hourTotalWh};
        popoverRepresentatives_ = std::move(cycle.representatives);
        popoverRowsStale_ = false;
    } else {
        popoverRowsStale_ = true;
    }

    objectWillChange_.emit();
    liveSurfaceState_ = std::move(cycle.output.liveSurfaceState);
    liveSurfaceState_.collectionErrorMessage = collectionErrorMessage_;
    liveSurfaceState_.liveSamplingBusy = false;
    objectDidChange_.emit();
    // A battery that left is gone at once: nothing of it stays shown. A reading that did not
    // look at the supplies says nothing either way.
    if (cycle.derived.batteryInfo || output.machine.batteryChecked()) {
        publish(batteryRuntimeInfo_, cycle.derived.batteryInfo);
    }
    publish(trackerCurrentDrainW_, cycle.visibleHistoryEntry.trackerW);

    TelemetrySourceState telemetry;
    telemetry.helperXPC = daemonEnabled_;
    telemetry.powermetrics = output.powermetricsAvailable();
    telemetry.powermetricsFetching = false;
    telemetry.liveSamplingBusy = false;
    telemetry.directPowerAvailable = output.powermetricsAvailable();
    telemetry.processModel = true;
    telemetry.screenModel = output.screenModelAvailable;
    telemetry.usbModel = output.usbModelAvailable;
    telemetry.totalEstimated = output.totalEstimated;
    publish(telemetryState_, telemetry);
    MachineDescription machine = output.machine;
    machine.platformProfile = platformProfile_;
    machine.helper = helperAvailabilityNow();
    machine.root = deps_.runsAsRoot;
    publish(machine_, machine);

    currentInterval_ = awaitingFreshSnapshotAfterPowerChange_ ? pendingPollingIntervalSeconds
                                                              : deps_.appleSiliconPollingInterval();
    scheduleNextTick();

    if (history_.appendEntryToHistoryIfNeeded(cycle.visibleHistoryEntry,
                                              cycle.forceImmediate ||
                                                  awaitingFreshSnapshotAfterPowerChange_,
                                              clock_.sinceBootNow())) {
        ++detailsHistoryRevision_;
        publish(energyUsageSummary_, history_.energyUsageSummary());
    }
    if (!hasPublishedLiveSnapshot_) {
        publish(hasPublishedLiveSnapshot_, true);
    }
    applyVisibleRenderStates(cycle.correlationID, false);
    markFirstLiveSnapshotComplete(snapshot_.processes.size());
}

void BatteryMenuViewModel::setSamplingBusy(bool busy) {
    // Two flags of larger values: set in place rather than copying the values.
    objectWillChange_.emit();
    telemetryState_.powermetricsFetching = busy;
    telemetryState_.liveSamplingBusy = busy;
    liveSurfaceState_.liveSamplingBusy = busy;
    objectDidChange_.emit();
}

void BatteryMenuViewModel::scheduleNextTick() {
    timer_.cancel();
    const double delay =
        SamplingLoop::tickDelaySeconds(currentInterval_, deps_.jitterDraw ? deps_.jitterDraw() : 0);
    RuntimeLog::info(kComponent,
                     [&] { return "Scheduling next tick in " + numfmt::fixed(delay, 1) + "s"; });
    std::weak_ptr<Self> weak = weak_from_this();
    timer_ = main_.postDelayed(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
        [weak] {
            // The tick already runs on the main thread: a post would only add a turn of the loop.
            if (auto self = weak.lock()) {
                self->requestRefreshNow(false);
            }
        });
}

void BatteryMenuViewModel::markFirstLiveSnapshotComplete(std::size_t processCount) {
    if (hasCompletedFirstLiveSnapshot_ || processCount < 1) {
        return;
    }
    publish(hasCompletedFirstLiveSnapshot_, true);
    componentProfiler_.endSpan(firstLiveSnapshotSpan_,
                               {{"processCount", std::to_string(processCount)}});
    firstLiveSnapshotSpan_.reset();
}

BatteryRuntimeInfo BatteryMenuViewModel::buildBatteryRuntimeInfo(const BatteryStatusSample& status,
                                                                 double totalDischargeW, Date now) {
    // Only the estimate on battery reads the history: on external power it is not copied.
    const bool onBattery = !status.isCharging && !status.externalPowerConnected;
    runtimeHistory_.clear();
    if (onBattery) {
        history_.copyElements(runtimeHistory_);
    }
    return voltaro::buildBatteryRuntimeInfo(status, totalDischargeW, now, runtimeEstimator_,
                                            runtimeHistory_);
}

} // namespace voltaro
