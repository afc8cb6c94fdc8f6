#include "ui/charts/details_texts.h"

#include "core/text.h"

#include <cmath>
#include <fmt/format.h>

namespace voltaro::DetailsTexts {

std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) {
        return "--";
    }
    return fmt::format("{:.{}f}", value, decimals);
}

std::string formatCompactWatts(double watts) {
    if (!std::isfinite(watts)) {
        return "--";
    }
    if (watts < 0.01) {
        return "0W";
    }
    if (watts < 1) {
        return fmt::format("{:.0f}mW", watts * 1000);
    }
    if (watts < 10) {
        return fmt::format("{:.1f}W", watts);
    }
    return fmt::format("{:.0f}W", watts);
}

std::string appTooltipValue(double value, std::string_view unit) {
    return fixed(value, 2) + std::string(unit);
}

std::string systemPowerTooltipValue(double watts) {
    return fixed(watts, 2) + " W";
}

std::string batteryLevelTooltipValue(double percent) {
    return fixed(percent, 1) + "%";
}

std::string errorBannerTitle(std::string_view message) {
    const std::string lower = text::lowercased(message);
    if (lower.find("couldn't quit") != std::string::npos ||
        lower.find("terminate") != std::string::npos) {
        return "Process Action Failed";
    }
    // The notice that a damaged history was set aside: nothing failed to be collected.
    if (lower.starts_with("the battery history was damaged")) {
        return "History Was Damaged";
    }
    // Its folder is another user's or open to others: readings go on, nothing is stored.
    if (lower.starts_with("the battery history cannot be kept")) {
        return "History Not Kept";
    }
    return "Power Collection Failed";
}

} // namespace voltaro::DetailsTexts
