// What the terminal shows once the program has started.

#include "ui/shell/startup_report.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

TEST(StartupReport, SaysWhereTheProgramIsAndWhatTheHelperAddsOrWhyItIsMissing) {
    const std::string path = "/home/u/.local/state/Voltaro/battery_history.sqlite";
    using Status = HelperRegistrationStatus;
    struct Case {
        bool tray;
        std::optional<Status> helper;
        bool administrator;
        std::vector<std::string> lines;
    } const cases[] = {
        {true,
         Status::notFound,
         true,
         {"Voltaro is running: its icon is in the panel's system tray. Its history is kept in " +
              path + ".",
          "The helper is not available: systemd is not running on this machine. Readings work "
          "without it."}},
        {false,
         Status::requiresApproval,
         true,
         {"Voltaro is running: no system tray was found, so its icon is in a small window of its "
          "own. Its history is kept in " +
              path + ".",
          "The helper is not installed; readings work without it. Installed as root (the popover "
          "shows how), it adds the energy counters of every process, Low Power Mode and ending "
          "other users' processes."}},
        {true,
         Status::notRegistered,
         false,
         {"Voltaro is running: its icon is in the panel's system tray. Its history is kept in " +
              path + ".",
          "The helper is not installed; readings work without it. An administrator can install "
          "it; it serves administrators only and adds the energy counters of every process, Low "
          "Power Mode and ending other users' processes."}},
        {true,
         Status::enabled,
         true,
         {"Voltaro is running: its icon is in the panel's system tray. Its history is kept in " +
              path + ".",
          "The helper is installed: it adds the energy counters of every process, Low Power Mode "
          "and ending other users' processes."}},
        {true,
         Status::enabled,
         false,
         {"Voltaro is running: its icon is in the panel's system tray. Its history is kept in " +
              path + ".",
          "The helper is installed but serves administrators only; readings work without it."}},
        {true,
         std::nullopt,
         true,
         {"Voltaro is running: its icon is in the panel's system tray. Its history is kept in " +
              path + ".",
          "The helper is not used outside Voltaro's installed folder; readings work without it."}},
    };
    for (const auto& c : cases) {
        StartupFacts facts;
        facts.trayIcon = c.tray;
        facts.historyPath = path;
        facts.helper = c.helper;
        facts.helperServesUser = c.administrator;
        EXPECT_EQ(startupReport(facts), c.lines);
    }
}

} // namespace
} // namespace voltaro
