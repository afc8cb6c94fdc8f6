#include "sampling/machine_description.h"

namespace voltaro {

BatteryPresence batteryPresence(bool found, bool discharging, bool foundBefore) {
    if (found) {
        return discharging ? BatteryPresence::discharging : BatteryPresence::onMains;
    }
    return foundBefore ? BatteryPresence::gone : BatteryPresence::none;
}

TotalSource totalSource(bool onBattery, std::optional<double> dischargeW,
                        std::optional<double> platformW, bool countersRead) {
    if (onBattery && dischargeW && *dischargeW > 0.2) {
        return TotalSource::discharge;
    }
    // The platform counter is one of the energy counters: it reads only when they do.
    if (countersRead && platformW && *platformW > 0.0) {
        return TotalSource::platformCounter;
    }
    return countersRead ? TotalSource::countersEstimate : TotalSource::none;
}

HelperAvailability helperAvailability(bool packaged, bool systemdRunning, bool administrator,
                                      bool installed) {
    if (!packaged) {
        return HelperAvailability::notUsedHere;
    }
    if (!systemdRunning) {
        return HelperAvailability::noSystemd;
    }
    if (!administrator) {
        return HelperAvailability::notAdministrator;
    }
    return installed ? HelperAvailability::usable : HelperAvailability::notInstalled;
}

} // namespace voltaro
