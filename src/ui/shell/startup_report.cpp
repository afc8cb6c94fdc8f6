/*
 * Tells the terminal in two lines how the program started. currentStartupFacts() gathers the facts
 * from the history's folder, the install location, the helper's registration and sysfs;
 * startupReport() turns them into text, and printStartupReport() writes them out. The wording is
 * chosen from StartupFacts alone, so a new case needs its fact gathered first.
 */
#include "ui/shell/startup_report.h"

#include "platform/administrators.h"
#include "platform/bundle_info.h"
#include "platform/sysfs_root.h"
#include "runtime/app_configuration.h"
#include "sampling/snapshot_database_location.h"
#include "ui/components/helper_notice_texts.h"
#include "ui/components/power_text.h"

#include <cstdio>
#include <fmt/format.h>
#include <unistd.h>

namespace voltaro {
namespace {

// Picks one sentence by the first case that applies: nothing to add, not installed as a bundle,
// then the registration status, and within it whether this user is served. The order matters,
// since the switch reads the optional that the second test has found present.
std::string helperLine(const StartupFacts& facts) {
    const MachineDescription& machine = facts.machine;
    const std::string measured = measuredWithoutHelper(machine);
    const std::string adds = whatTheHelperAdds(machine);
    // Only counters that only root may read are the helper's to read.
    const bool helperReads = machine.helperWouldReadCounters();
    // What works without the helper, after a sentence that ends with a full stop.
    const std::string without =
        measured.empty() ? std::string(" Readings work without it.") : " " + measured;
    if (!machine.helperAddsAnything()) {
        return "Running as root, Voltaro ends any process itself and this machine has no "
               "platform power profiles to switch, so the helper adds nothing here." +
               without;
    }
    if (!facts.helper) {
        return "The helper is not used outside Voltaro's installed folder." + without;
    }
    switch (*facts.helper) {
    case HelperRegistrationStatus::enabled:
        if (!machine.helperServesUser()) {
            return "The helper is installed but serves administrators only." + without;
        }
        // The helper is the one reading the counters here, so the text on what is measured without
        // it is left out.
        if (helperReads) {
            return fmt::format("The helper is installed: it reads the energy counters for each "
                               "process's power, and adds {}.",
                               adds);
        }
        // Takes `measured` itself and not `without`: with the helper in place an empty value adds
        // nothing, instead of the remark that readings work without it.
        return fmt::format("The helper is installed: it adds {}.{}", adds,
                           measured.empty() ? "" : " " + measured);
    case HelperRegistrationStatus::notFound:
        return "The helper cannot run here: it needs systemd, which is not running on this "
               "machine." +
               without;
    // Both leave the helper out of service and share the texts on installing it below the switch.
    case HelperRegistrationStatus::notRegistered:
    case HelperRegistrationStatus::requiresApproval:
        break;
    }
    if (!machine.helperServesUser()) {
        if (helperReads) {
            return fmt::format("The helper is not installed.{} An administrator can install it; "
                               "it reads the counters and adds {}, for administrators only.",
                               without, adds);
        }
        return fmt::format("The helper is not installed.{} An administrator can install it; it "
                           "serves administrators only and adds {}.",
                           without, adds);
    }
    return fmt::format("The helper is not installed.{} Installed as root (the popover shows "
                       "how), it {}adds {}.",
                       without, helperReads ? "reads them and " : "", adds);
}

// Something measures the machine's power, now or later: a total, a battery on mains that may
// discharge once unplugged, or counters only root may read that the installed helper reads.
bool somethingMeasured(const MachineDescription& machine) {
    // Root-only counters with an unusable helper do not count. With no total and no battery on
    // mains either, the report says that no history is kept.
    return machine.totalMeasured() || machine.battery == BatteryPresence::onMains ||
           (machine.counters == EnergyCounterAccess::rootOnly &&
            machine.helper == HelperAvailability::usable);
}

} // namespace

std::vector<std::string> startupReport(const StartupFacts& facts) {
    const MachineDescription& machine = facts.machine;
    const std::string where =
        facts.trayIcon ? "its icon is in the panel's system tray"
                       : "no system tray was found, so its icon is in a small window of its own";
    // A battery that was not looked for is not called missing: the sentence needs the check and
    // its negative result.
    const bool noBattery = machine.batteryChecked() && !machine.hasBattery();
    std::string total;
    // The tooltip takes its label from totalTexts() too, so the terminal and the panel name the
    // figure alike.
    if (machine.totalIsEstimate()) {
        const TotalTexts words = totalTexts(machine);
        total = fmt::format(" Its power figure is \"{}\", from the energy counters: the {}.",
                            words.label, words.caption);
    }
    // Only measured snapshots are stored: where nothing measures, the file would stay empty.
    const std::string history =
        !somethingMeasured(machine)
            ? std::string(" No history is kept: nothing on this machine measures its power.")
        : facts.historyPath
            ? fmt::format(" Its history is kept in {}.", *facts.historyPath)
            : std::string(" No history is kept: its folder cannot be made this user's alone.");
    // Each optional part brings its own leading space and full stop, so an empty one leaves no gap
    // between its neighbours.
    return {fmt::format("Voltaro is running: {}.{}{}{}", where,
                        noBattery ? " This machine has no battery." : "", total, history),
            helperLine(facts)};
}

// The order of the steps counts: the helper's status is read first because the machine's helper
// availability is derived from it further down.
StartupFacts currentStartupFacts(bool trayIcon, std::string historyPath) {
    StartupFacts facts;
    facts.trayIcon = trayIcon;
    // The writer's own check: a folder that is not this user's alone keeps no history.
    std::string refused;
    if (SnapshotDatabaseLocation::preparePrivateDatabase(historyPath, refused)) {
        facts.historyPath = std::move(historyPath);
    }
    const bool packaged = FileBundleInfo::main().isInstalledBundle();
    if (packaged) {
        // File checks only: the units' files and systemd's run folder.
        facts.helper = SystemdHelperRegistration::forCurrentProcess(
                           BatteryServiceConstants::daemonServiceName())
                           .status();
    }
    MachineDescription& machine = facts.machine;
    // Replaces the whole description, so `root` and `helper` have to be set after it.
    machine = lookAtMachine(sysfsRoot(ProcessEnvironment::shared()));
    machine.root = ::geteuid() == 0;
    // An empty optional is unequal to every status. Outside the installed folder the second
    // argument is therefore true and the last one false, and `packaged` tells that case apart.
    // `root` goes by the effective user, the administrator check by the real one.
    machine.helper = helperAvailability(
        packaged, facts.helper != HelperRegistrationStatus::notFound,
        isAdministrator(::getuid(), ::getgid()), facts.helper == HelperRegistrationStatus::enabled);
    return facts;
}

void printStartupReport(const StartupFacts& facts) {
    for (const auto& line : startupReport(facts)) {
        fmt::print(stdout, "{}\n", line);
    }
    // Output to a pipe or a file is buffered in full, and the program goes on running, so without
    // this the lines could stay unseen for a long time.
    std::fflush(stdout);
}

} // namespace voltaro
