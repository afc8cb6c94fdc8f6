#pragma once

#include <cstddef>

namespace voltaro {

// The program idles for days in the tray, between short bursts that allocate a lot and free it
// again (the history reload at start, a week read for the details window). The C library keeps
// what was freed inside its heap, where a few live blocks pin the pages around them, so the
// resident memory would stay at the high-water mark of the last burst.

// Sets the heap up as the program runs it; before the first thread starts. Each thread that
// allocates would otherwise get an arena of its own (up to eight per processor), and every arena
// keeps its own free memory, pinned by the few blocks that live on; the program's threads
// allocate little and seldom at the same time, so they share one.
void configureProgramHeap();

// Hands the heap's free pages back to the system, after a burst, and notes how much stayed.
void releaseFreedHeapMemory();

// The periodic look: hands them back only when the heap grew by more than `growth` since the
// last hand-back, holds that much free, and did not merely grow back to what it held before the
// last look's hand-back. Not on every look: handing pages back interrupts every processor the
// program's threads ran on (costly on a loaded machine), and a burst that comes again (a details
// window rebuilding its charts) would fault the same pages back in each time; a heap that does
// not grow reuses them instead, until the work ends and hands them back itself.
void releaseFreedHeapMemoryIfGrown(std::size_t growth);

} // namespace voltaro
