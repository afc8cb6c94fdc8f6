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
};

// <sysRoot>/firmware/acpi/platform_profile, the file the helper switches: on when it reads
// "low-power", or "quiet" where "low-power" is not among platform_profile_choices.
class PlatformProfileLowPowerModeState final : public LowPowerModeState {
public:
    explicit PlatformProfileLowPowerModeState(std::string sysRoot = "/sys");
    bool isLowPowerModeEnabled() const override { return profile_.isLowPowerModeEnabled(); }

private:
    PlatformProfile profile_;
};

} // namespace voltaro
