#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/drain_snapshot.h"

// The real process ids a terminate request on a (possibly grouped) row acts on.
namespace voltaro::ProcessTerminationTargetResolver {

// The subprocesses with a real pid, most application-like first, each pid once; without any,
// the row's own pid when it is real. A synthetic or out-of-range id is never a target.
std::vector<std::int32_t> targetPIDs(const ProcessDrain& process,
                                     std::span<const ProcessDrain> subprocesses);

// The same for a grouped row with the member it is drawn from (`representativeByID` of the
// grouping), which its subprocesses leave out and its synthetic pid hides. Without it, Quit on
// an application with helpers would end the helpers and leave the application running.
std::vector<std::int32_t> targetPIDs(const ProcessDrain& process,
                                     const ProcessDrain& representative,
                                     std::span<const ProcessDrain> subprocesses);

// What a row shows the user, as one text: its id, then each process it stands for (its own and
// its members) with the start it was sampled with, in pid order. A row of the same id that now
// shows another process (a pid taken again, a member that came or went) gives another text, so
// that an action the user aimed at one row is not carried out on what replaced it.
std::string shownProcessesIdentity(const ProcessDrain& process,
                                   std::span<const ProcessDrain> subprocesses);

} // namespace voltaro::ProcessTerminationTargetResolver
