#pragma once

#include "sampling/machine_description.h"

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
// The tooltips beside it, saying why: the machine has no counters, or only root may read them
// (and whether the helper could read them here).
// A process's power or energy.
std::string processNotMeasuredToolTip(const MachineDescription& machine);
// A component the counters read (processor, graphics, memory).
std::string componentNotMeasuredToolTip(const MachineDescription& machine);
// The memory, or the graphics, where the counters are read but the machine has no such zone
// among them.
inline constexpr const char* kMemoryNotMeasuredToolTip =
    "Not measured: this machine's energy counters have no memory zone.";
inline constexpr const char* kGraphicsNotMeasuredToolTip =
    "Not measured: this machine's energy counters have no graphics zone.";
// The rest of the machine beyond the counters' parts: known only where both the whole machine
// and the counters are measured.
std::string remainderNotMeasuredToolTip(const MachineDescription& machine);
// The whole machine's power: neither a discharging battery, a platform counter nor the counters
// measure it.
std::string totalNotMeasuredToolTip(const MachineDescription& machine);

// The words around the figure that stands for the machine's power.
struct TotalTexts {
    // The details window's tile title: "Discharge" only for a battery's discharge.
    std::string title;
    // The short label under the popover's figure.
    std::string label;
    // The line under the tile's figure.
    std::string caption;
    // Empty for a measured whole; otherwise what the figure counts, or why there is none.
    std::string toolTip;

    friend bool operator==(const TotalTexts&, const TotalTexts&) = default;
};
TotalTexts totalTexts(const MachineDescription& machine);

} // namespace voltaro
