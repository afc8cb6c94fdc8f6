/*
 * Builds the window's widgets and their controller, then joins them in both directions. Changes
 * from the controller and the live store are pushed into the window by signal handlers, and what
 * the user does reaches the controller or the services through the window's callbacks. The process
 * list has inputs on both sides, so the view assembles it afresh and remembers the parts that do
 * not come from the controller to see when a live state changes them. Construction pushes the
 * first state before connecting anything, and destruction cuts the links before the controller
 * goes.
 */
#include "ui/details/details_view.h"

#include "core/benchmark_process_kind.h"
#include "detailswindow/view_model_details_services.h"
#include "runtime/component_profiler.h"
#include "ui/components/qt_main_executor.h"
#include "ui/details/details_process_panel.h"
#include "ui/details/details_window.h"

#include <QVBoxLayout>

#include <utility>

namespace voltaro {

// Delegates with an empty Environment, so each fallback below is taken: an own main executor, an
// own background executor, the system clock and the shared profiler.
DetailsView::DetailsView(BatteryMenuViewModel& viewModel,
                         SurfaceRenderStore<DetailsLiveRenderState>& liveRenderStore,
                         SurfaceRenderStore<DetailsHistoryRenderState>& historyRenderStore,
                         std::function<void()> openSettings, QWidget* parent)
    : DetailsView(std::make_unique<ViewModelDetailsServices>(viewModel), liveRenderStore,
                  historyRenderStore, std::move(openSettings), Environment{}, parent) {}

DetailsView::DetailsView(std::unique_ptr<DetailsWindowServices> services,
                         SurfaceRenderStore<DetailsLiveRenderState>& liveRenderStore,
                         SurfaceRenderStore<DetailsHistoryRenderState>& historyRenderStore,
                         std::function<void()> openSettings, Environment environment,
                         QWidget* parent)
    : QWidget(parent), services_(std::move(services)), liveRenderStore_(liveRenderStore),
      openSettings_(std::move(openSettings)) {
    MainExecutor* main = environment.main;
    if (main == nullptr) {
        // A child of this widget, so it is destroyed by the QWidget base after the members of the
        // view, which may still use it.
        ownMain_ = new QtMainExecutor(this);
        main = ownMain_;
    }
    auto runInBackground = std::move(environment.runInBackground);
    if (!runInBackground) {
        builders_ = std::make_unique<BackgroundExecutor>(1);
        // The task runner holds a plain pointer to builders_. The controller that keeps the runner
        // is reset in the destructor while builders_ still exists.
        runInBackground = [builders = builders_.get()](Task task) {
            builders->post(std::move(task));
        };
    }
    const Clock& clock = environment.clock != nullptr ? *environment.clock : SystemClock::shared();
    ComponentProfiler& profiler = environment.profiler != nullptr
                                      ? *environment.profiler
                                      : ComponentProfiler::shared(BenchmarkProcessKind::app);

    window_ = new DetailsWindow(this, environment.iconResolver);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(window_);

    // The controller keeps working with *services_ for its whole life, so services_ has to be made
    // first and go last.
    controller_ = std::make_unique<DetailsWindowController>(
        *services_, liveRenderStore, historyRenderStore,
        DetailsWindowControllerEnvironment{*main, std::move(runInBackground), clock, profiler});
    DetailsWindowController& controller = *controller_;

    // The first values go in while the window has no callbacks yet, so setting them cannot come
    // back to the controller as if the user had chosen them.
    window_->setPeriod(controller.timePeriod());
    window_->setProcessControls(controller.processSearch(), controller.sortOption());
    window_->setLiveState(liveRenderStore.state());
    showProcessList();

    // Inside the timed apply step: the window recomputes its series colours here.
    appliedConnection_ = controller.pipelineApplied().connect(
        [this](const std::shared_ptr<const DetailsPipelineOutput>& output) {
            window_->setPipelineOutput(output);
        });
    // The signal carries no data; the handler reads the whole list from the controller again.
    tableConnection_ = controller.processTableChanged().connect([this] { showProcessList(); });
    // After the controller's own handler, which was connected first.
    liveConnection_ =
        liveRenderStore.stateValues().connect([this](const DetailsLiveRenderState& state) {
            window_->setLiveState(state);
            // The terminating rows show their busy state with the next live state; otherwise the
            // table changes only through the controller.
            if (services_->terminatingProcessRowIDs() != shownTerminatingIDs_ ||
                state.machine != shownMachine_ || energyCounted(state) != shownEnergyCounted_) {
                showProcessList();
            }
        });

    // The callbacks hold a reference to the controller, which stays valid because the destructor
    // empties them before it resets the controller.
    DetailsWindowCallbacks callbacks;
    callbacks.onPeriodChanged = [&controller](TimePeriod period) {
        controller.setTimePeriod(period);
    };
    callbacks.onSearchChanged = [&controller](const std::string& text) {
        controller.setProcessSearch(text);
    };
    callbacks.onSortChanged = [&controller](ProcessSortOption option) {
        controller.setSortOption(option);
    };
    callbacks.onProcessHoverBegan = [&controller](const std::string& id) {
        controller.beginProcessHover(id);
    };
    callbacks.onProcessHoverEnded = [&controller](const std::string& id) {
        controller.endProcessHover(id);
    };
    callbacks.onTerminate = [&controller](const ProcessDrain& row,
                                          const std::vector<ProcessDrain>& subprocesses) {
        controller.terminateProcess(row, subprocesses);
    };
    callbacks.onOpenSettings = [this] {
        if (openSettings_) {
            openSettings_();
        }
    };
    callbacks.onOpenHelperApproval = [this] { services_->openHelperApprovalSettings(); };
    callbacks.onRestartApplication = [this] { services_->restartApplication(); };
    callbacks.onVisibilityChanged = [&controller](bool visible) {
        // Show and hide events can repeat without a real change, for example when the window
        // system restores a window. Dropping the repeats keeps windowDidAppear and
        // windowDidDisappear in strict alternation.
        if (visible == controller.isVisible()) {
            return;
        }
        if (visible) {
            controller.windowDidAppear();
        } else {
            controller.windowDidDisappear();
        }
    };
    // Set last, when the controller, the first state and the connections are all in place.
    window_->setCallbacks(std::move(callbacks));
}

// Cuts the links first and drops the controller after them. The window is a child widget and
// outlives this body, so it can still send a hide event later.
DetailsView::~DetailsView() {
    // The window's callbacks reach the controller; a hide during destruction must not.
    window_->setCallbacks({});
    // The handlers use controller_, directly or through processList, so they are disconnected
    // before it becomes null.
    appliedConnection_.reset();
    tableConnection_.reset();
    liveConnection_.reset();
    controller_.reset();
}

// Asks about the controller's period, the one the list's energies are for.
bool DetailsView::energyCounted(const DetailsLiveRenderState& state) const {
    return !state.periodAwaitsHistoryCount(periodSeconds(controller_->timePeriod()));
}

// Gathers one consistent picture of the table: rows, maps and filters from the controller, the
// terminating rows from the services, the machine and the counted flag from the live store. Needs
// controller_ to be set.
DetailsProcessList DetailsView::processList() const {
    const DetailsWindowController& controller = *controller_;
    DetailsProcessList list;
    list.rows = controller.visibleProcesses();
    list.totalWhByID = controller.visibleProcessTotalWhByID();
    list.subprocessesByID = controller.visibleProcessSubprocessesByID();
    list.metadataByID = controller.visibleProcessMetadataByID();
    list.distinctionByID = controller.visibleProcessDistinctionByID();
    list.processPanelMaxW = controller.processPanelMaxW();
    list.hasActiveProcessFilters = controller.hasActiveProcessFilters();
    list.hoveredProcessRowID = controller.hoveredProcessRowID();
    list.terminatingProcessRowIDs = services_->terminatingProcessRowIDs();
    list.machine = liveRenderStore_.state().machine;
    list.energyCounted = energyCounted(liveRenderStore_.state());
    return list;
}

// Each path that updates the table goes through here, so the shown values always describe the list
// the window has.
void DetailsView::showProcessList() {
    DetailsProcessList list = processList();
    // Copied before the list is moved into the window, which would leave these members without a
    // dependable value.
    shownTerminatingIDs_ = list.terminatingProcessRowIDs;
    shownMachine_ = list.machine;
    shownEnergyCounted_ = list.energyCounted;
    window_->setProcessList(std::move(list));
}

} // namespace voltaro
