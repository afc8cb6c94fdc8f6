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

std::uintptr_t heapEnd() {
    return reinterpret_cast<std::uintptr_t>(::sbrk(0));
}

} // namespace

void releaseFreedHeapMemory() {
    ::malloc_trim(0);
    breakAfterLastRelease = heapEnd();
}

void releaseFreedHeapMemoryIfGrown(std::size_t growth) {
    const std::uintptr_t end = heapEnd();
    const std::uintptr_t after = breakAfterLastRelease;
    if (end <= after) {
        breakAfterLastRelease = end;
        return;
    }
    // Only a heap that grew is walked, to learn whether what it grew by is free again.
    if (end - after > growth && ::mallinfo2().fordblks > growth) {
        releaseFreedHeapMemory();
    }
}

} // namespace voltaro
