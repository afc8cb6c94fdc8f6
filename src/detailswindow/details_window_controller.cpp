/*
 * Keeps the details window's pipeline output and process table current as two stores and the
 * user's choices change. A history change or a new period starts a load, whose result replaces the
 * output and the historical energies and then has the table rebuilt with them. A new live snapshot
 * rebuilds the table alone. Tables are built in the background and applied on the main thread,
 * where a stop token and a lifetime check drop results that are out of date. Automatic work is
 * spaced out, while a new period loads at once. During a hover the table shows a frozen copy.
 */
#include "detailswindow/details_window_controller.h"

#include "core/benchmark_component.h"
#include "naming/process_termination_target_resolver.h"
#include "runtime/runtime_log.h"

#include <algorithm>
#include <fmt/format.h>

#include <utility>

namespace voltaro {
namespace {

constexpr double pipelineWarnThresholdMs = 40.0;

// A delay in whole nanoseconds (truncated); 0 for anything not above 0. The throttles never ask
// for more than a few seconds, but a long delay must not overflow the conversion either.
std::chrono::nanoseconds delayOf(double seconds) {
    // One day is 8.64e13 ns, far below the limit of a 64-bit count, about 9.2e18.
    constexpr double longestSeconds = 86400.0;
    // The negated test also catches NaN, which must not reach the cast.
    if (!(seconds > 0)) {
        return std::chrono::nanoseconds::zero();
    }
    // An infinite delay ends up as one day as well.
    const double bounded = seconds < longestSeconds ? seconds : longestSeconds;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(bounded));
}

} // namespace

DetailsWindowController::DetailsWindowController(
    DetailsWindowServices& services, SurfaceRenderStore<DetailsLiveRenderState>& liveRenderStore,
    SurfaceRenderStore<DetailsHistoryRenderState>& historyRenderStore,
    DetailsWindowControllerEnvironment environment)
    : services_(services), liveRenderStore_(liveRenderStore),
      historyRenderStore_(historyRenderStore), environment_(std::move(environment)),
      lastLiveSnapshot_(LiveSnapshotMark::of(*liveRenderStore.state().snapshot)),
      lastDismissedRowIDs_(liveRenderStore.state().dismissedTerminatedProcessRowIDs),
      lastHistoryRevision_(historyRenderStore.state().revision) {
    // Connected in the body, when the members are initialised, since the handlers use `this`. The
    // marks already hold the stores' present state, so a notification that only repeats it counts
    // as no change.
    liveConnection_ = liveRenderStore_.stateValues().connect(
        [this](const DetailsLiveRenderState& state) { liveStateChanged(state); });
    historyConnection_ = historyRenderStore_.stateValues().connect(
        [this](const DetailsHistoryRenderState& state) { historyStateChanged(state); });
}

DetailsWindowController::~DetailsWindowController() {
    // Dropped first, so that no store change can call into the controller while it is being taken
    // down.
    liveConnection_.reset();
    historyConnection_.reset();
    if (visible_) {
        windowDidDisappear();
    }
    // Needed for a controller that was already hidden; after windowDidDisappear there is nothing
    // left to cancel.
    cancelPipelineRebuild(true);
    cancelProcessRefresh();
    processHoverReleaseTask_.cancel();
}

// --- Lifecycle ----------------------------------------------------------------------------------

void DetailsWindowController::windowDidAppear() {
    auto& profiler = environment_.profiler;
    // The span runs until the first load is applied. If the window is hidden and shown again
    // before that, the open span goes on and no second one starts.
    if (!hasCompletedFirstDetailsLoad_ && !firstDetailsLoadSpan_) {
        firstDetailsLoadSpan_ =
            profiler.beginSpan(BenchmarkComponent::appStartupFirstDetailsRender, std::nullopt,
                               profiler.makeCorrelationID("details-startup"));
    }
    visible_ = true;
    // Changes made while the window was hidden are covered by the rebuild and build below.
    lastLiveSnapshot_ = LiveSnapshotMark::of(*liveRenderStore_.state().snapshot);
    lastDismissedRowIDs_ = liveRenderStore_.state().dismissedTerminatedProcessRowIDs;
    lastHistoryRevision_ = historyRenderStore_.state().revision;
    services_.setSamplingActivity(std::nullopt, true);
    // Shows a table soon, with the energies already at hand. The load started next rebuilds it
    // when its result is applied.
    recomputeDisplayedProcesses();
    schedulePipelineRebuild(RebuildTrigger::user, 0);
}

void DetailsWindowController::windowDidDisappear() {
    // A running load is abandoned, not awaited: its token is stopped, so a late result is dropped,
    // and the next windowDidAppear starts a new load.
    cancelPipelineRebuild(true);
    cancelProcessRefresh();
    visible_ = false;
    services_.setSamplingActivity(std::nullopt, false);
}

// --- The user's choices -------------------------------------------------------------------------

void DetailsWindowController::setTimePeriod(TimePeriod period) {
    // Choosing the current period again must not stop a load and start the same one over.
    if (period == timePeriod_) {
        return;
    }
    timePeriod_ = period;
    // While hidden only the choice is kept; windowDidAppear loads with it.
    if (visible_) {
        schedulePipelineRebuild(RebuildTrigger::user, 0);
    }
}

void DetailsWindowController::setProcessSearch(const std::string& search) {
    filterChanged(processSearch_, search);
}

void DetailsWindowController::setSortOption(ProcessSortOption option) {
    filterChanged(sortOption_, option);
}

void DetailsWindowController::setSourceFilter(ProcessSourceFilter filter) {
    filterChanged(sourceFilter_, filter);
}

void DetailsWindowController::setMinDrainW(double minDrainW) {
    filterChanged(minDrainW_, minDrainW);
}

// --- Store changes ------------------------------------------------------------------------------

void DetailsWindowController::liveStateChanged(const DetailsLiveRenderState& state) {
    // The store also reports changes that concern neither the snapshot nor the dismissed rows, so
    // both are compared with what was last seen.
    const auto mark = LiveSnapshotMark::of(*state.snapshot);
    const bool snapshotChanged = mark != lastLiveSnapshot_;
    const bool dismissedChanged = state.dismissedTerminatedProcessRowIDs != lastDismissedRowIDs_;
    if (snapshotChanged) {
        lastLiveSnapshot_ = mark;
    }
    if (dismissedChanged) {
        lastDismissedRowIDs_ = state.dismissedTerminatedProcessRowIDs;
    }
    // The marks above move on even while hidden, but no work is started.
    if (!visible_) {
        return;
    }
    if (snapshotChanged) {
        scheduleAutomaticDisplayedProcessRefresh();
    }
    // Comes after the snapshot's refresh on purpose: the recompute cancels a refresh just armed
    // and covers both changes. In the other order a second, needless refresh would follow.
    if (dismissedChanged) {
        dismissedRowsChanged(lastDismissedRowIDs_);
    }
}

void DetailsWindowController::historyStateChanged(const DetailsHistoryRenderState& state) {
    if (state.revision == lastHistoryRevision_) {
        return;
    }
    lastHistoryRevision_ = state.revision;
    if (visible_) {
        schedulePipelineRebuild(
            RebuildTrigger::automatic,
            remainingThrottle(lastPipelineRefreshAt_, minimumAutomaticPipelineRefreshSeconds));
    }
}

void DetailsWindowController::dismissedRowsChanged(const std::set<std::string>& dismissed) {
    // The frozen copy may still hold the dismissed row, so the freeze ends now and does not wait
    // for the hover to end.
    if (hoveredProcessRowID_ && dismissed.contains(*hoveredProcessRowID_)) {
        releaseProcessFreeze();
    }
    recomputeDisplayedProcesses();
}

// Seconds still to wait. With a minimum of 5 and a last run 2 seconds ago the result is 3; after 7
// seconds, or with no earlier run, it is 0.
double DetailsWindowController::remainingThrottle(
    const std::optional<std::chrono::steady_clock::time_point>& last, double minimum) const {
    if (!last) {
        return 0;
    }
    const double elapsed =
        std::chrono::duration<double>(environment_.clock.steadyNow() - *last).count();
    const double remaining = minimum - elapsed;
    return remaining > 0 ? remaining : 0;
}

// --- The read model -----------------------------------------------------------------------------

RebuildPhase DetailsWindowController::rebuildPhase() const {
    // Tested before the timer, because an automatic rebuild can be waiting while a load runs; the
    // load then decides the phase.
    if (rebuildTask_) {
        return RebuildPhase::loading;
    }
    if (rebuildDebounceTask_.isValid() && !rebuildDebounceTask_.isCancelled()) {
        return RebuildPhase::waiting;
    }
    return RebuildPhase::idle;
}

// With false only the waiting timer goes, while a running load and the follow-up noted for it
// stay. With true the slot is free at once, although the service may still be working; its
// callback holds a token and sees the stop.
void DetailsWindowController::cancelPipelineRebuild(bool includingRunning) {
    rebuildDebounceTask_.cancel();
    rebuildDebounceTask_ = {};
    if (includingRunning) {
        if (rebuildTask_) {
            rebuildTask_->stop.request_stop();
            rebuildTask_.reset();
        }
        rebuildDueAfterLoad_ = false;
    }
}

void DetailsWindowController::schedulePipelineRebuild(RebuildTrigger trigger, double delaySeconds) {
    // A user's request replaces a running load, an automatic one only the timer. Repeated
    // automatic requests do not push the rebuild back, since their delay is what remains from the
    // last start.
    cancelPipelineRebuild(trigger == RebuildTrigger::user);
    const auto delay = delayOf(delaySeconds);
    // Run directly, without a trip through the main queue. A delay below one nanosecond is
    // truncated to zero and lands here too.
    if (delay == std::chrono::nanoseconds::zero()) {
        runPipelineRebuild(trigger);
        return;
    }
    rebuildDebounceTask_ = environment_.main.postDelayed(delay, [weak = lifetime(), this, trigger] {
        // Must come before any member is touched: `this` dangles once the lifetime has expired.
        if (weak.expired()) {
            return;
        }
        // The timer has fired; an empty handle keeps rebuildPhase from reporting a wait.
        rebuildDebounceTask_ = {};
        runPipelineRebuild(trigger);
    });
}

void DetailsWindowController::runPipelineRebuild(RebuildTrigger trigger) {
    if (rebuildTask_) {
        // Automatic requests do not interrupt a load. They leave one flag, so three requests
        // during a load lead to one follow-up.
        if (trigger == RebuildTrigger::automatic) {
            rebuildDueAfterLoad_ = true;
            return;
        }
        rebuildTask_->stop.request_stop();
        rebuildTask_.reset();
    }
    auto& profiler = environment_.profiler;
    const auto spec = graphPeriodSpec(timePeriod_);
    auto correlationID = profiler.makeCorrelationID("pipeline");
    // The throttle counts from the start of a rebuild, not its end.
    lastPipelineRefreshAt_ = environment_.clock.steadyNow();

    RunningLoad load{std::stop_source(), correlationID, trigger};
    // Taken before the move below: a moved-from stop_source has no stop state, and its tokens
    // would never report a stop.
    const auto token = load.stop.get_token();
    // Stored before the service is called, so the load already counts as running during that call.
    rebuildTask_ = std::move(load);
    // The completion may come on any thread; it touches the controller only on the main thread,
    // after checking that neither the controller's end nor a newer request came first.
    services_.loadDetailsReadModel(spec, [weak = lifetime(), this, token,
                                          correlationID = std::move(correlationID),
                                          main = &environment_.main](DetailsPipelineOutput output) {
        // Spares the main thread a result that is already out of date. The test is repeated there
        // because a stop can also come while the task is queued.
        if (token.stop_requested()) {
            return;
        }
        main->post([weak, this, token, correlationID, output = std::move(output)]() mutable {
            if (weak.expired() || token.stop_requested()) {
                return;
            }
            applyPipelineOutput(std::move(output), correlationID);
        });
    });
}

void DetailsWindowController::applyPipelineOutput(DetailsPipelineOutput output,
                                                  const std::string& correlationID) {
    // Cleared first, so that listeners no longer see this load as running and the follow-up at the
    // end is not taken for a request made during a load.
    rebuildTask_.reset();
    auto& profiler = environment_.profiler;
    // Read before the output is moved away below; afterwards the group count would be lost.
    const ProfileContext context{
        {"snapshotCount", std::to_string(output.snapshotCount)},
        {"processGroupCount", std::to_string(output.processGroups.size())},
    };
    profiler.measureSyncCall(
        BenchmarkComponent::appUIDetailsApplyPipeline,
        std::string(BenchmarkComponent::detailsPipelineRebuild), correlationID, context, [&] {
            // Shared and const: a listener can keep this output after a later load has replaced
            // the pointer.
            pipelineOutput_ = std::make_shared<const DetailsPipelineOutput>(std::move(output));
            historicalWh_ = historicalWhByIdentity(pipelineOutput_.get());
            pipelineApplied_.emit(pipelineOutput_);
        });
    // Runs after historicalWh_ is set, because the request copies it. It also cancels a table
    // refresh that was waiting for this load.
    recomputeDisplayedProcesses(correlationID);
    if (!hasCompletedFirstDetailsLoad_) {
        hasCompletedFirstDetailsLoad_ = true;
        profiler.endSpan(firstDetailsLoadSpan_, context);
        firstDetailsLoadSpan_.reset();
    }
    logPipelineMetrics(pipelineOutput_->metrics);
    // Starts without a new delay, since the request that set the flag had already served its
    // throttle. The flag is cleared first, so that it can record requests made during the new
    // load.
    if (rebuildDueAfterLoad_) {
        rebuildDueAfterLoad_ = false;
        runPipelineRebuild(RebuildTrigger::automatic);
    }
}

// For hour8 and a total of 52.34 the line begins "Pipeline 8H total=52.3ms".
std::string DetailsWindowController::pipelineMetricsLine(TimePeriod period,
                                                         const DetailsPipelineMetrics& metrics) {
    return fmt::format("Pipeline {} total={:.1f}ms filter={:.1f} naming={:.1f} agg={:.1f} "
                       "chart={:.1f}",
                       rawValue(period), metrics.totalMs, metrics.windowFilterMs, metrics.namingMs,
                       metrics.aggregationMs, metrics.chartBuildMs);
}

void DetailsWindowController::logPipelineMetrics(const DetailsPipelineMetrics& metrics) const {
    // timePeriod_ is still the loaded period here, because choosing another one in a visible
    // window stops the load.
    const auto line = pipelineMetricsLine(timePeriod_, metrics);
    // Exactly 40.0 ms is still logged as info.
    if (metrics.totalMs > pipelineWarnThresholdMs) {
        RuntimeLog::warn("DetailsPerf", line);
    } else {
        RuntimeLog::info("DetailsPerf", line);
    }
}

// --- The process table --------------------------------------------------------------------------

void DetailsWindowController::cancelProcessRefresh() {
    displayedProcessDebounceTask_.cancel();
    displayedProcessDebounceTask_ = {};
    refreshWaitsForLoad_ = false;
    if (displayedProcessTask_) {
        displayedProcessTask_->request_stop();
        displayedProcessTask_.reset();
    }
}

void DetailsWindowController::recomputeDisplayedProcesses(
    std::optional<std::string> correlationID) {
    // The request below takes the newest state of everything, so an older refresh has nothing to
    // add.
    cancelProcessRefresh();
    // The spacing of automatic refreshes counts from the start of a build, whoever asked for it.
    lastDisplayedProcessRefreshAt_ = environment_.clock.steadyNow();
    // Only applyPipelineOutput passes an id; the build is then profiled as part of that pipeline
    // run.
    const bool joinsPipeline = correlationID.has_value();
    auto id = correlationID ? std::move(*correlationID)
                            : environment_.profiler.makeCorrelationID("details-processes");

    const auto& live = liveRenderStore_.state();
    DisplayedProcessSelectionRequest request{
        .snapshot = live.snapshot,
        .presentationSnapshots = services_.recentPresentationSnapshots(),
        .groupedWhByIdentity = historicalWh_,
        .dismissedProcessRowIDs = live.dismissedTerminatedProcessRowIDs,
        .processSearch = processSearch_,
        .sortOption = sortOption_,
        .sourceFilter = sourceFilter_,
        .minDrainW = minDrainW_,
    };
    const bool searchActive = !processSearch_.empty();

    std::stop_source stop;
    const auto token = stop.get_token();
    displayedProcessTask_ = std::move(stop);
    // The builder reads only its own copies; the result reaches the controller on the main thread
    // after a check on each side of the hop.
    environment_.runInBackground([request = std::move(request), token, weak = lifetime(), this,
                                  main = &environment_.main, id = std::move(id), joinsPipeline,
                                  searchActive] {
        auto selection = buildDisplayedProcessSelection(request);
        // The builder is not given the token, so a stop made during the build is first noticed
        // here.
        if (token.stop_requested()) {
            return;
        }
        main->post([weak, this, token, selection = std::move(selection), id, joinsPipeline,
                    searchActive]() mutable {
            if (weak.expired() || token.stop_requested()) {
                return;
            }
            applySelection(std::move(selection), id, joinsPipeline, searchActive);
        });
    });
}

void DetailsWindowController::applySelection(DisplayedProcessSelection selection,
                                             const std::string& correlationID, bool joinsPipeline,
                                             bool searchActive) {
    // The build is over; an empty slot means that cancelProcessRefresh has nothing to stop.
    displayedProcessTask_.reset();
    std::optional<std::string> parent;
    if (joinsPipeline) {
        parent = std::string(BenchmarkComponent::appUIDetailsApplyPipeline);
    }
    bool changed = true;
    environment_.profiler.measureSyncCall(BenchmarkComponent::appUIDetailsFilterProcesses,
                                          std::move(parent), correlationID,
                                          {{"searchActive", searchActive ? "1" : "0"}}, [&] {
                                              // Compared before the move, which would empty the
                                              // new selection. An equal selection leaves
                                              // displayed_ untouched.
                                              changed = !(selection == displayed_);
                                              if (changed) {
                                                  displayed_ = std::move(selection);
                                              }
                                          });
    // A frozen table keeps showing its copy and the new rows show when it thaws, unless the
    // user asked for them: then the freeze holds the rows built for the user's choice. A table
    // equal to the one shown changes nothing on screen.
    if (frozen_ && choiceChanged_) {
        frozen_ = displayed_;
    }
    // A frozen table with changed rows and no choice gives false. A choice gives true even when
    // the rows equal displayed_, because the freeze may just have moved from an older copy to
    // them.
    const bool shows = (changed && !frozen_) || choiceChanged_;
    // Reset before the signal, so that a choice made by a listener is not wiped out afterwards.
    choiceChanged_ = false;
    if (shows) {
        processTableChanged_.emit();
    }
}

void DetailsWindowController::scheduleAutomaticDisplayedProcessRefresh() {
    if (refreshWaitsForLoad_) {
        return; // the waiting refresh takes the newest snapshot when it runs
    }
    // The new timer falls due at the same moment as the old one, as both count from the last
    // refresh.
    displayedProcessDebounceTask_.cancel();
    displayedProcessDebounceTask_ = {};
    const auto delay = delayOf(remainingThrottle(lastDisplayedProcessRefreshAt_,
                                                 minimumAutomaticDisplayedProcessRefreshSeconds));
    if (delay == std::chrono::nanoseconds::zero()) {
        runAutomaticDisplayedProcessRefresh();
        return;
    }
    armAutomaticDisplayedProcessRefresh(delay);
}

// One handle serves both the spacing and the wait for a load, so cancelProcessRefresh ends either
// of them.
void DetailsWindowController::armAutomaticDisplayedProcessRefresh(std::chrono::nanoseconds delay) {
    displayedProcessDebounceTask_ = environment_.main.postDelayed(delay, [weak = lifetime(), this] {
        if (weak.expired()) {
            return;
        }
        displayedProcessDebounceTask_ = {};
        runAutomaticDisplayedProcessRefresh();
    });
}

void DetailsWindowController::runAutomaticDisplayedProcessRefresh() {
    // The load's result, moments away, refreshes the table with the newest snapshot and cancels
    // this wait. A load that takes longer holds the table back one spacing at most.
    if (!refreshWaitsForLoad_ && rebuildTask_ &&
        rebuildTask_->trigger == RebuildTrigger::automatic) {
        refreshWaitsForLoad_ = true;
        armAutomaticDisplayedProcessRefresh(
            delayOf(minimumAutomaticDisplayedProcessRefreshSeconds));
        return;
    }
    recomputeDisplayedProcesses();
}

void DetailsWindowController::beginProcessHover(const std::string& rowID) {
    // Moving to another row before the release is due keeps the freeze going.
    processHoverReleaseTask_.cancel();
    processHoverReleaseTask_ = {};
    // Only the first hover takes the copy; otherwise moving between rows would swap the rows under
    // the pointer.
    if (!frozen_) {
        frozen_ = displayed_;
    }
    hoveredProcessRowID_ = rowID;
    processTableChanged_.emit();
}

void DetailsWindowController::endProcessHover(const std::string& rowID) {
    // The end of one hover can arrive after the next has begun: enter A, enter B, leave A. The
    // hovered row is then B, and the call must not release it.
    if (hoveredProcessRowID_ != rowID) {
        return;
    }
    processHoverReleaseTask_.cancel();
    processHoverReleaseTask_ =
        environment_.main.postDelayed(processHoverReleaseDelay, [weak = lifetime(), this, rowID] {
            if (weak.expired()) {
                return;
            }
            processHoverReleaseTask_ = {};
            // Asked again at the time of release, so that only the hover that armed the timer is
            // ended by it.
            if (hoveredProcessRowID_ == rowID) {
                releaseProcessFreeze();
            }
        });
}

void DetailsWindowController::releaseProcessFreeze() {
    processHoverReleaseTask_.cancel();
    processHoverReleaseTask_ = {};
    hoveredProcessRowID_.reset();
    frozen_.reset();
    // Without the copy the table shows displayed_, including rows that arrived during the freeze
    // and were not announced then.
    processTableChanged_.emit();
}

double DetailsWindowController::processPanelMaxW() const {
    // The qualified name is needed: inside the class, the member of the same name hides the free
    // function.
    return voltaro::processPanelMaxW(visibleProcesses());
}

void DetailsWindowController::terminateProcess(const ProcessDrain& row,
                                               const std::vector<ProcessDrain>& shownSubprocesses) {
    // The row of that id as the table shows it now, taken the same way as the request.
    const DisplayedProcessSelection& table = visible();
    const std::string id = row.id();
    // Stays absent when the row has left the table, which tells the service that nothing is shown
    // under that id now.
    std::optional<std::string> shownNow;
    const auto current = std::find_if(table.items.begin(), table.items.end(),
                                      [&](const ProcessDrain& item) { return item.id() == id; });
    if (current != table.items.end()) {
        // A row without an entry is treated as having no subprocesses.
        const auto members = table.subprocessesByID.find(id);
        shownNow = ProcessTerminationTargetResolver::shownProcessesIdentity(
            *current, terminationSubprocesses(table, *current,
                                              members != table.subprocessesByID.end()
                                                  ? members->second
                                                  : std::vector<ProcessDrain>{}));
    }
    // Passes on the row as the caller had it, next to the identity of what is shown now, so the
    // service gets both sides and can tell whether they differ.
    services_.terminateShownRow(row, terminationSubprocesses(table, row, shownSubprocesses),
                                shownNow);
}

bool DetailsWindowController::hasActiveProcessFilters() const {
    return voltaro::hasActiveProcessFilters(minDrainW_, sourceFilter_, processSearch_);
}

} // namespace voltaro
