#pragma once

#include "core/clock.h"
#include "core/executors.h"
#include "core/graph_types.h"
#include "core/signal.h"
#include "detailswindow/details_enumerations.h"
#include "detailswindow/displayed_process_selection.h"
#include "runtime/component_profiler.h"
#include "sampling/render_states.h"
#include "sampling/surface_render_store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace voltaro {

// What the details window asks of the view model. Called on the main thread only.
class DetailsWindowServices {
public:
    virtual ~DetailsWindowServices() = default;
    // Builds the period's read model and hands it to `completion`, always, once, on the main
    // thread. Nothing cancels the build; a caller that no longer wants the result ignores it.
    virtual void loadDetailsReadModel(const GraphPeriodSpec& period,
                                      std::function<void(DetailsPipelineOutput)> completion) = 0;
    // A surface became visible or hidden; absent leaves that surface's flag as it is.
    virtual void setSamplingActivity(std::optional<bool> popoverVisible,
                                     std::optional<bool> detailsVisible) = 0;
    // The latest displayed snapshots, oldest first: the process table's naming memory. Shared
    // and never changed once handed out, so the table's builder reads it without a copy.
    virtual std::shared_ptr<const std::vector<DrainSnapshot>>
    recentPresentationSnapshots() const = 0;
    // Quits the processes of a row the window showed; the row's id marks it as terminating
    // meanwhile. `shownNow` is what the window's row of that id shows now (its
    // shownProcessesIdentity), absent when it has none: a row that changed since the press is
    // refused, so that nothing the user did not aim at is ended.
    virtual void terminateShownRow(const ProcessDrain& row,
                                   const std::vector<ProcessDrain>& subprocesses,
                                   const std::optional<std::string>& shownNow) = 0;
    virtual std::set<std::string> terminatingProcessRowIDs() const = 0;
    // The background-access banner's two actions.
    virtual void openHelperApprovalSettings() = 0;
    virtual void restartApplication() = 0;
};

// Where the controller runs its work.
struct DetailsWindowControllerEnvironment {
    // The main thread; must outlive the controller and every task it posts.
    MainExecutor& main;
    // Runs a task off the main thread (the process-table builder); must outlive its tasks.
    std::function<void(Task)> runInBackground;
    // Only its monotonic time is read, for the throttles.
    const Clock& clock;
    ComponentProfiler& profiler;
};

// What started a read-model rebuild. A user rebuild (the window shown, the period changed)
// replaces the waiting and the running one; an automatic one (the history changed) replaces only
// a waiting one, and one that falls due during a load starts when that load has been applied, so
// a load slower than the gap between history revisions still reaches the charts.
enum class RebuildTrigger { user, automatic };

enum class RebuildPhase { idle, waiting, loading };

// The details window's state and its timing, without widgets: the period and the process
// controls, the applied read model, the process table with its hover freeze, the throttled and
// cancellable rebuilds of both. One instance lives exactly as long as one opened window.
//
// Main thread only. Every delayed or background callback holds the controller weakly: once the
// controller is gone, or the window has been hidden, a late result applies nothing.
class DetailsWindowController {
public:
    static constexpr double minimumAutomaticPipelineRefreshSeconds = 4.0;
    static constexpr double minimumAutomaticDisplayedProcessRefreshSeconds = 2.0;
    static constexpr std::chrono::milliseconds processHoverReleaseDelay{120};

    // Listens to both stores for the controller's life; their changes count while the window is
    // shown. The services and stores must outlive the controller.
    DetailsWindowController(DetailsWindowServices& services,
                            SurfaceRenderStore<DetailsLiveRenderState>& liveRenderStore,
                            SurfaceRenderStore<DetailsHistoryRenderState>& historyRenderStore,
                            DetailsWindowControllerEnvironment environment);
    ~DetailsWindowController();
    DetailsWindowController(const DetailsWindowController&) = delete;
    DetailsWindowController& operator=(const DetailsWindowController&) = delete;

    // --- Lifecycle ------------------------------------------------------------------------------
    // The window was shown: sampling goes interactive, the table is built and a read model is
    // loaded at once.
    void windowDidAppear();
    // The window was hidden: every waiting and running rebuild and refresh is cancelled (an armed
    // hover release still runs) and sampling is told the window is gone.
    void windowDidDisappear();
    bool isVisible() const { return visible_; }

    // --- The user's choices (each acts only on a change) ----------------------------------------
    void setTimePeriod(TimePeriod period);
    void setProcessSearch(const std::string& search);
    void setSortOption(ProcessSortOption option);
    void setSourceFilter(ProcessSourceFilter filter);
    void setMinDrainW(double minDrainW);
    TimePeriod timePeriod() const { return timePeriod_; }
    const std::string& processSearch() const { return processSearch_; }
    ProcessSortOption sortOption() const { return sortOption_; }
    ProcessSourceFilter sourceFilter() const { return sourceFilter_; }
    double minDrainW() const { return minDrainW_; }

    // --- The read model -------------------------------------------------------------------------
    // The last applied read model; none before the first.
    const std::shared_ptr<const DetailsPipelineOutput>& pipelineOutput() const {
        return pipelineOutput_;
    }
    bool hasCompletedFirstDetailsLoad() const { return hasCompletedFirstDetailsLoad_; }
    RebuildPhase rebuildPhase() const;
    // Cancel-and-replace by `trigger` (see RebuildTrigger); a delay of 0 or less starts at once.
    void schedulePipelineRebuild(RebuildTrigger trigger, double delaySeconds);
    // "Pipeline 8H total=12.3ms filter=0.4 naming=1.0 agg=6.2 chart=4.7".
    static std::string pipelineMetricsLine(TimePeriod period,
                                           const DetailsPipelineMetrics& metrics);
    // The line above under "DetailsPerf", at warn level above 40 ms in total, else at info.
    void logPipelineMetrics(const DetailsPipelineMetrics& metrics) const;

    // --- The process table ----------------------------------------------------------------------
    // Builds the table now, off the main thread, and applies it unless a newer request or the
    // window's end came first. `correlationID` joins an applied read model's trace.
    void recomputeDisplayedProcesses(std::optional<std::string> correlationID = std::nullopt);
    // A live-snapshot refresh: at once when the last build of any cause is 2 s old, else once
    // when it will be, with the newest inputs then.
    void scheduleAutomaticDisplayedProcessRefresh();

    const std::vector<ProcessDrain>& displayedProcesses() const { return displayed_.items; }
    const std::map<std::string, double>& processTotalWhByID() const {
        return displayed_.totalWhByID;
    }
    const std::map<std::string, std::vector<ProcessDrain>>& processSubprocessesByID() const {
        return displayed_.subprocessesByID;
    }
    const std::map<std::string, ProcessDrain>& processMetadataByID() const {
        return displayed_.metadataByID;
    }

    // The rows under the pointer stay as they were while it rests on one: the table freezes when
    // the pointer enters a row and thaws 120 ms after it leaves the hovered one.
    void beginProcessHover(const std::string& rowID);
    void endProcessHover(const std::string& rowID);
    void releaseProcessFreeze();
    const std::optional<std::string>& hoveredProcessRowID() const { return hoveredProcessRowID_; }
    bool isProcessTableFrozen() const { return frozen_.has_value(); }

    // What the process panel shows: the frozen copy while frozen, else the live selection.
    const std::vector<ProcessDrain>& visibleProcesses() const { return visible().items; }
    const std::map<std::string, double>& visibleProcessTotalWhByID() const {
        return visible().totalWhByID;
    }
    const std::map<std::string, std::vector<ProcessDrain>>& visibleProcessSubprocessesByID() const {
        return visible().subprocessesByID;
    }
    const std::map<std::string, ProcessDrain>& visibleProcessMetadataByID() const {
        return visible().metadataByID;
    }
    const std::map<std::string, std::string>& visibleProcessDistinctionByID() const {
        return visible().distinctionByID;
    }
    double processPanelMaxW() const;
    bool hasActiveProcessFilters() const;

    // Quits a visible row through the view model, with the members it shows and, for a grouped
    // row, the process it is drawn from.
    void terminateProcess(const ProcessDrain& row,
                          const std::vector<ProcessDrain>& shownSubprocesses);

    // --- Notifications (on the main thread) -----------------------------------------------------
    // A read model was applied; told inside the timed apply step, so work the views do for it
    // (the series colours) is timed with it.
    Signal<const std::shared_ptr<const DetailsPipelineOutput>&>& pipelineApplied() {
        return pipelineApplied_;
    }
    // The visible process table or the hovered row changed.
    Signal<>& processTableChanged() { return processTableChanged_; }

private:
    struct RunningLoad {
        std::stop_source stop;
        std::string correlationID;
        RebuildTrigger trigger = RebuildTrigger::user;
    };

    const DisplayedProcessSelection& visible() const { return frozen_ ? *frozen_ : displayed_; }
    // A process control took a new value: the table is built again at once while shown.
    template <typename T> void filterChanged(T& field, const T& value) {
        if (field == value) {
            return;
        }
        field = value;
        if (visible_) {
            // The hover freeze holds the live rows still, never the user's own choice: the
            // table built for it shows at once.
            choiceChanged_ = true;
            recomputeDisplayedProcesses();
        }
    }
    std::weak_ptr<int> lifetime() const { return lifetime_; }
    void runPipelineRebuild(RebuildTrigger trigger);
    void applyPipelineOutput(DetailsPipelineOutput output, const std::string& correlationID);
    void cancelPipelineRebuild(bool includingRunning);
    void cancelProcessRefresh();
    void applySelection(DisplayedProcessSelection selection, const std::string& correlationID,
                        bool joinsPipeline, bool searchActive);
    void liveStateChanged(const DetailsLiveRenderState& state);
    void historyStateChanged(const DetailsHistoryRenderState& state);
    void dismissedRowsChanged(const std::set<std::string>& dismissed);
    // The live refresh once due: at once, unless an automatic load is under way and the refresh
    // has not waited for one yet.
    void runAutomaticDisplayedProcessRefresh();
    void armAutomaticDisplayedProcessRefresh(std::chrono::nanoseconds delay);
    // Seconds left of `minimum` since `last`; 0 when there was none.
    double remainingThrottle(const std::optional<std::chrono::steady_clock::time_point>& last,
                             double minimum) const;

    DetailsWindowServices& services_;
    SurfaceRenderStore<DetailsLiveRenderState>& liveRenderStore_;
    SurfaceRenderStore<DetailsHistoryRenderState>& historyRenderStore_;
    DetailsWindowControllerEnvironment environment_;

    bool visible_ = false;
    std::string processSearch_;
    ProcessSortOption sortOption_ = ProcessSortOption::wHigh;
    ProcessSourceFilter sourceFilter_ = ProcessSourceFilter::all;
    double minDrainW_ = 0;
    TimePeriod timePeriod_ = TimePeriod::hour1;

    std::shared_ptr<const DetailsPipelineOutput> pipelineOutput_;
    // The read model's energy per row identity, made once per read model for the refreshes.
    StringMap<double> historicalWh_;
    DelayedTaskHandle rebuildDebounceTask_;
    std::optional<RunningLoad> rebuildTask_;
    // An automatic rebuild fell due while a load ran; it starts once that load is applied.
    bool rebuildDueAfterLoad_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastPipelineRefreshAt_;
    std::optional<ComponentProfileSpan> firstDetailsLoadSpan_;
    bool hasCompletedFirstDetailsLoad_ = false;

    DisplayedProcessSelection displayed_;
    std::optional<DisplayedProcessSelection> frozen_;
    // A search, sort or filter changed since the last table was applied.
    bool choiceChanged_ = false;
    std::optional<std::string> hoveredProcessRowID_;
    DelayedTaskHandle displayedProcessDebounceTask_;
    // The live refresh due waits one spacing for the automatic load under way, whose result
    // refreshes the table too.
    bool refreshWaitsForLoad_ = false;
    std::optional<std::stop_source> displayedProcessTask_;
    DelayedTaskHandle processHoverReleaseTask_;
    std::optional<std::chrono::steady_clock::time_point> lastDisplayedProcessRefreshAt_;

    // The values the change handlers compare with. A live snapshot is told by its time and
    // counts, not kept whole: each cycle's snapshot is a new one, and a copy of every cycle's
    // rows would cost more than the comparison saves.
    struct LiveSnapshotMark {
        Date timestamp;
        std::size_t processes = 0;
        std::size_t hidden = 0;
        double totalDischargeW = 0;
        static LiveSnapshotMark of(const DrainSnapshot& snapshot) {
            return {snapshot.timestamp, snapshot.processes.size(), snapshot.hidden.size(),
                    snapshot.totalDischargeW};
        }
        friend bool operator==(const LiveSnapshotMark&, const LiveSnapshotMark&) = default;
    };
    LiveSnapshotMark lastLiveSnapshot_;
    std::set<std::string> lastDismissedRowIDs_;
    std::int64_t lastHistoryRevision_ = 0;

    Signal<const std::shared_ptr<const DetailsPipelineOutput>&> pipelineApplied_;
    Signal<> processTableChanged_;
    ScopedConnection liveConnection_;
    ScopedConnection historyConnection_;
    // Callbacks hold this weakly; it dies with the controller.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

} // namespace voltaro
