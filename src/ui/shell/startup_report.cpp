#include "ui/shell/startup_report.h"

#include "platform/administrators.h"
#include "platform/bundle_info.h"
#include "platform/energy_counters.h"
#include "platform/power_sources.h"
#include "platform/sysfs_root.h"
#include "runtime/app_configuration.h"
#include "ui/components/helper_notice_texts.h"

#include <cstdio>
#include <fmt/format.h>
#include <unistd.h>

namespace voltaro {
namespace {

constexpr std::string_view kWhatTheHelperAdds = "Low Power Mode and ending other users' processes";

std::string helperLine(const StartupFacts& facts) {
    const std::string measured = measuredWithoutHelper(facts.batteryPresent, facts.counters);
    // Only counters that only root may read are the helper's to read.
    const bool helperReads = facts.counters == EnergyCounterAccess::rootOnly;
    // What works without the helper, after a sentence that ends with a full stop.
    const std::string without =
        measured.empty() ? std::string(" Readings work without it.") : " " + measured;
    if (!facts.helper) {
        return "The helper is not used outside Voltaro's installed folder." + without;
    }
    switch (*facts.helper) {
    case HelperRegistrationStatus::enabled:
        if (!facts.helperServesUser) {
            return "The helper is installed but serves administrators only." + without;
        }
        if (helperReads) {
            return fmt::format("The helper is installed: it reads the energy counters for each "
                               "process's power, and adds {}.",
                               kWhatTheHelperAdds);
        }
        return fmt::format("The helper is installed: it adds {}.{}", kWhatTheHelperAdds,
                           measured.empty() ? "" : " " + measured);
    case HelperRegistrationStatus::notFound:
        return "The helper is not available: systemd is not running on this machine." + without;
    case HelperRegistrationStatus::notRegistered:
    case HelperRegistrationStatus::requiresApproval:
        break;
    }
    if (!facts.helperServesUser) {
        if (helperReads) {
            return fmt::format("The helper is not installed.{} An administrator can install it; "
                               "it reads the counters and adds {}, for administrators only.",
                               without, kWhatTheHelperAdds);
        }
        return fmt::format("The helper is not installed.{} An administrator can install it; it "
                           "serves administrators only and adds {}.",
                           without, kWhatTheHelperAdds);
    }
    return fmt::format("The helper is not installed.{} Installed as root (the popover shows "
                       "how), it {}adds {}.",
                       without, helperReads ? "reads them and " : "", kWhatTheHelperAdds);
}

} // namespace

std::vector<std::string> startupReport(const StartupFacts& facts) {
    const std::string where =
        facts.trayIcon ? "its icon is in the panel's system tray"
                       : "no system tray was found, so its icon is in a small window of its own";
    return {
        fmt::format("Voltaro is running: {}. Its history is kept in {}.", where, facts.historyPath),
        helperLine(facts)};
}

StartupFacts currentStartupFacts(bool trayIcon, std::string historyPath) {
    StartupFacts facts;
    facts.trayIcon = trayIcon;
    facts.historyPath = std::move(historyPath);
    if (FileBundleInfo::main().isInstalledBundle()) {
        // File checks only: the units' files and systemd's run folder.
        facts.helper = SystemdHelperRegistration::forCurrentProcess(
                           BatteryServiceConstants::daemonServiceName())
                           .status();
    }
    facts.helperServesUser = isAdministrator(::getuid(), ::getgid());
    const std::string sysRoot = sysfsRoot(ProcessEnvironment::shared());
    facts.counters = RaplEnergyCounters(sysRoot).access();
    facts.batteryPresent = SysfsPowerSources(sysRoot).findBatteryService().has_value();
    return facts;
}

void printStartupReport(const StartupFacts& facts) {
    for (const auto& line : startupReport(facts)) {
        fmt::print(stdout, "{}\n", line);
    }
    std::fflush(stdout);
}

} // namespace voltaro
