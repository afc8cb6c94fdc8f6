#pragma once

#include "platform/platform_profile.h"

#include <string>

namespace voltaro {

// Whether the machine's low-power mode is on.
class LowPowerModeState {
public:
    virtual ~LowPowerModeState() = default;
    // False when the state cannot be read.
    virtual bool isLowPowerModeEnabled() const = 0;
    // Whether the machine has a low-power mode to switch at all.
    virtual bool hasPlatformProfiles() const { return true; }
};

// <sysRoot>/firmware/acpi/platform_profile, the file the helper switches: on when it reads
// "low-power", or "quiet" where "low-power" is not among platform_profile_choices.
class PlatformProfileLowPowerModeState final : public LowPowerModeState {
public:
    explicit PlatformProfileLowPowerModeState(std::string sysRoot = "/sys");
    bool isLowPowerModeEnabled() const override { return profile_.isLowPowerModeEnabled(); }
    bool hasPlatformProfiles() const override { return profile_.exists(); }

private:
    PlatformProfile profile_;
};

} // namespace voltaro
