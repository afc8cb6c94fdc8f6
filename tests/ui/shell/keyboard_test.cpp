#include "core/executors.h"
#include "ui/components/focus_ring.h"
#include "ui/components/palette.h"
#include "ui/details/details_header.h"
#include "ui/details/details_process_panel.h"
#include "ui/details/details_window.h"
#include "ui/shell/menu_popover_view.h"
#include "ui/support/ui_test_support.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <gtest/gtest.h>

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
    // Shortcuts are not typing.
    search->clearFocus();
    window.setFocus(Qt::OtherFocusReason);
    press(Qt::Key_W, QStringLiteral("w"), Qt::ControlModifier);
    EXPECT_EQ(search->text(), QStringLiteral("firex"));
}

} // namespace
} // namespace voltaro
