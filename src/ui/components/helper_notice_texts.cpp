#include "ui/components/helper_notice_texts.h"

namespace voltaro {

std::string measuredWithoutHelper(const MachineDescription& machine) {
    if (machine.processPowerMeasured()) {
        return "";
    }
    const std::string why = machine.counters == EnergyCounterAccess::rootOnly
                                ? "that needs the energy counters, which this kernel lets only "
                                  "root read."
                                : "that needs energy counters, and this machine has none.";
    if (machine.wholeMachineMeasured()) {
        return "The battery and the total power are measured, but not each process's: " + why;
    }
    switch (machine.battery) {
    case BatteryPresence::discharging:
    case BatteryPresence::onMains:
        return "On external power neither the total power nor each process's is measured: " + why;
    case BatteryPresence::gone:
        return "The battery was removed, so neither the total power nor each process's is "
               "measured: " +
               why;
    case BatteryPresence::unknown:
    case BatteryPresence::none:
        break;
    }
    return "There is no battery, so neither the total power nor each process's is measured: " + why;
}

std::string whatTheHelperAdds(const MachineDescription& machine) {
    if (machine.root) {
        return machine.platformProfile ? "Low Power Mode" : "";
    }
    return machine.platformProfile ? "Low Power Mode and ending other users' processes"
                                   : "ending other users' processes";
}

bool helperNoticeShown(bool requiresApproval, const MachineDescription& machine) {
    if (!machine.helperAddsAnything()) {
        return false;
    }
    if (machine.helper == HelperAvailability::noSystemd) {
        return !machine.processPowerMeasured();
    }
    return requiresApproval;
}

HelperNoticeTexts helperNoticeTexts(bool restartRequired, const MachineDescription& machine) {
    const std::string measured = measuredWithoutHelper(machine);
    const std::string before = measured.empty() ? "Readings work without it." : measured;
    const std::string adds = whatTheHelperAdds(machine);
    if (machine.helper == HelperAvailability::noSystemd) {
        return {"Helper Unavailable",
                before + " The helper cannot run here: it needs systemd, which is not running "
                         "on this machine.",
                ""};
    }
    if (machine.helper == HelperAvailability::notUsedHere) {
        return {"Helper Unavailable",
                before + " The helper is not used outside Voltaro's installed folder.", ""};
    }
    const bool helperReadsCounters = machine.helperWouldReadCounters();
    if (!machine.helperServesUser()) {
        if (helperReadsCounters) {
            return {"Helper For Administrators",
                    measured + " The helper reads them, but it serves administrators only.", ""};
        }
        return {"Helper For Administrators",
                before +
                    " An administrator can install the helper; it serves administrators "
                    "only and adds " +
                    adds + ".",
                ""};
    }
    if (restartRequired) {
        return {"Restart The App", "Run the install commands as root. Then restart the app.",
                "Restart App"};
    }
    if (helperReadsCounters) {
        return {"Install The Helper",
                measured + " Installed as root, the helper reads them for you, and adds " + adds +
                    ".",
                "Install"};
    }
    if (measured.empty()) {
        return {"Install The Helper",
                "Readings work without it. Installed as root, it adds " + adds + ".", "Install"};
    }
    return {"Install The Helper", measured + " Installed as root, the helper adds " + adds + ".",
            "Install"};
}

} // namespace voltaro
