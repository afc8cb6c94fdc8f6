#include "ui/shell/window_placement.h"

#include <QWidget>
#include <QWindow>

namespace voltaro {

QRect contentRoomWithin(QWidget& window, const QRect& area) {
    // Made now, if it is not yet: its frame is the window's.
    window.winId();
    const QWindow* handle = window.windowHandle();
    return area.marginsRemoved(handle != nullptr ? handle->frameMargins() : QMargins());
}

} // namespace voltaro
