#include "runtime/heap_release.h"

#include <atomic>
#include <malloc.h>

namespace voltaro {
namespace {

// The heap's size (what it took from the system, freed blocks included) after the last hand-back.
std::atomic<std::size_t> heapAfterLastRelease{0};

} // namespace

void releaseFreedHeapMemory() {
    ::malloc_trim(0);
    heapAfterLastRelease = ::mallinfo2().arena;
}

void releaseFreedHeapMemoryIfGrown(std::size_t growth) {
    const auto heap = ::mallinfo2();
    const std::size_t after = heapAfterLastRelease;
    if (heap.arena <= after) {
        heapAfterLastRelease = heap.arena;
        return;
    }
    if (heap.arena - after > growth && heap.fordblks > growth) {
        releaseFreedHeapMemory();
    }
}

} // namespace voltaro
