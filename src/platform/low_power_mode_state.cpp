/*
 * Hands the sysfs root to the PlatformProfile behind both queries.
 */
#include "platform/low_power_mode_state.h"

namespace voltaro {

PlatformProfileLowPowerModeState::PlatformProfileLowPowerModeState(std::string sysRoot)
    : profile_(std::move(sysRoot)) {}

} // namespace voltaro
