#pragma once

// What a computer can draw, and what its battery can hold. A reading outside these bounds is a
// driver's fault (an unset register read as 2^63−1, a counter that jumped), not a figure: it is
// not measured for that read, neither shown nor stored, and it is logged once.
namespace voltaro::reading_bounds {

// The whole machine: a workstation with several graphics cards stays below 2 kW; a few
// kilowatts is more than any one wall socket gives.
inline constexpr double kMachineW = 5000.0;
// One counted component (the processor packages' cores, their graphics, the memory), summed
// over every socket: four 500 W server packages.
inline constexpr double kComponentW = 2000.0;

// One battery. Laptop packs hold under 100 Wh at 7–20 V and give under 200 W; these bounds are a
// good factor above any of them.
inline constexpr double kBatteryW = 1000.0;
inline constexpr double kBatteryA = 100.0;
inline constexpr double kBatteryV = 100.0;
inline constexpr double kBatteryWh = 10000.0;
inline constexpr double kBatteryAh = 1000.0;

// A power adapter's rating (USB Power Delivery ends at 240 W, barrel chargers near 330 W).
inline constexpr double kAdapterW = 1000.0;

} // namespace voltaro::reading_bounds
