#include "runtime/heap_release.h"

#include <atomic>
#include <cstdio>
#include <malloc.h>
#include <unistd.h>

namespace voltaro {
namespace {

std::atomic<std::size_t> residentAfterLastRelease{0};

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

} // namespace

void releaseFreedHeapMemory() {
    ::malloc_trim(0);
    residentAfterLastRelease = anonymousResidentBytes();
}

void releaseFreedHeapMemoryIfGrown(std::size_t growth) {
    const std::size_t resident = anonymousResidentBytes();
    const std::size_t after = residentAfterLastRelease;
    if (resident <= after) {
        residentAfterLastRelease = resident;
        return;
    }
    if (resident - after > growth && ::mallinfo2().fordblks > growth) {
        releaseFreedHeapMemory();
    }
}

} // namespace voltaro
