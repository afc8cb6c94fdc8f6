#pragma once

#include "platform/unique_fd.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voltaro {

// The ACPI platform profile, <sysRoot>/firmware/acpi/platform_profile, which power-profiles-daemon
// drives too. The low-power mode is on when it reads "low-power", or "quiet" on machines whose
// choices (platform_profile_choices) have no "low-power".
class PlatformProfile {
public:
    static constexpr std::string_view lowPowerName = "low-power";
    static constexpr std::string_view quietName = "quiet";
    // What switching the low-power mode off writes.
    static constexpr std::string_view balancedName = "balanced";

    explicit PlatformProfile(std::string sysRoot = "/sys");

    const std::string& path() const { return path_; }
    // Whether the machine has platform profiles (a link in the file's place counts: writing
    // refuses it).
    bool exists() const;
    // The attribute opened for reading without waiting and without following a link; empty
    // unless it is a regular file (a FIFO in its place would block an ordinary open).
    UniqueFd openForReading() const;
    // The profile now; absent when it cannot be read.
    std::optional<std::string> current() const;
    // The profiles the firmware offers, in its order.
    std::vector<std::string> choices() const;
    // The profile that means low power on this machine.
    std::string lowPowerProfile() const;
    bool isLowPower(std::string_view profile) const;

    // The profile now is the low-power one.
    bool isLowPowerModeEnabled() const;

    // Writes `profile` through a descriptor opened without following a link. Absent on success,
    // otherwise what went wrong. Whether the firmware took it shows only when read back.
    std::optional<std::string> write(std::string_view profile) const;

private:
    std::string path_;
    std::string choicesPath_;
};

} // namespace voltaro
