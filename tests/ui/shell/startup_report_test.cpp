// What the terminal shows once the program has started.

#include "ui/shell/startup_report.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

TEST(StartupReport, SaysWhereTheProgramIsAndWhatTheHelperAddsOrWhyItIsMissing) {
    const std::string path = "/home/u/.local/state/Voltaro/battery_history.sqlite";
    using Status = HelperRegistrationStatus;
    const std::string inTray =
        "Voltaro is running: its icon is in the panel's system tray. Its history is kept in " +
        path + ".";
    const std::string without =
        "The battery and the total power are measured, but not each process's: that needs the "
        "energy counters, which this kernel lets only root read.";
    struct Case {
        bool tray;
        std::optional<Status> helper;
        bool administrator;
        EnergyCounterAccess counters;
        std::vector<std::string> lines;
    } const cases[] = {
        {true,
         Status::notFound,
         true,
         EnergyCounterAccess::readable,
         {inTray, "The helper is not available: systemd is not running on this machine. Readings "
                  "work without it."}},
        {true,
         Status::notFound,
         true,
         EnergyCounterAccess::rootOnly,
         {inTray,
          "The helper is not available: systemd is not running on this machine. " + without}},
        {false,
         Status::requiresApproval,
         true,
         EnergyCounterAccess::readable,
         {"Voltaro is running: no system tray was found, so its icon is in a small window of its "
          "own. Its history is kept in " +
              path + ".",
          "The helper is not installed. Readings work without it. Installed as root (the popover "
          "shows how), it adds Low Power Mode and ending other users' processes."}},
        {true,
         Status::requiresApproval,
         true,
         EnergyCounterAccess::rootOnly,
         {inTray, "The helper is not installed. " + without +
                      " Installed as root (the popover shows how), it reads them and adds Low "
                      "Power Mode and ending other users' processes."}},
        {true,
         Status::notRegistered,
         false,
         EnergyCounterAccess::readable,
         {inTray, "The helper is not installed. Readings work without it. An administrator can "
                  "install it; it serves administrators only and adds Low Power Mode and ending "
                  "other users' processes."}},
        {true,
         Status::notRegistered,
         false,
         EnergyCounterAccess::rootOnly,
         {inTray, "The helper is not installed. " + without +
                      " An administrator can install it; it reads the counters and adds Low "
                      "Power Mode and ending other users' processes, for administrators only."}},
        {true,
         Status::enabled,
         true,
         EnergyCounterAccess::readable,
         {inTray, "The helper is installed: it adds Low Power Mode and ending other users' "
                  "processes."}},
        {true,
         Status::enabled,
         true,
         EnergyCounterAccess::rootOnly,
         {inTray, "The helper is installed: it reads the energy counters for each process's "
                  "power, and adds Low Power Mode and ending other users' processes."}},
        {true,
         Status::enabled,
         false,
         EnergyCounterAccess::readable,
         {inTray, "The helper is installed but serves administrators only. Readings work without "
                  "it."}},
        {true,
         Status::enabled,
         false,
         EnergyCounterAccess::rootOnly,
         {inTray, "The helper is installed but serves administrators only. " + without}},
        {true,
         std::nullopt,
         true,
         EnergyCounterAccess::readable,
         {inTray, "The helper is not used outside Voltaro's installed folder. Readings work "
                  "without it."}},
        {true,
         std::nullopt,
         false,
         EnergyCounterAccess::rootOnly,
         {inTray, "The helper is not used outside Voltaro's installed folder. " + without}},
    };
    for (const auto& c : cases) {
        StartupFacts facts;
        facts.trayIcon = c.tray;
        facts.historyPath = path;
        facts.helper = c.helper;
        facts.helperServesUser = c.administrator;
        facts.counters = c.counters;
        EXPECT_EQ(startupReport(facts), c.lines);
        // No line says readings work where the counters are not read.
        if (c.counters != EnergyCounterAccess::readable) {
            EXPECT_EQ(c.lines[1].find("Readings work"), std::string::npos);
        }
    }
}

// A machine without counters (none in /sys/class/powercap) is told so, and the helper promises
// nothing for them; a machine without a battery is not told that its battery is measured.
TEST(StartupReport, SaysWhatThisMachineMeasuresWithoutCountersOrBattery) {
    using Status = HelperRegistrationStatus;
    struct Case {
        const char* name;
        std::optional<Status> helper;
        bool administrator;
        EnergyCounterAccess counters;
        bool battery;
        std::string line;
    } const cases[] = {
        {"laptop without counters", Status::notRegistered, true, EnergyCounterAccess::absent, true,
         "The helper is not installed. The battery and the total power are measured, but not each "
         "process's: that needs energy counters, and this machine has none. Installed as root "
         "(the popover shows how), it adds Low Power Mode and ending other users' processes."},
        {"desktop without counters, installed helper", Status::enabled, true,
         EnergyCounterAccess::absent, false,
         "The helper is installed: it adds Low Power Mode and ending other users' processes. "
         "There is no battery and there are no energy counters on this machine, so neither the "
         "total power nor each process's is measured."},
        {"desktop with counters only root may read, another user", Status::notRegistered, false,
         EnergyCounterAccess::rootOnly, false,
         "The helper is not installed. There is no battery, so neither the total power nor each "
         "process's is measured: that needs the energy counters, which this kernel lets only root "
         "read. An administrator can install it; it reads the counters and adds Low Power Mode "
         "and ending other users' processes, for administrators only."},
        {"desktop without systemd, not an administrator", Status::notFound, false,
         EnergyCounterAccess::absent, false,
         "The helper is not available: systemd is not running on this machine. There is no "
         "battery and there are no energy counters on this machine, so neither the total power "
         "nor each process's is measured."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartupFacts facts;
        facts.historyPath = "/tmp/h.sqlite";
        facts.helper = c.helper;
        facts.helperServesUser = c.administrator;
        facts.counters = c.counters;
        facts.batteryPresent = c.battery;
        const auto lines = startupReport(facts);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.line);
    }
}

} // namespace
} // namespace voltaro
