// The popover's TOP PROCESSES list under the pointer: whatever the ids, and whatever happens while
// an update runs (enter and leave events, the hover freeze, a press on ×), the list shows exactly
// the rows it should, one widget each, and the popover keeps its height.
#include "ui/icons/fake_icon_platform.h"
#include "ui/icons/process_icon_provider.h"
#include "ui/icons/process_icon_resolver.h"
#include "ui/rows/process_terminate_button.h"
#include "ui/shell/menu_popover_view.h"
#include "ui/shell/popover_content.h"
#include "ui/shell/status_bar_controller.h"
#include "ui/support/ui_test_support.h"

#include <QApplication>
#include <QCursor>
#include <QLayout>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace voltaro {
namespace {

PopoverTopProcessState listRow(std::int64_t pid, const std::string& name, double watts,
                               int subprocesses = 0) {
    PopoverTopProcessState item;
    item.process = uitest::drain(pid, name, watts, name);
    item.hourlyEnergyWh = watts / 2;
    for (int i = 0; i < subprocesses; ++i) {
        item.subprocesses.push_back(uitest::drain(pid + 100 + i, "child", 0.1));
    }
    return item;
}

PopoverRenderState stateWith(std::vector<PopoverTopProcessState> rows) {
    auto state = PopoverRenderState::makeEmpty(false);
    state.currentSystemTotalW = 9.9;
    state.topProcesses = std::move(rows);
    return state;
}

class TopProcessListTest : public ::testing::Test {
protected:
    void SetUp() override {
        MenuPopoverActions actions;
        actions.openDetails = [] {};
        actions.terminateProcess = [this](const ProcessDrain& p, const std::vector<ProcessDrain>&) {
            terminated.push_back(p.id());
            terminatedStarts.push_back(p.startTimeTicks);
        };
        view = new MenuPopoverView(actions, main, nullptr, &resolver);
        panel = std::make_unique<PopoverPanel>(view);
    }

    // Opens the popover as the controller does: sized once, from the first state's hint.
    void open(const PopoverRenderState& state) {
        view->setRenderState(state);
        view->adjustSize();
        panel->setGeometry(QRect(QPoint(200, 40), view->sizeHint()));
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        settle();
        height = panel->height();
    }

    void settle() {
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
        }
    }

    // The row widgets a user sees, top to bottom.
    std::vector<TopProcessRow*> shownRows() const {
        std::vector<TopProcessRow*> shown;
        for (auto* r :
             view->topProcesses()->findChildren<TopProcessRow*>(Qt::FindDirectChildrenOnly)) {
            if (r->isVisible()) {
                shown.push_back(r);
            }
        }
        std::sort(shown.begin(), shown.end(),
                  [](auto* a, auto* b) { return a->geometry().top() < b->geometry().top(); });
        return shown;
    }

    // The list shows `names` in order and nothing else, each row inside the list and clear of
    // the others, and the popover has kept its height.
    void expectShows(const std::vector<std::string>& names, const char* step) {
        SCOPED_TRACE(step);
        settle();
        const auto shown = shownRows();
        std::vector<std::string> texts;
        for (auto* r : shown) {
            texts.push_back(r->nameText().toStdString());
        }
        EXPECT_EQ(texts, names);
        const QRect inside = view->topProcesses()->rect();
        for (std::size_t i = 0; i < shown.size(); ++i) {
            EXPECT_TRUE(inside.contains(shown[i]->geometry())) << texts[i];
            for (std::size_t j = 0; j < i; ++j) {
                EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
                    << texts[i] << " over " << texts[j];
            }
        }
        // The list's own account agrees with the widgets.
        EXPECT_EQ(view->topProcesses()->rows().size(), shown.size());
        std::vector<std::string> current;
        for (const auto& item : view->currentTopProcessItems()) {
            current.push_back(item.process.displayName.value_or(item.process.name));
        }
        EXPECT_EQ(texts, current);
        EXPECT_EQ(panel->height(), height);
        EXPECT_EQ(view->sizeHint().height(), height);
    }

    // Puts the pointer on a point of the list (the list's coordinates), as a mouse move does.
    void pointAt(QPoint inList) {
        // Through the platform's cursor: the mouse move reaches the window, and widgets shown
        // or hidden later find the pointer where it is.
        QCursor::setPos(view->topProcesses()->mapToGlobal(inList));
        settle();
    }

    // Puts the pointer on the popover's header, off the list.
    void away() { pointAt(centreOf(view->header())); }

    QPoint centreOf(QWidget* widget) const {
        return view->topProcesses()->mapFromGlobal(widget->mapToGlobal(widget->rect().center()));
    }

    std::shared_ptr<uitest::FakeIconPlatform> icons = std::make_shared<uitest::FakeIconPlatform>();
    ProcessIconProvider provider{icons, ProcessIconProvider::Options{}};
    ProcessIconResolver resolver{provider, ProcessIconResolver::Services{}};
    ManualExecutor main;
    MenuPopoverView* view = nullptr;
    std::unique_ptr<PopoverPanel> panel;
    int height = 0;
    std::vector<std::string> terminated;
    std::vector<std::optional<std::uint64_t>> terminatedStarts;
};

TEST_F(TopProcessListTest, ShowsExactlyTheCurrentRowsThroughEveryUpdate) {
    const auto a = listRow(11, "alpha", 5.0, 2);
    const auto b = listRow(12, "bravo", 4.0);
    const auto c = listRow(13, "charlie", 3.0, 1);
    const auto d = listRow(14, "delta", 2.0);
    const auto e = listRow(15, "echo", 1.0);
    const auto f = listRow(16, "foxtrot", 0.9, 3);
    const auto g = listRow(17, "golf", 0.8);
    const auto h = listRow(18, "hotel", 0.7);
    auto aAgain = a; // the same identity twice in one list
    aAgain.process.drainW = 0.5;
    ASSERT_NO_FATAL_FAILURE(open(stateWith({a, b, c, d, e})));
    away();
    expectShows({"alpha", "bravo", "charlie", "delta", "echo"}, "first list");

    // Duplicate ids: each copy gets a row, and every one of them goes when the list moves on.
    view->setRenderState(stateWith({a, aAgain, b, c, d}));
    expectShows({"alpha", "alpha", "bravo", "charlie", "delta"}, "a repeated id");
    view->setRenderState(stateWith({b, c, d, e, f}));
    expectShows({"bravo", "charlie", "delta", "echo", "foxtrot"}, "after the repeated id");
    view->setRenderState(stateWith({f, f, f, f, f}));
    expectShows({"foxtrot", "foxtrot", "foxtrot", "foxtrot", "foxtrot"}, "one id five times");
    view->setRenderState(stateWith({e, d, c, b, a}));
    expectShows({"echo", "delta", "charlie", "bravo", "alpha"}, "after five copies");

    // The pointer rests on the first row: the list freezes under it.
    // Over the icon and name of the first row, where a row made just now would also lie.
    pointAt(QPoint(40, centreOf(shownRows()[0]).y()));
    ASSERT_TRUE(view->hoverFreeze().isFrozen());
    EXPECT_EQ(view->hoverFreeze().hoveredID(), e.id());
    view->setRenderState(stateWith({a, b, e, c, d}));
    expectShows({"echo", "delta", "charlie", "bravo", "alpha"}, "reordered under the pointer");

    // The hovered row leaves the live list: the freeze ends, and new rows appear where the
    // pointer is. Their enter events come while the update runs and freeze the list again.
    view->setRenderState(stateWith({f, g, h, a, b}));
    expectShows({"foxtrot", "golf", "hotel", "alpha", "bravo"}, "new rows under the pointer");
    view->setRenderState(stateWith({g, f, a, h, c}));
    expectShows(view->hoverFreeze().isFrozen()
                    ? std::vector<std::string>{"foxtrot", "golf", "hotel", "alpha", "bravo"}
                    : std::vector<std::string>{"golf", "foxtrot", "alpha", "hotel", "charlie"},
                "next sample under the pointer");
    for (int i = 0; i < 6; ++i) {
        // Samples that each drop whichever row is hovered, with the pointer on the list.
        std::vector<PopoverTopProcessState> next;
        for (const auto& item : {a, b, c, d, e, f, g, h}) {
            if (item.id() != view->hoverFreeze().hoveredID() && next.size() < 5) {
                next.push_back(item);
            }
        }
        std::rotate(next.begin(), next.begin() + i % 5, next.end());
        view->setRenderState(stateWith(next));
        expectShows(
            [&] {
                std::vector<std::string> names;
                for (const auto& item : view->currentTopProcessItems()) {
                    names.push_back(item.process.name);
                }
                return names;
            }(),
            "a sample that drops the hovered row");
        ASSERT_EQ(shownRows().size(), 5u);
    }

    // Leaving the list for the release delay shows the live list.
    away();
    main.advance(TopProcessHoverFreeze::releaseDelay);
    EXPECT_FALSE(view->hoverFreeze().isFrozen());
    view->setRenderState(stateWith({a, b, c, d, e}));
    expectShows({"alpha", "bravo", "charlie", "delta", "echo"}, "released");

    // A press on a row's ×, a sample that moves the rows while the button is down, then the
    // release: one request, for the row pressed, and the list shows the new sample.
    auto* button = shownRows()[2]->terminateButton();
    ASSERT_NE(button, nullptr);
    const QPoint onButton = panel->mapFromGlobal(button->mapToGlobal(button->rect().center()));
    QCursor::setPos(panel->mapToGlobal(onButton));
    settle();
    QTest::mousePress(panel->windowHandle(), Qt::LeftButton, {}, onButton);
    settle();
    view->setRenderState(stateWith({c, e, d, g, h}));
    view->setRenderState(stateWith({h, g, f, e, d}));
    QTest::mouseRelease(panel->windowHandle(), Qt::LeftButton, {}, onButton);
    main.runPending();
    // Either the new sample, or the list held again for the row now under the pointer.
    expectShows(view->hoverFreeze().isFrozen() &&
                        view->hoverFreeze().hoveredID() == std::optional<std::string>(c.id())
                    ? std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo"}
                    : std::vector<std::string>{"hotel", "golf", "foxtrot", "echo", "delta"},
                "a press on × during updates");
    EXPECT_EQ(terminated, std::vector<std::string>{c.id()});
    away();
    main.advance(TopProcessHoverFreeze::releaseDelay);
    view->setRenderState(stateWith({h, g, f, e, d}));
    expectShows({"hotel", "golf", "foxtrot", "echo", "delta"}, "after the press");
    // Removed rows are gone for good once the event loop has run.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view->topProcesses()->findChildren<TopProcessRow*>().size(), 5);
}

// The pointer rests on the first row's ×; a sample drops that row, and another row comes under
// the still pointer, either a new one or one that slides up. The list holds for the row now
// under the pointer, and a click there ends nothing: the user aimed at the row that left. Once
// the pointer moves, the row under it is the one a click ends.
TEST_F(TopProcessListTest, AClickUnderAStillPointerEndsOnlyTheRowItMovedOnto) {
    const auto a = listRow(11, "alpha", 5.0);
    const auto b = listRow(12, "bravo", 4.0);
    const auto c = listRow(13, "charlie", 3.0);
    const auto d = listRow(14, "delta", 2.0);
    const auto e = listRow(15, "echo", 1.0);
    const auto f = listRow(16, "foxtrot", 0.9);
    const auto g = listRow(17, "golf", 0.8);
    const struct {
        const char* name;
        std::vector<PopoverTopProcessState> next;
        PopoverTopProcessState underPointer;
    } cases[] = {
        {"a row slides up", {b, c, d, e, f}, b},
        {"a new row arrives", {f, b, c, d, e}, f},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        SetUp();
        terminated.clear();
        ASSERT_NO_FATAL_FAILURE(open(stateWith({a, b, c, d, e})));
        auto* button = shownRows()[0]->terminateButton();
        ASSERT_NE(button, nullptr);
        const QPoint onButton = centreOf(button);
        pointAt(onButton);
        ASSERT_EQ(view->hoverFreeze().hoveredID(), a.id());

        view->setRenderState(stateWith(k.next));
        settle();
        // Held again, for the row now under the pointer.
        EXPECT_EQ(view->hoverFreeze().hoveredID(), k.underPointer.id());
        ASSERT_EQ(shownRows()[0]->item().id(), k.underPointer.id());
        view->setRenderState(stateWith({g, k.next[4], k.next[3], k.next[2], k.next[0]}));
        settle();
        EXPECT_EQ(shownRows()[0]->item().id(), k.underPointer.id()) << "the list moved on";

        // A click without a move: nothing ends.
        const QPoint inPanel = panel->mapFromGlobal(view->topProcesses()->mapToGlobal(onButton));
        QTest::mouseClick(panel->windowHandle(), Qt::LeftButton, {}, inPanel);
        main.runPending();
        EXPECT_TRUE(terminated.empty());

        // The pointer moves a little on the same ×: now the click is meant for this row.
        pointAt(onButton + QPoint(1, 0));
        QTest::mouseClick(panel->windowHandle(), Qt::LeftButton, {}, inPanel + QPoint(1, 0));
        main.runPending();
        EXPECT_EQ(terminated, std::vector<std::string>{k.underPointer.id()});
        away();
        main.advance(TopProcessHoverFreeze::releaseDelay);
        panel.reset();
    }
}

using uitest::pressKey;

// A row is ended by Return, by Space or by a click on its ×, and another row comes into its
// slot: one that slides up, or the same name and pid now held by another process. No input
// ends that row (Return, Space, a held key's repeats, a click without a move of the pointer)
// until the user arms the × again with Tab or a move; then only the row armed for ends.
TEST_F(TopProcessListTest, TheSlotOfAnEndedRowTakesNoInputUntilArmedAgain) {
    auto a = listRow(11, "alpha", 5.0);
    a.process.startTimeTicks = 1100;
    auto b = listRow(12, "bravo", 4.0);
    b.process.startTimeTicks = 1200;
    auto c = listRow(13, "charlie", 3.0);
    c.process.startTimeTicks = 1300;
    auto aAgain = a; // pid 11 taken again by another "alpha"
    aAgain.process.startTimeTicks = 9900;
    enum class End { returnKey, space, click };
    const struct {
        const char* name;
        std::vector<PopoverTopProcessState> next;
        PopoverTopProcessState inSlot;
    } slides[] = {
        {"a row slides up", {b, c}, b},
        {"its pid is taken again", {aAgain, b, c}, aAgain},
    };
    const std::pair<End, const char*> ends[] = {{End::returnKey, "ended by Return"},
                                                {End::space, "ended by Space"},
                                                {End::click, "ended by a click"}};
    // The keys that press a focused button, and (absent) a click without a move.
    const std::pair<std::optional<uitest::ButtonKey>, const char*> inputs[] = {
        {uitest::ButtonKey::returnKey, "Return"},
        {uitest::ButtonKey::space, "Space"},
        {uitest::ButtonKey::heldReturn, "held Return"},
        {uitest::ButtonKey::heldSpace, "held Space"},
        {std::nullopt, "a click without a move"},
    };
    for (const auto& slide : slides) {
        for (const auto& [end, endName] : ends) {
            for (const auto& [input, inputName] : inputs) {
                SCOPED_TRACE(std::string(slide.name) + ", " + endName + ", then " + inputName);
                SetUp();
                terminated.clear();
                terminatedStarts.clear();
                ASSERT_NO_FATAL_FAILURE(open(stateWith({a, b, c})));
                panel->activateWindow();
                ASSERT_TRUE(uitest::waitFor([&] { return panel->isActiveWindow(); }));
                view->setFocus(Qt::OtherFocusReason);
                const QPoint onButton = centreOf(shownRows()[0]->terminateButton());
                const QPoint inPanel =
                    panel->mapFromGlobal(view->topProcesses()->mapToGlobal(onButton));
                const auto tabTo = [&](QWidget* target) {
                    for (int i = 0; i < 16 && QApplication::focusWidget() != target; ++i) {
                        pressKey(Qt::Key_Tab, view);
                    }
                    return QApplication::focusWidget() == target;
                };

                // The user chooses alpha and ends it.
                if (end == End::click || !input) {
                    pointAt(onButton);
                } else {
                    away();
                }
                if (end == End::click) {
                    QTest::mouseClick(panel->windowHandle(), Qt::LeftButton, {}, inPanel);
                } else {
                    ASSERT_TRUE(tabTo(shownRows()[0]->terminateButton()));
                    pressKey(end == End::space ? Qt::Key_Space : Qt::Key_Return, view);
                }
                main.runPending();
                ASSERT_EQ(terminated, std::vector<std::string>{a.id()});

                // Another row comes into the slot.
                view->setRenderState(stateWith(slide.next));
                settle();
                ASSERT_EQ(shownRows()[0]->item(), slide.inSlot);

                if (input) {
                    uitest::pressButtonKey(*input, view);
                } else {
                    QTest::mouseClick(panel->windowHandle(), Qt::LeftButton, {}, inPanel);
                }
                main.runPending();
                EXPECT_EQ(terminated, std::vector<std::string>{a.id()}) << "nothing re-armed";

                // The user arms the slot's × again: it ends the row it shows now, and only it.
                if (end == End::click) {
                    pointAt(onButton + QPoint(1, 0));
                    QTest::mouseClick(panel->windowHandle(), Qt::LeftButton, {},
                                      inPanel + QPoint(1, 0));
                } else {
                    ASSERT_TRUE(tabTo(shownRows()[0]->terminateButton()));
                    pressKey(end == End::space ? Qt::Key_Space : Qt::Key_Return, view);
                }
                main.runPending();
                EXPECT_EQ(terminated, (std::vector<std::string>{a.id(), slide.inSlot.id()}));
                EXPECT_EQ(terminatedStarts,
                          (std::vector<std::optional<std::uint64_t>>{
                              a.process.startTimeTicks, slide.inSlot.process.startTimeTicks}));
                away();
                main.advance(TopProcessHoverFreeze::releaseDelay);
                panel.reset();
            }
        }
    }
}

// A hover that asks for an update while one runs (the row under the pointer is hidden, so it
// hears the pointer leave at once): the inner update runs after the outer one, and the list ends
// with the newest rows and no other.
TEST_F(TopProcessListTest, AnUpdateAskedForDuringAnUpdateRunsAfterIt) {
    ASSERT_NO_FATAL_FAILURE(open(stateWith({})));
    TopProcessList* list = nullptr;
    int reentries = 0;
    TopProcessRow::Callbacks callbacks;
    callbacks.onHover = [&](const std::string& id, bool entered) {
        if (!entered && id == listRow(1, "one", 3).id() && reentries++ == 0) {
            list->setItems({listRow(7, "seven", 1), listRow(8, "eight", 1)}, std::nullopt);
        }
    };
    TopProcessList own(callbacks, &resolver, view->topProcesses()->parentWidget());
    list = &own;
    own.setGeometry(view->topProcesses()->geometry());
    own.show();
    own.raise();
    own.setItems({listRow(1, "one", 3), listRow(2, "two", 2)}, std::nullopt);
    own.layout()->activate();
    const QRect first = own.rows()[0]->geometry();
    QCursor::setPos(own.mapToGlobal(QPoint(40, first.center().y())));
    settle();
    own.setItems({listRow(4, "four", 3), listRow(5, "five", 2), listRow(6, "six", 1)},
                 std::nullopt);
    settle();
    EXPECT_EQ(reentries, 1);
    std::vector<std::string> names;
    for (auto* r : own.rows()) {
        names.push_back(r->nameText().toStdString());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"seven", "eight"}));
    int visible = 0;
    for (auto* r : own.findChildren<TopProcessRow*>(Qt::FindDirectChildrenOnly)) {
        visible += r->isVisible() ? 1 : 0;
    }
    EXPECT_EQ(visible, 2);
}

} // namespace
} // namespace voltaro
