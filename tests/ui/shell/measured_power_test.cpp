// What the user is told is measured on each kind of machine (with and without a battery, on
// battery, charging and after it left; with counters, without any, and with counters only root
// may read, as root and not; with and without a platform counter, platform profiles and systemd),
// as an administrator and not: the popover, the details window, the panel's glyph and tooltip,
// the settings' preview and the start lines all say what the one description of the machine
// says.

#include "core/executors.h"
#include "platform/notification_center.h"
#include "ui/charts/detail_app_chart_panel.h"
#include "ui/charts/detail_power_distribution_panel.h"
#include "ui/charts/detail_trend_chart_panel.h"
#include "ui/components/power_text.h"
#include "ui/components/status_bar_image_renderer.h"
#include "ui/components/text_line.h"
#include "ui/details/details_hero_row.h"
#include "ui/details/details_process_panel.h"
#include "ui/details/details_status_banner.h"
#include "ui/details/details_window.h"
#include "ui/rows/process_row.h"
#include "ui/shell/app_settings_store.h"
#include "ui/shell/menu_popover_view.h"
#include "ui/shell/popover_content.h"
#include "ui/shell/settings_view.h"
#include "ui/shell/startup_report.h"
#include "ui/shell/status_bar_controller.h"
#include "ui/support/ui_test_support.h"

#include <QCoreApplication>
#include <QLayout>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

using uitest::drain;

// Three rows as a machine without counters shows them: their processes ran, none has a
// measured power (0 W), and the hour holds no measured energy.
std::vector<PopoverTopProcessState> rows(bool counters) {
    std::vector<PopoverTopProcessState> items;
    const struct {
        std::int64_t pid;
        const char* name;
        double watts;
        double wh;
    } figures[] = {{4100, "/usr/lib/firefox/firefox", 2.41, 1.9},
                   {4200, "/usr/bin/python3", 0.82, 0.4},
                   {4300, "/usr/bin/bash", 0.03, 0.01}};
    for (const auto& f : figures) {
        PopoverTopProcessState item;
        item.process = drain(f.pid, f.name, counters ? f.watts : 0.0);
        item.hourlyEnergyWh = counters ? f.wh : 0.0;
        items.push_back(std::move(item));
    }
    return items;
}

// A machine as the program finds it after its first reading: what the sampling decided it
// measures, and the figures it read.
struct Machine {
    const char* name;
    MachineDescription machine;
    // The total shown, the counters' package and memory.
    double totalW;
    double packageW;
    double memoryW;
};

MachineDescription describe(BatteryPresence battery, TotalSource total,
                            EnergyCounterAccess counters, HelperAvailability helper,
                            bool platformProfile = true) {
    MachineDescription machine;
    machine.battery = battery;
    machine.total = total;
    machine.counters = counters;
    machine.memoryZone = false;
    machine.helper = helper;
    machine.platformProfile = platformProfile;
    return machine;
}

Machine withMemory(Machine machine) {
    machine.machine.memoryZone = true;
    return machine;
}

// The program runs as root: it reads the counters and ends any process itself.
Machine asRoot(Machine machine) {
    machine.machine.root = true;
    return machine;
}

using B = BatteryPresence;
using T = TotalSource;
using C = EnergyCounterAccess;
using H = HelperAvailability;

const Machine kMachines[] = {
    // The README's laptop: battery and counters, no DRAM zone.
    {"fixture-laptop", describe(B::discharging, T::discharge, C::readable, H::notInstalled), 9.87,
     5.0, 0.0},
    {"laptop-without-counters", describe(B::discharging, T::discharge, C::absent, H::notInstalled),
     9.87, 0, 0},
    {"desktop-without-counters", describe(B::none, T::none, C::absent, H::notInstalled), 0, 0, 0},
    // Counters only root may read: root reads them itself (the total is their estimate, nothing
    // measures the rest), anyone else is told so.
    asRoot(withMemory({"desktop-root-only-as-root",
                       describe(B::none, T::countersEstimate, C::readable, H::notInstalled), 14.2,
                       11.8, 2.4})),
    {"desktop-root-only-as-user", describe(B::none, T::none, C::rootOnly, H::notInstalled), 0, 0,
     0},
    {"laptop-root-only-as-administrator",
     describe(B::discharging, T::discharge, C::rootOnly, H::notInstalled), 9.87, 0, 0},
    {"laptop-root-only-as-user",
     describe(B::discharging, T::discharge, C::rootOnly, H::notAdministrator), 9.87, 0, 0},
    // Plugged in and charging: the battery measures nothing of the machine's power.
    {"laptop-charging-without-counters", describe(B::onMains, T::none, C::absent, H::notInstalled),
     0, 0, 0},
    {"laptop-charging-with-counters",
     describe(B::onMains, T::countersEstimate, C::readable, H::notInstalled), 5.0, 5.0, 0},
    withMemory({"desktop-counters-without-psys",
                describe(B::none, T::countersEstimate, C::readable, H::usable), 6.1, 4.9, 1.0}),
    withMemory({"desktop-counters-with-psys",
                describe(B::none, T::platformCounter, C::readable, H::usable), 31.5, 4.9, 1.0}),
    withMemory({"desktop-without-platform-profile",
                describe(B::none, T::platformCounter, C::readable, H::notInstalled, false), 31.5,
                4.9, 1.0}),
    {"laptop-root-only-without-systemd",
     describe(B::discharging, T::discharge, C::rootOnly, H::noSystemd), 9.87, 0, 0},
    // The battery left while running: the counters' estimate is all that measures it now.
    {"laptop-battery-gone", describe(B::gone, T::countersEstimate, C::readable, H::notInstalled),
     5.0, 5.0, 0},
    // On battery with a discharge no computer draws (a driver's fault): the counters' estimate.
    {"laptop-absurd-discharge",
     describe(B::discharging, T::countersEstimate, C::readable, H::notInstalled), 5.0, 5.0, 0},
    // On battery, but the battery gives no power figure and nothing else measures: on battery
    // all the same, its power not measured.
    {"laptop-discharging-without-a-power-figure",
     describe(B::discharging, T::none, C::absent, H::notInstalled), 0, 0, 0},
    // Root on a machine without counters or profiles: the helper adds nothing, yet the notice
    // says why nothing is measured.
    asRoot({"desktop-without-counters-as-root",
            describe(B::none, T::none, C::absent, H::notInstalled, false), 0, 0, 0}),
    // A server: packages and memory, no battery or psys.
    withMemory({"server-counters", describe(B::none, T::countersEstimate, C::readable, H::usable),
                105.0, 100.0, 5.0}),
};

std::optional<BatteryRuntimeInfo> batteryOf(const Machine& machine) {
    if (!machine.machine.hasBattery()) {
        return std::nullopt;
    }
    BatteryRuntimeInfo info;
    info.levelPercent = 76;
    info.estimateSource = "system";
    info.designCapacityMah = 4000;
    info.maxCapacityMah = 3600;
    info.currentCapacityMah = 2700;
    info.designVoltageMV = 11400;
    if (machine.machine.battery == B::onMains) {
        info.isCharging = true;
        info.externalPowerConnected = true;
    } else {
        info.estimatedMinutesRemaining = 230;
    }
    return info;
}

// What the popover and the details window are told alike about the machine.
template <typename State> void setMachine(State& state, const Machine& machine) {
    state.batteryRuntimeInfo = batteryOf(machine);
    state.currentSystemTotalW = machine.totalW;
    state.helperRequiresApproval =
        machine.machine.helper == H::notInstalled || machine.machine.helper == H::notAdministrator;
    state.machine = machine.machine;
}

PopoverRenderState popoverState(const Machine& machine) {
    const bool counters = machine.machine.processPowerMeasured();
    PopoverRenderState state = PopoverRenderState::makeEmpty(false);
    setMachine(state, machine);
    state.topProcesses = rows(counters);
    for (auto& row : state.topProcesses) {
        row.machine = machine.machine;
    }
    state.componentPackageW = machine.packageW;
    state.componentRamW = machine.memoryW;
    return state;
}

DetailsLiveRenderState liveState(const Machine& machine) {
    DetailsLiveRenderState live = DetailsLiveRenderState::makeEmpty(Date(700000000.0));
    setMachine(live, machine);
    live.snapshot.edit().totalDischargeW = machine.totalW;
    live.snapshot.edit().components.cpuW = machine.packageW * 0.88;
    live.snapshot.edit().components.gpuW = machine.packageW * 0.12;
    live.snapshot.edit().components.dramW = machine.memoryW;
    live.snapshot.edit().components.ramW = machine.memoryW;
    return live;
}

StatusBarRenderState statusState(const Machine& machine) {
    StatusBarRenderState state;
    state.batteryRuntimeInfo = batteryOf(machine);
    state.totalDischargeW = machine.totalW;
    state.machine = machine.machine;
    return state;
}

bool has(const QString& text, const char* part) {
    return text.contains(QString::fromUtf8(part));
}

// What a text about this machine's measurements must say, and must not.
void expectSaysItsCase(const QString& text, const MachineDescription& machine) {
    SCOPED_TRACE(text.toStdString());
    switch (machine.counters) {
    case EnergyCounterAccess::readable:
        EXPECT_FALSE(has(text, "not each process's"));
        EXPECT_FALSE(has(text, "only root"));
        break;
    case EnergyCounterAccess::rootOnly:
        EXPECT_TRUE(has(text, "only root"));
        EXPECT_FALSE(has(text, "has none") || has(text, "no energy counters"));
        break;
    case EnergyCounterAccess::absent:
        EXPECT_TRUE(has(text, "has none") || has(text, "no energy counters"));
        // Nothing is promised from the helper where there is nothing to read.
        EXPECT_FALSE(has(text, "only root"));
        EXPECT_FALSE(has(text, "reads them"));
        EXPECT_FALSE(has(text, "reads the"));
        break;
    }
    // "Measured" never where the whole machine is not.
    if (!machine.wholeMachineMeasured()) {
        EXPECT_FALSE(has(text, "are measured"));
    }
    // A battery that discharges is never on external power.
    if (machine.battery == BatteryPresence::discharging) {
        EXPECT_FALSE(has(text, "external power"));
    }
    // Nothing is promised from a helper that cannot run here.
    if (!machine.helperCanRun()) {
        EXPECT_FALSE(has(text, "or the helper"));
        EXPECT_FALSE(has(text, "reads them"));
        EXPECT_FALSE(has(text, "Installed as root"));
    }
    if (!machine.platformProfile) {
        EXPECT_FALSE(has(text, "Low Power Mode"));
    }
}

TEST(MeasuredPower, EachSurfaceSaysWhatIsMeasuredOnEachMachine) {
    ManualExecutor main;
    MenuPopoverActions actions;
    actions.openDetails = [] {};
    actions.setSystemLowPowerMode = [](bool) {};
    QTemporaryDir dir;
    NotificationCenter center;
    AppSettingsStore store(
        std::make_unique<QSettings>(dir.filePath("s.conf"), QSettings::IniFormat), center);
    const QString notMeasured = QString::fromUtf8(kNotMeasuredText);
    for (const auto& shape : kMachines) {
        const std::string name = shape.name;
        SCOPED_TRACE(name);
        const MachineDescription& machine = shape.machine;
        const bool counters = machine.processPowerMeasured();
        const bool totalMeasured = machine.totalMeasured();
        const bool estimate = machine.totalIsEstimate();
        const bool battery = machine.hasBattery();

        // The popover.
        MenuPopoverView popover(actions, main);
        popover.setRenderState(popoverState(shape));
        popover.setLowPowerMode(false, false);
        popover.show();
        uitest::layOut(popover, MenuPopoverView::popoverWidth);
        uitest::savePng(uitest::render(popover, 2, false),
                        QString::fromStdString("measured-popover-" + name));
        auto* header = popover.header();
        EXPECT_EQ(header->showsBattery(), battery);
        EXPECT_EQ(header->batteryAbsentText(), battery ? "" : "No battery");
        EXPECT_EQ(header->totalText() == notMeasured, !totalMeasured);
        EXPECT_EQ(header->totalToolTip().contains("Not measured"), !totalMeasured);
        if (!totalMeasured) {
            expectSaysItsCase(header->totalToolTip(), machine);
        }
        // The counters' estimate is named for what it counts, never "Total", and counts the
        // memory only where a memory zone is read.
        const bool memory = machine.memoryMeasured();
        EXPECT_EQ(header->totalLabelText(), !estimate ? "Total" : memory ? "CPU + Memory" : "CPU");
        EXPECT_EQ(header->totalToolTip().contains("Estimated from the energy counters"), estimate);
        EXPECT_EQ(header->totalToolTip().contains("memory only"), estimate && memory);
        // No tile for a source that reads nothing, and no 0 W for one nothing measures.
        const QStringList tiles = header->breakdownTexts();
        EXPECT_FALSE(tiles.contains("0W"));
        EXPECT_EQ(tiles.contains(notMeasured), !counters);
        const auto shown = popover.topProcesses()->rows();
        ASSERT_EQ(shown.size(), 3u);
        for (auto* row : shown) {
            EXPECT_NE(row->powerText(), "0 mW");
            EXPECT_NE(row->energyText(), "0.0 mWh / hr");
            EXPECT_EQ(row->powerText() == notMeasured, !counters);
            EXPECT_EQ(row->energyText() == notMeasured, !counters);
            EXPECT_EQ(row->toolTip().contains("Not measured"), !counters);
            if (!counters) {
                expectSaysItsCase(row->toolTip(), machine);
            }
        }
        // The notice shows while the helper waits for its install (where it adds anything), and
        // wherever process power is not measured; it says why.
        auto* notice = popover.helperNotice();
        const bool noticeShown =
            !counters || (machine.helperAddsAnything() && (machine.helper == H::notInstalled ||
                                                           machine.helper == H::notAdministrator));
        EXPECT_EQ(notice->isVisible(), noticeShown);
        const QString explanation = notice->explanation();
        if (noticeShown) {
            EXPECT_EQ(explanation.contains("Readings work without it"), counters);
            EXPECT_EQ(explanation.contains("administrators only"),
                      machine.helper == H::notAdministrator);
            EXPECT_EQ(explanation.contains("cannot run here"), machine.helper == H::noSystemd);
            // The install card offers Low Power Mode only where there are profiles to switch,
            // and ending other users' processes only to whoever cannot end them already.
            if (machine.helper == H::notInstalled) {
                EXPECT_EQ(explanation.contains("Low Power Mode"), machine.platformProfile);
                EXPECT_EQ(explanation.contains("other users' processes"), !machine.root);
            }
            expectSaysItsCase(explanation, machine);
        }
        // Low Power Mode is offered only where the machine has platform profiles.
        auto* lowPower = popover.lowPowerBar();
        EXPECT_EQ(lowPower->unavailableText(),
                  machine.platformProfile ? QString()
                                          : QStringLiteral("This machine has no platform power "
                                                           "profiles."));
        EXPECT_EQ(lowPower->toggle()->isEnabled(), machine.platformProfile);

        // The details window: its helper banner, hero tiles, power distribution, system power
        // chart and process list.
        DetailsWindow details;
        details.setLiveState(liveState(shape));
        DetailsProcessList list;
        for (const auto& item : rows(counters)) {
            list.rows.push_back(item.process);
            list.totalWhByID[item.process.id()] = item.hourlyEnergyWh;
            list.processPanelMaxW += item.process.drainW;
        }
        list.machine = machine;
        details.setProcessList(list);
        details.resize(1200, 800);
        details.show();
        uitest::settle(details);
        uitest::savePng(uitest::render(details, 1, true),
                        QString::fromStdString("measured-details-" + name));
        // The whole column, down to the power distribution and the system power chart.
        details.resize(1200, details.column()->sizeHint().height() + 40);
        uitest::settle(details);
        uitest::savePng(uitest::render(details, 1, true),
                        QString::fromStdString("measured-details-full-" + name));
        EXPECT_EQ(details.helperBanner()->isVisible(), noticeShown);
        EXPECT_EQ(details.helperBanner()->descriptionText(), explanation);
        auto* hero = details.heroRow();
        EXPECT_EQ(hero->discharge()->valueRow()->text() == notMeasured, !totalMeasured);
        EXPECT_EQ(hero->discharge()->toolTip().contains("Not measured"), !totalMeasured);
        // "Discharge" heads only a battery's discharge; "Current system total" only a whole.
        EXPECT_EQ(hero->discharge()->titleText() == "Discharge", machine.total == T::discharge);
        EXPECT_EQ(hero->discharge()->secondaryText() == "Current system total",
                  machine.wholeMachineMeasured());
        if (estimate) {
            EXPECT_EQ(hero->discharge()->secondaryText(),
                      memory ? "processor and memory only" : "processor only");
            EXPECT_EQ(hero->discharge()->titleText(), memory ? "CPU + Memory" : "CPU");
        }
        EXPECT_EQ(hero->battery()->secondaryText() == "No battery", !battery);
        EXPECT_EQ(details.systemPowerChart()->notMeasuredText().isEmpty(), totalMeasured);
        EXPECT_EQ(details.batteryLevelChart()->noteText().isEmpty(), battery);
        // With no application drawn, the application charts say why rather than stand blank.
        EXPECT_EQ(details.appPowerChart()->noteText().isEmpty(), counters);
        for (const auto& segment : details.powerDistribution()->segments()) {
            // The counters' buckets without counters, the memory without a memory zone and
            // the remainder unless both the whole and the counters are measured are not
            // measured, never 0 W.
            const bool counterBucket =
                segment.id == "cpu" || segment.id == "gpu" || segment.id == "ram";
            const bool expectedUnmeasured =
                (counterBucket && !counters) || (segment.id == "ram" && !machine.memoryZone) ||
                (segment.id == "gpu" && !machine.graphicsZone) ||
                (segment.id == "other" && !(machine.wholeMachineMeasured() && counters));
            EXPECT_EQ(segment.notMeasured.has_value(), expectedUnmeasured) << segment.id;
        }
        const auto columns = details.powerDistribution()->columnTexts();
        EXPECT_EQ(std::count(columns.begin(), columns.end(), QStringLiteral("0W")), 0);
        const auto listed = details.processPanel()->findChildren<ProcessRow*>();
        ASSERT_EQ(listed.size(), 3);
        for (auto* row : listed) {
            EXPECT_NE(row->powerText(), "0.00 W");
            EXPECT_NE(row->energyText(), "0 Wh");
            EXPECT_EQ(row->powerText() == notMeasured, !counters);
            EXPECT_EQ(row->energyText() == notMeasured, !counters);
        }

        // The panel's glyph and tooltip, and the settings' preview of them.
        const auto tray = statusState(shape);
        const auto settings = ToolbarDisplaySettings::defaultSettings();
        const QString toolTip = StatusBarController::toolTipText(
            tray, settings, StatusBarController::wattsText(tray), false);
        EXPECT_EQ(toolTip.contains("not measured"), !totalMeasured) << toolTip.toStdString();
        EXPECT_EQ(toolTip.contains("CPU + Memory "), estimate && memory) << toolTip.toStdString();
        EXPECT_EQ(toolTip.contains("CPU "), estimate) << toolTip.toStdString();
        EXPECT_EQ(toolTip.contains("%"), battery) << toolTip.toStdString();
        const auto glyph = StatusBarImageRenderer::makeImage(tray.batteryRuntimeInfo, settings,
                                                             StatusBarController::wattsText(tray),
                                                             true, std::nullopt, false, 0);
        ASSERT_TRUE(glyph);
        uitest::savePng(glyph->image, QString::fromStdString("measured-glyph-" + name));
        SettingsView preview(store);
        preview.setShownState([tray] { return tray; });
        EXPECT_EQ(preview.previewToolTip(), toolTip);
        if (!battery) {
            preview.show();
            uitest::settle(preview);
            uitest::savePng(uitest::render(preview, 2, false),
                            QString::fromStdString("measured-settings-" + name));
        }

        // The start lines, for an installed program whose helper is not installed.
        StartupFacts facts;
        facts.trayIcon = true;
        facts.historyPath = "/home/u/.local/state/Voltaro/battery_history.sqlite";
        facts.helper = machine.helper == H::noSystemd ? HelperRegistrationStatus::notFound
                                                      : HelperRegistrationStatus::notRegistered;
        facts.machine = machine;
        const auto lines = startupReport(facts);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].find("This machine has no battery.") != std::string::npos, !battery);
        EXPECT_EQ(lines[1].find("Readings work") != std::string::npos, counters);
        expectSaysItsCase(QString::fromStdString(lines[1]), machine);
    }
}

// Before the first reading the battery is still being looked for, not declared absent.
TEST(MeasuredPower, TheBatteryIsLookedForUntilTheFirstReading) {
    ManualExecutor main;
    MenuPopoverActions actions;
    actions.openDetails = [] {};
    actions.setSystemLowPowerMode = [](bool) {};
    MenuPopoverView popover(actions, main);
    for (const bool checked : {false, true}) {
        auto state = PopoverRenderState::makeEmpty(false);
        state.machine.battery = checked ? BatteryPresence::none : BatteryPresence::unknown;
        popover.setRenderState(state);
        EXPECT_EQ(popover.header()->batteryAbsentText(),
                  checked ? "No battery" : "Detecting battery...");
    }
}

// An hour that holds energy measured before the counters went away still shows it.
TEST(MeasuredPower, EnergyMeasuredEarlierStillShows) {
    ManualExecutor main;
    MenuPopoverActions actions;
    actions.openDetails = [] {};
    actions.setSystemLowPowerMode = [](bool) {};
    MenuPopoverView popover(actions, main);
    auto state = popoverState(kMachines[1]);
    state.topProcesses.front().hourlyEnergyWh = 0.5;
    popover.setRenderState(state);
    popover.show();
    uitest::layOut(popover, MenuPopoverView::popoverWidth);
    const auto shown = popover.topProcesses()->rows();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front()->powerText(), QString::fromUtf8(kNotMeasuredText));
    EXPECT_EQ(shown.front()->energyText(), "0.50 Wh / hr");
}

// While the stored history is still being counted, the details rows show no energy for the
// period rather than a part of it (or 0 Wh); their power is measured all the same.
TEST(MeasuredPower, NoPeriodEnergyWhileTheHistoryIsCounted) {
    DetailsWindow details;
    details.setLiveState(DetailsLiveRenderState::makeEmpty(Date(700000000.0)));
    DetailsProcessList list;
    for (const auto& item : rows(true)) {
        list.rows.push_back(item.process);
        list.processPanelMaxW += item.process.drainW;
    }
    details.resize(1200, 800);
    details.show();
    const QString notMeasured = QString::fromUtf8(kNotMeasuredText);
    for (const bool counted : {false, true}) {
        SCOPED_TRACE(counted ? "counted" : "being counted");
        list.energyCounted = counted;
        for (const auto& item : rows(true)) {
            list.totalWhByID[item.process.id()] = counted ? 1.25 : 0.0;
        }
        details.setProcessList(list);
        uitest::settle(details);
        const auto listed = details.processPanel()->findChildren<ProcessRow*>();
        ASSERT_EQ(listed.size(), 3);
        for (auto* row : listed) {
            EXPECT_NE(row->powerText(), notMeasured);
            EXPECT_EQ(row->energyText() == notMeasured, !counted);
            EXPECT_NE(row->energyText(), "0 Wh");
            EXPECT_FALSE(row->toolTip().contains("Not measured"));
        }
    }
}

} // namespace
} // namespace voltaro
