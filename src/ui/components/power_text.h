#pragma once

#include "platform/energy_counters.h"

#include <string>

// The texts the rows and the gauge show for power, energy and level. Locale-free.
namespace voltaro {

// At least 1 Wh: "12.35 Wh"; at least 0.001 Wh: "500.0 mWh"; anything else (smaller, negative,
// not a number): "0 Wh". The thresholds apply to the unrounded value.
std::string formatWh(double wattHours);
// "0.00 W" with two decimals; a value that is not finite shows "-- W" rather than a raw "nan".
std::string formatWatts(double watts);
// The level with no decimals and a percent sign ("50%", "120%"); not finite: "--%".
std::string formatLevelPercent(double percent);

// A figure that nothing on this machine measures (a process's power without the energy
// counters, the total without a battery): not 0 W but not measured.
inline constexpr const char* kNotMeasuredText = "—";
// The tooltips beside it, saying why: the machine has no counters, or only root may read them.
// A process's power or energy.
std::string processNotMeasuredToolTip(EnergyCounterAccess counters);
// A component the counters read (processor, graphics, memory).
std::string componentNotMeasuredToolTip(EnergyCounterAccess counters);
// The memory where the counters are read but the machine has no memory zone among them.
inline constexpr const char* kMemoryNotMeasuredToolTip =
    "Not measured: this machine's energy counters have no memory zone.";
// The rest of the machine beyond the counters' parts, where neither a discharging battery nor a
// platform counter measures the whole.
inline constexpr const char* kRemainderNotMeasuredToolTip =
    "Not measured: only the energy counters' parts are measured here; the rest of the machine "
    "needs a discharging battery or a platform (psys) counter.";
// The whole machine's power: neither a discharging battery nor the counters measure it.
std::string totalNotMeasuredToolTip(bool batteryPresent, EnergyCounterAccess counters);

} // namespace voltaro
