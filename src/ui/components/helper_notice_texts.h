#pragma once

#include "sampling/machine_description.h"

#include <string>

namespace voltaro {

// What the helper notice says: advice this user can act on, and what is measured without the
// helper. An administrator can install the helper; anyone else learns who can and what it would
// add. Where only root may read the energy counters, the helper is what would read them; where
// the machine has none, or the helper cannot run here, the helper promises nothing for the
// readings.
struct HelperNoticeTexts {
    std::string title;
    std::string explanation;
    // Empty when there is nothing this user can do.
    std::string button;

    friend bool operator==(const HelperNoticeTexts&, const HelperNoticeTexts&) = default;
};

// What this machine measures without the helper, as one sentence; empty where the counters are
// read (everything is).
std::string measuredWithoutHelper(const MachineDescription& machine);

// What the helper would add on this machine, as the end of a sentence.
std::string whatTheHelperAdds(const MachineDescription& machine);

// Whether the notice is shown: the helper waits for its install, or it cannot run here while
// process power is not measured (the notice says why).
bool helperNoticeShown(bool requiresApproval, const MachineDescription& machine);

HelperNoticeTexts helperNoticeTexts(bool restartRequired, const MachineDescription& machine);

} // namespace voltaro
