#pragma once

#include <string>

namespace voltaro {

// What the helper notice says: advice this user can act on, and what is measured without the
// helper. An administrator can install the helper; anyone else learns who can and what it would
// add. Where this process cannot read the energy counters (only root may, on current kernels),
// the battery and the total are measured but no process's power is, and the helper is what would
// read the counters.
struct HelperNoticeTexts {
    std::string title;
    std::string explanation;
    // Empty when there is nothing this user can do.
    std::string button;

    friend bool operator==(const HelperNoticeTexts&, const HelperNoticeTexts&) = default;
};

HelperNoticeTexts helperNoticeTexts(bool restartRequired, bool userIsAdministrator,
                                    bool countersReadable);

} // namespace voltaro
