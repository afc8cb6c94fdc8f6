#pragma once

#include <cstdint>

#include "details/graph_build_records.h"

// The two halves of carrying a cached accumulation from one prepared history to its extension,
// so that the extension can be made in place between them.
namespace voltaro::GraphBuildEngine::accumulation_steps {

// Takes out, with the previous history, the intervals that leave the window and the interval
// into the snapshot prepared anew at `rebuildStartIndex`.
void takeOutDepartedIntervals(const PreparedHistory& previous, std::int64_t newStartIndex,
                              std::int64_t rebuildStartIndex, MutableIntervalAccumulation& into);
// Adds the new history's intervals from `rebuildStartIndex` on.
void addEnteredIntervals(const PreparedHistory& history, std::int64_t rebuildStartIndex,
                         MutableIntervalAccumulation& into);
// The accumulation of `history`: the span of its prepared snapshots as tracked hours, and
// without the rounding residue of keys whose intervals all left the window.
IntervalAccumulation finish(MutableIntervalAccumulation&& accumulation,
                            const PreparedHistory& history);

} // namespace voltaro::GraphBuildEngine::accumulation_steps
