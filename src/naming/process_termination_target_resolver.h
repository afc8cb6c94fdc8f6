#pragma once

#include <cstdint>
#include <span>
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

} // namespace voltaro::ProcessTerminationTargetResolver
