#pragma once

#include "core/drain_snapshot.h"
#include "naming/process_presentation_context.h"
#include "naming/row_distinction.h"
#include "platform/user_names.h"
#include "sampling/frontend_aggregation_store.h"
#include "sampling/render_states.h"

#include <set>
#include <span>
#include <string>
#include <vector>

namespace voltaro {

// The popover rows last built, with the last hour's total energy they were built with.
struct CachedPopoverSummary {
    std::vector<PopoverTopProcessState> topProcesses;
    double recentHourPowerWh = 0.0;

    static const CachedPopoverSummary& empty();

    friend bool operator==(const CachedPopoverSummary&, const CachedPopoverSummary&) = default;
};

// At most five rows of the live snapshot's process groups, named with the memory of the
// presentation snapshots (the live snapshot alone when there are none): the system's rows folded
// into one, dismissed rows left out, ordered by power, then by last-hour energy, then by the
// grouping's order. A snapshot taken without the energy counters measures no process's power:
// its rows are ordered by processor use, then by the grouping's order. Reads only its arguments.
// With `representativesByID`, also gives the member each kept group row is drawn from (a grouped
// row's synthetic pid hides it, and its subprocesses leave it out), keyed by row id. A kept row
// that shares its name with another row of the snapshot, shown or not, says what sets it apart
// from all of them, with users named by `userName`. The hour's energies are read by row identity.
std::vector<PopoverTopProcessState>
buildPopoverTopProcesses(const FrontendHourSummary& hourSummary, const DrainSnapshot& liveSnapshot,
                         std::span<const DrainSnapshot> presentationSnapshots,
                         const std::set<std::string>& dismissedProcessRowIDs,
                         const std::set<std::string>& terminatingProcessRowIDs,
                         StringMap<ProcessDrain>* representativesByID = nullptr,
                         const UserNameLookup& userName = userNameOf);

} // namespace voltaro
