#pragma once

#include "platform/helper_registration.h"
#include "sampling/machine_description.h"

#include <optional>
#include <string>
#include <vector>

namespace voltaro {

// What the terminal is told once the program has started.
struct StartupFacts {
    // The icon sits in the panel's system tray; otherwise in a small window of its own.
    bool trayIcon = false;
    // Where the history is kept; absent when its folder cannot be written, so none is.
    std::optional<std::string> historyPath;
    // The helper's units on this machine; absent when the program runs outside its installed
    // folder and does not use the helper.
    std::optional<HelperRegistrationStatus> helper;
    // What the machine measures and whether the helper can serve this user, decided as the
    // sampling decides it from the same readings.
    MachineDescription machine;
};

// One line saying that the program runs, where its icon is, that the machine has no battery
// where it has none, and where its history is kept (or that none is); then one line saying what
// the helper adds or why it is not there, and what is measured without it.
std::vector<std::string> startupReport(const StartupFacts& facts);

// The facts of this process: its helper registration, the machine's battery, counters and
// platform profile, and whether the helper serves this user.
StartupFacts currentStartupFacts(bool trayIcon, std::string historyPath);

// Prints the report on standard output, whatever the log level.
void printStartupReport(const StartupFacts& facts);

} // namespace voltaro
