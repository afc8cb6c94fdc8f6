#pragma once

#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "core/sampling_config.h"
#include "core/shared_value.h"
#include "core/signal.h"
#include "runtime/heap_release.h"
#include "sampling/frontend_aggregation_store.h"
#include "sampling/live_surface_state.h"
#include "sampling/metrics_daemon_installer.h"
#include "sampling/render_states.h"
#include "sampling/surface_render_store.h"
#include "viewmodel/estimate_tracking_report.h"
#include "viewmodel/in_memory_snapshot_history.h"
#include "viewmodel/popover_top_processes.h"
#include "viewmodel/runtime_estimator.h"
#include "viewmodel/sampling_loop_policy.h"
#include "viewmodel/stable_snapshot_slot.h"
#include "viewmodel/view_model_dependencies.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace voltaro {

// The application's state hub: drives the sampling loop, turns every sample into the render
// states of the status item, the popover and the details window, keeps the in-memory history
// and the popover's top processes, derives the battery runtime, serves the details window's read
// models and carries out the user's actions.
//
// Main thread only: every member is called on the main executor, and every callback it makes
// runs there. Blocking work goes to the dependencies' queues and comes back through the main
// executor; tasks hold the view model weakly and end without effect once it is gone.
class BatteryMenuViewModel : public std::enable_shared_from_this<BatteryMenuViewModel> {
public:
    static constexpr std::int64_t maxRecentPresentationSnapshots = 12;
    static constexpr double pendingPollingIntervalSeconds = 0.5;
    static constexpr double dismissedProcessRowGraceSeconds = 5.0;
    // An action's error stays at least this long, and until the user acts again.
    static constexpr double actionErrorMinimumSeconds = 10.0;
    static constexpr std::int64_t estimateReportFetchLimit = 600;
    static constexpr double estimateReportRefreshSeconds = 20.0;
    static constexpr std::int64_t historyReloadLimit = 1500;
    // Stored time read per page when the aggregation is extended behind the replayed rows.
    static constexpr double aggregationPageSeconds = 3600.0;
    // Longest wait for a trustworthy reading after the power source changed, when the energy
    // counters are readable (without them there is nothing to wait for).
    static constexpr double freshSnapshotWaitLimitSeconds = 10.0;

    // Notifications the view model observes on its centre.
    static constexpr std::string_view powerStateDidChangeNotification = "VTR.powerStateDidChange";
    static constexpr std::string_view systemDidWakeNotification = "VTR.systemDidWake";
    static constexpr std::string_view powerSourceDidChangeNotification = "VTR.powerSourceDidChange";
    static constexpr std::string_view pollingIntervalChangedNotification =
        pollingIntervalChangedNotificationName;

    // Builds the view model and renders every surface once with its empty state; starts
    // nothing. Never fails.
    static std::shared_ptr<BatteryMenuViewModel> create(BatteryMenuViewModelDependencies deps);
    // Installs the observers and starts the start-up work (helper registration, first
    // configuration, history load, first sampling cycle) in a main-thread task; returns at once.
    // Call once.
    void start();

    ~BatteryMenuViewModel();
    BatteryMenuViewModel(const BatteryMenuViewModel&) = delete;
    BatteryMenuViewModel& operator=(const BatteryMenuViewModel&) = delete;

    // --- Render stores (constant for the view model's life) ------------------------------------
    SurfaceRenderStore<StatusBarRenderState>& statusBarRenderStore() {
        return statusBarRenderStore_;
    }
    SurfaceRenderStore<PopoverRenderState>& popoverRenderStore() { return popoverRenderStore_; }
    SurfaceRenderStore<DetailsLiveRenderState>& detailsLiveRenderStore() {
        return detailsLiveRenderStore_;
    }
    SurfaceRenderStore<DetailsHistoryRenderState>& detailsHistoryRenderStore() {
        return detailsHistoryRenderStore_;
    }

    // --- Actions, by concern ---------------------------------------------------------------------
    // Sampling configuration and surface activity.
    // A surface became visible or hidden (absent: unchanged). Renders at once (all surfaces while
    // either is visible) and re-sends the sampling configuration from a main-thread task.
    void setSamplingActivity(std::optional<bool> popoverVisible,
                             std::optional<bool> detailsVisible);

    // System events.
    // The display configuration changed: samples afresh at once.
    void screenParametersDidChange();

    // Helper and Low Power Mode.
    // Asks the helper to switch the low-power mode; ignored while a request is in flight.
    void setSystemLowPowerMode(bool enabled);
    // Marks that the application must restart after the user approved the helper.
    void openHelperApprovalSettings();

    // Process termination.
    // Terminates the processes of a row (its process and its members); ignored for a row that is
    // being terminated. `representative`: the member a grouped row is drawn from (the grouping's
    // representativeByID), which the members leave out; for the popover's rows the view model
    // knows it itself.
    void terminateProcess(const ProcessDrain& process,
                          const std::vector<ProcessDrain>& subprocesses,
                          const std::optional<ProcessDrain>& representative = std::nullopt);
    // The same for a row of the popover as the user saw it: refused, with a message, when the
    // popover's row of that id no longer shows these processes (one ended, a pid was taken
    // again, a member came or went), since the request was aimed at what the row showed then.
    void terminatePopoverRow(const ProcessDrain& process,
                             const std::vector<ProcessDrain>& subprocesses);
    // The same for a row of a list that knows what it shows now: `shownNow` is what the list's
    // row of that id shows at this moment (its shownProcessesIdentity), absent when the list no
    // longer has such a row. The details window's rows come this way.
    void terminateShownRow(const ProcessDrain& process,
                           const std::vector<ProcessDrain>& subprocesses,
                           const std::optional<std::string>& shownNow);

    // Details loading.
    // The details chart model of a period, handed to `completion` on the main thread. Always
    // answers; the pipeline runs to its end even when the caller no longer wants the result.
    void loadDetailsReadModel(const GraphPeriodSpec& period,
                              std::function<void(DetailsPipelineOutput)> completion);

    // Log feed and developer mode.
    // Developer mode: info-level logging, the log-line feed, and the flag in the sampling
    // configuration and the details state.
    void setDeveloperMode(bool enabled);

    // Restart.
    // Starts the application again when it runs from its bundle, then quits; else only quits.
    void restartApplication();

    // --- Published state -------------------------------------------------------------------------
    // Told before and after every assignment of a published property.
    Signal<>& objectWillChange() { return objectWillChange_; }
    Signal<>& objectDidChange() { return objectDidChange_; }

    const DrainSnapshot& snapshot() const { return snapshot_; }
    const std::string& helperStatusMessage() const { return helperStatusMessage_; }
    bool helperRequiresApproval() const { return helperRequiresApproval_; }
    bool helperRestartRequired() const { return helperRestartRequired_; }
    const std::optional<std::string>& collectionErrorMessage() const {
        return collectionErrorMessage_;
    }
    const TelemetrySourceState& telemetryState() const { return telemetryState_; }
    const std::vector<std::string>& runtimeLogs() const { return runtimeLogs_; }
    const std::optional<BatteryRuntimeInfo>& batteryRuntimeInfo() const {
        return batteryRuntimeInfo_;
    }
    const LiveSurfaceState& liveSurfaceState() const { return liveSurfaceState_; }
    const EnergyUsageSummary& energyUsageSummary() const { return energyUsageSummary_; }
    double currentSystemTotalW() const { return currentSystemTotalW_; }
    double trackerCurrentDrainW() const { return trackerCurrentDrainW_; }
    const EstimateTrackingReport& estimateTrackingReport() const { return estimateTrackingReport_; }
    bool systemLowPowerModeEnabled() const { return systemLowPowerModeEnabled_; }
    bool togglingSystemLowPowerMode() const { return togglingSystemLowPowerMode_; }
    const std::set<std::string>& terminatingProcessRowIDs() const {
        return terminatingProcessRowIDs_;
    }
    const std::set<std::string>& dismissedTerminatedProcessRowIDs() const {
        return dismissedTerminatedProcessRowIDs_;
    }
    bool developerMode() const { return developerMode_; }
    // The last displayed snapshots, oldest first, at most 12: the details window's naming memory.
    // Shared: the view model never changes a list that someone else holds, so a holder may read
    // it on any thread.
    std::shared_ptr<const std::vector<DrainSnapshot>> recentPresentationSnapshots() const {
        return recentPresentationSnapshots_;
    }

    // The first published snapshot with processes (the start-up span's end), announced through
    // objectWillChange/objectDidChange when it turns true.
    bool hasCompletedFirstLiveSnapshot() const { return hasCompletedFirstLiveSnapshot_; }
    bool hasCompletedFirstHistoryLoad() const { return hasCompletedFirstHistoryLoad_; }

    // --- For inspection --------------------------------------------------------------------------
    double currentInterval() const { return currentInterval_; }
    std::int64_t detailsHistoryRevision() const { return detailsHistoryRevision_; }
    // A reload of the stored history is still being counted into the periods.
    bool historyBackfillRunning() const { return historyBackfillRunning_; }
    // Whether a details period must wait for that count: it reaches further back than the
    // replayed rows.
    bool periodAwaitsHistoryCount(const GraphPeriodSpec& period) const;
    // The rows last built; after cycles with the popover hidden, the next popover render builds
    // them anew.
    const CachedPopoverSummary& cachedPopoverSummary() const { return cachedPopoverSummary_; }
    const FrontendHourSummary& cachedHourSummary() const { return cachedHourSummary_; }
    const InMemorySnapshotHistory& snapshotHistory() const { return history_; }
    std::optional<DrainSnapshot> lastStableSnapshot() const { return lastStableSnapshot_.value(); }
    bool isOnBatteryPower() const { return isOnBatteryPower_; }
    bool awaitingFreshSnapshotAfterPowerChange() const {
        return awaitingFreshSnapshotAfterPowerChange_;
    }
    bool daemonEnabled() const { return daemonEnabled_; }
    bool samplingInFlight() const { return refresh_.samplingInFlight; }
    const std::optional<SamplingConfig>& lastSentConfig() const { return lastSentConfig_; }
    // The sampling configuration for the current state.
    SamplingConfig currentSamplingConfig() const;

private:
    struct PrivateTag {};

public:
    BatteryMenuViewModel(PrivateTag, BatteryMenuViewModelDependencies deps);

private:
    using Self = BatteryMenuViewModel;
    using Continuation = std::function<void(Self&)>;
    using SteadyTime = std::chrono::steady_clock::time_point;

    struct DerivedSamplingState {
        std::optional<BatteryRuntimeInfo> batteryInfo;
        DrainSnapshot annotatedOutput;
        // While a fresh reading is awaited: the stable snapshot's split with the latest readings.
        std::optional<DrainSnapshot> stablePowerMerge;
        const DrainSnapshot& displaySnapshot() const {
            return stablePowerMerge ? *stablePowerMerge : annotatedOutput;
        }
        DrainSnapshot& displaySnapshot() {
            return stablePowerMerge ? *stablePowerMerge : annotatedOutput;
        }
    };
    // Shared with a cycle's background work while it builds rows; changed in place only when no
    // one else holds it.
    using RecentSnapshots = std::shared_ptr<std::vector<DrainSnapshot>>;
    struct CycleContext;

    // Each group below lives in battery_menu_view_model_<file>.cpp, named in its comment.

    // Plumbing (templates in battery_menu_view_model_internal.h).
    // Runs `work` on `queue`, then `then(self, result)` on the main thread if the view model
    // still exists.
    template <typename Work, typename Then> void await(WorkQueue& queue, Work work, Then then);
    // Posts `body(self)` to the main thread, holding the view model weakly.
    void postToMain(Continuation body);
    template <typename Value> void publish(Value& field, std::type_identity_t<Value> value);
    // The same for a snapshot; the stable snapshot keeps the published one it refers to.
    void publish(DrainSnapshot& field, DrainSnapshot value);

    // Start-up (battery_menu_view_model.cpp).
    void runStartupTask();
    void initializeReadModels();

    // Sampling loop and battery figures (_sampling).
    void refresh(bool manual);
    // The body of a refresh request, on the main thread.
    void requestRefreshNow(bool manual);
    void forcedRefresh();
    void runRefreshLoop(bool forceImmediate);
    void runSamplingCycle(bool forceImmediate, Continuation done);
    void continueCycleWithOutput(std::shared_ptr<CycleContext> cycle);
    void continueCycleAfterDerive(std::shared_ptr<CycleContext> cycle);
    void finishCycle(std::shared_ptr<CycleContext> cycle);
    DerivedSamplingState deriveSamplingState(DrainSnapshot working, const SamplingOutput& output);
    void publishCycle(CycleContext& cycle);
    void setSamplingBusy(bool busy);
    void scheduleNextTick();
    void markFirstLiveSnapshotComplete(std::size_t processCount);
    BatteryRuntimeInfo buildBatteryRuntimeInfo(const BatteryStatusSample& status,
                                               double totalDischargeW, Date now);

    // Sampling configuration (_configuration).
    void syncSamplingConfigIfNeeded(bool force, std::string reason, Continuation then);

    // Render-state fan-out and the popover cache (_render).
    void applyVisibleRenderStates(const std::string& correlationID, bool forceAllSurfaces);
    StatusBarRenderState makeStatusBarRenderState() const;
    PopoverRenderState makePopoverRenderState() const;
    DetailsLiveRenderState makeDetailsLiveRenderState() const;
    // The newest snapshot as the details window holds it: shared with the one it shows while
    // that is the same, copied once when it is new.
    SharedValue<DrainSnapshot> sharedDetailsSnapshot() const;
    void refreshCachedPopoverSummaryFromCurrentState();

    // History (_history).
    void reloadSnapshotHistory(std::optional<std::int64_t> limit);
    void applyHistoryReload(const SnapshotHistoryReadModel& readModel,
                            const FrontendHourSummary& hour);
    void markFirstHistoryLoadComplete(std::size_t snapshotCount);
    // Feeds the aggregation the stored rows older than those the reload replayed, a page at a
    // time from `cursor` back, so that every period counts every stored second it covers.
    void extendAggregationBackwards(std::uint64_t generation, Date cursor);
    // The backfill has ended: answers the details loads that waited for it and refreshes an open
    // details window.
    void finishHistoryBackfill();
    void startPendingBackfill();

    // System events (_system_events).
    void attachPowerStateObserver();
    void attachWakeAndDisplayObservers();
    void attachPollingIntervalObserver();
    void startSystemEventSource();
    void handleExternalSamplingInvalidation(const std::string& reason);
    void handlePollingIntervalChange();

    // Helper and Low Power Mode (_helper).
    void configureHelper(Continuation then);
    void applyRegistrationResult(const MetricsDaemonInstallResult& result);
    void reloadHelperXPCPath(std::function<void(Self&, bool)> then);
    void requestSystemLowPowerMode(bool enabled, std::function<void(Self&, bool)> then);
    void finishLowPowerModeRequest(std::uint64_t request, bool enabled, bool succeeded,
                                   bool helperWasEnabled, const std::string& correlationID);
    // What the helper would do for the user.
    enum class HelperTask { switchLowPowerMode, endOtherUsersProcesses };
    // Why the helper cannot do `task` for this user now, as a clause ("the helper is not
    // installed").
    std::string helperUnavailableReason(HelperTask task, bool helperWasEnabled) const;
    // Whether the helper would end another user's process for this user now.
    bool helperEndsOtherUsersProcesses() const;
    // The status message for a helper that is installed and enabled but does not serve us.
    std::string unreachableHelperMessage() const;
    bool helperServesUser() const;
    // The helper's availability as of the last registration.
    HelperAvailability helperAvailabilityNow() const;
    // Publishes unreachableHelperMessage() with the helper's last error line, then `then`.
    void showUnreachableHelper(Continuation then);

    // Process termination (_termination).
    std::vector<std::int32_t>
    refreshedTerminationTargetPIDs(const ProcessDrain& process,
                                   const std::vector<ProcessDrain>& subprocesses) const;
    void finishTerminatingProcess(const ProcessDrain& process,
                                  const ProcessTerminationResult& result);
    void dismissProcessRowTemporarily(const std::string& rowID);
    // Why quitting failed, in the user's words, from the terminator's message.
    std::string quitFailureReason(const std::optional<std::string>& message) const;
    // The one way to show an error line (what a request came to, or a notice such as a damaged
    // history set aside): the visible surfaces get it at once, and sampling cycles keep it for
    // actionErrorMinimumSeconds and until the user acted since. A cycle's own line is the other
    // kind, which the next cycle replaces (errorLineForCycle).
    void showError(std::string message, const std::string& correlationID);
    // Takes the error line away on every visible surface: the state it spoke of changed.
    void clearError(const std::string& correlationID);
    // Clears an error line about Low Power Mode that the switch's state `enabled` answers.
    void clearLowPowerModeErrorAnsweredBy(bool enabled, const std::string& correlationID);
    // Sets the line the surfaces read; the callers above decide when and render.
    void setErrorLine(std::optional<std::string> message);
    // The user did something (a request, a surface closed): a kept error may go after its time.
    void noteUserActed();
    // What a sampling cycle publishes as the error line: a kept action error, else its own.
    std::optional<std::string> errorLineForCycle(const std::optional<std::string>& fromCycle);

    // Estimate report (_estimate_report).
    void refreshEstimateTrackingReport(bool force, const std::string& parentCorrelationID,
                                       Continuation then);
    void reloadEstimateTrackingState();

    // Log feed and developer mode (_log_feed).
    void attachLogObserver();
    void appendRuntimeLogLine(const std::string& line);
    void applyRuntimeLogPolicy();

    // Collaborators.
    MainExecutor& main_;
    const std::shared_ptr<WorkQueue> coordinatorQueue_;
    const std::shared_ptr<WorkQueue> backgroundQueue_;
    const Clock& clock_;
    const std::shared_ptr<LiveSampling> sampling_;
    const std::shared_ptr<SnapshotHistoryReading> sharedSnapshotHistory_;
    const std::shared_ptr<HelperInstalling> daemonInstaller_;
    const std::shared_ptr<FrontendAggregationStore> frontendAggregationStore_;
    ComponentProfiler& componentProfiler_;
    const std::shared_ptr<const LowPowerModeState> lowPowerModeState_;
    NotificationCenter& notificationCenter_;
    const BatteryMenuViewModelDependencies deps_;

    // Published.
    Signal<> objectWillChange_;
    Signal<> objectDidChange_;
    DrainSnapshot snapshot_;
    std::string helperStatusMessage_ = "Initializing helper...";
    bool helperRequiresApproval_ = false;
    bool helperRestartRequired_ = false;
    std::optional<std::string> collectionErrorMessage_;
    TelemetrySourceState telemetryState_;
    // What the last sample found the machine to measure, with the helper's availability and the
    // platform profile; assumed measured until a sample says otherwise.
    MachineDescription machine_;
    // The machine has platform profiles (looked for once: firmware does not grow them).
    bool platformProfile_ = true;
    std::vector<std::string> runtimeLogs_;
    std::optional<BatteryRuntimeInfo> batteryRuntimeInfo_;
    LiveSurfaceState liveSurfaceState_;
    EnergyUsageSummary energyUsageSummary_{};
    double currentSystemTotalW_ = 0.0;
    double trackerCurrentDrainW_ = 0.0;
    EstimateTrackingReport estimateTrackingReport_;
    bool systemLowPowerModeEnabled_ = false;
    bool togglingSystemLowPowerMode_ = false;
    std::set<std::string> terminatingProcessRowIDs_;
    std::set<std::string> dismissedTerminatedProcessRowIDs_;
    bool developerMode_ = false;

    // Render stores.
    SurfaceRenderStore<StatusBarRenderState> statusBarRenderStore_;
    SurfaceRenderStore<PopoverRenderState> popoverRenderStore_;
    SurfaceRenderStore<DetailsLiveRenderState> detailsLiveRenderStore_;
    SurfaceRenderStore<DetailsHistoryRenderState> detailsHistoryRenderStore_;

    // Start-up.
    std::string startupCorrelationID_;
    std::optional<ComponentProfileSpan> firstHistoryLoadSpan_;
    std::optional<ComponentProfileSpan> firstLiveSnapshotSpan_;
    bool hasCompletedFirstHistoryLoad_ = false;
    bool hasCompletedFirstLiveSnapshot_ = false;
    bool started_ = false;

    // Sampling loop.
    DelayedTaskHandle timer_;
    double currentInterval_ = 20.0;
    bool daemonEnabled_ = false;
    SamplingLoop::RefreshState refresh_;
    // The last cycle's context, kept for the next (one cycle runs at a time): a block of a few
    // kilobytes made anew each cycle has the allocator merge all its small free blocks first.
    std::shared_ptr<CycleContext> spareCycle_;
    // A burst of processes that ended hands its freed pages back at once.
    ProcessBurstEnd processBurst_;
    bool popoverVisible_ = false;
    bool detailsVisible_ = false;
    // Never moved: burst sampling is not used.
    std::optional<Date> burstModeUntil_;
    std::optional<SamplingConfig> lastSentConfig_;
    bool isOnBatteryPower_ = true;
    bool awaitingFreshSnapshotAfterPowerChange_ = false;
    std::optional<SteadyTime> powerChangeSeenAt_;
    StableSnapshotSlot lastStableSnapshot_{snapshot_};
    // A live cycle has published: a later history reload must not roll its state back.
    bool hasPublishedLiveSnapshot_ = false;

    RuntimeEstimator runtimeEstimator_;
    // The history the estimate reads, copied into the same storage every cycle: a new copy of
    // the whole ring each second made and freed a block large enough to cost page faults.
    std::vector<InMemoryHistoryEntry> runtimeHistory_;

    // History.
    InMemorySnapshotHistory history_;
    std::int64_t detailsHistoryRevision_ = 0;
    std::uint64_t historyReloadGeneration_ = 0;
    // From a reload's start until the aggregation holds every stored row of its longest period.
    bool historyBackfillRunning_ = false;
    // Meanwhile, the periods of at most this many seconds already hold every stored row: the
    // replay of the newest rows reaches back that far (0 until the replay is done).
    double historyCountedSeconds_ = 0.0;
    // The older stored rows a reload left to count. Only the details window shows more than the
    // replayed hours, so they are counted when it first asks for a period, not at every start.
    struct PendingBackfill {
        std::uint64_t generation = 0;
        Date cursor;
    };
    std::optional<PendingBackfill> pendingBackfill_;
    std::vector<std::pair<GraphPeriodSpec, std::function<void(DetailsPipelineOutput)>>>
        detailsLoadsAwaitingHistory_;
    RecentSnapshots recentPresentationSnapshots_ = std::make_shared<std::vector<DrainSnapshot>>();
    FrontendHourSummary cachedHourSummary_;
    CachedPopoverSummary cachedPopoverSummary_;
    // The member each popover row is drawn from, from the same build as the cache.
    StringMap<ProcessDrain> popoverRepresentatives_;
    // Cycles that ran while the popover was hidden left the rows to its next render.
    bool popoverRowsStale_ = false;

    // Estimate report.
    std::optional<SteadyTime> lastEstimateReportRefreshAt_;
    // The history reload the report's rows were read after. Nothing of this program writes
    // estimate rows; only a history that was loaded again (imported, mended or replaced) can
    // hold others.
    std::optional<std::uint64_t> estimateReportReadAtGeneration_;

    // Termination.
    std::map<std::string, DelayedTaskHandle> dismissedProcessRowResetTasks_;
    // The error line is an action's error, shown since then; the user has not acted since.
    std::optional<SteadyTime> actionErrorShownAt_;
    bool actionErrorAwaitingUser_ = false;
    // The Low Power Mode state a failed request asked for, while its error may be shown.
    std::optional<bool> lowPowerModeAskedFor_;
    // Counts Low Power Mode requests, so that a failure's late error knows a newer one started.
    std::uint64_t lowPowerModeRequests_ = 0;
    // The row whose Quit failed, while the error line says so.
    std::optional<std::string> quitFailureRowID_;

    // Helper: whether it serves this user, as of the last registration.
    bool helperServesUser_ = true;
    // Helper: the last registration state (the units' state on this machine).
    std::optional<MetricsDaemonInstallState> registrationState_;
    // The last registration found systemd running (the helper's only home).
    bool systemdRunning_ = true;

    // Observers.
    ScopedConnection observerToken_;
    ScopedConnection historyReplacedToken_;
    ScopedConnection historyChangedToken_;
    ScopedConnection powerStateObserverToken_;
    ScopedConnection workspaceWakeObserverToken_;
    ScopedConnection powerSourceObserverToken_;
    ScopedConnection pollingIntervalObserverToken_;
};

} // namespace voltaro
