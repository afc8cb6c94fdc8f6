/*
 * Drives a StatusBarController through fixture-owned render stores, settings, signals and flags,
 * then checks the image, tooltip, popover and details window it produces. A test changes an input,
 * calls settle() so the event loop can deliver the effects, and reads the result through the
 * controller's accessors. Drawing is judged by the redraw counter as well as the pictures, so both
 * a missing and a superfluous redraw fail. Signals carry no value, so a flag has to be set before
 * its signal is emitted. The last tests measure widget geometry in an open popover, and popover
 * placement is checked on its own as plain rectangle arithmetic.
 */
#include "platform/notification_center.h"
#include "ui/shell/app_settings_store.h"
#include "ui/shell/popover_content.h"
#include "ui/shell/status_bar_controller.h"
#include "ui/support/ui_test_support.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace voltaro {
namespace {

using Activity = std::pair<std::optional<bool>, std::optional<bool>>;

// Sets the level alone and leaves the other fields at their defaults, so a test can later change
// one of them and put a redraw down to that change.
BatteryRuntimeInfo controllerBattery(double level) {
    BatteryRuntimeInfo info;
    info.levelPercent = level;
    return info;
}

// Runs several rounds because handling one event can post another: a single pass could return with
// the follow-up work still queued. It does not wait for time to pass, and it does not run the
// `main` executor.
void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Owns what the controller's model points to. Tests keep the controller in a local variable, so it
// is destroyed before these members; one that outlived the test body would hold dangling pointers.
class StatusBarControllerTest : public ::testing::Test {
protected:
    // The settings live in an INI file inside the temporary directory. GoogleTest builds a new
    // fixture for each test, so a switch changed in one test cannot leak into the next or into the
    // user's own settings.
    StatusBarControllerTest()
        : settings_(std::make_unique<QSettings>(dir_.filePath("s.conf"), QSettings::IniFormat),
                    center_) {}

    // The model takes pointers to the fixture's stores and signals, and lambdas that capture
    // `this`, so later changes to the fixture reach a controller already made. A test may also
    // update a store before calling this, to start from a known state.
    std::unique_ptr<StatusBarController> make() {
        StatusBarController::Model model;
        model.statusBarStore = &statusStore;
        model.popoverStore = &popoverStore;
        // Records each call in order as a pair, popover first and details second. The surface a
        // call is not about arrives as nullopt: opening the popover gives {true, nullopt}, opening
        // the details window {nullopt, true}.
        model.setSamplingActivity = [this](std::optional<bool> p, std::optional<bool> d) {
            activity.emplace_back(p, d);
        };
        model.systemLowPowerModeEnabled = [this] { return lowPower; };
        model.togglingSystemLowPowerMode = [this] { return toggling; };
        model.lowPowerModeChanged = &lowPowerChanged;
        model.samplingCycleCompleted = &cycleCompleted;
        // The count tells a window that is merely shown again from one whose content was built
        // anew.
        model.makeDetailsView = [this] {
            ++detailsViewsMade;
            return new QLabel(QStringLiteral("details"));
        };
        StatusBarController::Options options;
        // Keeps the controller off the system tray even where the host has one, so the tests
        // behave alike on any desktop.
        options.useTrayWhenAvailable = false;
        // The probe and the model's systemLowPowerModeEnabled read the same flag, so one
        // assignment changes the answer of both.
        options.lowPowerModeProbe = [this] { return lowPower; };
        return std::make_unique<StatusBarController>(std::move(model), settings_, nullptr, main,
                                                     std::move(options));
    }

    // Members are initialised in declaration order: settings_ uses the path from dir_ and a
    // reference to center_, so both have to stay above it.
    QTemporaryDir dir_;
    NotificationCenter center_;
    AppSettingsStore settings_;

public:
    ManualExecutor main;
    SurfaceRenderStore<StatusBarRenderState> statusStore{StatusBarRenderState{}};
    SurfaceRenderStore<PopoverRenderState> popoverStore{PopoverRenderState::makeEmpty(false)};
    Signal<> lowPowerChanged;
    Signal<> cycleCompleted;
    bool lowPower = false;
    bool toggling = false;
    std::vector<Activity> activity;
    int detailsViewsMade = 0;
    AppSettingsStore& settings() { return settings_; }
};

// Steps the animation by hand instead of waiting for its timer. The test processes no events
// between make() and the loop, so no timer step can slip in and shift the phase.
TEST_F(StatusBarControllerTest, LoadsUntilTheFirstReadingAndAnimatesTwelveTimesASecond) {
    auto controller = make();
    EXPECT_TRUE(controller->isLoading());
    EXPECT_TRUE(controller->loadingAnimationRunning());
    EXPECT_FALSE(controller->lastWattsText().has_value());
    EXPECT_FALSE(controller->statusItem().isTrayIcon()); // no tray offscreen
    // 13 is the first count that passes 1: twelve steps reach only 0.96, which would not exercise
    // the wrap.
    for (int i = 0; i < 13; ++i) {
        controller->advanceLoadingAnimation();
    }
    // 13 steps of 0.08 wrap once: 1.04 becomes 0.04.
    EXPECT_NEAR(controller->loadingPhase(), 0.04, 1e-9);
    EXPECT_LT(controller->loadingPhase(), 1.0);

    StatusBarRenderState state;
    state.batteryRuntimeInfo = controllerBattery(64);
    statusStore.update(state);
    settle();
    EXPECT_FALSE(controller->isLoading());
    EXPECT_FALSE(controller->loadingAnimationRunning());
    // The phase goes back to exactly 0 when loading ends; it does not stay at the frame last
    // drawn.
    EXPECT_EQ(controller->loadingPhase(), 0.0);
    ASSERT_TRUE(controller->lastContent().image.has_value());
    uitest::savePng(controller->lastContent().image->image, "controller-battery");
}

// All cases run on one controller, in order. A total above zero is enough to end loading even
// without a battery, and a battery is enough even without a total, which then reads "--W". The
// last case has neither and returns to loading after five that were not, so a state alone does not
// end loading for good.
TEST_F(StatusBarControllerTest, WattsTextFollowsTheTotalAndTheSwitch) {
    auto controller = make();
    // Figures have one decimal: 12.345 gives "12.3W", and 0.02 gives "0.0W", which is a reading
    // and so differs from "--W". With the switch off there is no text at all, whatever the total.
    const struct {
        std::optional<BatteryRuntimeInfo> info;
        double total;
        bool showWatts;
        std::optional<std::string> expected;
        bool loading;
    } cases[] = {
        {std::nullopt, 0.02, true, "0.0W", false},
        {controllerBattery(50), 0.0, true, "--W", false},
        {controllerBattery(50), 12.345, true, "12.3W", false},
        {controllerBattery(50), 7.4, true, "7.4W", false},
        {controllerBattery(50), 12.345, false, std::nullopt, false},
        {std::nullopt, 0.0, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // The three switches are percentage, colours and watts, in that order; only the last
        // varies here.
        settings().updateToolbarDisplay({true, true, c.showWatts});
        StatusBarRenderState state;
        state.batteryRuntimeInfo = c.info;
        state.totalDischargeW = c.total;
        statusStore.update(state);
        settle();
        EXPECT_EQ(controller->lastWattsText(), c.expected) << c.total;
        EXPECT_EQ(controller->isLoading(), c.loading) << c.total;
    }
}

TEST_F(StatusBarControllerTest, LoadingEndsWithTheFirstCompletedCycleOnAMachineWithoutABattery) {
    auto controller = make();
    EXPECT_TRUE(controller->isLoading());
    cycleCompleted.emit(); // no battery, no power counters: the state never changes
    settle();
    EXPECT_FALSE(controller->isLoading());
    EXPECT_FALSE(controller->loadingAnimationRunning());
    ASSERT_TRUE(controller->lastContent().image.has_value());
    EXPECT_TRUE(controller->lastContent().image->isTemplate); // the plain battery symbol
    // Passes both with no text and with the placeholder "--W"; only an actual figure would fail,
    // since none was ever measured.
    EXPECT_FALSE(controller->lastWattsText().has_value() && *controller->lastWattsText() != "--W");
}

// The store is filled before the controller is made, and settle() runs before the counter is read,
// so the drawing of the first state is not counted as part of the settings change.
TEST_F(StatusBarControllerTest, ASettingsChangeRedrawsOnceWithTheNewSettings) {
    StatusBarRenderState state;
    state.batteryRuntimeInfo = controllerBattery(50);
    state.totalDischargeW = 5;
    statusStore.update(state);
    auto controller = make();
    settle();
    const int before = controller->redrawCount();
    const double wide = controller->lastContent().image->pointSize().width();
    settings().updateToolbarDisplay({true, true, false});
    settle();
    EXPECT_EQ(controller->redrawCount(), before + 1);
    // Turning the watts off removes "5.0W" and its spacing, so the image has to shrink by more
    // than 20 points; a stale image would keep its width.
    EXPECT_LT(controller->lastContent().image->pointSize().width(), wide - 20);
    // The compact image never carries the texts; the tooltip does.
    EXPECT_DOUBLE_EQ(controller->lastContent().compactImage->pointSize().width(), 29);
    EXPECT_EQ(controller->lastContent().toolTip, "Voltaro: 50%");
}

TEST_F(StatusBarControllerTest, GlyphFollowsTheLowPowerStateWithoutWaitingForACycle) {
    StatusBarRenderState state;
    state.batteryRuntimeInfo = controllerBattery(50);
    state.totalDischargeW = 5;
    statusStore.update(state);
    auto controller = make();
    settle();
    // Counts pixels on the compact image, which has no text that could disturb the result. The
    // fill (255, 214, 10) meets every limit, while white strokes fail on blue and half-transparent
    // edges on alpha. Each match adds 1 because the condition converts to an int.
    const auto yellow = [&] {
        const QImage& image = controller->lastContent().compactImage->image;
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                count += c.alpha() > 128 && c.red() > 200 && c.green() > 160 && c.blue() < 90;
            }
        }
        return count;
    };
    // Without a zero to start from, the later count above zero would prove nothing about the
    // low-power state.
    ASSERT_EQ(yellow(), 0);
    const int before = controller->redrawCount();
    // Other changes of the view model leave the glyph alone; the low-power state redraws it.
    lowPowerChanged.emit();
    settle();
    EXPECT_EQ(controller->redrawCount(), before);
    // The flag changes first: the signal only says that something changed, and the controller asks
    // the probe for the value.
    lowPower = true;
    lowPowerChanged.emit();
    settle();
    EXPECT_EQ(controller->redrawCount(), before + 1);
    EXPECT_GT(yellow(), 0);
    uitest::savePng(controller->lastContent().compactImage->image, "controller-low-power");
}

TEST_F(StatusBarControllerTest, TheLowPowerSwitchFollowsEachAnnouncedChange) {
    auto state = PopoverRenderState::makeEmpty(false);
    state.machine.platformProfile = true;
    popoverStore.update(state);
    auto controller = make();
    controller->togglePopover();
    settle();
    ToggleSwitch* toggle = controller->popoverView()->lowPowerBar()->toggle();
    ASSERT_TRUE(toggle->isEnabled());
    struct Step {
        bool lowPower;
        bool toggling;
    };
    // Back and forth, so that each state is announced after another one was shown.
    for (const Step step : {Step{false, true}, Step{true, true}, Step{true, false},
                            Step{true, false}, Step{false, false}, Step{false, true}}) {
        // The two flags act independently: {true, true} shows the switch on but disabled, {true,
        // false} on and enabled. The step that repeats {true, false} checks that an announcement
        // without a change does not flip the switch.
        lowPower = step.lowPower;
        toggling = step.toggling;
        lowPowerChanged.emit();
        settle();
        EXPECT_EQ(toggle->isOn(), step.lowPower);
        EXPECT_EQ(toggle->isEnabled(), !step.toggling);
    }
}

// Pairs two checks after each change: the counter shows whether a drawing took place, and a pixel
// comparison with a freshly drawn image shows that the picture kept is still the right one. The
// counter alone would miss a skipped redraw that was needed.
TEST_F(StatusBarControllerTest, TheImageIsDrawnAgainOnlyWhenWhatItShowsChanges) {
    settings().updateToolbarDisplay({true, true, false});
    StatusBarRenderState state;
    state.batteryRuntimeInfo = controllerBattery(50);
    state.totalDischargeW = 5;
    statusStore.update(state);
    auto controller = make();
    settle();
    ASSERT_FALSE(controller->isLoading());
    // Draws the reference straight from the renderer, not loading and at phase 0. It captures by
    // reference, so each call uses the state, switches and appearance of that moment.
    const auto fresh = [&](std::optional<std::string> watts, bool percentage) {
        return StatusBarImageRenderer::makeImage(state.batteryRuntimeInfo,
                                                 settings().toolbarDisplay(), watts, percentage,
                                                 controller->statusItem().appearance(), false, 0)
            ->image;
    };
    // The full image follows the percentage switch, while the compact one is compared with a
    // drawing that has no watts and the percentage forced off, whatever the settings say.
    const auto shownAsFresh = [&](const std::optional<std::string>& watts) {
        EXPECT_EQ(controller->lastContent().image->image,
                  fresh(watts, settings().toolbarDisplay().showPercentage));
        EXPECT_EQ(controller->lastContent().compactImage->image, fresh(std::nullopt, false));
    };
    shownAsFresh(std::nullopt);

    // New figures the image does not show (the watts are off): nothing is drawn.
    int redraws = controller->redrawCount();
    for (const double watts : {5.5, 7.25, 3.0}) {
        state.totalDischargeW = watts;
        statusStore.update(state);
        settle();
    }
    EXPECT_EQ(controller->redrawCount(), redraws);
    shownAsFresh(std::nullopt);

    // What it shows: the level, charging, the switches.
    state.batteryRuntimeInfo->levelPercent = 49;
    statusStore.update(state);
    settle();
    EXPECT_EQ(controller->redrawCount(), ++redraws);
    shownAsFresh(std::nullopt);
    state.batteryRuntimeInfo->externalPowerConnected = true;
    statusStore.update(state);
    settle();
    EXPECT_EQ(controller->redrawCount(), ++redraws);
    shownAsFresh(std::nullopt);
    // A figure neither the image nor the tooltip shows draws nothing.
    state.batteryRuntimeInfo->estimatedMinutesRemaining = 90;
    statusStore.update(state);
    settle();
    EXPECT_EQ(controller->redrawCount(), redraws);
    // The last total was 3.0 and arrived while the watts were off, so it was never drawn.
    // Expecting "3.0W" now shows that a skipped drawing does not lose the newest state.
    settings().updateToolbarDisplay({true, true, true});
    settle();
    EXPECT_EQ(controller->redrawCount(), ++redraws);
    shownAsFresh(std::string("3.0W"));
    EXPECT_EQ(controller->lastContent().toolTip, "Voltaro: 49% · 3.0W");
    // With the watts shown, a new figure draws the whole image again.
    state.totalDischargeW = 4;
    statusStore.update(state);
    settle();
    EXPECT_EQ(controller->redrawCount(), ++redraws);
    shownAsFresh(std::string("4.0W"));
    EXPECT_EQ(controller->lastContent().toolTip, "Voltaro: 49% · 4.0W");
}

// The counter is read without settle(), so each step has to draw before advanceLoadingAnimation()
// returns.
TEST_F(StatusBarControllerTest, EveryLoadingFrameIsDrawn) {
    auto controller = make();
    ASSERT_TRUE(controller->isLoading());
    const int before = controller->redrawCount();
    for (int i = 0; i < 5; ++i) {
        controller->advanceLoadingAnimation();
    }
    EXPECT_EQ(controller->redrawCount(), before + 5);
}

TEST_F(StatusBarControllerTest, PopoverToggleReportsEachTransitionOnce) {
    auto controller = make();
    controller->togglePopover();
    settle();
    ASSERT_TRUE(controller->popoverPanel()->isVisible());
    EXPECT_EQ(controller->popoverPanel()->width(), 340);
    EXPECT_GE(controller->popoverPanel()->height(), 500);
    controller->togglePopover();
    settle();
    EXPECT_FALSE(controller->popoverPanel()->isVisible());
    // Compares the whole list, so a transition reported twice fails just as a missing one does.
    EXPECT_EQ(activity, (std::vector<Activity>{{true, std::nullopt}, {false, std::nullopt}}));

    // The popover follows its render store: while hidden it takes the newest state on showing.
    auto state = PopoverRenderState::makeEmpty(false);
    state.currentSystemTotalW = 3.25;
    popoverStore.update(state);
    settle();
    // Still 0.0 although the store already holds 3.25: a hidden popover is not updated.
    EXPECT_EQ(controller->popoverView()->renderState().currentSystemTotalW, 0.0);
    // No settle() follows, so the state has to be taken over inside togglePopover() itself;
    // otherwise the popover would first appear with old figures.
    controller->togglePopover();
    EXPECT_EQ(controller->popoverView()->renderState().currentSystemTotalW, 3.25);
    state.currentSystemTotalW = 4.5;
    popoverStore.update(state);
    settle();
    EXPECT_EQ(controller->popoverView()->renderState().currentSystemTotalW, 4.5);
}

TEST_F(StatusBarControllerTest, DetailsWindowHidesThePopoverFirstAndIsMadeOnceWhileOpen) {
    auto controller = make();
    controller->togglePopover();
    settle();
    controller->showDetailsWindow();
    settle();
    ASSERT_NE(controller->detailsWindow(), nullptr);
    EXPECT_FALSE(controller->popoverPanel()->isVisible());
    // The order matters: the popover's {false, nullopt} has to come before the window's {nullopt,
    // true}.
    EXPECT_EQ(activity, (std::vector<Activity>{
                            {true, std::nullopt}, {false, std::nullopt}, {std::nullopt, true}}));
    // It fills the room of the screen under the pointer and no more, though this screen is
    // smaller than the size it keeps where there is room.
    EXPECT_EQ(controller->detailsWindow()->screen(), QGuiApplication::primaryScreen());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Precondition for the next check: only on a screen narrower than the preferred minimum does
    // filling the area exactly show that the size is capped.
    ASSERT_LT(area.width(), DetailsWindowFrame::preferredMinimumSize.width());
    EXPECT_EQ(controller->detailsWindow()->frameGeometry(), area) << "with its frame";
    auto* first = controller->detailsWindow();
    controller->showDetailsWindow();
    EXPECT_EQ(controller->detailsWindow(), first);
    EXPECT_EQ(detailsViewsMade, 1);

    // Closing ends the window's life for the controller: detailsWindow() becomes null and the
    // activity is reported off, so the next call builds a second view.
    first->close();
    settle();
    EXPECT_EQ(controller->detailsWindow(), nullptr);
    EXPECT_EQ(activity.back(), (Activity{std::nullopt, false}));
    controller->showDetailsWindow();
    EXPECT_NE(controller->detailsWindow(), nullptr);
    EXPECT_EQ(detailsViewsMade, 2);
}

// Needs no fixture, as popoverFrame() depends on its arguments alone. Under the first item, the
// centre 711 minus half of 340 gives x 541, and 22 + 2 gives y 24. At the right edge x would be
// 1259 and is held at 1440 - 340 = 1100. For the bottom panel y is 878 - 2 - 500 = 376. At the
// pointer, 100 - 170 is negative and becomes 0.
TEST(PopoverPlacementTest, UnderTheItemOrAboveItAndAlwaysOnScreen) {
    const QRect screen(0, 0, 1440, 900);
    const QSize size(340, 500);
    const struct {
        std::optional<QRect> item;
        QPoint cursor;
        QRect expected;
    } cases[] = {
        // Centred 2 points under a top-bar item.
        {QRect(700, 0, 22, 22), {}, QRect(541, 24, 340, 500)},
        // At the right edge: kept on screen.
        {QRect(1418, 0, 22, 22), {}, QRect(1100, 24, 340, 500)},
        // A bottom panel: above the item.
        {QRect(700, 878, 22, 22), {}, QRect(541, 376, 340, 500)},
        // Unknown place: under the pointer.
        {std::nullopt, QPoint(100, 50), QRect(0, 53, 340, 500)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusBarController::popoverFrame(size, c.item, c.cursor, screen), c.expected);
    }
}

// The notice and an error that come while the popover is open: it grows so that every row of
// the list stays whole and in view, and shrinks back when they go; new rows and figures leave
// its height alone.
TEST_F(StatusBarControllerTest, ThePopoverMakesRoomForTheNoticeAndAnErrorWhileOpen) {
    auto controller = make();
    auto state = PopoverRenderState::makeEmpty(false);
    state.batteryRuntimeInfo = controllerBattery(76);
    // Five processes with falling power, 5.0 down to 1.0; numbers 0, 2 and 4 get a subprocess, so
    // rows of both kinds are measured.
    for (int i = 0; i < 5; ++i) {
        PopoverTopProcessState item;
        item.process = uitest::drain(100 + i, "proc" + std::to_string(i), 5.0 - i);
        if (i % 2 == 0) {
            item.subprocesses.push_back(uitest::drain(200 + i, "child", 0.1));
        }
        state.topProcesses.push_back(item);
    }
    popoverStore.update(state);
    settle();
    controller->togglePopover();
    settle();
    PopoverPanel* panel = controller->popoverPanel();
    ASSERT_TRUE(panel->isVisible());
    // The height without notice or error; the popover has to return to exactly this once both are
    // gone.
    const int plain = panel->height();

    // Every row inside the list, the list inside the popover, the action area after it.
    const auto expectEveryRowInView = [&](const char* step) {
        SCOPED_TRACE(step);
        MenuPopoverView* view = controller->popoverView();
        // Applies any pending layout at once, as the positions read below could otherwise be those
        // from before the update.
        view->layout()->activate();
        const QRect shown = panel->rect();
        int rows = 0;
        for (auto* row : view->topProcesses()->findChildren<TopProcessRow*>()) {
            // findChildren() also returns hidden rows, whose geometry says nothing about what is
            // seen. The count at the end makes sure that skipping them does not hide a missing
            // row.
            if (!row->isVisible()) {
                continue;
            }
            ++rows;
            // Mapped to the panel's coordinates for the first check; geometry(), used in the
            // second, is relative to the row's parent.
            const QRect inPanel(row->mapTo(panel, QPoint(0, 0)), row->size());
            EXPECT_TRUE(shown.contains(inPanel)) << row->nameText().toStdString();
            EXPECT_TRUE(view->topProcesses()->rect().contains(row->geometry()))
                << row->nameText().toStdString();
        }
        EXPECT_EQ(rows, 5);
        const QRect bar(view->lowPowerBar()->mapTo(panel, QPoint(0, 0)),
                        view->lowPowerBar()->size());
        EXPECT_TRUE(shown.contains(bar));
        const QRect list(view->topProcesses()->mapTo(panel, QPoint(0, 0)),
                         view->topProcesses()->size());
        EXPECT_LE(list.bottom(), bar.top());
    };
    expectEveryRowInView("no notice");

    // A copy, so that `state` stays without the notice and can be sent again later.
    auto noticed = state;
    noticed.helperRequiresApproval = true;
    noticed.collectionErrorMessage =
        "Couldn't quit rootnap: one of its processes belongs to another user, and ending it "
        "needs the helper.";
    popoverStore.update(noticed);
    settle();
    EXPECT_GT(panel->height(), plain);
    expectEveryRowInView("notice and error");
    uitest::savePng(uitest::render(*panel, 2, false), QStringLiteral("popover-notice-and-error"));

    // New figures and another order: the same height.
    const int withNotice = panel->height();
    auto next = noticed;
    // After the reversal, index 0 is proc4, which loses its subprocess, and index 1 is proc3,
    // which gains one. Three rows have a subprocess before and after, but not the same three.
    std::reverse(next.topProcesses.begin(), next.topProcesses.end());
    next.topProcesses[0].subprocesses.clear();
    next.topProcesses[1].subprocesses.push_back(uitest::drain(300, "child", 0.1));
    popoverStore.update(next);
    settle();
    EXPECT_EQ(panel->height(), withNotice);
    expectEveryRowInView("next sample");

    popoverStore.update(state);
    settle();
    EXPECT_EQ(panel->height(), plain);
    expectEveryRowInView("notice gone");

    // Opened with them already there.
    controller->togglePopover();
    settle();
    ASSERT_FALSE(panel->isVisible());
    // Sent while the popover is hidden, so the height has to be worked out on opening and still
    // equal the one reached by growing while open.
    popoverStore.update(noticed);
    settle();
    controller->togglePopover();
    settle();
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->height(), withNotice);
    expectEveryRowInView("opened with the notice and an error");
}

// Content taller than the screen's room: the panel takes that room and the view scrolls, at its
// full width, down to More Details and the switch; once the content fits again, nothing scrolls.
TEST_F(StatusBarControllerTest, APopoverTallerThanTheScreenScrollsToItsActionArea) {
    auto controller = make();
    auto state = PopoverRenderState::makeEmpty(false);
    state.batteryRuntimeInfo = controllerBattery(76);
    for (int i = 0; i < 5; ++i) {
        PopoverTopProcessState item;
        item.process =
            uitest::drain(100 + i, "process-with-a-long-name-" + std::to_string(i), 5.0 - i);
        state.topProcesses.push_back(item);
    }
    auto tall = state;
    tall.helperRequiresApproval = true;
    std::string message = "Couldn't open the history:";
    // Fourteen damaged files make the message long enough to push the content past the screen; the
    // assertion on sizeHint() below confirms it before anything else is checked.
    for (int i = 0; i < 14; ++i) {
        message += " /var/lib/voltaro/history-" + std::to_string(i) +
                   ".sqlite is damaged and was set aside;";
    }
    tall.collectionErrorMessage = message;
    popoverStore.update(tall);
    settle();
    controller->togglePopover();
    settle();
    PopoverPanel* panel = controller->popoverPanel();
    ASSERT_TRUE(panel->isVisible());
    MenuPopoverView* view = controller->popoverView();
    const QRect area = panel->screen()->availableGeometry();
    ASSERT_GT(view->sizeHint().height(), area.height());
    EXPECT_EQ(panel->height(), area.height());
    // The view keeps its full size and only the panel is cut to the screen, so the content is
    // scrolled and not squeezed.
    EXPECT_EQ(view->size(), view->sizeHint());
    EXPECT_EQ(panel->width(), MenuPopoverView::popoverWidth);
    QScrollBar* bar = panel->overlayScrollBar();
    ASSERT_TRUE(bar->isVisible());

    // mapTo() includes the scroll offset, so the same widget gives another rectangle after
    // scrolling; this is how the checks below tell what is in view.
    const auto inPanel = [&](const QWidget* widget) {
        return QRect(widget->mapTo(panel, QPoint(0, 0)), widget->size());
    };
    // The switch has to start out of view, or finding it in view after scrolling would show
    // nothing.
    EXPECT_FALSE(panel->rect().contains(inPanel(view->lowPowerBar())));
    // The bar lies over the margin: no card, row or name runs under it.
    for (const QWidget* widget : std::initializer_list<const QWidget*>{
             view->header(), view->helperNotice(), view->collectionError(), view->topProcesses()}) {
        EXPECT_LE(inPanel(widget).right(), bar->geometry().left())
            << widget->metaObject()->className();
    }
    uitest::savePng(uitest::render(*panel, 2, false), QStringLiteral("popover-capped-top"));

    // Moves the scroll area's own bar, not the overlay one, so the next check also shows that the
    // overlay bar follows it.
    panel->scrollArea()->verticalScrollBar()->setValue(
        panel->scrollArea()->verticalScrollBar()->maximum());
    settle();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(panel->rect().contains(inPanel(view->detailsRow())));
    EXPECT_TRUE(panel->rect().contains(inPanel(view->lowPowerBar())));
    uitest::savePng(uitest::render(*panel, 2, false), QStringLiteral("popover-capped-bottom"));

    // The error goes while open: the popover fits again and shows all of itself unscrolled.
    popoverStore.update(state);
    settle();
    EXPECT_LT(panel->height(), area.height());
    EXPECT_EQ(panel->height(), view->height());
    EXPECT_FALSE(bar->isVisible());
    // The view was scrolled to its end just before; an offset left over would put its top above
    // the panel's edge.
    EXPECT_EQ(inPanel(view).topLeft(), QPoint(0, 0));
    uitest::savePng(uitest::render(*panel, 2, false), QStringLiteral("popover-fits"));
}

} // namespace
} // namespace voltaro
