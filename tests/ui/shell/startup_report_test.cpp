// What the terminal shows once the program has started.

#include "ui/shell/startup_report.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

// The description a machine's readings give: a discharging battery (or none) and its counters,
// with the helper as registered for this user.
MachineDescription machineOf(bool battery, EnergyCounterAccess counters,
                             std::optional<HelperRegistrationStatus> helper, bool administrator,
                             bool platformProfile = true) {
    // memoryZone is not set here and keeps its default, which the expected text of
    // PromisesOnlyWhatThisMachineHas relies on.
    MachineDescription machine;
    machine.battery = battery ? BatteryPresence::discharging : BatteryPresence::none;
    machine.counters = counters;
    // A battery here is always discharging, so it gives the total whatever the counters are.
    // Without one, readable counters give an estimate, and counters that are absent or for root
    // only give none.
    machine.total = battery                                     ? TotalSource::discharge
                    : counters == EnergyCounterAccess::readable ? TotalSource::countersEstimate
                                                                : TotalSource::none;
    machine.platformProfile = platformProfile;
    // No status passes (false, true, administrator, false), notFound passes (true, false,
    // administrator, false) and enabled passes (true, true, administrator, true). requiresApproval
    // and notRegistered pass the same values as each other, so both read as not installed.
    machine.helper =
        helperAvailability(helper.has_value(), helper != HelperRegistrationStatus::notFound,
                           administrator, helper == HelperRegistrationStatus::enabled);
    return machine;
}

TEST(StartupReport, SaysWhereTheProgramIsAndWhatTheHelperAddsOrWhyItIsMissing) {
    const std::string path = "/home/u/.local/state/Voltaro/battery_history.sqlite";
    using Status = HelperRegistrationStatus;
    // The first line is the same for each row with a tray, because these machines have a battery
    // and a history path; the row without a tray spells out its own.
    const std::string inTray =
        "Voltaro is running: its icon is in the panel's system tray. Its history is kept in " +
        path + ".";
    // Stands where "Readings work without it." would be when only root may read the counters and
    // the helper does not read them for this user. With the helper installed for an administrator
    // it is left out, as the helper then fills that gap.
    const std::string without =
        "The battery and the total power are measured, but not each process's: that needs the "
        "energy counters, which this kernel lets only root read.";
    // Rows vary the helper's status, whether the user is an administrator and whether the counters
    // can be read. The second line changes with each: an administrator is told how to install the
    // helper, another user that an administrator can.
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
         {inTray, "The helper cannot run here: it needs systemd, which is not running on this "
                  "machine. Readings work without it."}},
        {true,
         Status::notFound,
         true,
         EnergyCounterAccess::rootOnly,
         {inTray,
          "The helper cannot run here: it needs systemd, which is not running on this machine. " +
              without}},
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
        // The status goes in twice, here as it is and through machineOf() as an availability, and
        // the two have to agree to describe one real machine.
        facts.helper = c.helper;
        // The battery is present in every row; machines without one are covered by the next test.
        facts.machine = machineOf(true, c.counters, c.helper, c.administrator);
        // Compares whole vectors, so an extra or a missing line fails as well as a changed word.
        EXPECT_EQ(startupReport(facts), c.lines);
        // No line says readings work where the counters are not read.
        if (c.counters != EnergyCounterAccess::readable) {
            // Looks at the expected text of the table, not at the report: it keeps a new row from
            // writing the wrong promise into the expectation itself.
            EXPECT_EQ(c.lines[1].find("Readings work"), std::string::npos);
        }
    }
}

// A machine without counters (none in /sys/class/powercap) is told so, and the helper promises
// nothing for them; a machine without a battery is not told that its battery is measured.
TEST(StartupReport, SaysWhatThisMachineMeasuresWithoutCountersOrBattery) {
    using Status = HelperRegistrationStatus;
    // The order of the sentences depends on the helper. When it is not installed, what is not
    // measured comes before the offer to install it; when it is installed, what it adds comes
    // first and the gaps follow.
    struct Case {
        const char* name;
        std::optional<Status> helper;
        bool administrator;
        EnergyCounterAccess counters;
        bool battery;
        // The expected second line alone; of the first line just the remark about the battery is
        // checked.
        std::string line;
    } const cases[] = {
        {"laptop without counters", Status::notRegistered, true, EnergyCounterAccess::absent, true,
         "The helper is not installed. The battery and the total power are measured, but not each "
         "process's: that needs energy counters, and this machine has none. Installed as root "
         "(the popover shows how), it adds Low Power Mode and ending other users' processes."},
        {"desktop without counters, installed helper", Status::enabled, true,
         EnergyCounterAccess::absent, false,
         "The helper is installed: it adds Low Power Mode and ending other users' processes. "
         "There is no battery, so the total power is not measured; each process's power needs "
         "energy counters, and this machine has none."},
        {"desktop with counters only root may read, another user", Status::notRegistered, false,
         EnergyCounterAccess::rootOnly, false,
         "The helper is not installed. There is no battery, so the total power is not measured; "
         "each process's power needs the energy counters, which this kernel lets only root read. "
         "An administrator can install it; it reads the counters and adds Low Power Mode and "
         "ending other users' processes, for administrators only."},
        {"desktop without systemd, not an administrator", Status::notFound, false,
         EnergyCounterAccess::absent, false,
         "The helper cannot run here: it needs systemd, which is not running on this machine. "
         "There is no battery, so the total power is not measured; each process's power needs "
         "energy counters, and this machine has none."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartupFacts facts;
        // trayIcon keeps its default, as no expectation in this test depends on where the icon is.
        facts.historyPath = "/tmp/h.sqlite";
        facts.helper = c.helper;
        // Without a battery these rows get no total either, since none of them has readable
        // counters. That is what brings in the sentence saying the total power is not measured.
        facts.machine = machineOf(c.battery, c.counters, c.helper, c.administrator);
        const auto lines = startupReport(facts);
        // Stops the test before lines[0] and lines[1] are read if the report has another length.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.line);
        // The first line says there is no battery where there is none.
        EXPECT_EQ(lines[0].find("This machine has no battery.") != std::string::npos, !c.battery);
    }
}

// The first line names an estimate for what it counts, and names the history's file only where
// something measures the power now or may later (a battery on mains, once unplugged).
TEST(StartupReport, NamesTheEstimateAndKeepsAHistoryOnlyWhereSomethingMeasures) {
    using B = BatteryPresence;
    using T = TotalSource;
    using C = EnergyCounterAccess;
    // The expected first line is put together in a fixed order: this start, then the remark on a
    // missing battery and its estimate if there is one, then either the history's place or the
    // reason there is none.
    const std::string start = "Voltaro is running: its icon is in the panel's system tray.";
    const std::string kept = " Its history is kept in /tmp/h.sqlite.";
    // Used when nothing measures the power now or could later. PromisesOnlyWhatThisMachineHas
    // covers the other reason, a folder that cannot be made private.
    const std::string none = " No history is kept: nothing on this machine measures its power.";
    // A battery on mains keeps a history even with no total, because unplugging it will give one.
    // A battery that is already discharging without a figure promises nothing more, so with absent
    // counters that row has no history.
    struct Case {
        const char* name;
        B battery;
        T total;
        C counters;
        // Chooses the name of the estimate: "CPU + Memory" when true, "CPU" when false. It shows
        // only where the total is countersEstimate; the row with platformCounter has it true and
        // names no estimate.
        bool memory;
        // The last two rows differ in this value alone: a usable helper can read the root-only
        // counters, so a history is kept, while without it nothing measures and none is.
        HelperAvailability helper;
        std::string line;
    } const cases[] = {
        {"server", B::none, T::countersEstimate, C::readable, true, HelperAvailability::usable,
         start +
             " This machine has no battery. Its power figure is \"CPU + Memory\", from the "
             "energy counters: the processor and memory only." +
             kept},
        {"package alone", B::none, T::countersEstimate, C::readable, false,
         HelperAvailability::usable,
         start +
             " This machine has no battery. Its power figure is \"CPU\", from the energy "
             "counters: the processor only." +
             kept},
        {"laptop with psys on mains", B::onMains, T::platformCounter, C::readable, true,
         HelperAvailability::usable, start + kept},
        {"laptop on battery", B::discharging, T::discharge, C::absent, false,
         HelperAvailability::usable, start + kept},
        {"laptop on mains without counters", B::onMains, T::none, C::absent, false,
         HelperAvailability::usable, start + kept},
        {"laptop discharging without a power figure or counters", B::discharging, T::none,
         C::absent, false, HelperAvailability::usable, start + none},
        {"desktop without counters", B::none, T::none, C::absent, false, HelperAvailability::usable,
         start + " This machine has no battery." + none},
        {"desktop whose counters only root reads, helper installed", B::none, T::none, C::rootOnly,
         true, HelperAvailability::usable, start + " This machine has no battery." + kept},
        {"desktop whose counters only root reads, no helper", B::none, T::none, C::rootOnly, true,
         HelperAvailability::notInstalled, start + " This machine has no battery." + none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartupFacts facts;
        facts.trayIcon = true;
        facts.historyPath = "/tmp/h.sqlite";
        // The same in each row, even where the machine's helper is notInstalled, so the change in
        // the last row comes from facts.machine.helper and not from this status.
        facts.helper = HelperRegistrationStatus::enabled;
        // Set field by field because machineOf() cannot express these machines: it has no battery
        // on mains, no platformCounter, and derives the total by itself.
        facts.machine.battery = c.battery;
        facts.machine.total = c.total;
        facts.machine.counters = c.counters;
        facts.machine.memoryZone = c.memory;
        facts.machine.helper = c.helper;
        // Looks at the first line alone, so the fixed helper status above does not matter to the
        // expected text.
        EXPECT_EQ(startupReport(facts).front(), c.line);
    }
}

// Without platform profiles the helper does not promise Low Power Mode; the history's place is
// named only where a history is kept.
TEST(StartupReport, PromisesOnlyWhatThisMachineHas) {
    // historyPath is left unset. The counters do measure this machine, yet the report says that no
    // history is kept and gives the folder as the reason.
    StartupFacts facts;
    facts.trayIcon = true;
    facts.helper = HelperRegistrationStatus::notRegistered;
    // The arguments mean no battery, readable counters, a helper not yet registered, an
    // administrator and no platform profiles. The total therefore becomes the estimate from the
    // counters.
    facts.machine = machineOf(false, EnergyCounterAccess::readable, facts.helper, true, false);
    auto lines = startupReport(facts);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Voltaro is running: its icon is in the panel's system tray. This machine has no "
              "battery. Its power figure is \"CPU + Memory\", from the energy counters: the "
              "processor and memory only. No history is kept: its folder cannot be made this "
              "user's alone.");
    // The same advice as for an administrator with readable counters and platform profiles, less
    // "Low Power Mode and": ending other users' processes is all that the helper still adds here.
    EXPECT_EQ(lines[1], "The helper is not installed. Readings work without it. Installed as root "
                        "(the popover shows how), it adds ending other users' processes.");
    EXPECT_EQ(lines[1].find("Low Power Mode"), std::string::npos);
}

} // namespace
} // namespace voltaro
