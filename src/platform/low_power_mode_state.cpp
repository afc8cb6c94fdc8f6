#include "platform/low_power_mode_state.h"

#include "platform/file_read.h"

#include <sstream>

namespace voltaro {

PlatformProfileLowPowerModeState::PlatformProfileLowPowerModeState(std::string sysRoot)
    : profileFolder_(std::move(sysRoot) + "/firmware/acpi/") {}

bool PlatformProfileLowPowerModeState::isLowPowerModeEnabled() const {
    const auto profile = readAttributeText(profileFolder_ + "platform_profile");
    if (!profile) {
        return false;
    }
    if (*profile == "low-power") {
        return true;
    }
    if (*profile != "quiet") {
        return false;
    }
    std::istringstream choices(
        readAttributeText(profileFolder_ + "platform_profile_choices").value_or(std::string()));
    for (std::string choice; choices >> choice;) {
        if (choice == "low-power") {
            return false;
        }
    }
    return true;
}

} // namespace voltaro
