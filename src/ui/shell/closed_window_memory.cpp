#include "ui/shell/closed_window_memory.h"

#include "runtime/heap_release.h"

#include <QObject>
#include <QTimer>

#include <memory>

namespace voltaro {

void releaseMemoryWhenDestroyed(QObject* window, QObject* context, ResidentFilePages mappedBefore) {
    auto before = std::make_shared<const ResidentFilePages>(std::move(mappedBefore));
    QObject::connect(window, &QObject::destroyed, context, [context, before] {
        QTimer::singleShot(300, context, [before] {
            releaseFilePagesPagedInSince(*before);
            releaseFreedHeapMemory();
        });
    });
}

} // namespace voltaro
