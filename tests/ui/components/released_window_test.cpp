// A window that spends most of its life hidden gives back its native window once hidden, and
// shows as before when asked again.

#include "ui/components/shell_widgets.h"

#include <QCoreApplication>
#include <QWindow>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

TEST(ReleasedWhenHiddenWindow, HidingGivesBackTheNativeWindowAndShowingMakesItAgain) {
    ReleasedWhenHiddenWindow window(nullptr, Qt::Window);
    window.resize(120, 80);
    for (int round = 0; round < 2; ++round) {
        window.show();
        QCoreApplication::processEvents();
        ASSERT_NE(window.windowHandle(), nullptr) << round;
        EXPECT_TRUE(window.windowHandle()->isVisible()) << round;
        EXPECT_EQ(window.size(), QSize(120, 80)) << round;

        window.hide();
        QCoreApplication::processEvents();
        EXPECT_EQ(window.windowHandle(), nullptr) << round;
        EXPECT_FALSE(window.testAttribute(Qt::WA_WState_Created)) << round;
    }

    // Shown again before the release ran: the window stays.
    window.show();
    window.hide();
    window.show();
    QCoreApplication::processEvents();
    ASSERT_NE(window.windowHandle(), nullptr);
    EXPECT_TRUE(window.isVisible());
}

} // namespace
} // namespace voltaro
