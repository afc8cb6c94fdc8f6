#pragma once

#include <cstddef>
#include <optional>

namespace voltaro {

// The program idles for days in the tray, between short bursts that allocate a lot and free it
// again (the history reload at start, a week read for the details window, a build's thousands of
// processes). The C library keeps what was freed inside its heap, where a few live blocks pin the
// pages around them, so the resident memory would stay at the high-water mark of the last burst.

// Sets the heap up as the program runs it; before the first thread starts. Each thread that
// allocates would otherwise get an arena of its own (up to eight per processor), and every arena
// keeps its own free memory, pinned by the few blocks that live on; the program's threads
// allocate little and seldom at the same time, so they share one.
void configureProgramHeap();

// Hands the heap's free pages back to the system, after a burst, and notes how much stayed.
void releaseFreedHeapMemory();

// The periodic look: hands them back when the heap holds more than `growth` bytes of free,
// resident pages beyond what stayed after the last hand-back (see HeapReleaseDecision).
void releaseFreedHeapMemoryIfGrown(std::size_t growth);

// The program's growth for the periodic look. A burst's pages go back when it ends
// (ProcessBurstEnd); a smaller growth hands back pages an aged heap's cycles fault in again, and a
// hand-back of a heap a burst cut up costs milliseconds.
constexpr std::size_t kHeapLookGrowth = std::size_t{2} << 20;

// The heap's resident pages, in bytes, and of them those its live blocks do not take.
struct HeapPages {
    std::size_t resident = 0;
    std::size_t free = 0;
};

// The heap's pages as they are now. The heap is the program's one arena at the program break
// (configureProgramHeap); none where it cannot be measured.
std::optional<HeapPages> residentHeapPages();

// When a burst of processes has ended: the rows a cycle reads fall far below the most since the
// last end. The burst's freed pages can then go back at once rather than at a periodic look.
class ProcessBurstEnd {
public:
    // Whether the cycle that read `rows` rows ends a burst.
    bool ended(std::size_t rows);

private:
    std::size_t most_ = 0;
};

// When the periodic look hands free pages back. Not on every look that finds some: handing pages
// back interrupts every processor the program's threads ran on (costly on a loaded machine), and
// work that recurs (an open window rebuilding its charts each second) faults the same pages in
// again at once. Pages faulted in again by the next look are such a working set: the looks after
// leave them alone, twice as many each time they come back, until a hand-back stays or whoever
// ends that work hands them back itself. A look that finds far more than that working set (a
// burst ended while the work recurs) hands them back all the same, and so does one that finds
// blocks freed on pages that stayed resident since the last hand-back (what a burst held, let go
// over the seconds after it): no work faulted those in again.
class HeapReleaseDecision {
public:
    // Whether the look that finds the heap's pages at `pages` hands the free ones back.
    bool shouldRelease(HeapPages pages, std::size_t growth);
    // After a hand-back, the heap's pages are `pages` (the free ones held in blocks too small to
    // give up a whole page); `periodic` when the look made it, false when the end of a burst did.
    void released(HeapPages pages, bool periodic);

    // The most looks left alone in a row: a hand-back now and then even while work recurs.
    static constexpr int kLongestWait = 16;

private:
    std::size_t freeAfterRelease_ = 0;
    std::size_t residentAfterRelease_ = 0;
    bool lastLookReleased_ = false;
    int wait_ = 0;
    int looksToWait_ = 0;
    // What the recurring work faulted back by the look after the last periodic hand-back.
    std::size_t recurring_ = 0;
};

} // namespace voltaro
