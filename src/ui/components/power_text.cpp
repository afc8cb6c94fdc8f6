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

namespace {

// Why the counters give nothing, as the end of a sentence.
std::string countersMissing(EnergyCounterAccess counters) {
    return counters == EnergyCounterAccess::rootOnly
               ? "this kernel lets only root read the energy counters"
               : "this machine has no energy counters";
}

} // namespace

std::string processNotMeasuredToolTip(EnergyCounterAccess counters) {
    return counters == EnergyCounterAccess::rootOnly
               ? "Not measured: a process's power needs the energy counters, which this kernel "
                 "lets only root read (or the helper, for administrators)."
               : "Not measured: a process's power needs energy counters, and this machine has "
                 "none.";
}

std::string componentNotMeasuredToolTip(EnergyCounterAccess counters) {
    return counters == EnergyCounterAccess::rootOnly
               ? "Not measured: " + countersMissing(counters) +
                     " (or the helper, for administrators)."
               : "Not measured: " + countersMissing(counters) + ".";
}

std::string totalNotMeasuredToolTip(bool batteryPresent, EnergyCounterAccess counters) {
    const std::string battery = batteryPresent ? "on external power the battery does not "
                                                 "measure the machine's power"
                                               : "there is no battery";
    return "Not measured: " + battery + ", and " + countersMissing(counters) + ".";
}

} // namespace voltaro
