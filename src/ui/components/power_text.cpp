#include "ui/components/power_text.h"

#include "core/number_format.h"

#include <cmath>

namespace voltaro {

std::string formatWh(double wattHours) {
    if (wattHours >= 1) {
        return numfmt::fixed(wattHours, 2) + " Wh";
    }
    if (wattHours >= 0.001) {
        return numfmt::fixed(wattHours * 1000, 1) + " mWh";
    }
    return "0 Wh";
}

std::string formatWatts(double watts) {
    if (!std::isfinite(watts)) {
        return "-- W";
    }
    return numfmt::fixed(watts, 2) + " W";
}

std::string formatLevelPercent(double percent) {
    if (!std::isfinite(percent)) {
        return "--%";
    }
    return numfmt::fixed(percent, 0) + "%";
}

} // namespace voltaro
