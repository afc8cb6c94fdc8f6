#pragma once

class QObject;

namespace voltaro {

// Once `window` is destroyed, hands the heap's freed pages back a moment later, when what the
// window held (widgets, charts, caches freed behind it) is gone: otherwise the idle program keeps
// the window's high-water mark for days. Nothing happens if `context` is destroyed first.
void releaseMemoryWhenDestroyed(QObject* window, QObject* context);

} // namespace voltaro
