#include "ui/shell/startup_report.h"

#include "platform/administrators.h"
#include "platform/bundle_info.h"
#include "runtime/app_configuration.h"

#include <cstdio>
#include <fmt/format.h>
#include <unistd.h>

namespace voltaro {
namespace {

constexpr std::string_view kWhatTheHelperAdds =
    "the energy counters of every process, Low Power Mode and ending other users' processes";

std::string helperLine(const StartupFacts& facts) {
    if (!facts.helper) {
        return "The helper is not used outside Voltaro's installed folder; readings work "
               "without it.";
    }
    switch (*facts.helper) {
    case HelperRegistrationStatus::enabled:
        if (!facts.helperServesUser) {
            return "The helper is installed but serves administrators only; readings work "
                   "without it.";
        }
        return fmt::format("The helper is installed: it adds {}.", kWhatTheHelperAdds);
    case HelperRegistrationStatus::notFound:
        return "The helper is not available: systemd is not running on this machine. Readings "
               "work without it.";
    case HelperRegistrationStatus::notRegistered:
    case HelperRegistrationStatus::requiresApproval:
        break;
    }
    if (!facts.helperServesUser) {
        return fmt::format("The helper is not installed; readings work without it. An "
                           "administrator can install it; it serves administrators only and "
                           "adds {}.",
                           kWhatTheHelperAdds);
    }
    return fmt::format("The helper is not installed; readings work without it. Installed as "
                       "root (the popover shows how), it adds {}.",
                       kWhatTheHelperAdds);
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
    return facts;
}

void printStartupReport(const StartupFacts& facts) {
    for (const auto& line : startupReport(facts)) {
        fmt::print(stdout, "{}\n", line);
    }
    std::fflush(stdout);
}

} // namespace voltaro
