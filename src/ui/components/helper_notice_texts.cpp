/*
 * Builds the wording of a notice about an optional privileged helper from a description of the
 * machine, and decides whether that notice appears at all. Two sentence builders supply the parts:
 * one says what goes unmeasured and why, the other what the helper would add. The full texts are
 * then picked by a chain of early returns whose order matters, since each later case relies on the
 * earlier ones being ruled out. One shared predicate feeds both the decision to show and the
 * choice of text, so the two agree on when the helper makes no difference. No state is kept
 * between calls.
 */
#include "ui/components/helper_notice_texts.h"

namespace voltaro {

// Works from the best case down: process power measured gives an empty string, then a measured
// total without processes, then neither. Callers use the empty result as a signal, so a new case
// must return some text unless process power is measured.
std::string measuredWithoutHelper(const MachineDescription& machine) {
    if (machine.processPowerMeasured()) {
        return "";
    }
    // The counters give each process's power; the total they give only as an estimate of the
    // processor and memory, so they are never what the total is said to wait for.
    const bool rootOnly = machine.counters == EnergyCounterAccess::rootOnly;
    if (machine.wholeMachineMeasured()) {
        return rootOnly ? "The battery and the total power are measured, but not each process's: "
                          "that needs the energy counters, which this kernel lets only root read."
                        : "The battery and the total power are measured, but not each process's: "
                          "that needs energy counters, and this machine has none.";
    }
    // The shared second half of the sentences below. It starts in lower case because it follows a
    // semicolon.
    const std::string processes =
        rootOnly ? "each process's power needs the energy counters, which this kernel lets only "
                   "root read."
                 : "each process's power needs energy counters, and this machine has none.";
    switch (machine.battery) {
    case BatteryPresence::discharging:
        return "On battery, but the battery gives no power figure, so the total power is not "
               "measured; " +
               processes;
    case BatteryPresence::onMains:
        return "On external power the battery does not measure the total power; " + processes;
    case BatteryPresence::gone:
        return "The battery was removed, so the total power is not measured; " + processes;
    // An unknown battery state is worded like a missing battery. Both leave the switch for the
    // final return.
    case BatteryPresence::unknown:
    case BatteryPresence::none:
        break;
    }
    return "There is no battery, so the total power is not measured; " + processes;
}

std::string whatTheHelperAdds(const MachineDescription& machine) {
    // Root can already end other users' processes, so just the platform profile is left to offer,
    // and without one the result is empty. Callers place the text in mid-sentence, so it carries
    // no full stop.
    if (machine.root) {
        return machine.platformProfile ? "Low Power Mode" : "";
    }
    return machine.platformProfile ? "Low Power Mode and ending other users' processes"
                                   : "ending other users' processes";
}

namespace {

// Process power is not measured, and installing the helper would not change that here: it
// cannot run, it is installed already, or it adds nothing for this user (root).
bool unmeasuredWhateverTheHelper(const MachineDescription& machine) {
    return !machine.processPowerMeasured() &&
           (!machine.helperCanRun() || machine.helper == HelperAvailability::usable ||
            !machine.helperAddsAnything());
}

} // namespace

bool helperNoticeShown(bool requiresApproval, const MachineDescription& machine) {
    // The notice says why nothing is measured, whatever the helper could add.
    if (unmeasuredWhateverTheHelper(machine)) {
        return true;
    }
    // From here on, either process power is measured or the helper could change that. A helper
    // with nothing to add, or one that cannot run for lack of systemd, is then not worth a notice.
    if (!machine.helperAddsAnything() || machine.helper == HelperAvailability::noSystemd) {
        return false;
    }
    return requiresApproval;
}

HelperNoticeTexts helperNoticeTexts(bool restartRequired, const MachineDescription& machine) {
    const std::string measured = measuredWithoutHelper(machine);
    // The fallback keeps this lead-in from being empty, while measured stays empty as a flag for
    // the later branches.
    const std::string before = measured.empty() ? "Readings work without it." : measured;
    const std::string adds = whatTheHelperAdds(machine);
    // The two cases where the helper cannot be used come first, because their texts give a more
    // exact reason than the general one below.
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
    // With those two cases gone, this covers a helper already usable, unable to run for another
    // reason, or of no use to this user. The explanation is then the measurement sentence alone,
    // and no button is offered.
    if (unmeasuredWhateverTheHelper(machine)) {
        return {"Power Not Measured", measured, ""};
    }
    const bool helperReadsCounters = machine.helperWouldReadCounters();
    if (!machine.helperServesUser()) {
        if (helperReadsCounters) {
            // The word "them" refers to the energy counters named at the end of the measured
            // sentence, so the two wordings must change together.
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
    // Tested after the administrator check, so a user the helper does not serve is not told to run
    // install commands.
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
    // Without a measurement sentence in front, the helper has not been named yet in the
    // explanation, so this text refers to it through the title.
    if (measured.empty()) {
        return {"Install The Helper",
                "Readings work without it. Installed as root, it adds " + adds + ".", "Install"};
    }
    return {"Install The Helper", measured + " Installed as root, the helper adds " + adds + ".",
            "Install"};
}

} // namespace voltaro
