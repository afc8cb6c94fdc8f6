/*
 * Waits for the window's destroyed signal, then 300 ms more, before asking the heap to release its
 * freed memory.
 */
#include "ui/shell/closed_window_memory.h"

#include "runtime/heap_release.h"

#include <QObject>
#include <QTimer>

namespace voltaro {

void releaseMemoryWhenDestroyed(QObject* window, QObject* context) {
    QObject::connect(window, &QObject::destroyed, context, [context] {
        QTimer::singleShot(300, context, [] { releaseFreedHeapMemory(); });
    });
}

} // namespace voltaro
