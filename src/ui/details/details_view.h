#pragma once

#include "core/executors.h"
#include "core/signal.h"
#include "detailswindow/details_window_controller.h"
#include "sampling/render_states.h"
#include "sampling/surface_render_store.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <set>

namespace voltaro {

class BatteryMenuViewModel;
class DetailsWindow;
class ProcessIconResolver;
class QtMainExecutor;
struct DetailsProcessList;

// The details window's content: the window's views (DetailsWindow) driven by their controller
// (DetailsWindowController). Made for each opening and dropped when the window closes, so all of
// the window's state lasts one opening. Showing it loads the selected period's read model and
// switches sampling to the interactive pace; hiding it cancels what is pending and tells the view
// model the window is gone. GUI thread only.
class DetailsView final : public QWidget {
    Q_OBJECT

public:
    // The view model and its two details stores must outlive the view; `openSettings` shows the
    // settings window.
    DetailsView(BatteryMenuViewModel& viewModel,
                SurfaceRenderStore<DetailsLiveRenderState>& liveRenderStore,
                SurfaceRenderStore<DetailsHistoryRenderState>& historyRenderStore,
                std::function<void()> openSettings, QWidget* parent = nullptr);

    // What a test replaces: the view model's side, where background work runs, the clock and the
    // profiler. `main` must run on this thread's event loop; null makes the view's own.
    struct Environment {
        MainExecutor* main = nullptr;
        std::function<void(Task)> runInBackground;
        const Clock* clock = nullptr;
        ComponentProfiler* profiler = nullptr;
        ProcessIconResolver* iconResolver = nullptr;
    };
    DetailsView(std::unique_ptr<DetailsWindowServices> services,
                SurfaceRenderStore<DetailsLiveRenderState>& liveRenderStore,
                SurfaceRenderStore<DetailsHistoryRenderState>& historyRenderStore,
                std::function<void()> openSettings, Environment environment,
                QWidget* parent = nullptr);
    ~DetailsView() override;

    DetailsWindow* window() const { return window_; }
    DetailsWindowController& controller() const { return *controller_; }

private:
    void showProcessList();
    DetailsProcessList processList() const;
    // Whether the rows' energies over the chosen period are known (not waiting for the count).
    bool energyCounted(const DetailsLiveRenderState& state) const;

    std::unique_ptr<DetailsWindowServices> services_;
    SurfaceRenderStore<DetailsLiveRenderState>& liveRenderStore_;
    std::function<void()> openSettings_;
    QtMainExecutor* ownMain_ = nullptr;
    // Declared before the controller: the controller goes first, then the builders are joined,
    // and only then does the main executor (a child object) go.
    std::unique_ptr<BackgroundExecutor> builders_;
    DetailsWindow* window_ = nullptr;
    std::unique_ptr<DetailsWindowController> controller_;
    ScopedConnection appliedConnection_;
    ScopedConnection tableConnection_;
    ScopedConnection liveConnection_;
    // The terminating rows the table shows.
    std::set<std::string> shownTerminatingIDs_;
    MachineDescription shownMachine_;
    bool shownEnergyCounted_ = true;
};

} // namespace voltaro
