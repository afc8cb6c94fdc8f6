/*
 * Formats energy, power and level figures, and words the explanations shown where a figure is
 * missing. The tooltips are assembled from two small fragments, one for why the counters give
 * nothing and one for who could still read them, so the reasons stay worded alike. Where the
 * remainder is missing because the total is, its tooltip hands over to the total's own. The
 * headline texts for the total depend on where that total comes from, so an estimate is not
 * presented as the whole machine.
 */
#include "ui/components/power_text.h"

#include "core/number_format.h"

#include <cmath>

namespace voltaro {

// The unit follows the size: 0.0125 becomes "12.5 mWh". Anything under a thousandth reads "0 Wh",
// and so do negatives and NaN, since they fail both comparisons.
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
    // Any access other than root-only is worded as having no counters, so this suits just the
    // cases where the counters are not being read.
    return counters == EnergyCounterAccess::rootOnly
               ? "this kernel lets only root read the energy counters"
               : "this machine has no energy counters";
}

// Who could still read counters only root may read, as a bracket; empty where nobody could.
std::string helperCould(const MachineDescription& machine) {
    // The leading space belongs to the bracket, so callers append it directly and get no stray gap
    // when it is empty.
    return machine.helperWouldReadCounters() ? " (or the helper, for administrators)" : "";
}

} // namespace

// The mention of the helper belongs to the first branch alone, as a machine without counters
// leaves it nothing to read.
std::string processNotMeasuredToolTip(const MachineDescription& machine) {
    return machine.counters == EnergyCounterAccess::rootOnly
               ? "Not measured: a process's power needs the energy counters, which this kernel "
                 "lets only root read" +
                     helperCould(machine) + "."
               : "Not measured: a process's power needs energy counters, and this machine has "
                 "none.";
}

std::string componentNotMeasuredToolTip(const MachineDescription& machine) {
    return "Not measured: " + countersMissing(machine.counters) + helperCould(machine) + ".";
}

std::string remainderNotMeasuredToolTip(const MachineDescription& machine) {
    // The tests run from the broadest cause to the narrowest. Without a total there is nothing to
    // subtract from, so that reason is given first.
    if (!machine.totalMeasured()) {
        return totalNotMeasuredToolTip(machine);
    }
    // Here the total is known, but the processor's and memory's shares that would be taken off it
    // are not.
    if (!machine.processPowerMeasured()) {
        return "Not measured: the rest is the whole machine's power less the processor's and the "
               "memory's, and " +
               countersMissing(machine.counters) + helperCould(machine) + ".";
    }
    return "Not measured: only the energy counters' parts are measured here; the rest of the "
           "machine needs a discharging battery or a platform (psys) counter.";
}

// Joins two reasons, the battery's and the counters', because either source could have given a
// total. Each battery state must set its fragment, or the sentence would have a gap after the
// colon.
std::string totalNotMeasuredToolTip(const MachineDescription& machine) {
    std::string battery;
    switch (machine.battery) {
    case BatteryPresence::discharging:
        battery = "the battery gives no power figure";
        break;
    case BatteryPresence::onMains:
        battery = "on external power the battery does not measure the machine's power";
        break;
    case BatteryPresence::gone:
        battery = "the battery was removed";
        break;
    // An unknown battery state is described as no battery.
    case BatteryPresence::unknown:
    case BatteryPresence::none:
        battery = "there is no battery";
        break;
    }
    return "Not measured: " + battery + ", and " + countersMissing(machine.counters) +
           helperCould(machine) + ".";
}

// The last text explains the limits of the figure and is empty for the two sources that are
// presented as the system total.
TotalTexts totalTexts(const MachineDescription& machine) {
    switch (machine.total) {
    case TotalSource::discharge:
        return {"Discharge", "Total", "Current system total", ""};
    case TotalSource::platformCounter:
        return {"System Power", "Total", "Current system total", ""};
    case TotalSource::countersEstimate:
        // Named for what the counters count: the memory only where a memory zone is read.
        if (machine.memoryMeasured()) {
            return {"CPU + Memory", "CPU + Memory", "processor and memory only",
                    "Estimated from the energy counters: it counts the processor and memory "
                    "only, not the display, storage or the rest of the machine."};
        }
        return {"CPU", "CPU", "processor only",
                "Estimated from the energy counters: it counts the processor only, not the "
                "memory, display, storage or the rest of the machine."};
    case TotalSource::none:
        break;
    }
    // Handles a total with no source. The label stays general, and the explanation is the same
    // tooltip used elsewhere for a missing total.
    return {"System Power", "Total", "system total not measured", totalNotMeasuredToolTip(machine)};
}

} // namespace voltaro
