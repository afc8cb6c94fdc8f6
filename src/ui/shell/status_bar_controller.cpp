/*
 * Keeps the panel icon up to date and runs the popover and the details window that open from it.
 * Changes of the stores, the settings, the theme and the low-power state are queued on the event
 * loop and end in updateStatusBar(), which compares the inputs of each image with the last drawn
 * ones and draws where they differ. The popover's content takes its own way: a change marks it
 * stale, and it is handed over at once while the popover is open, or by showPanel() at the next
 * opening. Opening and closing either window is reported through setSamplingActivity, with nullopt
 * in the other window's place.
 */
#include "ui/shell/status_bar_controller.h"

#include "core/benchmark_component.h"
#include "core/number_format.h"
#include "runtime/app_configuration.h"
#include "runtime/component_profiler.h"
#include "runtime/runtime_log.h"
#include "ui/components/palette.h"
#include "ui/components/power_text.h"
#include "ui/shell/app_settings_store.h"
#include "ui/shell/closed_window_memory.h"
#include "ui/shell/window_placement.h"
#include "update/direct_download_updater_controller.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <cmath>
#include <fmt/format.h>

namespace voltaro {
namespace {

constexpr int loadingFramesPerSecond = 12;
// At 12 frames a second the timer gets 1000 / 12 = 83 ms. A step of 0.08 takes 12.5 frames for one
// round, so the animation repeats about once a second.
constexpr double loadingPhaseStep = 0.08;

QString appName() {
    return QString::fromUtf8(AppConfiguration::appName.data(),
                             static_cast<qsizetype>(AppConfiguration::appName.size()));
}

} // namespace

// `wattsText` is the figure shown in the panel, absent when the panel shows none. The level
// follows its setting here as well, while the power is also told when there is no battery.
QString StatusBarController::toolTipText(const StatusBarRenderState& state,
                                         const ToolbarDisplaySettings& settings,
                                         const std::optional<std::string>& wattsText,
                                         bool isLoading) {
    QStringList parts;
    if (isLoading) {
        parts << QStringLiteral("Measuring…");
    } else {
        if (state.batteryRuntimeInfo && settings.showPercentage) {
            parts << QString::fromStdString(
                formatLevelPercent(state.batteryRuntimeInfo->levelPercent));
        }
        // Without a battery the power is all there is to say, watts shown in the panel or not.
        const bool sayPower = wattsText || !state.batteryRuntimeInfo;
        // A machine that cannot measure says so in words, since "--W" would look like a reading
        // still to come.
        if (sayPower && !state.machine.totalMeasured()) {
            parts << QStringLiteral("power not measured");
        } else if (sayPower) {
            const QString watts = QString::fromStdString(
                wattsText.value_or(StatusBarController::wattsText(state).value_or("--W")));
            // An estimate is named for what it counts.
            parts << (state.machine.totalIsEstimate()
                          ? QString::fromStdString(totalTexts(state.machine).label) + ' ' + watts
                          : watts);
        }
    }
    // With a battery, but with level and watts both switched off, no part is left and the name
    // stands alone, without a colon.
    return parts.isEmpty() ? appName() : appName() + QStringLiteral(": ") + parts.join(" · ");
}

// The result holds a text in each case, "--W" included. Up to 0.01 W counts as no reading, the
// same limit that updateStatusBar() uses for loading. Written as !(x > 0.01), the test is also
// true for NaN; infinity is caught by isfinite().
std::optional<std::string> StatusBarController::wattsText(const StatusBarRenderState& state) {
    if (!state.machine.totalMeasured() || !std::isfinite(state.totalDischargeW) ||
        !(state.totalDischargeW > 0.01)) {
        return std::string("--W");
    }
    return numfmt::fixed(state.totalDischargeW, 1) + "W";
}

// Popover panel ----------------------------------------------------------------------------

PopoverPanel::PopoverPanel(MenuPopoverView* view, QWidget* parent)
    : ReleasedWhenHiddenWindow(parent,
                               Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
      view_(view) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(appName());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The view is sized by the controller, never by the scroll area: its height is known at
    // once, and no bar takes width from its fixed-width content.
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(false);
    // Not a stop of Tab: it would take the focus with nothing to show for it (the view's rows
    // and buttons are the stops; the wheel scrolls without focus).
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setWidget(view_);
    // Must follow setWidget(), which turns the automatic background of its widget on; the view
    // would then cover the translucent window.
    view_->setAutoFillBackground(false);
    view_->installEventFilter(this);
    layout->addWidget(scroll_);

    // Lies over the content in place of the scroll area's own bar, which is switched off above. It
    // is outside the layout: resizeEvent() places it, and the connections below tie its range and
    // value to the inner bar, which does the scrolling.
    bar_ = new QScrollBar(Qt::Vertical, this);
    bar_->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 90); border-radius: 3px;"
        " min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    bar_->hide();
    QScrollBar* inner = scroll_->verticalScrollBar();
    // The range is empty when the content fits, and the bar hides then. Raising it keeps it above
    // the scroll area, its sibling.
    connect(inner, &QScrollBar::rangeChanged, this, [this, inner](int min, int max) {
        bar_->setRange(min, max);
        bar_->setPageStep(inner->pageStep());
        bar_->setVisible(max > min);
        bar_->raise();
    });
    connect(inner, &QScrollBar::valueChanged, bar_, &QScrollBar::setValue);
    // The two bars set each other without going round in circles, because setValue() emits nothing
    // when the value stays the same.
    connect(bar_, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
}

bool PopoverPanel::eventFilter(QObject* watched, QEvent* event) {
    // Out of a layout, the view follows its own height: a text measured again once shown may
    // need a line more, which the scroll range then includes. The panel's height stays.
    if (watched == view_ && event->type() == QEvent::LayoutRequest) {
        const QSize hint = view_->sizeHint();
        if (hint != view_->size()) {
            view_->resize(hint);
        }
    }
    return ReleasedWhenHiddenWindow::eventFilter(watched, event);
}

void PopoverPanel::resizeEvent(QResizeEvent* event) {
    ReleasedWhenHiddenWindow::resizeEvent(event);
    constexpr int barWidth = 6;
    constexpr int inset = 3;
    // The bar keeps 3 pixels from the right edge and 9 from the top and the bottom: a panel 400
    // high gets a bar of 382. The lower limit of 0 stops a very small panel from giving a negative
    // height.
    bar_->setGeometry(width() - barWidth - inset, inset + 6, barWidth,
                      std::max(0, height() - 2 * (inset + 6)));
}

// Each opening starts at the top of the content. paintPending_ is armed here and cleared by the
// first paintEvent(), so painted() goes out once for each opening, however often the panel is
// drawn after that.
void PopoverPanel::showEvent(QShowEvent* event) {
    ReleasedWhenHiddenWindow::showEvent(event);
    scroll_->verticalScrollBar()->setValue(0);
    paintPending_ = true;
    Q_EMIT shown();
}

// A press outside and a hide() by the controller both pass through here, so hidden() tells the
// controller of either.
void PopoverPanel::hideEvent(QHideEvent* event) {
    ReleasedWhenHiddenWindow::hideEvent(event);
    Q_EMIT hidden();
}

void PopoverPanel::paintEvent(QPaintEvent* event) {
    ReleasedWhenHiddenWindow::paintEvent(event);
    if (paintPending_) {
        paintPending_ = false;
        Q_EMIT painted();
    }
}

void PopoverPanel::mousePressEvent(QMouseEvent* event) {
    // A pop-up sees every press while it is open; one outside it closes it.
    if (!rect().contains(event->position().toPoint())) {
        // Noted before the base class handles the press, as that is what closes the pop-up.
        lastOutsidePress_ = event->globalPosition().toPoint();
        outsidePressTimer_.start();
    }
    ReleasedWhenHiddenWindow::mousePressEvent(event);
}

// Tells whether the popover was closed just now by a press on the icon. That press also arrives at
// the icon as a click, which would open the popover again at once. Until the first outside press
// the timer is invalid and the answer is false; after 500 ms a click counts as a new wish to open.
bool PopoverPanel::closedByPressIn(const QRect& area) const {
    // The press reaches the item too (the pop-up passes it on) within a moment.
    return outsidePressTimer_.isValid() && outsidePressTimer_.elapsed() < 500 &&
           area.contains(lastOutsidePress_);
}

// Details window ---------------------------------------------------------------------------

DetailsWindowFrame::DetailsWindowFrame(QWidget* content) : QWidget(nullptr, Qt::Window) {
    // Closing frees the frame and, as its child, the content. The controller therefore lets go of
    // its pointer when closing() arrives.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(appName());
    setMinimumSize(preferredMinimumSize);
    setPalette(darkApplicationPalette(palette()));
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (content != nullptr) {
        content->setParent(this);
        layout->addWidget(content);
    }
}

void DetailsWindowFrame::fitInto(const QRect& area) {
    if (area.isEmpty()) {
        return;
    }
    const QRect room = contentRoomWithin(*this, area);
    // The minimum is lowered before the size is set; on a small screen the window would otherwise
    // stay larger than its room. It is worked out from the preferred size each time, so it grows
    // back on a larger screen.
    setMinimumSize(preferredMinimumSize.boundedTo(room.size()));
    setGeometry(room);
}

void DetailsWindowFrame::closeEvent(QCloseEvent* event) {
    // Goes out while the frame is still whole, before the base class accepts the close and the
    // deletion follows.
    Q_EMIT closing();
    QWidget::closeEvent(event);
}

// Controller -------------------------------------------------------------------------------

StatusBarController::StatusBarController(Model model, AppSettingsStore& settings,
                                         DirectDownloadUpdaterController* updater,
                                         MainExecutor& main, Options options, QObject* parent)
    : QObject(parent), model_(std::move(model)), settings_(settings), updater_(updater),
      main_(main), options_(std::move(options)) {
    loadingTimer_.setInterval(1000 / loadingFramesPerSecond);
    loadingTimer_.setTimerType(Qt::PreciseTimer);
    connect(&loadingTimer_, &QTimer::timeout, this, &StatusBarController::advanceLoadingAnimation);
    // These three calls keep their order: bindStatusBarUpdates() uses both the status item and the
    // popover without a null check, and draws at once.
    configureStatusItem();
    configurePanel();
    bindStatusBarUpdates();
    if (updater_ != nullptr) {
        updater_->start();
    }
    RuntimeLog::info("ViewModel", "start() called.");
}

StatusBarController::~StatusBarController() {
    // Cut first, so that no store calls into an object that is being taken apart. Neither window
    // is a child of this object, so both are deleted by hand; deleting the details window sends no
    // close event, and its closing() handler does not run.
    connections_.clear();
    loadingTimer_.stop();
    if (details_) {
        delete details_.data();
    }
    delete panel_;
}

void StatusBarController::configureStatusItem() {
    // Asked once at the start: a tray that appears later does not replace the window. Both kinds
    // are used through StatusItem, and the later code asks isTrayIcon() where they differ.
    if (options_.useTrayWhenAvailable && QSystemTrayIcon::isSystemTrayAvailable()) {
        statusItem_ = std::make_unique<TrayStatusItem>();
    } else {
        statusItem_ = std::make_unique<FallbackStatusWindow>();
    }
    connect(statusItem_.get(), &StatusItem::clicked, this, &StatusBarController::togglePopover);
    // Forces a redraw, since an item whose look changed needs its images again even if their
    // inputs compare equal.
    connect(statusItem_.get(), &StatusItem::appearanceChanged, this,
            [this] { updateStatusBar(model_.statusBarStore->state(), true); });
}

void StatusBarController::configurePanel() {
    MenuPopoverActions actions;
    if (updater_ != nullptr) {
        actions.checkForUpdates = [this] { updater_->checkForUpdates(); };
        actions.updatesEnabled = updater_->configuration().has_value();
    }
    // The wrapper gives the view something to call even where the model has no such action.
    actions.openHelperSettings = [this] {
        if (model_.openHelperApprovalSettings) {
            model_.openHelperApprovalSettings();
        }
    };
    actions.openDetails = [this] { showDetailsWindow(); };
    actions.setSystemLowPowerMode = model_.setSystemLowPowerMode;
    actions.restartApplication = model_.restartApplication;
    actions.terminateProcess = model_.terminateProcess;
    popover_ = new MenuPopoverView(std::move(actions), main_, nullptr, options_.iconResolver);
    panel_ = new PopoverPanel(popover_);
    connect(panel_, &PopoverPanel::hidden, this, [this] {
        // Set by showPanel() and cleared here, so the end of sampling for the popover is reported
        // once per opening, whichever way it closed. A hide without a shown popover reports
        // nothing.
        if (!panelVisible_) {
            return;
        }
        panelVisible_ = false;
        if (model_.setSamplingActivity) {
            model_.setSamplingActivity(false, std::nullopt);
        }
    });
    connect(panel_, &PopoverPanel::painted, this, [this] {
        // Started in showPanel() and made invalid here, so one opening logs one time.
        if (openTimer_.isValid()) {
            RuntimeLog::info("AppMain", fmt::format("Popover first frame after {:.1f} ms",
                                                    openTimer_.nsecsElapsed() / 1e6));
            openTimer_.invalidate();
        }
        Q_EMIT popoverPainted();
    });
}

void StatusBarController::bindStatusBarUpdates() {
    // Every delivery runs later on the event loop, so a handler sees the settings and the stores
    // as they are once the change is complete.
    const auto redraw = [this] {
        // The call is bound to `this`, so Qt drops it if the controller is gone by then. It reads
        // the store afresh: after several changes in one turn the first call draws the newest
        // state, and the later ones find their inputs unchanged.
        QMetaObject::invokeMethod(
            this, [this] { updateStatusBar(model_.statusBarStore->state()); },
            Qt::QueuedConnection);
    };
    connections_.push_back(model_.statusBarStore->stateValues().connect(
        [redraw](const StatusBarRenderState&) { redraw(); }));
    connect(&settings_, &AppSettingsStore::toolbarDisplayChanged, this, redraw);
    // A filter on the application object sees the events of all objects in this thread, hence the
    // test for qApp itself in eventFilter().
    qApp->installEventFilter(this);
    if (model_.popoverStore != nullptr) {
        popover_->setRenderState(model_.popoverStore->state());
        // A hidden popover takes the newest state when it is shown next.
        connections_.push_back(
            model_.popoverStore->stateValues().connect([this](const PopoverRenderState&) {
                popoverStateStale_ = true;
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        // With several changes in one turn, the first call hands over the newest
                        // state and clears the flag, and the others have nothing to do. While the
                        // popover is hidden the flag stays set, which is how showPanel() knows
                        // that it has to catch up.
                        if (panelVisible_ && popoverStateStale_) {
                            popoverStateStale_ = false;
                            popover_->setRenderState(model_.popoverStore->state());
                            fitPanel();
                        }
                    },
                    Qt::QueuedConnection);
            }));
    }
    if (model_.lowPowerModeChanged != nullptr) {
        // The view model announces every change of its state; one re-read per turn of the event
        // loop is enough.
        connections_.push_back(model_.lowPowerModeChanged->connect([this] {
            // Most announcements leave the low-power state as shown: those cost no turn of
            // the loop.
            if (lowPowerUpdateQueued_ || lowPowerStateShown()) {
                return;
            }
            lowPowerUpdateQueued_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Cleared before the state is read, so that a change announced during the
                    // update can queue another turn and is not lost.
                    lowPowerUpdateQueued_ = false;
                    updatePopoverLowPower();
                    // The glyph's yellow follows the same state at once, not at the next cycle.
                    if (!glyphShowsLowPowerState()) {
                        updateStatusBar(model_.statusBarStore->state());
                    }
                },
                Qt::QueuedConnection);
        }));
    }
    updatePopoverLowPower();
    if (model_.samplingCycleCompleted != nullptr) {
        connections_.push_back(model_.samplingCycleCompleted->connect([this, redraw] {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // The first completed cycle ends loading on a machine that has no reading to
                    // give. Later cycles do nothing here; their figures arrive through the store.
                    if (!firstCycleCompleted_) {
                        firstCycleCompleted_ = true;
                        updateStatusBar(model_.statusBarStore->state());
                    }
                },
                Qt::QueuedConnection);
        }));
    }
    // The item gets its images before it is shown, so that it does not appear empty.
    updateStatusBar(model_.statusBarStore->state());
    statusItem_->show();
}

// The first value says whether the mode is on, the second whether it is being switched. A query
// that the model does not offer counts as false.
std::pair<bool, bool> StatusBarController::lowPowerState() const {
    return {model_.systemLowPowerModeEnabled && model_.systemLowPowerModeEnabled(),
            model_.togglingSystemLowPowerMode && model_.togglingSystemLowPowerMode()};
}

// Without a probe there is nothing the glyph could lag behind. The comparison is with the probe's
// value at the last updateStatusBar(), not with the colour drawn: a glyph without colours would
// otherwise look out of date for good and queue a turn at each announcement.
bool StatusBarController::glyphShowsLowPowerState() const {
    return !options_.lowPowerModeProbe || options_.lowPowerModeProbe() == drawnLowPowerMode_;
}

void StatusBarController::updatePopoverLowPower() {
    // Read once, so that the state shown and the state remembered are the same pair.
    const auto state = lowPowerState();
    popover_->setLowPowerMode(state.first, state.second);
    shownLowPowerMode_ = state;
}

bool StatusBarController::lowPowerStateShown() const {
    return glyphShowsLowPowerState() && shownLowPowerMode_ == lowPowerState();
}

// The one place that sets the item's content. An image is drawn when its inputs differ from those
// of its last drawing; `redrawAnyway` skips that comparison for a new theme or appearance.
void StatusBarController::updateStatusBar(const StatusBarRenderState& state, bool redrawAnyway) {
    const ToolbarDisplaySettings settings = settings_.toolbarDisplay();
    // Loading lasts until the first reading, and at the longest until the first completed
    // sampling cycle: a machine without a battery or power counters never has a reading.
    const bool isLoading =
        !firstCycleCompleted_ && !state.batteryRuntimeInfo && !(state.totalDischargeW > 0.01);
    // Comes before the inputs are built, because it sets the phase to 0 once loading is over. A
    // phase left from the animation would become part of them.
    syncLoadingAnimation(isLoading);

    std::optional<std::string> wattsText;
    if (settings.showWatts && !isLoading) {
        wattsText = StatusBarController::wattsText(state);
    }
    lastWattsText_ = wattsText;

    StatusBarImageRenderer::Environment environment;
    // Only a coloured battery glyph shows the low-power state.
    const bool lowPowerMode = options_.lowPowerModeProbe && options_.lowPowerModeProbe();
    // The probe's own value is kept, even where colours are off, since glyphShowsLowPowerState()
    // compares it with the probe again.
    drawnLowPowerMode_ = lowPowerMode;
    // Stays false where the glyph could not show it, so that switching the mode does not change
    // the inputs and cause a drawing that looks the same.
    environment.systemLowPowerMode =
        lowPowerMode && state.batteryRuntimeInfo && settings.showColors;
    const QPalette appearance = statusItem_->appearance();
    // A tray shows the compact image alone; the whole one, with its text, is drawn only for the
    // window that shows it.
    std::optional<StatusBarImageRenderer::Inputs> whole;
    if (!statusItem_->isTrayIcon()) {
        whole = StatusBarImageRenderer::inputsOf(state.batteryRuntimeInfo, settings, wattsText,
                                                 settings.showPercentage, appearance, isLoading,
                                                 loadingPhase_, environment);
    }
    const auto compact =
        StatusBarImageRenderer::inputsOf(state.batteryRuntimeInfo, settings, std::nullopt, false,
                                         appearance, isLoading, loadingPhase_, environment);
    // The test of `whole` goes first: in a tray there is no whole image to draw, not even when a
    // redraw is forced.
    const bool drawWhole = whole && (redrawAnyway || whole != drawnWhole_);
    const bool drawCompact = redrawAnyway || compact != drawnCompact_;
    // Starts from the last content, so that an image which is not drawn again is passed on as it
    // was.
    StatusItemContent content = lastContent_;
    content.toolTip = toolTipText(state, settings, wattsText, isLoading);
    if (!whole) {
        content.image.reset();
    }
    if (!drawWhole && !drawCompact) {
        // The images show what they showed: at most the tooltip's figures are new.
        if (content.toolTip != lastContent_.toolTip) {
            statusItem_->setContent(content);
            lastContent_ = std::move(content);
        }
        return;
    }

    // A function of its own so that the profiler can time it. It runs once for each update, inside
    // the profiler or directly, because it moves `content` away at the end.
    const auto draw = [&] {
        if (drawWhole) {
            content.image = StatusBarImageRenderer::makeImage(
                state.batteryRuntimeInfo, settings, wattsText, settings.showPercentage, appearance,
                isLoading, loadingPhase_, environment);
        }
        if (drawCompact) {
            content.compactImage = StatusBarImageRenderer::makeImage(
                state.batteryRuntimeInfo, settings, std::nullopt, false, appearance, isLoading,
                loadingPhase_, environment);
        }
        // Both are stored even if one image was drawn: the inputs of the other were equal to the
        // stored ones, or it does not exist.
        drawnWhole_ = whole;
        drawnCompact_ = compact;
        statusItem_->setContent(content);
        lastContent_ = std::move(content);
        ++redraws_;
    };
    if (options_.profiler != nullptr) {
        ProfileContext context;
        context["loading"] = isLoading ? "1" : "0";
        context["showWatts"] = settings.showWatts ? "1" : "0";
        context["showPercentage"] = settings.showPercentage ? "1" : "0";
        options_.profiler->measureSyncCall(
            BenchmarkComponent::appUIStatusBarRedraw, std::nullopt,
            options_.profiler->makeCorrelationID("status-bar-redraw"), std::move(context), draw);
    } else {
        draw();
    }
}

void StatusBarController::advanceLoadingAnimation() {
    double next = loadingPhase_ + loadingPhaseStep;
    // Keeps the phase from 0 up to, but not including, 1: 0.96 + 0.08 = 1.04 becomes 0.04, which
    // carries on the round without a jump.
    next -= std::floor(next);
    loadingPhase_ = next;
    updateStatusBar(model_.statusBarStore->state());
}

void StatusBarController::syncLoadingAnimation(bool isLoading) {
    loading_ = isLoading;
    if (!isLoading) {
        loadingTimer_.stop();
        loadingPhase_ = 0;
        return;
    }
    // Each update passes here, several of them possibly within one frame. Starting a running timer
    // would begin its interval again, and frequent updates could hold off the next frame.
    if (!loadingTimer_.isActive()) {
        loadingTimer_.start();
    }
}

// Centres the popover below the item, or above it, and pushes it into `area`. An item at (1880, 0)
// of 24 by 24, a size of 360 by 500 and an area at (0, 24) of 1920 by 1056 give x = 1880 + 12 -
// 180 = 1712, moved back to 1920 - 360 = 1560, and y = 23 + 1 + 2 = 26. Without an item the cursor
// serves as a 1 by 1 anchor.
QRect StatusBarController::popoverFrame(QSize size, const std::optional<QRect>& item, QPoint cursor,
                                        const QRect& area) {
    const QRect anchor = item.value_or(QRect(cursor, QSize(1, 1)));
    int x = static_cast<int>(std::lround(anchor.x() + anchor.width() / 2.0 - size.width() / 2.0));
    // QRect::bottom() is the last row inside the item: 1 leads out of it and 2 is the gap.
    int y = anchor.bottom() + 1 + 2;
    // An item in the lower half of the screen (a bottom panel) gets the popover above it.
    if (!area.isEmpty() && anchor.center().y() > area.center().y()) {
        y = anchor.top() - 2 - size.height();
    }
    if (!area.isEmpty()) {
        // std::clamp needs an upper limit no lower than the lower one. For a popover larger than
        // the area, the inner max makes them equal, and the frame starts at the area's left or top
        // edge.
        x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
        y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
    }
    return {QPoint(x, y), size};
}

void StatusBarController::togglePopover() {
    if (panel_ == nullptr) {
        return;
    }
    if (panelVisible_) {
        hidePanel();
        return;
    }
    // The press that closed the pop-up has already cleared panelVisible_, so the test above cannot
    // notice it. An item that does not know its geometry skips this check.
    if (const auto item = statusItem_->geometry(); item && panel_->closedByPressIn(*item)) {
        return;
    }
    showPanel();
}

// Opens but does not close: a repeated call leaves an open popover as it is, and a recent press on
// the icon plays no part.
void StatusBarController::openPopover() {
    if (panel_ != nullptr && !panelVisible_) {
        showPanel();
    }
}

bool StatusBarController::eventFilter(QObject* watched, QEvent* event) {
    // The desktop's light/dark theme changed: redraw with the new appearance.
    if (watched == qApp && (event->type() == QEvent::ThemeChange ||
                            event->type() == QEvent::ApplicationPaletteChange)) {
        QMetaObject::invokeMethod(
            this, [this] { updateStatusBar(model_.statusBarStore->state(), true); },
            Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void StatusBarController::showPanel() {
    if (panel_ == nullptr || panelVisible_) {
        return;
    }
    // Started before the state is handed over and the panel is placed, so the logged time covers
    // both.
    openTimer_.start();
    // Has to come before placePanel(), as the height is measured from the content.
    if (popoverStateStale_ && model_.popoverStore != nullptr) {
        popoverStateStale_ = false;
        popover_->setRenderState(model_.popoverStore->state());
    }
    // Remembered for as long as the popover is open. fitPanel() may place it again after the
    // pointer has moved, and an item without geometry would otherwise make the panel jump to the
    // pointer.
    openCursor_ = QCursor::pos();
    placePanel();
    panelVisible_ = true;
    panel_->show();
    if (model_.setSamplingActivity) {
        model_.setSamplingActivity(true, std::nullopt);
    }
}

void StatusBarController::placePanel() {
    // Measured as it will be shown (polished, laid out at its width), so that its height holds
    // once it is open.
    popover_->ensurePolished();
    popover_->adjustSize();
    popover_->layout()->activate();
    const QSize size = popover_->sizeHint();
    const auto item = statusItem_->geometry();
    // The screen is the one that holds the item's centre or, without an item, the cursor at the
    // opening. A point on no screen falls back to the primary one; with no screen at all the area
    // is empty and popoverFrame() does not limit the position.
    const QPoint probe = item ? item->center() : openCursor_;
    QScreen* screen = QGuiApplication::screenAt(probe);
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
    // Taller than the screen's room, the panel takes that room and the view scrolls inside it.
    popover_->resize(size);
    QSize shown = size;
    if (!area.isEmpty()) {
        // A view 1200 high on an area of 1000 gives a panel of 1000, and the remaining 200 are
        // scrolled.
        shown.setHeight(std::min(size.height(), area.height()));
    }
    panel_->setGeometry(popoverFrame(shown, item, openCursor_, area));
}

void StatusBarController::fitPanel() {
    // A notice or an error that comes or goes while the popover is open changes the room its
    // content needs; new figures and rows do not.
    if (panel_ != nullptr && panelVisible_ && popover_->sizeHint() != popover_->size()) {
        placePanel();
    }
}

void StatusBarController::hidePanel() {
    // Just hides the panel. The hidden() handler clears panelVisible_ and reports the end, as it
    // does after a press outside.
    if (panel_ != nullptr && panelVisible_) {
        panel_->hide();
    }
}

void StatusBarController::showDetailsWindow() {
    hidePanel();
    // There is one details window at a time. An open one is fitted to its screen again, since the
    // room there may have changed, and brought to the front.
    if (details_) {
        if (QScreen* screen = details_->screen()) {
            details_->fitInto(screen->availableGeometry());
        }
        details_->show();
        details_->raise();
        details_->activateWindow();
        if (model_.setSamplingActivity) {
            model_.setSamplingActivity(std::nullopt, true);
        }
        return;
    }
    // Tried in turn: the screen under the cursor, that of the active window, the primary one, the
    // first in the list. If none exists, a fixed area of 1440 by 900 gives the window a size.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr && QApplication::activeWindow() != nullptr) {
        screen = QApplication::activeWindow()->screen();
    }
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr && !QGuiApplication::screens().isEmpty()) {
        screen = QGuiApplication::screens().first();
    }
    const QRect target = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
    auto* window =
        new DetailsWindowFrame(model_.makeDetailsView ? model_.makeDetailsView() : nullptr);
    details_ = window;
    connect(window, &DetailsWindowFrame::closing, this, [this, window] {
        // A frame that is no longer the current one must not clear the pointer to its successor.
        if (details_ != window) {
            return;
        }
        // Cleared at the close and not when the frame is freed, so that a call of
        // showDetailsWindow() in between builds a new window instead of showing one about to go.
        details_.clear();
        if (model_.setSamplingActivity) {
            model_.setSamplingActivity(std::nullopt, false);
        }
    });
    // The window's week of charts is freed with it and the read caches a moment later.
    releaseMemoryWhenDestroyed(window, this);
    // Set before show(), so that the window appears on the chosen screen at its final size.
    window->fitInto(target);
    window->show();
    window->raise();
    window->activateWindow();
    if (model_.setSamplingActivity) {
        model_.setSamplingActivity(std::nullopt, true);
    }
}

} // namespace voltaro
