#include "ui/shell/voltaro_app.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <malloc.h>
#include <unistd.h>

namespace {

// The resident memory that is not a mapped file: the heap, the stacks.
std::size_t anonymousResidentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) {
        return 0;
    }
    unsigned long size = 0;
    unsigned long resident = 0;
    unsigned long shared = 0;
    const bool read = std::fscanf(statm, "%lu %lu %lu", &size, &resident, &shared) == 3;
    std::fclose(statm);
    if (!read || resident < shared) {
        return 0;
    }
    return (resident - shared) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The program idles for days in the tray, between short bursts that allocate a lot and free it
// again (the history reload at start, a week read for the details window). The C library keeps
// what was freed inside its arenas, where a few live blocks pin the pages around them, so the
// resident memory would stay at the high-water mark of the last burst. Twice a minute, when the
// resident heap grew by more than a little since the last hand-back and much of the heap is free,
// the free pages go back to the system. Not on every look, and not again while nothing grew:
// handing pages back interrupts every processor the program's threads ran on, and the pages the
// next cycles touch again must be faulted back in.
void returnFreedMemoryAfterBursts() {
    constexpr std::size_t kGrowth = 2u << 20;
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(timer, &QTimer::timeout, [afterLastTrim = std::size_t{0}]() mutable {
        const std::size_t resident = anonymousResidentBytes();
        if (resident < afterLastTrim) {
            afterLastTrim = resident;
            return;
        }
        if (resident - afterLastTrim > kGrowth && ::mallinfo2().fordblks > kGrowth) {
            ::malloc_trim(0);
            afterLastTrim = anonymousResidentBytes();
        }
    });
    timer->start(std::chrono::seconds(30));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(returnFreedMemoryAfterBursts)

int main(int argc, char** argv) {
    // Each thread that allocates would otherwise get an arena of its own (up to eight per
    // processor), and every arena keeps its own free memory, pinned by the few blocks that live
    // on; the program's threads allocate little and seldom at the same time, so they share one.
    ::mallopt(M_ARENA_MAX, 1);
    return voltaro::runVoltaroApplication(argc, argv);
}
