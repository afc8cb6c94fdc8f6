/*
 * Drives a real MenuPopoverView with hand-built render states and checks what a user would see:
 * texts, geometry, hover behaviour and the callbacks a click sets off. The fixture supplies fake
 * icons, a manual executor and a recorder; a test builds its view over them, pushes a state with
 * setRenderState, and shows and lays out the view before it reads sizes. Callbacks write into the
 * recorder, while deferred work waits on the executor until the test advances or drains it, so the
 * delays need no real waiting. Pictures are saved along the way, but the assertions alone decide
 * the result.
 */
#include "ui/components/text_line.h"
#include "ui/icons/fake_icon_platform.h"
#include "ui/icons/process_icon_provider.h"
#include "ui/icons/process_icon_resolver.h"
#include "ui/icons/process_icon_view.h"
#include "ui/rows/process_terminate_button.h"
#include "ui/shell/menu_popover_view.h"
#include "ui/shell/popover_content.h"
#include "ui/support/ui_test_support.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace voltaro {
namespace {

using uitest::drain;
using uitest::layOut;
using uitest::render;
using uitest::savePng;

// Members initialise in declaration order and each initialiser uses the one before it: the
// provider takes the platform, the resolver takes the provider. Reordering them would hand over an
// object that is not built yet.
struct Icons {
    std::shared_ptr<uitest::FakeIconPlatform> platform = [] {
        auto p = std::make_shared<uitest::FakeIconPlatform>();
        // These paths repeat the process names of three rows in fullState, and each has a colour
        // under the same key below. A path changed in one place only would leave its row without
        // the expected icon.
        p->files = {"/usr/lib/firefox/firefox", "/usr/share/code/code", "/usr/bin/slack"};
        p->fileIcons = {{"/usr/lib/firefox/firefox", QColor(240, 120, 40)},
                        {"/usr/share/code/code", QColor(40, 130, 230)},
                        {"/usr/bin/slack", QColor(110, 40, 120)}};
        return p;
    }();
    ProcessIconProvider provider{platform, [] {
                                     ProcessIconProvider::Options options;
                                     options.pixelRatio = 2;
                                     return options;
                                 }()};
    ProcessIconResolver resolver{provider, ProcessIconResolver::Services{}};
};

// Subprocess ids start at pid + 100, which keeps them apart from the rows' own ids in fullState:
// 4242 with two children gives 4342 and 4343, and 1 with fourteen gives 101 to 114.
PopoverTopProcessState row(std::int64_t pid, std::string name, double watts, double wh,
                           std::optional<std::string> display = {},
                           std::optional<std::string> bundle = {}, int subprocesses = 0) {
    PopoverTopProcessState item;
    item.process = drain(pid, std::move(name), watts, std::move(display), std::move(bundle));
    item.hourlyEnergyWh = wh;
    for (int i = 0; i < subprocesses; ++i) {
        // The children's 0.1 W is not added to the row: its power stays exactly the watts passed
        // in, so the expected texts can be read straight from the call.
        item.subprocesses.push_back(drain(pid + 100 + i, "child", 0.1));
    }
    return item;
}

// An empty minutes value means that no estimate exists, which is different from a number. The
// fixed source "system" is what makes the time tile read "System estimate".
BatteryRuntimeInfo battery(double level, bool charging, bool external,
                           std::optional<std::int64_t> minutes) {
    BatteryRuntimeInfo info;
    info.levelPercent = level;
    info.isCharging = charging;
    info.externalPowerConnected = external;
    info.estimatedMinutesRemaining = minutes;
    info.estimateSource = "system";
    return info;
}

// A discharging laptop with every section filled. Tests copy this state and change single fields,
// and many assertions quote its figures, so a new value here has to be followed into their
// expected texts.
PopoverRenderState fullState() {
    PopoverRenderState state = PopoverRenderState::makeEmpty(false);
    state.batteryRuntimeInfo = battery(76.4, false, false, 222);
    state.machine.battery = BatteryPresence::discharging;
    state.currentSystemTotalW = 14.27;
    state.componentPackageW = 6.1;
    state.componentRamW = 0.42;
    state.componentScreenW = 2.3;
    // Under 0.01 W, where the compact format would print "0W". The header is expected to leave
    // this component out and show three columns instead of four.
    state.componentUSBW = 0.004;
    // Tests address these rows by index: 0 is the one with two children, 2 the folded system row,
    // 3 the one being terminated, and 4 the name too long to fit. Insert new rows at the end.
    state.topProcesses = {
        row(4242, "/usr/lib/firefox/firefox", 4.82, 3.91, std::string("Firefox"), std::nullopt, 2),
        row(5120, "/usr/share/code/code", 2.16, 1.87, std::string("Visual Studio Code")),
        row(1, "System Processes", 1.05, 0.96, std::string("System Processes"),
            std::string("com.apple.system"), 14),
        row(3310, "/usr/bin/slack", 0.64, 0.52, std::string("Slack")),
        row(2890, "pipewire-pulse-with-a-rather-long-name-that-must-be-cut", 0.045, 0.0123),
    };
    state.topProcesses[3].isTerminating = true;
    return state;
}

// Collects what the callbacks report, so a test can tell how often an action ran and with which
// arguments.
struct Recorder {
    int updates = 0;
    int details = 0;
    int helperSettings = 0;
    int restarts = 0;
    std::vector<bool> lowPower;
    std::vector<std::string> terminated;
};

// The lambdas hold the recorder by reference, so it must outlive the view that owns the actions.
// With updates set to false, checkForUpdates stays an empty function and the view builds no
// updates row at all.
MenuPopoverActions actions(Recorder& r, bool updates = true) {
    MenuPopoverActions a;
    if (updates) {
        a.checkForUpdates = [&r] { ++r.updates; };
    }
    a.updatesEnabled = updates;
    a.openDetails = [&r] { ++r.details; };
    a.openHelperSettings = [&r] { ++r.helperSettings; };
    a.restartApplication = [&r] { ++r.restarts; };
    a.setSystemLowPowerMode = [&r](bool on) { r.lowPower.push_back(on); };
    a.terminateProcess = [&r](const ProcessDrain& p, const std::vector<ProcessDrain>& subs) {
        // Packs the process and the number of its children into one string, so a single comparison
        // checks both arguments: "4242-/usr/lib/firefox/firefox+2".
        r.terminated.push_back(p.id() + "+" + std::to_string(subs.size()));
    };
    return a;
}

// Every visible descendant lies inside its parent, and no two visible siblings overlap.
void expectTidyLayout(const QWidget& widget) {
    // Only direct children are taken, because the recursion below covers the deeper levels and
    // geometries can be compared only among widgets with the same parent.
    const auto children = widget.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    std::vector<QWidget*> visible;
    for (auto* child : children) {
        // isHidden() is true only for a child that was itself hidden, so children of a view not
        // yet shown are still checked. Windows are skipped because their geometry is in screen
        // coordinates, not the parent's.
        if (child->isHidden() || child->isWindow()) {
            continue;
        }
        // Both rectangles are in the parent's coordinates. A visible child of size 0 by 0 fails as
        // well, since QRect::contains rejects a null rectangle.
        EXPECT_TRUE(widget.rect().contains(child->geometry()))
            << child->metaObject()->className() << " leaves " << widget.metaObject()->className();
        // Comparing each child with the earlier ones covers every pair once. Edges that merely
        // touch do not intersect: a child covering x 0 to 9 and the next starting at 10 pass.
        for (auto* other : visible) {
            EXPECT_FALSE(other->geometry().intersects(child->geometry()))
                << other->metaObject()->className() << " overlaps "
                << child->metaObject()->className() << " in " << widget.metaObject()->className();
        }
        visible.push_back(child);
        expectTidyLayout(*child);
    }
}

// The event goes straight to the widget and is handled before sendEvent returns, so the effect can
// be checked on the next line. The real pointer does not move, and its position plays no part.
void hover(QWidget& widget, bool enter) {
    if (enter) {
        QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&widget, &event);
    } else {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(&widget, &event);
    }
}

void click(QWidget& widget) {
    // The centre lies inside the widget, which matters for the release: a Qt button counts a click
    // only when the mouse is let go over it.
    const QPointF centre(widget.width() / 2.0, widget.height() / 2.0);
    // The pointer comes to the widget first, as a user's does.
    QMouseEvent move(QEvent::MouseMove, centre, widget.mapToGlobal(centre), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &move);
    QMouseEvent press(QEvent::MouseButtonPress, centre, widget.mapToGlobal(centre), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
    // The button that caused the event is the left one, but the set of buttons still held is
    // empty, because Qt reports the state after the release. The press above lists the left button
    // in both places.
    QMouseEvent release(QEvent::MouseButtonRelease, centre, widget.mapToGlobal(centre),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &release);
}

// Each test declares its view as a local, so the view is destroyed before these members, which its
// actions, executor and resolver arguments refer to.
class MenuPopoverTest : public ::testing::Test {
protected:
    Icons icons;
    ManualExecutor main;
    Recorder recorder;
};

TEST_F(MenuPopoverTest, FullStateRendersEverySectionInPlace) {
    MenuPopoverView view(actions(recorder), main, nullptr, &icons.resolver);
    auto state = fullState();
    // Turning on both the notice and the error puts the two optional cards into the same layout as
    // the header, the rows and the action area.
    state.helperRequiresApproval = true;
    state.collectionErrorMessage = "Couldn't quit Slack: no real process ID was available.";
    view.setRenderState(state);
    view.setLowPowerMode(false, false);
    view.show();
    layOut(view, MenuPopoverView::popoverWidth);
    // Icons may arrive after the rows are built, so the picture waits for them. Only names
    // starting with '/' are waited for; the system row and the pipewire row have no icon in the
    // fake platform and may keep their placeholder. The name must not be empty, because front()
    // reads its first character.
    uitest::waitFor([&] {
        for (auto* icon : view.findChildren<ProcessIconView*>()) {
            if (icon->showsPlaceholder() && icon->process().name != "System Processes" &&
                icon->process().name.front() == '/') {
                return false;
            }
        }
        return true;
    });
    const QImage image = render(view, 2, false);
    savePng(image, QStringLiteral("popover-full"));

    EXPECT_EQ(view.width(), 340);
    // 500 is the exact height of the popover without content, as the empty-state test checks, so
    // more content may only make it taller.
    EXPECT_GE(view.height(), 500);
    expectTidyLayout(view);

    auto* header = view.header();
    EXPECT_TRUE(header->showsBattery());
    EXPECT_EQ(header->levelText(), "76%");
    EXPECT_EQ(header->powerStateText(), "On Battery");
    // 222 minutes are 3 × 60 + 42, hence "3h 42m".
    EXPECT_EQ(header->timeTileTexts(),
              (QStringList{"Time Remaining", "3h 42m", "System estimate"}));
    EXPECT_EQ(header->totalText(), "14.3");
    // USB has no reading: no column for it, rather than a steady 0 W.
    EXPECT_EQ(header->breakdownTexts(), (QStringList{"6.1W", "420mW", "2.3W"}));
    EXPECT_FALSE(header->glyphImage().isNull());

    EXPECT_TRUE(view.helperNotice()->isVisible());
    EXPECT_EQ(view.helperNotice()->title(), "Install The Helper");
    EXPECT_TRUE(view.collectionError()->isVisible());
    EXPECT_EQ(view.collectionError()->message().toStdString(), *state.collectionErrorMessage);

    const auto rows = view.topProcesses()->rows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_FALSE(view.topProcesses()->showsPlaceholders());
    EXPECT_EQ(rows[0]->nameText(), "Firefox");
    // The row counts itself too: two subprocesses and the process make three.
    EXPECT_EQ(rows[0]->subprocessText(), "3 processes combined");
    EXPECT_EQ(rows[0]->powerText(), "4.82 W");
    EXPECT_EQ(rows[0]->energyText(), "3.91 Wh / hr");
    EXPECT_TRUE(rows[1]->subprocessText().isEmpty());
    EXPECT_EQ(rows[2]->terminateButton(), nullptr); // the folded system row keeps an empty slot
    ASSERT_NE(rows[3]->terminateButton(), nullptr);
    EXPECT_TRUE(rows[3]->terminateButton()->isBusy());
    // Below 0.1 W the text changes to milliwatts, so 0.045 W reads "45 mW". The hourly energy does
    // the same on the next line: 0.0123 Wh becomes 12.3 mWh.
    EXPECT_EQ(rows[4]->powerText(), "45 mW");
    EXPECT_EQ(rows[4]->energyText(), "12.3 mWh / hr");
    // The figures of every row line up, the system row's included.
    const auto figureRight = [](TopProcessRow* r) {
        // The line is found by its text, and its right edge is mapped into the row's coordinates.
        // That makes the results comparable between rows however deeply the line is nested.
        for (auto* line : r->findChildren<TextLine*>()) {
            if (line->text() == r->powerText()) {
                return line->mapTo(r, QPoint(line->width(), 0)).x();
            }
        }
        return -1;
    };
    for (auto* r : rows) {
        EXPECT_EQ(figureRight(r), figureRight(rows[0])) << r->nameText().toStdString();
    }
    // No text of the header or the rows is cut off, except the over-long process name.
    for (auto* line : view.findChildren<TextLine*>()) {
        if (line->isVisible() && !line->text().startsWith("pipewire")) {
            EXPECT_FALSE(line->isElided()) << line->text().toStdString();
        }
    }
}

// The widest line of a label's text laid out as the label lays it out (word wrap) at its width.
int widestLine(const QLabel& label, const QString& text) {
    QTextLayout layout(text, label.font());
    QTextOption option;
    // WordWrap breaks only where the text offers a break. A long path without one stays on a
    // single line, whose natural width then exceeds the width it was given.
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    double widest = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before the next createLine(), since it decides how much text
        // this line takes. naturalTextWidth() then tells what the text really needs, not the width
        // just set.
        line.setLineWidth(label.contentsRect().width());
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    // Rounded up so that a slight overflow still counts: in a card 300 wide, a line of 300.2 gives
    // 301 and fails, where truncation would let it pass.
    return static_cast<int>(std::ceil(widest));
}

// An error naming a long file wraps inside the name instead of cutting it.
TEST_F(MenuPopoverTest, ALongErrorWrapsInsideItsWords) {
    MenuPopoverView view(actions(recorder), main, nullptr, &icons.resolver);
    auto state = fullState();
    state.helperRequiresApproval = true;
    // Root or another administrator: the install card.
    state.machine.helper = HelperAvailability::notInstalled;
    state.collectionErrorMessage =
        "The history could not be read and was set aside as /root/.local/state/Voltaro/"
        "battery_history.sqlite.damaged-2026-12-13-220349; a new one was started.";
    view.setRenderState(state);
    view.show();
    layOut(view, MenuPopoverView::popoverWidth);
    savePng(render(view, 2, false), QStringLiteral("popover-long-error"));
    auto* label = view.collectionError()->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    const QString given = QString::fromStdString(*state.collectionErrorMessage);
    EXPECT_EQ(view.collectionError()->message(), given);
    // The label holds extra zero-width spaces (U+200B) that allow a break inside a long word. With
    // them removed the text must equal the original, so nothing visible was added or lost, and
    // message() returns it without them.
    EXPECT_EQ(QString(label->text()).remove(QChar(0x200B)), given);
    // The text as given has a line wider than the card; as shown, none.
    EXPECT_GT(widestLine(*label, given), label->contentsRect().width());
    EXPECT_LE(widestLine(*label, label->text()), label->contentsRect().width());
    // Ordinary words stay whole.
    EXPECT_TRUE(label->text().contains(QStringLiteral("history could not be read")));
    expectTidyLayout(view);
}

// Sized as the status item sizes it (polished, laid out at its width, then its hint) after each
// new state, an open popover holds all of itself: the hint it was sized by is the height its
// content takes once laid out, and nothing is cut at the bottom.
TEST_F(MenuPopoverTest, ThePopoversHeightFollowsItsContentWithALongError) {
    MenuPopoverView view(actions(recorder), main, nullptr, &icons.resolver);
    const auto size = [&] {
        // The order matters: polishing applies the style's fonts, on which the size hints depend,
        // and activate() runs the layout at once instead of on a later event, so wrapped labels
        // have their width before the final hint is read.
        view.ensurePolished();
        view.adjustSize();
        view.layout()->activate();
        view.resize(view.sizeHint());
    };
    auto state = fullState();
    // The lambda sees state by reference, so each change made below reaches the next call without
    // being passed. The changes add up: the error stays in place when the notice joins it.
    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        view.setRenderState(state);
        size();
        // The height is noted before events are processed. If a late layout pass changed the hint,
        // the comparison below would show that the popover had been sized too early.
        const int placed = view.height();
        QApplication::processEvents();
        view.layout()->activate();
        EXPECT_EQ(view.sizeHint().height(), placed);
        const QRect bar(view.lowPowerBar()->mapTo(&view, QPoint(0, 0)), view.lowPowerBar()->size());
        // QRect::bottom() is the last row inside the rectangle, so in a popover 500 high the
        // lowest allowed value is 499.
        EXPECT_LE(bar.bottom(), placed - 1);
        for (auto* label : view.findChildren<QLabel*>()) {
            // heightForWidth() gives the height the wrapped text needs at the label's present
            // width; a shorter label would lose its last lines.
            if (label->isVisible() && label->wordWrap()) {
                EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                    << label->text().toStdString();
            }
        }
        expectTidyLayout(view);
    };
    // The popover is first shown without either card, so the steps that follow resize one that is
    // already open.
    view.setRenderState(state);
    size();
    view.show();
    QApplication::processEvents();
    state.collectionErrorMessage =
        "Unable to toggle Low Power Mode. The helper is not installed: install it from the "
        "settings, or switch the platform profile with powerprofilesctl.";
    check("an error");
    state.helperRequiresApproval = true;
    check("the notice");
    state.machine.helper = HelperAvailability::notAdministrator;
    state.machine.counters = EnergyCounterAccess::rootOnly;
    check("the notice's texts change");
    state.collectionErrorMessage =
        "The history could not be read and was set aside as /home/alice/.local/state/Voltaro/"
        "battery_history.sqlite.damaged-2026-12-13-220349; a new one was started.";
    check("another error");
    for (auto& item : state.topProcesses) {
        // One child gives the row its "processes combined" text, and replacing the list also
        // removes the fourteen children of the system row, so all rows reach this step alike.
        item.subprocesses = {uitest::drain(item.process.pid + 1000, "child", 0.1)};
        item.distinction = "…/one/bin";
    }
    check("every row with a second line");
    savePng(render(view, 2, false), QStringLiteral("popover-height-follows"));
    // Taking the cards away again checks shrinking, where a height kept from the taller content
    // would no longer match the hint.
    state.helperRequiresApproval = false;
    check("the notice gone");
    // The optional is reset, not set to "", because an empty message still shows the card.
    state.collectionErrorMessage.reset();
    check("the error gone");
}

TEST_F(MenuPopoverTest, EmptyStateDetectsBatteryAndShowsFivePlaceholders) {
    // No state is pushed before the first checks, so they describe the view as constructed.
    MenuPopoverView view(actions(recorder, false), main, nullptr, &icons.resolver);
    view.show();
    layOut(view, MenuPopoverView::popoverWidth);
    savePng(render(view, 2, false), QStringLiteral("popover-empty"));
    EXPECT_EQ(view.height(), 500);
    expectTidyLayout(view);
    EXPECT_FALSE(view.header()->showsBattery());
    // Nothing read yet: the total waits rather than read 0 W.
    EXPECT_EQ(view.header()->totalText(), "--");
    EXPECT_TRUE(view.topProcesses()->showsPlaceholders());
    EXPECT_TRUE(view.topProcesses()->rows().empty());
    EXPECT_FALSE(view.helperNotice()->isVisible());
    EXPECT_FALSE(view.collectionError()->isVisible());
    EXPECT_EQ(view.updatesRow(), nullptr); // updates not configured
    EXPECT_TRUE(view.detailsRow()->isVisible());

    auto state = PopoverRenderState::makeEmpty(false);
    // One real row is enough to end the placeholders, and the list is not filled up to five.
    state.topProcesses = {row(7, "solo", 1, 1)};
    view.setRenderState(state);
    EXPECT_FALSE(view.topProcesses()->showsPlaceholders());
    EXPECT_EQ(view.topProcesses()->rows().size(), 1u);
}

TEST_F(MenuPopoverTest, HeaderGlyphColoursAndStateTexts) {
    MenuPopoverView view(actions(recorder), main, nullptr, &icons.resolver);
    // The level is cut, not rounded, so 19.9 gives "19%". NaN and 1e300 both give "--%" while the
    // power state still follows the flags, and charging wins over a connected adapter. One view
    // runs through all cases, so each also replaces the texts of the one before.
    const struct {
        BatteryRuntimeInfo info;
        const char* level;
        const char* state;
    } cases[] = {
        {battery(19.9, false, false, 30), "19%", "On Battery"},
        {battery(100, true, true, 0), "100%", "Charging"},
        {battery(80, false, true, std::nullopt), "80%", "Power Adapter"},
        {battery(std::numeric_limits<double>::quiet_NaN(), false, false, 5), "--%", "On Battery"},
        {battery(1e300, false, false, 5), "--%", "On Battery"},
    };
    for (const auto& c : cases) {
        auto state = PopoverRenderState::makeEmpty(false);
        state.batteryRuntimeInfo = c.info;
        view.setRenderState(state);
        EXPECT_EQ(view.header()->levelText(), c.level);
        EXPECT_EQ(view.header()->powerStateText(), c.state);
        EXPECT_FALSE(view.header()->glyphImage().isNull());
    }
}

TEST_F(MenuPopoverTest, NoticeCardSwitchesToRestartAndRunsItsAction) {
    MenuPopoverView view(actions(recorder), main, nullptr, &icons.resolver);
    auto state = fullState();
    state.helperRequiresApproval = true;
    view.setRenderState(state);
    // The callback runs inside click(), so the count is checked without draining the executor,
    // unlike terminating a process.
    view.helperNotice()->button()->click();
    EXPECT_EQ(recorder.helperSettings, 1);

    // With both flags set, the restart request takes over the same card: title, explanation,
    // button text and action all change.
    state.helperRestartRequired = true;
    view.setRenderState(state);
    EXPECT_EQ(view.helperNotice()->title(), "Restart The App");
    EXPECT_EQ(view.helperNotice()->explanation(),
              "Run the install commands as root. Then restart the app.");
    EXPECT_EQ(view.helperNotice()->button()->text(), "Restart App");
    view.show();
    layOut(view, MenuPopoverView::popoverWidth);
    savePng(render(view, 2, false), QStringLiteral("popover-restart-notice"));
    view.helperNotice()->button()->click();
    EXPECT_EQ(recorder.restarts, 1);

    // Restart required alone shows no card; an empty error message still shows its card.
    state.helperRequiresApproval = false;
    state.collectionErrorMessage = "";
    view.setRenderState(state);
    EXPECT_TRUE(view.helperNotice()->isHidden());
    EXPECT_FALSE(view.collectionError()->isHidden());
    EXPECT_EQ(view.collectionError()->message(), "");
}

TEST_F(MenuPopoverTest, HoverFreezesTheRowsUntilThePointerHasLeftForTheDelay) {
    MenuPopoverView view(actions(recorder), main, nullptr, &icons.resolver);
    auto state = fullState();
    view.setRenderState(state);
    view.show();
    layOut(view, MenuPopoverView::popoverWidth);
    // The pointer is kept to prove below that the row widget itself survives a new state, not just
    // its text.
    auto* firefox = view.topProcesses()->rows()[0];
    hover(*firefox, true);
    EXPECT_TRUE(firefox->isHighlighted());
    savePng(render(view, 2, false), QStringLiteral("popover-row-hovered"));

    // A new sample reorders the list but keeps Firefox: the frozen values stay on screen.
    auto next = state;
    // After the swap Firefox is at index 1, and that entry gets the 9.99 W. An unfrozen list would
    // therefore show a different first name, which makes the freeze visible.
    std::swap(next.topProcesses[0], next.topProcesses[1]);
    next.topProcesses[1].process.drainW = 9.99;
    view.setRenderState(next);
    EXPECT_EQ(view.topProcesses()->rows()[0]->nameText(), "Firefox");
    EXPECT_EQ(view.topProcesses()->rows()[0]->powerText(), "4.82 W");
    EXPECT_EQ(view.topProcesses()->rows()[0], firefox); // the same row widget

    hover(*firefox, false);
    EXPECT_TRUE(firefox->isHighlighted()); // until the release
    // 120 ms is the full release delay. Once it has passed, the state held back appears without
    // another setRenderState call.
    main.advance(std::chrono::milliseconds(120));
    EXPECT_EQ(view.topProcesses()->rows()[0]->nameText(), "Visual Studio Code");
    EXPECT_EQ(view.topProcesses()->rows()[1]->powerText(), "9.99 W");
    EXPECT_FALSE(view.topProcesses()->rows()[1]->isHighlighted());

    // A sample that drops the hovered row releases at once.
    hover(*view.topProcesses()->rows()[0], true);
    auto dropped = next;
    dropped.topProcesses.erase(dropped.topProcesses.begin());
    view.setRenderState(dropped);
    EXPECT_FALSE(view.hoverFreeze().isFrozen());
    EXPECT_EQ(view.topProcesses()->rows().size(), 4u);
}

TEST_F(MenuPopoverTest, TerminateRunsAfterTheClickWithTheRowAsBuilt) {
    MenuPopoverView view(actions(recorder), main, nullptr, &icons.resolver);
    view.setRenderState(fullState());
    view.show();
    layOut(view, MenuPopoverView::popoverWidth);
    auto* button = view.topProcesses()->rows()[0]->terminateButton();
    ASSERT_NE(button, nullptr);
    click(*button);
    EXPECT_TRUE(recorder.terminated.empty()); // not inside the click
    // The click only queued the request. Draining the executor runs it, with the process and the
    // two children the row was built from.
    main.runPending();
    EXPECT_EQ(recorder.terminated, (std::vector<std::string>{"4242-/usr/lib/firefox/firefox+2"}));
}

TEST_F(MenuPopoverTest, ActionAreaRowsAndTheLowPowerSwitch) {
    MenuPopoverView view(actions(recorder), main, nullptr, &icons.resolver);
    view.setRenderState(fullState());
    view.show();
    layOut(view, MenuPopoverView::popoverWidth);
    // The row is null when updates are not configured, so this has to hold before it is
    // dereferenced.
    ASSERT_NE(view.updatesRow(), nullptr);
    view.updatesRow()->click();
    view.detailsRow()->click();
    EXPECT_EQ(recorder.updates, 1);
    EXPECT_EQ(recorder.details, 1);

    hover(*view.updatesRow(), true);
    EXPECT_TRUE(view.updatesRow()->isHovered());
    EXPECT_FALSE(view.detailsRow()->isHovered());
    savePng(render(view, 2, false), QStringLiteral("popover-updates-hovered"));
    hover(*view.updatesRow(), false);
    EXPECT_FALSE(view.updatesRow()->isHovered());

    auto* toggle = view.lowPowerBar()->toggle();
    // The first argument is whether the mode is on, the second whether a change is under way,
    // which disables the switch.
    view.setLowPowerMode(false, false);
    toggle->click();
    EXPECT_EQ(recorder.lowPower, std::vector<bool>{true});
    EXPECT_FALSE(toggle->isOn()); // the view model decides
    view.setLowPowerMode(false, true);
    EXPECT_FALSE(toggle->isEnabled());
    toggle->click();
    // Still one request: the click on the disabled switch added none.
    EXPECT_EQ(recorder.lowPower.size(), 1u);
    view.setLowPowerMode(true, false);
    EXPECT_TRUE(toggle->isOn());
    EXPECT_TRUE(toggle->isEnabled());
    savePng(render(view, 2, false), QStringLiteral("popover-low-power"));
}

} // namespace
} // namespace voltaro
