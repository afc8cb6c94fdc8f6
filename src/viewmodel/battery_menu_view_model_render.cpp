// The render-state fan-out to the surfaces and the popover row cache.

#include "viewmodel/battery_menu_view_model.h"

namespace voltaro {
namespace {

// The value itself when at least 0; a negative value and NaN give 0.
double clampedWatts(double watts) {
    return watts >= 0.0 ? watts : 0.0;
}

} // namespace

// Pushes the current fields to the surfaces, so callers change their fields first. The status bar
// is updated on every call; the popover and details are skipped while hidden unless forced, and
// keep their last state until then.
void BatteryMenuViewModel::applyVisibleRenderStates(const std::string& correlationID,
                                                    bool forceAllSurfaces) {
    statusBarRenderStore_.update(makeStatusBarRenderState(), correlationID,
                                 {{"surface", "statusBar"}});
    if (forceAllSurfaces || popoverVisible_) {
        // A cycle that ran without building rows leaves them marked stale. They must be rebuilt
        // before the state below is made, because that state copies the cached summary.
        if (popoverRowsStale_) {
            refreshCachedPopoverSummaryFromCurrentState();
        }
        popoverRenderStore_.update(makePopoverRenderState(), correlationID,
                                   {{"surface", "popover"}});
    }
    if (forceAllSurfaces || detailsVisible_) {
        detailsLiveRenderStore_.update(makeDetailsLiveRenderState(), correlationID,
                                       {{"surface", "detailsLive"}});
        // The history state is made from the revision number alone. A cycle raises the number when
        // it appends a history entry, which is how this surface learns of new data.
        detailsHistoryRenderStore_.update(
            DetailsHistoryRenderState{detailsHistoryRevision_}, correlationID,
            {{"surface", "detailsHistory"}, {"revision", std::to_string(detailsHistoryRevision_)}});
    }
}

StatusBarRenderState BatteryMenuViewModel::makeStatusBarRenderState() const {
    // Falls back to the snapshot's total when the system total is 0.01 W or less: 12.4 is shown as
    // it is, while 0 gives way to totalDischargeW.
    return StatusBarRenderState{batteryRuntimeInfo_,
                                currentSystemTotalW_ > 0.01 ? currentSystemTotalW_
                                                            : snapshot_.totalDischargeW,
                                telemetryState_, machine_};
}

PopoverRenderState BatteryMenuViewModel::makePopoverRenderState() const {
    PopoverRenderState state;
    state.batteryRuntimeInfo = batteryRuntimeInfo_;
    state.currentSystemTotalW = currentSystemTotalW_;
    state.helperRequiresApproval = helperRequiresApproval_;
    state.helperRestartRequired = helperRestartRequired_;
    state.machine = machine_;
    state.collectionErrorMessage = collectionErrorMessage_;
    state.topProcesses = cachedPopoverSummary_.topProcesses;
    // Stamps the current machine on the copied rows, as the cache may date from an earlier cycle.
    // The cached rows themselves stay untouched.
    for (auto& row : state.topProcesses) {
        row.machine = machine_;
    }
    state.recentHourPowerWh = cachedPopoverSummary_.recentHourPowerWh;
    state.liveSamplingBusy = liveSurfaceState_.liveSamplingBusy;
    state.systemLowPowerModeEnabled = systemLowPowerModeEnabled_;
    state.togglingSystemLowPowerMode = togglingSystemLowPowerMode_;
    // Clamped after adding, so a negative part still lowers the sum: -1 W and 3 W give 2 W, not 3
    // W.
    state.componentPackageW = clampedWatts(snapshot_.components.cpuW + snapshot_.components.gpuW);
    state.componentScreenW = clampedWatts(liveSurfaceState_.displayEstimateW);
    state.componentUSBW = clampedWatts(liveSurfaceState_.usbEstimateW);
    state.componentRamW = clampedWatts(snapshot_.components.ramW);
    return state;
}

// Hands back the snapshot the details store already holds when its contents equal the current one,
// so an unchanged snapshot stays shared; otherwise it wraps a copy of snapshot_.
SharedValue<DrainSnapshot> BatteryMenuViewModel::sharedDetailsSnapshot() const {
    const auto& shown = detailsLiveRenderStore_.state().snapshot;
    return *shown == snapshot_ ? shown : SharedValue<DrainSnapshot>(snapshot_);
}

DetailsLiveRenderState BatteryMenuViewModel::makeDetailsLiveRenderState() const {
    DetailsLiveRenderState state;
    state.snapshot = sharedDetailsSnapshot();
    state.currentSystemTotalW = currentSystemTotalW_;
    state.displayEstimateW = liveSurfaceState_.displayEstimateW;
    state.usbEstimateW = liveSurfaceState_.usbEstimateW;
    state.batteryRuntimeInfo = batteryRuntimeInfo_;
    state.helperStatusMessage = helperStatusMessage_;
    state.helperRequiresApproval = helperRequiresApproval_;
    state.helperRestartRequired = helperRestartRequired_;
    state.machine = machine_;
    state.historyBeingCounted = historyBackfillRunning_;
    state.historyCountedSeconds = historyCountedSeconds_;
    state.collectionErrorMessage = collectionErrorMessage_;
    state.developerMode = developerMode_;
    state.dismissedTerminatedProcessRowIDs = dismissedTerminatedProcessRowIDs_;
    return state;
}

// Rebuilds the rows on the calling thread from the fields the last cycle published, for when the
// popover is rendered after cycles that skipped them. Rows and hour total come from the same
// cachedHourSummary_, so they agree, and the representatives are refilled through the pointer in
// the same call.
void BatteryMenuViewModel::refreshCachedPopoverSummaryFromCurrentState() {
    popoverRowsStale_ = false;
    cachedPopoverSummary_ = CachedPopoverSummary{
        buildPopoverTopProcesses(cachedHourSummary_, snapshot_, *recentPresentationSnapshots_,
                                 dismissedTerminatedProcessRowIDs_, terminatingProcessRowIDs_,
                                 &popoverRepresentatives_),
        cachedHourSummary_.totalWh};
}

} // namespace voltaro
