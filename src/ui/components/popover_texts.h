#pragma once

#include "sampling/render_states.h"
#include "ui/components/status_bar_image_renderer.h"

#include <cstdint>
#include <optional>
#include <string>

// The number texts of the popover. Locale-free: the decimal separator is always a point. A value
// that is not finite shows "--" in place of the figure, never a raw "nan" or "inf".
namespace voltaro::PopoverText {

// "2h 5m" from 60 minutes on, else "45m"; negative minutes give "0m".
std::string formatDuration(std::int64_t minutes);
// "0W" below 0.01 W (negatives included), "250mW" below 1 W, "4.6W" below 10 W, else "12W".
std::string formatCompactWatts(double watts);
// The total power with one decimal ("12.3"); "--" when not finite.
std::string formatTotalWatts(double watts);
// "45 mW" when the magnitude is below 0.1 W, else "3.46 W".
std::string formatPower(double watts);
// "12.3 mWh / hr" below 0.1 Wh, else "1.50 Wh / hr".
std::string formatHourlyEnergy(double wattHours);
// The whole-number part of a level, truncated toward zero, with "%"; "--%" for a level that is
// not finite or lies outside the range of a 64-bit integer.
std::string formatWholeLevel(double levelPercent);

// The three texts of the popover's time tile.
struct TimeTileTexts {
    std::string title;
    std::string primary;
    std::string secondary;

    friend bool operator==(const TimeTileTexts&, const TimeTileTexts&) = default;
};
TimeTileTexts timeTileTexts(const std::optional<BatteryRuntimeInfo>& info);

// "Charging", "Power Adapter" or "On Battery".
std::string powerStateText(const BatteryRuntimeInfo& info);

// The coloured battery glyph alone (no texts) for the popover header, drawn for the popover's
// own (dark) appearance; absent without battery figures.
std::optional<StatusBarImageRenderer::Image>
popoverBatteryOnlyIcon(const std::optional<BatteryRuntimeInfo>& info, const QPalette& appearance,
                       const StatusBarImageRenderer::Environment& environment);

} // namespace voltaro::PopoverText
