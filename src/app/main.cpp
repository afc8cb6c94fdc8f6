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
// saves. A megabyte: an idle cycle reuses what it frees and grows the free pages by far less,
// and a program that idles for days should not keep more than that of a burst's.
void returnFreedMemoryAfterBursts() {
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(timer, &QTimer::timeout,
                     [] { voltaro::releaseFreedHeapMemoryIfGrown(std::size_t{1} << 20); });
    timer->start(std::chrono::seconds(30));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(returnFreedMemoryAfterBursts)

int main(int argc, char** argv) {
    voltaro::configureProgramHeap();
    return voltaro::runVoltaroApplication(argc, argv);
}
