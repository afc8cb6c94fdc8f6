#include "ui/shell/display_change_watch.h"

#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>
#include <memory>

namespace voltaro {
namespace {

TEST(DisplayChangeWatchTest, ScreensAddedRemovedOrResizedAreEachOneChange) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    ASSERT_NE(application, nullptr);
    int changes = 0;
    auto context = std::make_unique<QObject>();
    watchDisplayChanges(context.get(), [&] { ++changes; });

    // The platform's own announcements, as a display being plugged in, resized and unplugged.
    Q_EMIT screen->geometryChanged(QRect(0, 0, 1920, 1080));
    EXPECT_EQ(changes, 1);
    Q_EMIT application->screenAdded(screen);
    EXPECT_EQ(changes, 2);
    Q_EMIT application->screenRemoved(screen);
    EXPECT_EQ(changes, 3);

    // Gone with its context: later changes reach no one.
    context.reset();
    Q_EMIT screen->geometryChanged(QRect(0, 0, 1280, 720));
    Q_EMIT application->screenAdded(screen);
    EXPECT_EQ(changes, 3);
}

} // namespace
} // namespace voltaro
