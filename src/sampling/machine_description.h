#pragma once

#include "platform/energy_counters.h"

#include <optional>
#include <string>

namespace voltaro {

// The battery as the last reading found it. `unknown` until a first reading; `gone` when one
// was found earlier and the last reading found none (a bay emptied, a driver removed).
enum class BatteryPresence { unknown, none, discharging, onMains, gone };

// What measures the figure shown as the machine's power: the battery's discharge, the platform
// counter (RAPL psys), the energy counters alone (the processor and memory, an estimate of the
// whole), or nothing.
enum class TotalSource { discharge, platformCounter, countersEstimate, none };

// Whether the helper can serve this user here, and if not, the first cause nothing after it
// could mend.
enum class HelperAvailability {
    usable,
    // Run outside the installed folder: the helper is not used.
    notUsedHere,
    // Without systemd the helper's units never start.
    noSystemd,
    // The helper serves administrators only.
    notAdministrator,
    notInstalled,
};

// What this machine measures and what can help it, decided once where the readings are taken
// and carried with the render states; every surface takes its figures and words from it.
// Until a first reading the figures are assumed measured: the surfaces wait for them rather than
// explain their absence.
struct MachineDescription {
    BatteryPresence battery = BatteryPresence::unknown;
    TotalSource total = TotalSource::discharge;
    // Whether this process gets the energy counters (itself or through the helper).
    EnergyCounterAccess counters = EnergyCounterAccess::readable;
    // The counters include a graphics zone, and a memory zone.
    bool graphicsZone = true;
    bool memoryZone = true;
    // The machine has platform power profiles, so Low Power Mode can be switched.
    bool platformProfile = true;
    HelperAvailability helper = HelperAvailability::notInstalled;
    // This program runs as root: it reads the counters and ends any process itself, so the
    // helper adds only the Low Power Mode switch.
    bool root = false;

    // A reading has been made, so an absent battery is not there (rather than not yet found).
    bool batteryChecked() const { return battery != BatteryPresence::unknown; }
    bool hasBattery() const {
        return battery == BatteryPresence::discharging || battery == BatteryPresence::onMains;
    }
    bool processPowerMeasured() const { return counters == EnergyCounterAccess::readable; }
    bool graphicsMeasured() const { return processPowerMeasured() && graphicsZone; }
    bool memoryMeasured() const { return processPowerMeasured() && memoryZone; }
    // Some figure stands for the machine's power (perhaps only the counters' estimate).
    bool totalMeasured() const { return total != TotalSource::none; }
    // The figure is the whole machine's: a discharge or the platform counter.
    bool wholeMachineMeasured() const {
        return total == TotalSource::discharge || total == TotalSource::platformCounter;
    }
    bool totalIsEstimate() const { return total == TotalSource::countersEstimate; }
    // The rest of the machine beyond the counters' parts is known only where both are measured.
    bool remainderMeasured() const { return wholeMachineMeasured() && processPowerMeasured(); }
    // The helper's units can run on this machine at all.
    bool helperCanRun() const {
        return helper != HelperAvailability::noSystemd && helper != HelperAvailability::notUsedHere;
    }
    bool helperServesUser() const { return helper != HelperAvailability::notAdministrator; }
    // Counters only root may read, which the helper would read for this user.
    bool helperWouldReadCounters() const {
        return counters == EnergyCounterAccess::rootOnly && helperCanRun();
    }
    // Installing the helper would add something for this user.
    bool helperAddsAnything() const { return !root || platformProfile; }
    // Low Power Mode can be offered: the machine has the profiles and the helper can run.
    bool lowPowerModeOffered() const { return platformProfile && helperCanRun(); }

    friend bool operator==(const MachineDescription&, const MachineDescription&) = default;
};

// The battery from one reading: whether one was found, whether it discharges, and whether an
// earlier reading found one.
BatteryPresence batteryPresence(bool found, bool discharging, bool foundBefore);

// What measures the total, from one reading: `onBattery` with a discharge of
// `dischargeW` (a discharge of 0.2 W or less measures nothing), a platform counter reading
// `platformW` (0 or absent: none), and whether the counters were read.
TotalSource totalSource(bool onBattery, std::optional<double> dischargeW,
                        std::optional<double> platformW, bool countersRead);

// The helper from its registration: `packaged` (run from the installed folder), systemd
// running, the user an administrator, the units installed and enabled.
HelperAvailability helperAvailability(bool packaged, bool systemdRunning, bool administrator,
                                      bool installed);

// The machine under `sysRoot` as one look finds it before the first sampling cycle: its power
// supplies, whether this process reads the energy counters and which zones they have, and its
// platform profiles. Readable counters with a platform zone stand for the whole machine where
// the battery does not, those without one for their estimate; the helper is left for the caller.
MachineDescription lookAtMachine(const std::string& sysRoot);

} // namespace voltaro
