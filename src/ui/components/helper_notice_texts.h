#pragma once

#include <string>

namespace voltaro {

// What the helper notice says: advice this user can act on. An administrator can install the
// helper; anyone else learns who can and what it would add, since readings work without it.
struct HelperNoticeTexts {
    std::string title;
    std::string explanation;
    // Empty when there is nothing this user can do.
    std::string button;

    friend bool operator==(const HelperNoticeTexts&, const HelperNoticeTexts&) = default;
};

HelperNoticeTexts helperNoticeTexts(bool restartRequired, bool userIsAdministrator);

} // namespace voltaro
