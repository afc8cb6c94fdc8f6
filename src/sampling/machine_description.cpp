/*
 * Works out what a machine can measure and which source its total power should come from. Three
 * pure functions turn plain facts into a battery, total or helper state, and lookAtMachine gathers
 * such facts from the system tree under a given root and feeds them to the first two. The helper
 * state is not filled in there.
 */
#include "sampling/machine_description.h"

#include "collectors/direct_battery_status_reader.h"
#include "platform/platform_profile.h"
#include "platform/power_sources.h"
#include "platform/reading_bounds.h"

#include <cmath>
#include <memory>

namespace voltaro {

// The discharging flag matters only while a battery is found; foundBefore only tells one that
// vanished from one that was never seen.
BatteryPresence batteryPresence(bool found, bool discharging, bool foundBefore) {
    if (found) {
        return discharging ? BatteryPresence::discharging : BatteryPresence::onMains;
    }
    return foundBefore ? BatteryPresence::gone : BatteryPresence::none;
}

TotalSource totalSource(bool onBattery, std::optional<double> dischargeW,
                        std::optional<double> platformW, bool countersRead) {
    // A reading no computer draws (a driver's fault) is no total.
    const auto drawable = [](std::optional<double> w) {
        // Also rejects NaN and infinity. Negative readings pass here and are stopped by the lower
        // limits below.
        return w && std::isfinite(*w) && *w <= reading_bounds::kMachineW;
    };
    // Battery discharge wins over the counters, but only above 0.2 W: 12 W is taken, while 0.1 W
    // falls through to them.
    if (onBattery && drawable(dischargeW) && *dischargeW > 0.2) {
        return TotalSource::discharge;
    }
    // The platform counter is one of the energy counters: it reads only when they do.
    if (countersRead && drawable(platformW) && *platformW > 0.0) {
        return TotalSource::platformCounter;
    }
    return countersRead ? TotalSource::countersEstimate : TotalSource::none;
}

// The first unmet condition decides, so the order sets which reason is reported: an unpackaged
// build gives notUsedHere even where systemd is missing too.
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

MachineDescription lookAtMachine(const std::string& sysRoot) {
    MachineDescription machine;
    const RaplEnergyCounters counters(sysRoot);
    machine.counters = counters.access();
    machine.graphicsZone = counters.layout().graphics;
    machine.memoryZone = counters.layout().memory;
    const auto battery =
        DirectBatteryStatusReader(std::make_unique<SysfsPowerSources>(sysRoot)).sample();
    // False without a battery, and also when one is idle on external power.
    const bool onBattery = battery && !(battery->isCharging || battery->externalPowerConnected);
    machine.battery = batteryPresence(battery.has_value(), onBattery, false);
    // A single look has no platform reading to offer, so platformCounter can't come out of this
    // call; the check below sets it from the counter layout instead, and only over an estimate,
    // never over a battery discharge.
    machine.total = totalSource(onBattery, battery ? battery->dischargeWatts : std::nullopt,
                                std::nullopt, machine.processPowerMeasured());
    // A platform zone among the counters measures the whole machine where nothing better does.
    if (machine.total == TotalSource::countersEstimate && counters.layout().platform) {
        machine.total = TotalSource::platformCounter;
    }
    machine.platformProfile = PlatformProfile(sysRoot).exists();
    return machine;
}

} // namespace voltaro
