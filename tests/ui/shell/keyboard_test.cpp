#include "core/executors.h"
#include "platform/notification_center.h"
#include "ui/components/focus_ring.h"
#include "ui/components/palette.h"
#include "ui/details/details_header.h"
#include "ui/details/details_process_panel.h"
#include "ui/details/details_window.h"
#include "ui/rows/process_row.h"
#include "ui/rows/process_terminate_button.h"
#include "ui/shell/app_settings_store.h"
#include "ui/shell/menu_popover_view.h"
#include "ui/shell/popover_content.h"
#include "ui/shell/settings_view.h"
#include "ui/shell/status_bar_controller.h"
#include "ui/support/ui_test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace voltaro {
namespace {

void press(Qt::Key key, const QString& text = {}, Qt::KeyboardModifiers modifiers = {}) {
    QWidget* to = QApplication::focusWidget();
    ASSERT_NE(to, nullptr);
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(to, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(to, &up);
}

void type(const QString& text) {
    for (const QChar c : text) {
        press(static_cast<Qt::Key>(c.toUpper().unicode()), QString(c));
    }
}

bool activate(QWidget& window) {
    window.show();
    window.activateWindow();
    return uitest::waitFor([&] { return window.isActiveWindow(); });
}

// Whether the ring shows in the window's picture: accent pixels around the focused widget.
int ringPixels(QWidget& window, const QWidget& target) {
    const QImage image = uitest::render(window, 1.0, false);
    const QRect around(target.mapTo(&window, QPoint(0, 0)) - QPoint(3, 3),
                       target.size() + QSize(6, 6));
    const QColor accent = Palette::primary600();
    return uitest::countPixels(image, QRect(around.topLeft(), QSize(around.width(), 3)),
                               [&accent](const QColor& c) { return uitest::near(c, accent, 60); });
}

// The user's settings, kept in a folder of the test's own.
struct SettingsInFolder {
    QTemporaryDir dir;
    NotificationCenter center;
    AppSettingsStore store{
        std::make_unique<QSettings>(dir.filePath("s.conf"), QSettings::IniFormat), center};
};

TEST(Keyboard, TabShowsWhereTheFocusIsInThePopover) {
    ManualExecutor main;
    MenuPopoverActions actions;
    actions.checkForUpdates = [] {};
    actions.updatesEnabled = true;
    actions.openDetails = [] {};
    actions.setSystemLowPowerMode = [](bool) {};
    MenuPopoverView popover(actions, main);
    popover.setRenderState(PopoverRenderState::makeEmpty(false));
    uitest::layOut(popover, MenuPopoverView::popoverWidth);
    ASSERT_TRUE(activate(popover));
    popover.setFocus(Qt::OtherFocusReason);

    QStringList reached;
    for (int i = 0; i < 3; ++i) {
        press(Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        ASSERT_NE(focused, &popover);
        EXPECT_EQ(popover.focusRing()->target(), focused);
        EXPECT_GT(ringPixels(popover, *focused), 10) << focused->metaObject()->className();
        reached << QString::fromLatin1(focused->metaObject()->className());
        if (i == 0) {
            uitest::savePng(uitest::render(popover, 2, false),
                            QStringLiteral("popover-keyboard-focus"));
        }
    }
    // The action rows and the Low Power Mode switch are all on the way.
    EXPECT_TRUE(reached.contains(QStringLiteral("voltaro::PopoverActionRow")))
        << reached.join(' ').toStdString();
    EXPECT_TRUE(reached.contains(QStringLiteral("voltaro::ToggleSwitch")))
        << reached.join(' ').toStdString();

    // A click's focus shows no ring.
    QWidget* focused = QApplication::focusWidget();
    focused->clearFocus();
    focused->setFocus(Qt::MouseFocusReason);
    EXPECT_EQ(popover.focusRing()->target(), nullptr);
}

// A row whose process ended while its × held the focus is not handed to a process that joined:
// the next key pressed would end a process the user never chose.
TEST(Keyboard, AFocusedRowIsNotGivenToAnotherProcess) {
    DetailsProcessPanel panel;
    panel.resize(700, 600);
    const auto listWith = [](std::int64_t pid) {
        DetailsProcessList list;
        for (const auto& p :
             {uitest::drain(pid, "/opt/worker", 2.0), uitest::drain(7, "/opt/other", 1.0)}) {
            list.rows.push_back(p);
            list.totalWhByID[p.id()] = 0.5;
            list.processPanelMaxW += p.drainW;
        }
        return list;
    };
    const auto first = listWith(100);
    panel.setList(first);
    ASSERT_TRUE(activate(panel));
    ProcessRow* focusedRow = panel.rowWidget(first.rows[0].id());
    ASSERT_NE(focusedRow, nullptr);
    auto* terminate = focusedRow->findChild<ProcessTerminateButton*>();
    ASSERT_NE(terminate, nullptr);
    terminate->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), terminate);

    const auto next = listWith(200);
    panel.setList(next);
    EXPECT_NE(panel.rowWidget(next.rows[0].id()), focusedRow);
    EXPECT_EQ(panel.rowWidget(next.rows[0].id())->model().process.id(), next.rows[0].id());
}

TEST(Keyboard, TheDetailsWindowShowsTheFocusAndSendsTypingToTheSearch) {
    DetailsWindow window;
    window.resize(1200, 800);
    ASSERT_TRUE(activate(window));
    QLineEdit* search = window.processPanel()->searchField();

    // Typing with nothing focused lands in the search field.
    ASSERT_TRUE(uitest::waitFor([&] { return QApplication::focusWidget() != nullptr; }));
    type(QStringLiteral("fire"));
    EXPECT_EQ(search->text(), QStringLiteral("fire"));
    EXPECT_TRUE(search->hasFocus());

    // Tab moves on with a ring.
    press(Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    ASSERT_NE(focused, search);
    EXPECT_EQ(window.focusRing()->target(), focused);
    EXPECT_GT(ringPixels(window, *focused), 10) << focused->metaObject()->className();

    // From a button, typing still reaches the search.
    QWidget* settings = window.header()->settingsButton();
    settings->setFocus(Qt::BacktabFocusReason);
    EXPECT_EQ(window.focusRing()->target(), settings);
    EXPECT_GT(ringPixels(window, *settings), 10);
    uitest::savePng(uitest::render(window, 1, false), QStringLiteral("details-keyboard-focus"));
    type(QStringLiteral("x"));
    EXPECT_EQ(search->text(), QStringLiteral("firex"));
    // Backspace edits the search as the letters do, from wherever the focus is.
    settings->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Backspace, QString(QChar(0x08)));
    EXPECT_EQ(search->text(), QStringLiteral("fire"));
    EXPECT_TRUE(search->hasFocus());
    search->clearFocus();
    window.setFocus(Qt::OtherFocusReason);
    press(Qt::Key_Backspace, QString(QChar(0x08)));
    EXPECT_EQ(search->text(), QStringLiteral("fir"));
    type(QStringLiteral("ex"));
    EXPECT_EQ(search->text(), QStringLiteral("firex"));
    // Shortcuts are not typing.
    search->clearFocus();
    window.setFocus(Qt::OtherFocusReason);
    press(Qt::Key_W, QStringLiteral("w"), Qt::ControlModifier);
    EXPECT_EQ(search->text(), QStringLiteral("firex"));
}

// Keys as the window system delivers them: shortcuts first, then the focused widget.
void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
    QWidget* to = QApplication::focusWidget();
    ASSERT_NE(to, nullptr);
    QTest::keyClick(to, k, modifiers);
}

TEST(Keyboard, ReturnPressesTheFocusedButtonAsSpaceDoes) {
    ManualExecutor main;
    int details = 0;
    int updates = 0;
    std::vector<bool> lowPower;
    MenuPopoverActions actions;
    actions.checkForUpdates = [&] { ++updates; };
    actions.updatesEnabled = true;
    actions.openDetails = [&] { ++details; };
    actions.setSystemLowPowerMode = [&](bool on) { lowPower.push_back(on); };
    MenuPopoverView popover(actions, main);
    popover.setRenderState(PopoverRenderState::makeEmpty(false));
    uitest::layOut(popover, MenuPopoverView::popoverWidth);
    ASSERT_TRUE(activate(popover));
    popover.setFocus(Qt::OtherFocusReason);
    // Tab to "More Details", then each key in turn.
    for (int i = 0; i < 6 && QApplication::focusWidget() != popover.detailsRow(); ++i) {
        key(Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), popover.detailsRow());
    key(Qt::Key_Space);
    EXPECT_EQ(details, 1);
    key(Qt::Key_Return);
    EXPECT_EQ(details, 2);
    key(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(details, 3);
    // With a modifier it is another key.
    key(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(details, 3);
    EXPECT_EQ(updates, 0);

    // The Low Power Mode switch asks for the other value; a disabled one does nothing.
    popover.lowPowerBar()->toggle()->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    EXPECT_EQ(lowPower, std::vector<bool>{true});
    popover.setLowPowerMode(false, true);
    key(Qt::Key_Return);
    EXPECT_EQ(lowPower.size(), 1u);
}

// Tab goes through each row's × in the order shown; Return ends the row whose × has the focus,
// and a × that the focus only fell onto takes no key.
TEST(Keyboard, TabReachesEachRowsTerminateButtonAndReturnEndsThatRow) {
    ManualExecutor main;
    std::vector<std::string> ended;
    MenuPopoverActions actions;
    actions.openDetails = [] {};
    actions.setSystemLowPowerMode = [](bool) {};
    actions.terminateProcess = [&](const ProcessDrain& process, const std::vector<ProcessDrain>&) {
        ended.push_back(process.id());
    };
    MenuPopoverView popover(actions, main);
    // A desktop whose counters read the package: no battery, the total is the counters' sum.
    auto state = PopoverRenderState::makeEmpty(false);
    state.machine.battery = BatteryPresence::none;
    state.machine.total = TotalSource::countersEstimate;
    state.currentSystemTotalW = 6.5;
    state.componentPackageW = 6.0;
    state.componentRamW = 0.5;
    for (int i = 0; i < 3; ++i) {
        PopoverTopProcessState item;
        item.process = uitest::drain(100 + i, "napper" + std::to_string(i), 3.0 - i);
        state.topProcesses.push_back(item);
    }
    popover.setRenderState(state);
    uitest::layOut(popover, MenuPopoverView::popoverWidth);
    ASSERT_TRUE(activate(popover));
    popover.setFocus(Qt::OtherFocusReason);
    const auto rows = popover.topProcesses()->rows();
    ASSERT_EQ(rows.size(), 3U);

    std::vector<QWidget*> reached;
    ProcessTerminateButton* target = rows[1]->terminateButton();
    for (int i = 0; i < 10 && QApplication::focusWidget() != target; ++i) {
        key(Qt::Key_Tab);
        reached.push_back(QApplication::focusWidget());
    }
    ASSERT_EQ(QApplication::focusWidget(), target);
    // The first row's × came just before, and nothing of the action area.
    ASSERT_GE(reached.size(), 2U);
    EXPECT_EQ(reached[reached.size() - 2], rows[0]->terminateButton());
    EXPECT_FALSE(std::find(reached.begin(), reached.end(), popover.detailsRow()) != reached.end());
    EXPECT_TRUE(target->isKeyArmed());
    EXPECT_EQ(popover.focusRing()->target(), target);
    EXPECT_GT(ringPixels(popover, *target), 10);
    uitest::savePng(uitest::render(popover, 2, false),
                    QStringLiteral("popover-keyboard-terminate"));

    key(Qt::Key_Return);
    EXPECT_TRUE(ended.empty()); // after the key's own handling
    main.runPending();
    EXPECT_EQ(ended, std::vector<std::string>{rows[1]->item().id()});

    // Space on the next one, reached by Tab.
    key(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), rows[2]->terminateButton());
    key(Qt::Key_Space);
    main.runPending();
    EXPECT_EQ(ended.size(), 2U);
    // Then the action area.
    key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), popover.detailsRow());

    // The focus fell onto a × (its neighbour's row went away): no key ends that row.
    rows[0]->terminateButton()->setFocus(Qt::OtherFocusReason);
    EXPECT_FALSE(rows[0]->terminateButton()->isKeyArmed());
    key(Qt::Key_Return);
    key(Qt::Key_Space);
    main.runPending();
    EXPECT_EQ(ended.size(), 2U);
}

// In the details window Tab goes from the sort menu to the process list and through each row's ×
// in the order shown, rows that moved or came included, before the sections below the list.
TEST(Keyboard, TheDetailsWindowReachesEveryRowsTerminateButtonBeforeTheCharts) {
    DetailsWindow window;
    window.resize(1200, 800);
    const auto listOf = [](const std::vector<ProcessDrain>& rows) {
        DetailsProcessList list;
        for (const auto& p : rows) {
            list.rows.push_back(p);
            list.totalWhByID[p.id()] = 0.5;
            list.processPanelMaxW += p.drainW;
        }
        return list;
    };
    const auto a = uitest::drain(11, "alpha", 3.0);
    const auto b = uitest::drain(12, "bravo", 2.0);
    const auto c = uitest::drain(13, "charlie", 1.0);
    window.setProcessList(listOf({a, b}));
    ASSERT_TRUE(activate(window));
    // Re-sorted, with a row that came.
    window.setProcessList(listOf({c, b, a}));
    DetailsProcessPanel* panel = window.processPanel();
    ASSERT_EQ(panel->builtRowIDs(), (std::vector<std::string>{c.id(), b.id(), a.id()}));

    panel->sortMenu()->setFocus(Qt::OtherFocusReason);
    std::vector<std::string> reached;
    QWidget* after = nullptr;
    for (int i = 0; i < 8; ++i) {
        key(Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        if (auto* button = qobject_cast<ProcessTerminateButton*>(focused)) {
            EXPECT_TRUE(button->isKeyArmed());
            for (const auto& id : panel->builtRowIDs()) {
                if (panel->rowWidget(id)->isAncestorOf(button)) {
                    reached.push_back(id);
                }
            }
        } else if (!reached.empty()) {
            after = focused;
            break;
        }
    }
    EXPECT_EQ(reached, (std::vector<std::string>{c.id(), b.id(), a.id()}));
    ASSERT_NE(after, nullptr);
    // What follows lies below the process panel.
    EXPECT_GE(after->mapTo(&window, QPoint(0, 0)).y(),
              panel->mapTo(&window, QPoint(0, panel->height())).y())
        << after->metaObject()->className();
}

// The polling interval is one stop of Tab in the settings; the arrow keys choose.
TEST(Keyboard, TabReachesTheSettingsIntervalAndTheArrowsChoose) {
    SettingsInFolder settings;
    AppSettingsStore& store = settings.store;
    SettingsView view(store);
    ASSERT_TRUE(activate(view));
    view.setFocus(Qt::OtherFocusReason);
    SegmentedControl* picker = view.intervalPicker();
    for (int i = 0; i < 8 && QApplication::focusWidget() != picker; ++i) {
        key(Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), picker);
    EXPECT_EQ(view.focusRing()->target(), picker);
    EXPECT_GT(ringPixels(view, *picker), 10);
    uitest::savePng(uitest::render(view, 2, false), QStringLiteral("settings-keyboard-interval"));

    const auto& options = SettingsView::pollingIntervalOptions();
    const auto index = [&] {
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (options[i].value == store.appleSiliconPollingInterval()) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    const int before = index();
    ASSERT_GE(before, 0);
    ASSERT_LT(before + 1, static_cast<int>(options.size()));
    key(Qt::Key_Right);
    EXPECT_EQ(index(), before + 1);
    EXPECT_EQ(picker->selectedIndex(), before + 1);
    key(Qt::Key_Left);
    EXPECT_EQ(index(), before);
    key(Qt::Key_End);
    EXPECT_EQ(index(), static_cast<int>(options.size()) - 1);
    // At the end the arrow stays.
    key(Qt::Key_Right);
    EXPECT_EQ(index(), static_cast<int>(options.size()) - 1);
    key(Qt::Key_Home);
    EXPECT_EQ(index(), 0);
}

TEST(Keyboard, ReturnTicksASettingsSwitch) {
    SettingsInFolder settings;
    AppSettingsStore& store = settings.store;
    SettingsView view(store);
    ASSERT_TRUE(activate(view));
    const bool before = store.toolbarDisplay().showColors;
    view.colorsToggle()->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    EXPECT_EQ(store.toolbarDisplay().showColors, !before);
    EXPECT_EQ(view.colorsToggle()->isChecked(), !before);
}

TEST(Keyboard, EscapeAndCtrlWCloseTheDetailsWindow) {
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool fromSearch;
    } cases[] = {
        {Qt::Key_Escape, {}, false},
        {Qt::Key_Escape, {}, true},
        {Qt::Key_W, Qt::ControlModifier, false},
        {Qt::Key_W, Qt::ControlModifier, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key | c.modifiers).toString().toStdString() +
                     (c.fromSearch ? " in the search" : ""));
        // As the application hosts it: the details in a frame of their own.
        auto* details = new DetailsWindow;
        QPointer<DetailsWindowFrame> frame = new DetailsWindowFrame(details);
        frame->resize(1200, 800);
        bool closing = false;
        QObject::connect(frame, &DetailsWindowFrame::closing, [&] { closing = true; });
        ASSERT_TRUE(activate(*frame));
        ASSERT_TRUE(uitest::waitFor([&] { return QApplication::focusWidget() != nullptr; }));
        if (c.fromSearch) {
            details->processPanel()->searchField()->setFocus(Qt::MouseFocusReason);
            type(QStringLiteral("fi"));
        }
        key(c.key, c.modifiers);
        EXPECT_TRUE(closing);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(frame.isNull() || !frame->isVisible());
        delete frame.data();
    }
}

TEST(Keyboard, EscapeAndCtrlWCloseTheSettingsWindow) {
    for (const auto& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        SettingsInFolder settings;
        AppSettingsStore& store = settings.store;
        SettingsWindow window(store);
        ASSERT_TRUE(activate(window));
        // From a switch that has the focus, as after a click on it.
        window.view()->wattsToggle()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(uitest::waitFor([&] { return QApplication::focusWidget() != nullptr; }));
        key(keys[0].key(), keys[0].keyboardModifiers());
        EXPECT_FALSE(window.isVisible());
    }
}

// Every stop of Tab in the real popover and in the settings window shows the ring, all the way
// round; what is not a stop never takes the focus, and a window that opens has no control live
// before Tab shows one. A window that comes back to the front shows its ring again.
TEST(Keyboard, EveryTabStopShowsWhereTheFocusIs) {
    ManualExecutor main;
    MenuPopoverActions actions;
    actions.checkForUpdates = [] {};
    actions.updatesEnabled = true;
    actions.openDetails = [] {};
    actions.setSystemLowPowerMode = [](bool) {};
    actions.openHelperSettings = [] {};
    auto* view = new MenuPopoverView(actions, main);
    auto state = PopoverRenderState::makeEmpty(false);
    state.helperRequiresApproval = true;
    for (int i = 0; i < 2; ++i) {
        PopoverTopProcessState item;
        item.process = uitest::drain(100 + i, "napper" + std::to_string(i), 3.0 - i);
        state.topProcesses.push_back(item);
    }
    view->setRenderState(state);
    view->adjustSize();
    PopoverPanel popover(view);
    popover.setGeometry(QRect(QPoint(200, 40), view->sizeHint()));
    SettingsInFolder settingsStore;
    SettingsWindow settings(settingsStore.store, [] { return false; });

    const struct {
        const char* name;
        QWidget* window;
        QWidget* content;
        const FocusRing* ring;
        // A pop-up closes when another window comes to the front.
        bool comesBack;
    } windows[] = {
        {"popover", &popover, view, view->focusRing(), false},
        {"settings", &settings, settings.view(), settings.view()->focusRing(), true},
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(activate(*w.window));
        if (QApplication::focusWidget() == nullptr) {
            w.content->setFocus(Qt::OtherFocusReason);
        }
        // Opened, no control holds the focus.
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->focusPolicy() & Qt::TabFocus, 0)
            << QApplication::focusWidget()->metaObject()->className();
        std::vector<QWidget*> stops;
        for (int i = 0; i < 20; ++i) {
            key(Qt::Key_Tab);
            QWidget* focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            if (!stops.empty() && focused == stops.front()) {
                break;
            }
            stops.push_back(focused);
            const char* what = focused->metaObject()->className();
            ASSERT_TRUE(w.content->isAncestorOf(focused)) << what << " is outside the view";
            EXPECT_EQ(w.ring->target(), focused) << what;
            EXPECT_GT(ringPixels(*w.content, *focused), 10) << what;
        }
        EXPECT_GE(stops.size(), 3u);

        if (!w.comesBack) {
            w.window->hide();
            continue;
        }
        // Another window comes to the front and goes: the ring is back where the focus is.
        QWidget* focused = QApplication::focusWidget();
        QWidget other;
        other.resize(100, 100);
        ASSERT_TRUE(activate(other));
        EXPECT_EQ(w.ring->target(), nullptr);
        other.hide();
        ASSERT_TRUE(activate(*w.window));
        ASSERT_EQ(QApplication::focusWidget(), focused);
        EXPECT_EQ(w.ring->target(), focused);
        w.window->hide();
    }
}

// The period buttons of the details window are stops of Tab with the ring; the arrows move
// between them, and Return or Space chooses the period.
TEST(Keyboard, TabReachesThePeriodButtonsAndTheKeysChooseThePeriod) {
    DetailsWindow window;
    window.resize(1200, 800);
    std::vector<TimePeriod> chosen;
    DetailsWindowCallbacks callbacks;
    callbacks.onPeriodChanged = [&](TimePeriod period) { chosen.push_back(period); };
    window.setCallbacks(callbacks);
    ASSERT_TRUE(activate(window));
    ASSERT_TRUE(uitest::waitFor([&] { return QApplication::focusWidget() != nullptr; }));
    PeriodSelector* selector = window.header()->periodSelector();
    QWidget* first = selector->button(TimePeriod::hour1);
    for (int i = 0; i < 40 && QApplication::focusWidget() != first; ++i) {
        key(Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), first);
    EXPECT_EQ(window.focusRing()->target(), first);
    EXPECT_GT(ringPixels(window, *first), 10);

    const struct {
        Qt::Key key;
        TimePeriod focused;
        TimePeriod period;
    } steps[] = {
        {Qt::Key_Right, TimePeriod::hour8, TimePeriod::hour1},
        {Qt::Key_Return, TimePeriod::hour8, TimePeriod::hour8},
        {Qt::Key_Right, TimePeriod::day, TimePeriod::hour8},
        {Qt::Key_Down, TimePeriod::week, TimePeriod::hour8},
        {Qt::Key_Right, TimePeriod::week, TimePeriod::hour8}, // the last one keeps the focus
        {Qt::Key_Space, TimePeriod::week, TimePeriod::week},
        {Qt::Key_Left, TimePeriod::day, TimePeriod::week},
        {Qt::Key_Enter, TimePeriod::day, TimePeriod::day},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(QKeySequence(step.key).toString().toStdString() + " to " +
                     std::string(rawValue(step.focused)));
        key(step.key, step.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QWidget* focused = selector->button(step.focused);
        ASSERT_EQ(QApplication::focusWidget(), focused);
        EXPECT_EQ(window.focusRing()->target(), focused);
        EXPECT_EQ(selector->period(), step.period);
        EXPECT_EQ(window.period(), step.period);
        if (step.key == Qt::Key_Down) {
            uitest::savePng(uitest::render(window, 1, false),
                            QStringLiteral("details-keyboard-period"));
        }
    }
    EXPECT_EQ(chosen,
              (std::vector<TimePeriod>{TimePeriod::hour8, TimePeriod::week, TimePeriod::day}));
    // Tab goes on from the last period button to the settings button.
    selector->button(TimePeriod::week)->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), window.header()->settingsButton());
}

// The settings window opened from the details window gives the keys back when it closes, so
// Escape closes the details window next without a click.
TEST(Keyboard, ClosingTheSettingsGivesTheKeysBackToTheDetailsWindow) {
    auto* details = new DetailsWindow;
    QPointer<DetailsWindowFrame> frame = new DetailsWindowFrame(details);
    frame->resize(1000, 700);
    bool closing = false;
    QObject::connect(frame, &DetailsWindowFrame::closing, [&] { closing = true; });
    ASSERT_TRUE(activate(*frame));
    SettingsInFolder store;
    SettingsWindow settings(store.store);
    settings.present();
    ASSERT_TRUE(uitest::waitFor([&] { return settings.isActiveWindow(); }));
    key(Qt::Key_Escape);
    EXPECT_FALSE(settings.isVisible());
    ASSERT_TRUE(uitest::waitFor([&] { return frame->isActiveWindow(); }));
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    key(Qt::Key_Escape);
    EXPECT_TRUE(closing);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete frame.data();
}

} // namespace
} // namespace voltaro
