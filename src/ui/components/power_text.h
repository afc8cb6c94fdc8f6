#pragma once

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

// A process's power or energy where no energy counter was read: not 0 W but not measured.
inline constexpr const char* kNotMeasuredText = "—";
// The tooltip beside it: why a process's power is not measured.
inline constexpr const char* kNotMeasuredToolTip =
    "Not measured: a process's power needs the energy counters, which this kernel lets only "
    "root read (or the helper, for administrators).";

} // namespace voltaro
