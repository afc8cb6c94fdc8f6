#include "runtime/heap_release.h"

#include <atomic>
#include <cstdint>
#include <malloc.h>
#include <unistd.h>

namespace voltaro {
namespace {

// The end of the heap after the last hand-back. The program runs one arena (main.cpp), which
// grows and shrinks at the program break, so the break tells the heap's size without the walk
// over every free block that mallinfo2 makes.
std::atomic<std::uintptr_t> breakAfterLastRelease{0};
// The end of the heap just before the last hand-back made by the periodic look; zero after a
// hand-back that follows a burst that has ended.
std::atomic<std::uintptr_t> breakBeforeLastPeriodicRelease{0};

std::uintptr_t heapEnd() {
    return reinterpret_cast<std::uintptr_t>(::sbrk(0));
}

void trimHeap() {
    ::malloc_trim(0);
    breakAfterLastRelease = heapEnd();
}

} // namespace

void configureProgramHeap() {
    ::mallopt(M_ARENA_MAX, 1);
}

void releaseFreedHeapMemory() {
    trimHeap();
    breakBeforeLastPeriodicRelease = 0;
}

void releaseFreedHeapMemoryIfGrown(std::size_t growth) {
    const std::uintptr_t end = heapEnd();
    const std::uintptr_t after = breakAfterLastRelease;
    if (end <= after) {
        breakAfterLastRelease = end;
        return;
    }
    if (end - after <= growth) {
        return;
    }
    // A heap that grew back to no more than it held before the last look handed its pages back
    // is the working set of something that recurs (an open window refreshing its charts): it
    // would fault the same pages in again at once. Whoever ends that work hands them back.
    const std::uintptr_t before = breakBeforeLastPeriodicRelease;
    if (before != 0 && end <= before + growth) {
        return;
    }
    // Only a heap that grew is walked, to learn whether what it grew by is free again.
    if (::mallinfo2().fordblks > growth) {
        trimHeap();
        breakBeforeLastPeriodicRelease = end;
    }
}

} // namespace voltaro
