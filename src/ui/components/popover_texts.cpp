/*
 * Turns battery and power figures into the short texts of a popover. The number formatters are
 * independent of each other; each handles values it cannot show and picks a unit by size. The time
 * tile and the power state are chosen by ordered tests in which charging comes before external
 * power, and external power before running on battery. The icon is left to the shared status bar
 * renderer.
 */
#include "ui/components/popover_texts.h"

#include "core/number_format.h"

#include <cmath>

namespace voltaro::PopoverText {

// Minutes are not padded, so 60 gives "1h 0m". The clamped value is used for the figures, which
// keeps a negative input from printing a minus sign.
std::string formatDuration(std::int64_t minutes) {
    const std::int64_t m = minutes > 0 ? minutes : 0;
    if (minutes >= 60) {
        return std::to_string(m / 60) + "h " + std::to_string(m % 60) + "m";
    }
    return std::to_string(m % 60) + "m";
}

std::string formatCompactWatts(double watts) {
    // Any negative value, -inf included, reads as nothing drawn.
    if (watts < 0.01) {
        return "0W";
    }
    // Negative infinity was caught above, so this handles positive infinity and NaN, which fails
    // the first comparison.
    if (!std::isfinite(watts)) {
        return "--W";
    }
    if (watts < 1) {
        return numfmt::fixed(watts * 1000, 0) + "mW";
    }
    if (watts < 10) {
        return numfmt::fixed(watts, 1) + "W";
    }
    return numfmt::fixed(watts, 0) + "W";
}

std::string formatTotalWatts(double watts) {
    if (!std::isfinite(watts)) {
        return "--";
    }
    return numfmt::fixed(watts, 1);
}

std::string formatPower(double watts) {
    if (!std::isfinite(watts)) {
        return "-- W";
    }
    // The magnitude decides the unit, so a small negative value keeps its sign and its precision:
    // -0.05 becomes "-50 mW".
    if (std::fabs(watts) < 0.1) {
        return numfmt::fixed(watts * 1000, 0) + " mW";
    }
    return numfmt::fixed(watts, 2) + " W";
}

std::string formatHourlyEnergy(double wattHours) {
    if (!std::isfinite(wattHours)) {
        return "-- Wh / hr";
    }
    if (wattHours < 0.1) {
        return numfmt::fixed(wattHours * 1000, 1) + " mWh / hr";
    }
    return numfmt::fixed(wattHours, 2) + " Wh / hr";
}

std::string formatWholeLevel(double levelPercent) {
    // Both bounds are exact doubles inside the int64 range, so the conversion is defined.
    constexpr double limit = 9.2e18;
    // The negated form also rejects NaN, for which both comparisons are false.
    if (!(levelPercent > -limit && levelPercent < limit)) {
        return "--%";
    }
    // Cuts instead of rounding, so 79.9 reads "79%" and a battery just short of full does not show
    // 100.
    return std::to_string(static_cast<std::int64_t>(std::trunc(levelPercent))) + "%";
}

TimeTileTexts timeTileTexts(const std::optional<BatteryRuntimeInfo>& info) {
    if (!info) {
        return {"Time Remaining", "Calculating", "Detecting battery"};
    }
    const auto& minutes = info->estimatedMinutesRemaining;
    // An estimate under one minute counts as no estimate, so the tile does not show "0m".
    const bool hasMinutes = minutes && *minutes >= 1;
    if (info->isCharging) {
        if (hasMinutes) {
            return {"Time to Full", formatDuration(*minutes), "Until full charge"};
        }
        return {"Time to Full", "Charging", "Plugged in"};
    }
    // Reached when power is connected but the battery is not charging. An estimate, if present, is
    // passed over here.
    if (info->externalPowerConnected) {
        return {"Time Remaining", "AC Power", "External power"};
    }
    // A caption names where the minutes came from; with none, nothing was estimated.
    if (!hasMinutes) {
        return {"Time Remaining", "--", "Not estimated"};
    }
    // Any source other than "model" is credited to the system.
    std::string source = info->estimateSource == "model" ? "Modeled estimate" : "System estimate";
    return {"Time Remaining", formatDuration(*minutes), std::move(source)};
}

// Charging wins when both flags are set.
std::string powerStateText(const BatteryRuntimeInfo& info) {
    if (info.isCharging) {
        return "Charging";
    }
    return info.externalPowerConnected ? "Power Adapter" : "On Battery";
}

std::optional<StatusBarImageRenderer::Image>
popoverBatteryOnlyIcon(const std::optional<BatteryRuntimeInfo>& info, const QPalette& appearance,
                       const StatusBarImageRenderer::Environment& environment) {
    if (!info) {
        return std::nullopt;
    }
    const ToolbarDisplaySettings glyphOnly{false, true, false};
    return StatusBarImageRenderer::makeImage(info, glyphOnly, std::nullopt, false, appearance,
                                             false, 0, environment);
}

} // namespace voltaro::PopoverText
