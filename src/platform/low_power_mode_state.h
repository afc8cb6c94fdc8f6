#pragma once

#include <string>

namespace voltaro {

// Whether the machine's low-power mode is on.
class LowPowerModeState {
public:
    virtual ~LowPowerModeState() = default;
    // False when the state cannot be read.
    virtual bool isLowPowerModeEnabled() const = 0;
};

// <sysRoot>/firmware/acpi/platform_profile: on when it reads "low-power", or "quiet" where
// "low-power" is not among platform_profile_choices.
class PlatformProfileLowPowerModeState final : public LowPowerModeState {
public:
    explicit PlatformProfileLowPowerModeState(std::string sysRoot = "/sys");
    bool isLowPowerModeEnabled() const override;

private:
    std::string profileFolder_;
};

} // namespace voltaro
