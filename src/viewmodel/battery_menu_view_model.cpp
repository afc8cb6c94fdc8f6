// Construction, start-up and the main-thread plumbing of the view model.

#include "viewmodel/battery_menu_view_model.h"

#include "core/benchmark_component.h"
#include "runtime/runtime_log.h"
#include "viewmodel/battery_menu_view_model_internal.h"

#include <utility>

namespace voltaro {

using view_model_internal::kComponent;

namespace {

DrainSnapshot emptySnapshot(Date timestamp) {
    DrainSnapshot snapshot;
    snapshot.timestamp = timestamp;
    return snapshot;
}

// Seeds telemetryState_ and, through it, the status bar store's first state, before a sample has
// arrived.
TelemetrySourceState initialTelemetryState() {
    TelemetrySourceState state;
    state.processModel = true;
    state.screenModel = true;
    state.usbModel = true;
    state.totalEstimated = true;
    return state;
}

} // namespace

// make_shared needs a public constructor, so the private PrivateTag keeps other code from calling
// it. Shared ownership is required: postToMain gets its weak pointer from it.
std::shared_ptr<BatteryMenuViewModel>
BatteryMenuViewModel::create(BatteryMenuViewModelDependencies deps) {
    return std::make_shared<BatteryMenuViewModel>(PrivateTag{}, std::move(deps));
}

// Members initialise in the header's declaration order, which this list relies on: the
// collaborators are read from deps before deps_ takes it over by move, so later members such as
// history_ must read deps_. The render stores likewise need telemetryState_, machine_ and
// systemLowPowerModeEnabled_ set first. No weak pointer to this object exists yet, so a body given
// to postToMain here would not run.
BatteryMenuViewModel::BatteryMenuViewModel(PrivateTag, BatteryMenuViewModelDependencies deps)
    : main_(*deps.mainExecutor), coordinatorQueue_(deps.coordinatorQueue),
      backgroundQueue_(deps.backgroundQueue), clock_(*deps.clock), sampling_(deps.sampling),
      sharedSnapshotHistory_(deps.sharedSnapshotHistory), daemonInstaller_(deps.daemonInstaller),
      frontendAggregationStore_(deps.frontendAggregationStore),
      componentProfiler_(*deps.componentProfiler), lowPowerModeState_(deps.lowPowerModeState),
      notificationCenter_(*deps.notificationCenter), deps_(std::move(deps)),
      snapshot_(emptySnapshot(clock_.now())), telemetryState_(initialTelemetryState()),
      liveSurfaceState_(LiveSurfaceState::empty()),
      estimateTrackingReport_(EstimateTrackingReport::empty()),
      systemLowPowerModeEnabled_(lowPowerModeState_->isLowPowerModeEnabled()),
      statusBarRenderStore_(StatusBarRenderState{std::nullopt, 0.0, telemetryState_, machine_},
                            &componentProfiler_,
                            std::string(BenchmarkComponent::appUIStatusBarApplyState)),
      popoverRenderStore_(PopoverRenderState::makeEmpty(systemLowPowerModeEnabled_),
                          &componentProfiler_,
                          std::string(BenchmarkComponent::appUIPopoverApplyState)),
      detailsLiveRenderStore_(DetailsLiveRenderState::makeEmpty(clock_.now()), &componentProfiler_,
                              std::string(BenchmarkComponent::appUIDetailsLiveApplyState)),
      detailsHistoryRenderStore_(DetailsHistoryRenderState{0}, &componentProfiler_,
                                 std::string(BenchmarkComponent::appUIDetailsHistoryApplyState)),
      startupCorrelationID_(componentProfiler_.makeCorrelationID("startup")),
      history_(deps_.bundleIdentifierPrefix), cachedHourSummary_(FrontendHourSummary::empty()),
      cachedPopoverSummary_(CachedPopoverSummary::empty()) {
    // statusBarRenderStore_ was seeded above with machine_ still at its defaults, so this must
    // precede the forced render below.
    platformProfile_ = lowPowerModeState_->hasPlatformProfiles();
    machine_.platformProfile = platformProfile_;
    // Both spans open at construction, so the time until start() is called counts in them too.
    firstHistoryLoadSpan_ = componentProfiler_.beginSpan(
        BenchmarkComponent::appStartupFirstHistoryLoad, std::nullopt, startupCorrelationID_);
    firstLiveSnapshotSpan_ = componentProfiler_.beginSpan(
        BenchmarkComponent::appStartupFirstLiveSnapshot, std::nullopt, startupCorrelationID_);
    applyRuntimeLogPolicy();
    applyVisibleRenderStates(startupCorrelationID_, true);
}

BatteryMenuViewModel::~BatteryMenuViewModel() {
    timer_.cancel();
    for (auto& [id, task] : dismissedProcessRowResetTasks_) {
        task.cancel();
    }
    // Loads that waited for the history's count still get their answer, as every load does.
    historyBackfillRunning_ = false;
    // Weak pointers to this object have already expired, so a body sent through postToMain from
    // here on does not run.
    for (auto& [period, completion] : detailsLoadsAwaitingHistory_) {
        loadDetailsReadModel(period, std::move(completion));
    }
}

// A repeated call returns early, so the observers are attached once, and before the start-up task
// is posted.
void BatteryMenuViewModel::start() {
    if (started_) {
        return;
    }
    started_ = true;
    attachLogObserver();
    attachPowerStateObserver();
    attachWakeAndDisplayObservers();
    attachPollingIntervalObserver();
    startSystemEventSource();
    postToMain([](Self& self) { self.runStartupTask(); });
}

// The steps form a chain of continuations: helper, forced configuration sync, read models, first
// refresh. Each takes the view model as an argument and captures nothing, so a waiting step does
// not keep it alive.
void BatteryMenuViewModel::runStartupTask() {
    RuntimeLog::info(kComponent, "Initializing helper + storage.");
    configureHelper([](Self& self) {
        self.syncSamplingConfigIfNeeded(true, "initial start", [](Self& self) {
            self.initializeReadModels();
            self.refresh(false);
        });
    });
}

void BatteryMenuViewModel::initializeReadModels() {
    RuntimeLog::info(kComponent, "Using shared read-only SQLite store at " +
                                     sharedSnapshotHistory_->databasePath());
    reloadSnapshotHistory(std::nullopt);
    reloadEstimateTrackingState();
}

// The locked pointer keeps the view model alive until body returns, even if the last other owner
// lets go meanwhile.
void BatteryMenuViewModel::postToMain(Continuation body) {
    std::weak_ptr<Self> weak = weak_from_this();
    main_.post([weak, body = std::move(body)] {
        if (auto self = weak.lock()) {
            body(*self);
        }
    });
}

void BatteryMenuViewModel::publish(DrainSnapshot& field, DrainSnapshot value) {
    objectWillChange_.emit();
    // The slot must be told while snapshot_ still holds the old value, which the assignment below
    // overwrites. The test compares addresses, so publishing to another DrainSnapshot leaves the
    // slot alone.
    if (&field == &snapshot_) {
        lastStableSnapshot_.publishedWillChange(snapshot_);
    }
    field = std::move(value);
    objectDidChange_.emit();
}

} // namespace voltaro
