#pragma once

#include "platform/energy_counters.h"
#include "platform/helper_registration.h"

#include <optional>
#include <string>
#include <vector>

namespace voltaro {

// What the terminal is told once the program has started.
struct StartupFacts {
    // The icon sits in the panel's system tray; otherwise in a small window of its own.
    bool trayIcon = false;
    std::string historyPath;
    // The helper's units on this machine; absent when the program runs outside its installed
    // folder and does not use the helper.
    std::optional<HelperRegistrationStatus> helper;
    // The helper serves this user (an administrator).
    bool helperServesUser = true;
    // Whether this process reads the energy counters itself (root, or a kernel that lets users),
    // and if not, whether the machine has none or only root may read them.
    EnergyCounterAccess counters = EnergyCounterAccess::readable;
    // A battery was found.
    bool batteryPresent = true;
};

// One line saying that the program runs, where its icon is and where its history is kept; then
// one line saying what the helper adds or why it is not there, and what is measured without it:
// everything where this process reads the energy counters; otherwise only what the battery
// measures, and no process's power, which the helper (for administrators) gives only where the
// counters are there for root.
std::vector<std::string> startupReport(const StartupFacts& facts);

// The facts of this process: its helper registration and whether the helper serves this user.
StartupFacts currentStartupFacts(bool trayIcon, std::string historyPath);

// Prints the report on standard output, whatever the log level.
void printStartupReport(const StartupFacts& facts);

} // namespace voltaro
