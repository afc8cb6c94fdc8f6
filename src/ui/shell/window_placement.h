#pragma once

#include <QRect>

class QWidget;

namespace voltaro {

// The room for a top-level window's content inside `area` (a screen's room for windows): the
// area less the frame the window system draws around the window, so that the window with its
// frame fits. The frame is known once the window exists (a window manager's decorations, once it
// has been shown), which this makes sure of. Main thread.
QRect contentRoomWithin(QWidget& window, const QRect& area);

} // namespace voltaro
