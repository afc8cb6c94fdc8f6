/*
 * Connects the application's screen signals and each screen's geometry signal to one callback,
 * with context as the receiver so that Qt drops the connections when it is destroyed.
 */
#include "ui/shell/display_change_watch.h"

#include <QGuiApplication>
#include <QScreen>

namespace voltaro {

void watchDisplayChanges(QObject* context, std::function<void()> changed) {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (application == nullptr) {
        return;
    }
    const auto watchScreen = [context, changed](QScreen* screen) {
        QObject::connect(screen, &QScreen::geometryChanged, context, [changed] { changed(); });
    };
    for (QScreen* screen : QGuiApplication::screens()) {
        watchScreen(screen);
    }
    QObject::connect(application, &QGuiApplication::screenAdded, context,
                     [watchScreen, changed](QScreen* screen) {
                         // A screen added later needs its own geometry connection; the loop above
                         // covered just those present at the call.
                         watchScreen(screen);
                         changed();
                     });
    QObject::connect(application, &QGuiApplication::screenRemoved, context,
                     [changed](QScreen*) { changed(); });
}

} // namespace voltaro
