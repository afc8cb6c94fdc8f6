#include "ui/components/helper_notice_texts.h"

namespace voltaro {

std::string measuredWithoutHelper(bool batteryPresent, EnergyCounterAccess counters) {
    switch (counters) {
    case EnergyCounterAccess::readable:
        return "";
    case EnergyCounterAccess::rootOnly:
        return batteryPresent
                   ? "The battery and the total power are measured, but not each process's: "
                     "that needs the energy counters, which this kernel lets only root read."
                   : "There is no battery, so neither the total power nor each process's is "
                     "measured: that needs the energy counters, which this kernel lets only "
                     "root read.";
    case EnergyCounterAccess::absent:
        break;
    }
    return batteryPresent ? "The battery and the total power are measured, but not each "
                            "process's: that needs energy counters, and this machine has none."
                          : "There is no battery and there are no energy counters on this "
                            "machine, so neither the total power nor each process's is measured.";
}

HelperNoticeTexts helperNoticeTexts(bool restartRequired, bool userIsAdministrator,
                                    EnergyCounterAccess counters, bool batteryPresent) {
    const std::string measured = measuredWithoutHelper(batteryPresent, counters);
    const bool helperReadsCounters = counters == EnergyCounterAccess::rootOnly;
    if (!userIsAdministrator) {
        if (helperReadsCounters) {
            return {"Helper For Administrators",
                    measured + " The helper reads them, but it serves administrators only.", ""};
        }
        const std::string before = measured.empty() ? "Readings work without it." : measured;
        return {"Helper For Administrators",
                before + " An administrator can install the helper; it serves administrators "
                         "only and adds Low Power Mode and ending other users' processes.",
                ""};
    }
    if (restartRequired) {
        return {"Restart The App", "Run the install commands as root. Then restart the app.",
                "Restart App"};
    }
    if (helperReadsCounters) {
        return {"Install The Helper",
                measured + " Installed as root, the helper reads them for you, and adds Low "
                           "Power Mode and ending other users' processes.",
                "Install"};
    }
    if (measured.empty()) {
        return {"Install The Helper",
                "Readings work without it. Installed as root, it adds Low Power Mode and ending "
                "other users' processes.",
                "Install"};
    }
    return {"Install The Helper",
            measured + " Installed as root, the helper adds Low Power Mode and ending other "
                       "users' processes.",
            "Install"};
}

} // namespace voltaro
