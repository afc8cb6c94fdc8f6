#include "runtime/heap_release.h"

#include "core/spare_capacity.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace voltaro {
namespace {

// Where the heap starts; it never moves once the first block was taken from it.
std::uintptr_t heapStart() {
    static std::atomic<std::uintptr_t> start{0};
    if (const std::uintptr_t known = start.load(); known != 0) {
        return known;
    }
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return 0;
    }
    char line[512];
    std::uintptr_t found = 0;
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        if (std::strstr(line, "[heap]") != nullptr) {
            unsigned long long first = 0;
            if (std::sscanf(line, "%llx-", &first) == 1) {
                found = static_cast<std::uintptr_t>(first);
            }
            break;
        }
    }
    std::fclose(maps);
    start = found;
    return found;
}

std::mutex decisionMutex;
HeapReleaseDecision decision;

} // namespace

bool HeapReleaseDecision::shouldRelease(HeapPages pages, std::size_t growth) {
    const bool lastLookReleased = std::exchange(lastLookReleased_, false);
    if (pages.free <= freeAfterRelease_ + growth) {
        freeAfterRelease_ = std::min(freeAfterRelease_, pages.free);
        residentAfterRelease_ = std::min(residentAfterRelease_, pages.resident);
        wait_ = 0;
        if (lastLookReleased) {
            // What the last look handed back stayed away: no work of that size recurs.
            looksToWait_ = 0;
        }
        return false;
    }
    const std::size_t grew = pages.free - freeAfterRelease_;
    // Of the free pages, those faulted in since the hand-back; the rest were resident then, under
    // blocks freed since.
    const std::size_t faulted = std::min(
        grew, pages.resident > residentAfterRelease_ ? pages.resident - residentAfterRelease_ : 0);
    if (grew - faulted <= growth) {
        if (lastLookReleased) {
            recurring_ = faulted;
            looksToWait_ = std::clamp(looksToWait_ * 2, 1, kLongestWait);
            wait_ = looksToWait_;
            return false;
        }
        // Far more than the recurring work faulted back by a look: a burst ended beside it, and
        // its pages would otherwise stay for as long as the wait.
        if (wait_ > 0 && faulted <= 2 * recurring_ + growth) {
            --wait_;
            return false;
        }
    }
    lastLookReleased_ = true;
    return true;
}

void HeapReleaseDecision::released(HeapPages pages, bool periodic) {
    freeAfterRelease_ = pages.free;
    residentAfterRelease_ = pages.resident;
    if (!periodic) {
        lastLookReleased_ = false;
        wait_ = 0;
        looksToWait_ = 0;
    }
}

bool ProcessBurstEnd::ended(std::size_t rows) {
    most_ = std::max(most_, rows);
    if (farBeyond(most_, rows)) {
        most_ = rows;
        return true;
    }
    return false;
}

std::optional<HeapPages> residentHeapPages() {
    const std::uintptr_t start = heapStart();
    if (start == 0) {
        return std::nullopt;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t end =
        (reinterpret_cast<std::uintptr_t>(::sbrk(0)) + page - 1) & ~(page - 1);
    if (end <= start) {
        return std::nullopt;
    }
    std::vector<unsigned char> pages((end - start) / page);
    // Fails where another thread shrank the heap in the meantime; the next look sees it.
    if (::mincore(reinterpret_cast<void*>(start), end - start, pages.data()) != 0) {
        return std::nullopt;
    }
    const auto resident =
        static_cast<std::size_t>(std::count_if(pages.begin(), pages.end(),
                                               [](unsigned char p) { return (p & 1) != 0; })) *
        page;
    const std::size_t inUse = ::mallinfo2().uordblks;
    return HeapPages{resident, resident > inUse ? resident - inUse : 0};
}

void configureProgramHeap() {
    ::mallopt(M_ARENA_MAX, 1);
}

void releaseFreedHeapMemory() {
    std::lock_guard lock(decisionMutex);
    ::malloc_trim(0);
    decision.released(residentHeapPages().value_or(HeapPages{}), false);
}

void releaseFreedHeapMemoryIfGrown(std::size_t growth) {
    std::lock_guard lock(decisionMutex);
    const std::optional<HeapPages> pages = residentHeapPages();
    if (!pages || !decision.shouldRelease(*pages, growth)) {
        return;
    }
    ::malloc_trim(0);
    decision.released(residentHeapPages().value_or(HeapPages{}), true);
}

} // namespace voltaro
