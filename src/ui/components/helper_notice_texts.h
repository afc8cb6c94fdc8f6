#pragma once

#include "platform/energy_counters.h"

#include <string>

namespace voltaro {

// What the helper notice says: advice this user can act on, and what is measured without the
// helper. An administrator can install the helper; anyone else learns who can and what it would
// add. Where only root may read the energy counters, the helper is what would read them; where
// the machine has none, the helper promises nothing for the readings.
struct HelperNoticeTexts {
    std::string title;
    std::string explanation;
    // Empty when there is nothing this user can do.
    std::string button;

    friend bool operator==(const HelperNoticeTexts&, const HelperNoticeTexts&) = default;
};

// What this machine measures without the helper, as one sentence; empty where the counters are
// read (everything is). `batteryPresent` false: no battery was found.
std::string measuredWithoutHelper(bool batteryPresent, EnergyCounterAccess counters);

HelperNoticeTexts helperNoticeTexts(bool restartRequired, bool userIsAdministrator,
                                    EnergyCounterAccess counters, bool batteryPresent = true);

} // namespace voltaro
