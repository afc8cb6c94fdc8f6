#pragma once

#include "core/executors.h"
#include "core/signal.h"
#include "sampling/render_states.h"
#include "sampling/surface_render_store.h"
#include "ui/components/shell_widgets.h"
#include "ui/shell/menu_popover_view.h"
#include "ui/shell/status_item.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace voltaro {

class AppSettingsStore;
class ComponentProfiler;
class DirectDownloadUpdaterController;
class ProcessIconResolver;

// The popover's window: a frameless pop-up that closes itself on a click outside it.
class PopoverPanel final : public ReleasedWhenHiddenWindow {
    Q_OBJECT

public:
    explicit PopoverPanel(MenuPopoverView* view, QWidget* parent = nullptr);
    MenuPopoverView* view() const { return view_; }
    // The view keeps its full height inside it; the panel may be shorter (a small screen), and
    // then the view scrolls under a bar drawn over its right edge.
    QScrollArea* scrollArea() const { return scroll_; }
    QScrollBar* overlayScrollBar() const { return bar_; }
    // Whether the pop-up closed itself just now for a press inside `area` (screen
    // coordinates): that press was meant to close it, not to open it again.
    bool closedByPressIn(const QRect& area) const;

Q_SIGNALS:
    void shown();
    void hidden();
    // The first frame after showing has been painted.
    void painted();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MenuPopoverView* view_;
    QScrollArea* scroll_;
    QScrollBar* bar_;
    bool paintPending_ = false;
    QPoint lastOutsidePress_;
    QElapsedTimer outsidePressTimer_;
};

// The details window: a top-level window hosting the details view.
class DetailsWindowFrame final : public QWidget {
    Q_OBJECT

public:
    // The size below which the window is not made smaller, where the screen has the room.
    static constexpr QSize preferredMinimumSize{900, 620};

    explicit DetailsWindowFrame(QWidget* content);

    // Fills `area` (a screen's room for windows) and is never made larger than it: a small or
    // scaled screen gets a smaller minimum, and the content scrolls.
    void fitInto(const QRect& area);

Q_SIGNALS:
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;
};

// The interface's hub: it keeps the status item's image current (render state, display
// settings, loading animation), opens, places and closes the popover, opens the details window
// on the screen under the mouse, and tells the sampling which surfaces are visible. Main thread.
class StatusBarController final : public QObject {
    Q_OBJECT

public:
    // What the controller needs of the view model and the rest of the application.
    struct Model {
        SurfaceRenderStore<StatusBarRenderState>* statusBarStore = nullptr;
        SurfaceRenderStore<PopoverRenderState>* popoverStore = nullptr;
        std::function<void(std::optional<bool> popoverVisible, std::optional<bool> detailsVisible)>
            setSamplingActivity;
        std::function<void()> openHelperApprovalSettings;
        std::function<void(bool)> setSystemLowPowerMode;
        std::function<void()> restartApplication;
        std::function<void(const ProcessDrain&, const std::vector<ProcessDrain>&)> terminateProcess;
        // The view model's Low Power Mode state and whether a change is in flight.
        std::function<bool()> systemLowPowerModeEnabled;
        std::function<bool()> togglingSystemLowPowerMode;
        // Told when either of the two above may have changed.
        Signal<>* lowPowerModeChanged = nullptr;
        // Told once the first sampling cycle has completed (loading ends then).
        Signal<>* samplingCycleCompleted = nullptr;
        // The details window's content, made for each new window.
        std::function<QWidget*()> makeDetailsView;
    };

    struct Options {
        // The low-power state to draw (the status image's yellow); the popover's switch shows
        // the same one.
        std::function<bool()> lowPowerModeProbe;
        // A tray icon when the desktop has a tray (and this is on), else the fallback window.
        bool useTrayWhenAvailable = true;
        // Icons of the popover's rows; the shared resolver when null.
        ProcessIconResolver* iconResolver = nullptr;
        ComponentProfiler* profiler = nullptr;
    };

    StatusBarController(Model model, AppSettingsStore& settings,
                        DirectDownloadUpdaterController* updater, MainExecutor& main,
                        Options options, QObject* parent = nullptr);
    ~StatusBarController() override;

    // The status item's click: shows the popover when hidden, else hides it.
    void togglePopover();
    // Shows the popover unless it is already shown (a second launch asks for it).
    void openPopover();
    // One frame of the loading animation (the animation's timer calls it 12 times a second).
    void advanceLoadingAnimation();
    void showDetailsWindow();

    StatusItem& statusItem() const { return *statusItem_; }
    PopoverPanel* popoverPanel() const { return panel_; }
    MenuPopoverView* popoverView() const { return popover_; }
    DetailsWindowFrame* detailsWindow() const { return details_.data(); }
    bool isLoading() const { return loading_; }
    double loadingPhase() const { return loadingPhase_; }
    bool loadingAnimationRunning() const { return loadingTimer_.isActive(); }
    // The watts text last handed to the renderer.
    const std::optional<std::string>& lastWattsText() const { return lastWattsText_; }
    // What the status item was last given; a tray gets no whole image.
    const StatusItemContent& lastContent() const { return lastContent_; }
    // Redraws so far: each one draws the images whose inputs changed since they were last drawn.
    int redrawCount() const { return redraws_; }

    // Where the popover goes for an item at `item` (or the pointer at `cursor` when the item's
    // place is unknown) on a screen whose free area is `area`: centred under the item, 2 points
    // below it, or above it when the item sits in the lower half; kept on the screen.
    static QRect popoverFrame(QSize size, const std::optional<QRect>& item, QPoint cursor,
                              const QRect& area);
    // The status item's tooltip: the figures the panel's glyph leaves out (the percentage and
    // the watts, as the settings choose).
    // The watts the panel shows for `state`: "--W" where nothing measures them.
    static std::optional<std::string> wattsText(const StatusBarRenderState& state);
    static QString toolTipText(const StatusBarRenderState& state,
                               const ToolbarDisplaySettings& settings,
                               const std::optional<std::string>& wattsText, bool isLoading);

Q_SIGNALS:
    void popoverPainted();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void configureStatusItem();
    void configurePanel();
    void bindStatusBarUpdates();
    // `redrawAnyway`: the desktop's look changed in a way the image's inputs may not show.
    void updateStatusBar(const StatusBarRenderState& state, bool redrawAnyway = false);
    void syncLoadingAnimation(bool isLoading);
    void showPanel();
    void hidePanel();
    // Sizes the popover to its content and places it under the item (or where the pointer was
    // when it opened).
    void placePanel();
    // Places the popover again when its content needs another height.
    void fitPanel();
    void updatePopoverLowPower();
    // The view model's low-power state and whether it is being switched.
    std::pair<bool, bool> lowPowerState() const;
    // Whether the status image was drawn with the low-power state the glyph's probe reads now.
    bool glyphShowsLowPowerState() const;
    // Whether the popover's switch and the status image show the view model's low-power state.
    bool lowPowerStateShown() const;

    Model model_;
    AppSettingsStore& settings_;
    DirectDownloadUpdaterController* updater_;
    MainExecutor& main_;
    Options options_;
    std::unique_ptr<StatusItem> statusItem_;
    MenuPopoverView* popover_ = nullptr;
    PopoverPanel* panel_ = nullptr;
    QPointer<DetailsWindowFrame> details_;
    QTimer loadingTimer_;
    double loadingPhase_ = 0;
    bool loading_ = false;
    bool firstCycleCompleted_ = false;
    bool panelVisible_ = false;
    bool lowPowerUpdateQueued_ = false;
    // The low-power state the status image was last drawn with.
    bool drawnLowPowerMode_ = false;
    // The low-power state and its toggling as the popover's switch last took them.
    std::optional<std::pair<bool, bool>> shownLowPowerMode_;
    bool popoverStateStale_ = false;
    std::optional<std::string> lastWattsText_;
    StatusItemContent lastContent_;
    // What the whole and the compact image were last drawn from.
    std::optional<StatusBarImageRenderer::Inputs> drawnWhole_;
    std::optional<StatusBarImageRenderer::Inputs> drawnCompact_;
    int redraws_ = 0;
    // Where the pointer was when the popover opened.
    QPoint openCursor_;
    // From the click to the popover's first painted frame.
    QElapsedTimer openTimer_;
    std::vector<ScopedConnection> connections_;
};

} // namespace voltaro
