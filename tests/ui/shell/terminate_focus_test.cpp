// How the keyboard focus can come to rest on a row's × without the user moving it there, in the
// popover and in the details window: whatever way it came, no key and no still click ends the
// row under it; a Tab the user presses then makes the next × live, and Return ends that row only.
#include "ui/components/focus_ring.h"
#include "ui/details/details_process_panel.h"
#include "ui/details/details_window.h"
#include "ui/rows/process_row.h"
#include "ui/rows/process_terminate_button.h"
#include "ui/shell/menu_popover_view.h"
#include "ui/shell/popover_content.h"
#include "ui/shell/status_bar_controller.h"
#include "ui/support/ui_test_support.h"

#include <QApplication>
#include <QCursor>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace voltaro {
namespace {

using uitest::pressKey;

void settleEvents() {
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
    }
}

ProcessDrain process(std::int64_t pid, const std::string& name, double watts) {
    ProcessDrain p = uitest::drain(pid, name, watts, name);
    p.startTimeTicks = static_cast<std::uint64_t>(pid) * 100;
    return p;
}

PopoverRenderState focusPopoverState(const std::vector<ProcessDrain>& rows) {
    auto state = PopoverRenderState::makeEmpty(false);
    state.currentSystemTotalW = 9.9;
    for (const auto& p : rows) {
        PopoverTopProcessState item;
        item.process = p;
        item.hourlyEnergyWh = p.drainW / 2;
        state.topProcesses.push_back(item);
    }
    return state;
}

DetailsProcessList detailsList(const std::vector<ProcessDrain>& rows) {
    DetailsProcessList list;
    for (const auto& p : rows) {
        list.rows.push_back(p);
        list.totalWhByID[p.id()] = p.drainW / 2;
        list.processPanelMaxW += p.drainW;
    }
    return list;
}

// One surface with a list of rows whose × ends its row, seen the way the user sees it.
class Surface {
public:
    virtual ~Surface() = default;
    virtual void show(const std::vector<ProcessDrain>& rows) = 0;
    virtual void setRows(const std::vector<ProcessDrain>& rows) = 0;
    // The × of each row shown, top to bottom.
    virtual std::vector<ProcessTerminateButton*> buttons() = 0;
    // The row id a × stands for.
    virtual std::string rowOf(ProcessTerminateButton* button) = 0;
    virtual QWidget* window() = 0;
    virtual FocusRing* ring() = 0;
    // Runs what a press handed on for later.
    virtual void runPending() = 0;
    std::vector<std::string> ended;
};

class PopoverSurface final : public Surface {
public:
    explicit PopoverSurface(std::function<void(MenuPopoverView&)> onLowPowerRequest = {}) {
        MenuPopoverActions actions;
        actions.openDetails = [] {};
        actions.checkForUpdates = [] {};
        actions.updatesEnabled = true;
        actions.setSystemLowPowerMode = [this, onLowPowerRequest](bool) {
            if (onLowPowerRequest) {
                // The view model marks the request in flight on its next turn.
                main.post([this, onLowPowerRequest] { onLowPowerRequest(*view); });
            }
        };
        actions.terminateProcess = [this](const ProcessDrain& p, const std::vector<ProcessDrain>&) {
            ended.push_back(p.id());
        };
        view = new MenuPopoverView(actions, main);
        panel = std::make_unique<PopoverPanel>(view);
    }

    void show(const std::vector<ProcessDrain>& rows) override {
        view->setRenderState(focusPopoverState(rows));
        view->adjustSize();
        panel->setGeometry(QRect(QPoint(200, 40), view->sizeHint()));
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        panel->activateWindow();
        ASSERT_TRUE(uitest::waitFor([&] { return panel->isActiveWindow(); }));
        settleEvents();
    }
    void setRows(const std::vector<ProcessDrain>& rows) override {
        view->setRenderState(focusPopoverState(rows));
        settleEvents();
    }
    std::vector<ProcessTerminateButton*> buttons() override {
        std::vector<ProcessTerminateButton*> shown;
        for (auto* row : view->topProcesses()->rows()) {
            shown.push_back(row->terminateButton());
        }
        return shown;
    }
    std::string rowOf(ProcessTerminateButton* button) override {
        for (auto* row : view->topProcesses()->rows()) {
            if (row->terminateButton() == button) {
                return row->item().id();
            }
        }
        return {};
    }
    QWidget* window() override { return panel.get(); }
    FocusRing* ring() override { return view->focusRing(); }
    void runPending() override {
        settleEvents();
        main.runPending();
    }

    ManualExecutor main;
    MenuPopoverView* view = nullptr;
    std::unique_ptr<PopoverPanel> panel;
};

class DetailsSurface final : public Surface {
public:
    DetailsSurface() {
        DetailsWindowCallbacks callbacks;
        callbacks.onTerminate = [this](const ProcessDrain& p, const std::vector<ProcessDrain>&) {
            ended.push_back(p.id());
        };
        window_.setCallbacks(std::move(callbacks));
    }

    void show(const std::vector<ProcessDrain>& rows) override {
        window_.setProcessList(detailsList(rows));
        window_.setGeometry(QRect(QPoint(100, 60), QSize(1100, 800)));
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
        window_.activateWindow();
        ASSERT_TRUE(uitest::waitFor([&] { return window_.isActiveWindow(); }));
        settleEvents();
    }
    void setRows(const std::vector<ProcessDrain>& rows) override {
        window_.setProcessList(detailsList(rows));
        settleEvents();
    }
    std::vector<ProcessTerminateButton*> buttons() override {
        std::vector<ProcessTerminateButton*> shown;
        for (const auto& id : window_.processPanel()->builtRowIDs()) {
            shown.push_back(
                window_.processPanel()->rowWidget(id)->findChild<ProcessTerminateButton*>());
        }
        return shown;
    }
    std::string rowOf(ProcessTerminateButton* button) override {
        for (const auto& id : window_.processPanel()->builtRowIDs()) {
            if (const auto* row = window_.processPanel()->rowWidget(id);
                row != nullptr && row->isAncestorOf(button)) {
                return id;
            }
        }
        return {};
    }
    QWidget* window() override { return &window_; }
    FocusRing* ring() override { return window_.focusRing(); }
    void runPending() override { settleEvents(); }

private:
    DetailsWindow window_;
};

enum class Arrival {
    rowEnded,       // Return ended the focused row; the next slid into its place
    reSorted,       // the focused row was sorted out of the rows shown
    switchDisabled, // the Low Power Mode switch, disabled while its request runs, handed it on
    reopened,       // the window was closed with the focus on a × and opened again
    reactivated,    // another window was active for a while
};

// Another window of the desktop takes the keyboard.
void activateOther(QWidget& other) {
    other.setGeometry(QRect(QPoint(1300, 60), QSize(200, 100)));
    other.show();
    other.activateWindow();
    ASSERT_TRUE(uitest::waitFor([&] { return other.isActiveWindow(); }));
}

bool tabTo(QWidget* target, QWidget* fallback) {
    for (int i = 0; i < 40 && QApplication::focusWidget() != target; ++i) {
        pressKey(Qt::Key_Tab, fallback);
    }
    return QApplication::focusWidget() == target;
}

TEST(TerminateFocus, FocusThatArrivesWithoutTheUsersTabEndsNothing) {
    const auto alpha = process(11, "alpha", 5.0);
    const auto bravo = process(12, "bravo", 4.0);
    const auto charlie = process(13, "charlie", 3.0);
    const auto delta = process(14, "delta", 2.0);
    const auto echo = process(15, "echo", 1.0);
    const auto foxtrot = process(16, "foxtrot", 0.5);
    // Enough rows that the details list builds only the first ones: the last is not shown.
    std::vector<ProcessDrain> many{alpha, bravo, charlie};
    for (int i = 0; i < static_cast<int>(DetailsProcessPanel::rowChunk); ++i) {
        many.push_back(process(20 + i, "idle" + std::to_string(i), 0.2 - 0.01 * i));
    }
    std::vector<ProcessDrain> alphaLast(many.begin() + 1, many.end());
    alphaLast.push_back(alpha);

    enum class Kind { popover, details };
    const struct {
        const char* name;
        Kind kind;
        Arrival arrival;
        std::vector<ProcessDrain> rows;
        std::vector<ProcessDrain> after; // for the arrivals that change the rows
    } arrivals[] = {
        {"popover: a row ended and the next slid in",
         Kind::popover,
         Arrival::rowEnded,
         {alpha, bravo, charlie},
         {bravo, charlie}},
        {"popover: the list re-sorted",
         Kind::popover,
         Arrival::reSorted,
         {alpha, bravo, charlie, delta, echo},
         {bravo, charlie, delta, echo, foxtrot}},
        {"popover: the switch disabled during its request",
         Kind::popover,
         Arrival::switchDisabled,
         {alpha, bravo, charlie},
         {}},
        {"popover: closed and reopened",
         Kind::popover,
         Arrival::reopened,
         {alpha, bravo, charlie},
         {}},
        {"details: a row ended and the next slid in",
         Kind::details,
         Arrival::rowEnded,
         {alpha, bravo, charlie},
         {bravo, charlie}},
        {"details: the list re-sorted", Kind::details, Arrival::reSorted, many, alphaLast},
        {"details: the window re-activated",
         Kind::details,
         Arrival::reactivated,
         {alpha, bravo, charlie},
         {}},
        {"details: the window closed and shown again",
         Kind::details,
         Arrival::reopened,
         {alpha, bravo, charlie},
         {}},
    };
    // The keys that press a focused button, and (absent) a click without a move.
    const std::pair<std::optional<uitest::ButtonKey>, const char*> inputs[] = {
        {uitest::ButtonKey::returnKey, "Return"},
        {uitest::ButtonKey::space, "Space"},
        {uitest::ButtonKey::heldReturn, "held Return"},
        {uitest::ButtonKey::heldSpace, "held Space"},
        {std::nullopt, "a click without a move"},
    };

    // No pointer move reaches any × in this test: the pointer rests away from every window.
    QCursor::setPos(QPoint(5, 5));
    for (const auto& arrival : arrivals) {
        for (const auto& [input, inputName] : inputs) {
            SCOPED_TRACE(std::string(arrival.name) + ", then " + inputName);
            std::unique_ptr<Surface> surface;
            if (arrival.kind == Kind::popover) {
                surface = std::make_unique<PopoverSurface>(
                    [](MenuPopoverView& view) { view.setLowPowerMode(false, true); });
            } else {
                surface = std::make_unique<DetailsSurface>();
            }
            ASSERT_NO_FATAL_FAILURE(surface->show(arrival.rows));
            QWidget* window = surface->window();
            window->setFocus(Qt::OtherFocusReason);
            std::vector<std::string> expected;

            switch (arrival.arrival) {
            case Arrival::rowEnded:
                ASSERT_TRUE(tabTo(surface->buttons()[0], window));
                pressKey(Qt::Key_Return, window);
                surface->runPending();
                ASSERT_EQ(surface->ended, std::vector<std::string>{alpha.id()});
                expected = surface->ended;
                surface->setRows(arrival.after);
                break;
            case Arrival::reSorted:
                ASSERT_TRUE(tabTo(surface->buttons()[0], window));
                surface->setRows(arrival.after);
                break;
            case Arrival::switchDisabled: {
                auto* view = static_cast<PopoverSurface*>(surface.get())->view;
                ASSERT_TRUE(tabTo(view->lowPowerBar()->toggle(), window));
                pressKey(Qt::Key_Return, window);
                surface->runPending();
                ASSERT_FALSE(view->lowPowerBar()->toggle()->isEnabled());
                break;
            }
            case Arrival::reopened: {
                ASSERT_TRUE(tabTo(surface->buttons()[0], window));
                // Closed (the popover by Escape); the desktop's other window is active meanwhile.
                QWidget other;
                if (arrival.kind == Kind::popover) {
                    pressKey(Qt::Key_Escape, window);
                } else {
                    window->hide();
                    ASSERT_NO_FATAL_FAILURE(activateOther(other));
                }
                settleEvents();
                ASSERT_FALSE(window->isVisible());
                window->show();
                ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
                window->activateWindow();
                ASSERT_TRUE(uitest::waitFor([&] { return window->isActiveWindow(); }));
                settleEvents();
                break;
            }
            case Arrival::reactivated: {
                ASSERT_TRUE(tabTo(surface->buttons()[0], window));
                QWidget other;
                ASSERT_NO_FATAL_FAILURE(activateOther(other));
                window->activateWindow();
                ASSERT_TRUE(uitest::waitFor([&] { return window->isActiveWindow(); }));
                settleEvents();
                break;
            }
            }

            // Wherever the focus is now, nothing shows a × as live.
            for (auto* button : surface->buttons()) {
                EXPECT_FALSE(button->isKeyArmed()) << surface->rowOf(button);
                EXPECT_NE(surface->ring()->target(), button) << surface->rowOf(button);
            }
            if (input) {
                uitest::pressButtonKey(*input, window);
            } else {
                auto* slot = surface->buttons()[0];
                QTest::mouseClick(slot, Qt::LeftButton, {}, slot->rect().center());
            }
            surface->runPending();
            EXPECT_EQ(surface->ended, expected) << "a row ended that the user did not choose";

            // The user Tabs on to the next ×: that one is live, and Return ends its row alone.
            ProcessTerminateButton* tabbed = nullptr;
            for (int i = 0; i < 8 && tabbed == nullptr; ++i) {
                pressKey(Qt::Key_Tab, window);
                tabbed = qobject_cast<ProcessTerminateButton*>(QApplication::focusWidget());
            }
            ASSERT_NE(tabbed, nullptr);
            EXPECT_TRUE(tabbed->isKeyArmed());
            EXPECT_EQ(surface->ring()->target(), tabbed);
            const std::string chosen = surface->rowOf(tabbed);
            pressKey(Qt::Key_Return, window);
            surface->runPending();
            expected.push_back(chosen);
            EXPECT_EQ(surface->ended, expected);
        }
    }
}

} // namespace
} // namespace voltaro
