#include "runtime/heap_release.h"
#include "ui/shell/voltaro_app.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstddef>

namespace {

// Twice a minute, a look whether a burst grew the heap and left it holding freed pages (the
// bursts the program knows of hand theirs back themselves). A heap that did not grow is left
// alone: what it holds free the next burst reuses, and handing it back would cost more than it
// saves.
void returnFreedMemoryAfterBursts() {
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(timer, &QTimer::timeout,
                     [] { voltaro::releaseFreedHeapMemoryIfGrown(voltaro::kHeapLookGrowth); });
    timer->start(std::chrono::seconds(30));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(returnFreedMemoryAfterBursts)

int main(int argc, char** argv) {
    voltaro::configureProgramHeap();
    return voltaro::runVoltaroApplication(argc, argv);
}
