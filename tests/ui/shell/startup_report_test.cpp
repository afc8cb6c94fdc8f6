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
        bool counters;
        std::vector<std::string> lines;
    } const cases[] = {
        {true,
         Status::notFound,
         true,
         true,
         {inTray, "The helper is not available: systemd is not running on this machine. Readings "
                  "work without it."}},
        {true,
         Status::notFound,
         true,
         false,
         {inTray,
          "The helper is not available: systemd is not running on this machine. " + without}},
        {false,
         Status::requiresApproval,
         true,
         true,
         {"Voltaro is running: no system tray was found, so its icon is in a small window of its "
          "own. Its history is kept in " +
              path + ".",
          "The helper is not installed. Readings work without it. Installed as root (the popover "
          "shows how), it adds Low Power Mode and ending other users' processes."}},
        {true,
         Status::requiresApproval,
         true,
         false,
         {inTray, "The helper is not installed. " + without +
                      " Installed as root (the popover shows how), it reads them and adds Low "
                      "Power Mode and ending other users' processes."}},
        {true,
         Status::notRegistered,
         false,
         true,
         {inTray, "The helper is not installed. Readings work without it. An administrator can "
                  "install it; it serves administrators only and adds Low Power Mode and ending "
                  "other users' processes."}},
        {true,
         Status::notRegistered,
         false,
         false,
         {inTray, "The helper is not installed. " + without +
                      " An administrator can install it; it reads the counters and adds Low "
                      "Power Mode and ending other users' processes, for administrators only."}},
        {true,
         Status::enabled,
         true,
         true,
         {inTray, "The helper is installed: it adds Low Power Mode and ending other users' "
                  "processes."}},
        {true,
         Status::enabled,
         true,
         false,
         {inTray, "The helper is installed: it reads the energy counters for each process's "
                  "power, and adds Low Power Mode and ending other users' processes."}},
        {true,
         Status::enabled,
         false,
         true,
         {inTray, "The helper is installed but serves administrators only. Readings work without "
                  "it."}},
        {true,
         Status::enabled,
         false,
         false,
         {inTray, "The helper is installed but serves administrators only. " + without}},
        {true,
         std::nullopt,
         true,
         true,
         {inTray, "The helper is not used outside Voltaro's installed folder. Readings work "
                  "without it."}},
        {true,
         std::nullopt,
         false,
         false,
         {inTray, "The helper is not used outside Voltaro's installed folder. " + without}},
    };
    for (const auto& c : cases) {
        StartupFacts facts;
        facts.trayIcon = c.tray;
        facts.historyPath = path;
        facts.helper = c.helper;
        facts.helperServesUser = c.administrator;
        facts.countersReadable = c.counters;
        EXPECT_EQ(startupReport(facts), c.lines);
        // No line says readings work where the counters are not read.
        if (!c.counters) {
            EXPECT_EQ(c.lines[1].find("Readings work"), std::string::npos);
        }
    }
}

} // namespace
} // namespace voltaro
