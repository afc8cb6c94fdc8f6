#pragma once

#include "ui/components/popover_texts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The details window's texts and number formats, locale-free ("." as the decimal separator, no
// digit grouping). A figure that is not finite shows "--" in place of a raw "nan" or "inf".
namespace voltaro::DetailsTexts {

// C-style "%.<decimals>f"; "--" when not finite.
std::string fixed(double value, int decimals);

// 135 → "2h 15m", 59 → "59m"; negative counts as 0: the popover's one duration format.
using PopoverText::formatDuration;

// The power distribution's short watts: "0W", "500mW", "1.0W", "10W".
std::string formatCompactWatts(double watts);

// A tooltip value of a per-application chart: two decimals with the unit right after them.
std::string appTooltipValue(double value, std::string_view unit);
// The tooltip values of the single-series charts: "12.30 W" and "57.3%".
std::string systemPowerTooltipValue(double watts);
std::string batteryLevelTooltipValue(double percent);

// "Process Action Failed" for a failed quit or terminate, "History Was Damaged" for the notice
// that a damaged history was set aside, else "Power Collection Failed".
std::string errorBannerTitle(std::string_view message);

} // namespace voltaro::DetailsTexts
