#pragma once

#include <vector>

#include "core/graph_types.h"
#include "naming/process_presentation_context.h"

namespace voltaro {

// The display group of one grouped row: named by the row's canonical name (as stored, even when
// empty), else its display name; the row's energy and members come from the grouping's maps,
// keyed by the row's identity string.
ProcessGroup processGroupForRow(const ProcessDrain& row, const StringMap<double>& whByID,
                                const StringMap<std::vector<ProcessDrain>>& subprocessesByID);

// Higher energy first, then higher drain; NaN lowest. Stable.
void sortByEnergyThenDrain(std::vector<ProcessGroup>& groups);
// Higher drain first; NaN lowest. Stable.
void sortByDrain(std::vector<HiddenDrain>& hidden);

} // namespace voltaro
