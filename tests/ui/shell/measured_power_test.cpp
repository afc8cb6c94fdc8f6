// What the user is told is measured on each kind of machine (with and without a battery, with
// counters, without any, and with counters only root may read, as root and not), as an
// administrator and not: the popover, the details window and the start lines.

#include "core/executors.h"
#include "ui/charts/detail_app_chart_panel.h"
#include "ui/charts/detail_power_distribution_panel.h"
#include "ui/charts/detail_trend_chart_panel.h"
#include "ui/components/power_text.h"
#include "ui/components/text_line.h"
#include "ui/details/details_hero_row.h"
#include "ui/details/details_process_panel.h"
#include "ui/details/details_status_banner.h"
#include "ui/details/details_window.h"
#include "ui/rows/process_row.h"
#include "ui/shell/menu_popover_view.h"
#include "ui/shell/popover_content.h"
#include "ui/shell/startup_report.h"
#include "ui/support/ui_test_support.h"

#include <QCoreApplication>
#include <QLayout>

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

// A machine as the program finds it after its first reading.
struct Machine {
    const char* name;
    // A battery, discharging on battery power.
    bool battery;
    EnergyCounterAccess counters;
    bool administrator;
    // What the sampling measured: the whole machine's power (by the battery's discharge), the
    // total shown, the counters' package and memory.
    bool wholeMachine;
    double totalW;
    double packageW;
    double memoryW;

    bool totalMeasured() const { return wholeMachine || counters == EnergyCounterAccess::readable; }
};

const Machine kMachines[] = {
    // The README's laptop: battery and counters, no DRAM zone.
    {"fixture-laptop", true, EnergyCounterAccess::readable, true, true, 9.87, 5.0, 0.0},
    {"laptop-without-counters", true, EnergyCounterAccess::absent, true, true, 9.87, 0, 0},
    {"desktop-without-counters", false, EnergyCounterAccess::absent, true, false, 0, 0, 0},
    // Counters only root may read: root reads them itself (the total is their sum, nothing
    // measures the rest), anyone else is told so.
    {"desktop-root-only-as-root", false, EnergyCounterAccess::readable, true, false, 14.2, 11.8,
     2.4},
    {"desktop-root-only-as-user", false, EnergyCounterAccess::rootOnly, true, false, 0, 0, 0},
    {"laptop-root-only-as-administrator", true, EnergyCounterAccess::rootOnly, true, true, 9.87, 0,
     0},
    {"laptop-root-only-as-user", true, EnergyCounterAccess::rootOnly, false, true, 9.87, 0, 0},
};

std::optional<BatteryRuntimeInfo> batteryOf(const Machine& machine) {
    if (!machine.battery) {
        return std::nullopt;
    }
    BatteryRuntimeInfo info;
    info.levelPercent = 76;
    info.estimatedMinutesRemaining = 230;
    info.estimateSource = "system";
    info.designCapacityMah = 4000;
    info.maxCapacityMah = 3600;
    info.currentCapacityMah = 2700;
    info.designVoltageMV = 11400;
    return info;
}

// What the popover and the details window are told alike about the machine.
template <typename State> void setMachine(State& state, const Machine& machine) {
    state.batteryRuntimeInfo = batteryOf(machine);
    state.batteryChecked = true;
    state.currentSystemTotalW = machine.totalW;
    state.wholeMachineMeasured = machine.wholeMachine;
    state.helperRequiresApproval = true;
    state.helperServesUser = machine.administrator;
    state.energyCounters = machine.counters;
}

PopoverRenderState popoverState(const Machine& machine) {
    const bool counters = machine.counters == EnergyCounterAccess::readable;
    PopoverRenderState state = PopoverRenderState::makeEmpty(false);
    setMachine(state, machine);
    state.topProcesses = rows(counters);
    for (auto& row : state.topProcesses) {
        row.energyCounters = machine.counters;
    }
    state.componentPackageW = machine.packageW;
    state.componentRamW = machine.memoryW;
    return state;
}

DetailsLiveRenderState liveState(const Machine& machine) {
    DetailsLiveRenderState live = DetailsLiveRenderState::makeEmpty(Date(700000000.0));
    setMachine(live, machine);
    live.snapshot.totalDischargeW = machine.totalW;
    live.snapshot.components.cpuW = machine.packageW * 0.88;
    live.snapshot.components.gpuW = machine.packageW * 0.12;
    live.snapshot.components.dramW = machine.memoryW;
    live.snapshot.components.ramW = machine.memoryW;
    return live;
}

void settle(QWidget& window) {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        if (auto* layout = window.layout()) {
            layout->activate();
        }
    }
}

bool has(const QString& text, const char* part) {
    return text.contains(QString::fromUtf8(part));
}

// What a text about this machine's measurements must say, and must not.
void expectSaysItsCase(const QString& text, const Machine& machine) {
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
    if (!machine.battery) {
        EXPECT_FALSE(has(text, "The battery and the total power are measured"));
    }
}

TEST(MeasuredPower, EachSurfaceSaysWhatIsMeasuredOnEachMachine) {
    ManualExecutor main;
    MenuPopoverActions actions;
    actions.openDetails = [] {};
    actions.setSystemLowPowerMode = [](bool) {};
    const QString notMeasured = QString::fromUtf8(kNotMeasuredText);
    for (const auto& machine : kMachines) {
        const std::string name = machine.name;
        SCOPED_TRACE(name);
        const bool counters = machine.counters == EnergyCounterAccess::readable;
        const bool totalMeasured = machine.totalMeasured();

        // The popover.
        MenuPopoverView popover(actions, main);
        popover.setRenderState(popoverState(machine));
        popover.setLowPowerMode(false, false);
        popover.show();
        uitest::layOut(popover, MenuPopoverView::popoverWidth);
        uitest::savePng(uitest::render(popover, 2, false),
                        QString::fromStdString("measured-popover-" + name));
        auto* header = popover.header();
        EXPECT_EQ(header->showsBattery(), machine.battery);
        EXPECT_EQ(header->batteryAbsentText(), machine.battery ? "" : "No battery");
        EXPECT_EQ(header->totalText() == notMeasured, !totalMeasured);
        EXPECT_EQ(header->totalToolTip().contains("Not measured"), !totalMeasured);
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
        const QString notice = popover.helperNotice()->explanation();
        EXPECT_EQ(notice.contains("Readings work without it"), counters);
        EXPECT_EQ(notice.contains("administrators only"), !machine.administrator);
        expectSaysItsCase(notice, machine);

        // The details window: its helper banner, hero tiles, power distribution, system power
        // chart and process list.
        DetailsWindow details;
        details.setLiveState(liveState(machine));
        DetailsProcessList list;
        for (const auto& item : rows(counters)) {
            list.rows.push_back(item.process);
            list.totalWhByID[item.process.id()] = item.hourlyEnergyWh;
            list.processPanelMaxW += item.process.drainW;
        }
        list.energyCounters = machine.counters;
        details.setProcessList(list);
        details.resize(1200, 800);
        details.show();
        settle(details);
        uitest::savePng(uitest::render(details, 1, true),
                        QString::fromStdString("measured-details-" + name));
        // The whole column, down to the power distribution and the system power chart.
        details.resize(1200, details.column()->sizeHint().height() + 40);
        settle(details);
        uitest::savePng(uitest::render(details, 1, true),
                        QString::fromStdString("measured-details-full-" + name));
        EXPECT_EQ(details.helperBanner()->descriptionText(), notice);
        auto* hero = details.heroRow();
        EXPECT_EQ(hero->discharge()->valueRow()->text() == notMeasured, !totalMeasured);
        EXPECT_EQ(hero->discharge()->toolTip().contains("Not measured"), !totalMeasured);
        EXPECT_EQ(hero->battery()->secondaryText() == "No battery", !machine.battery);
        EXPECT_EQ(details.systemPowerChart()->notMeasuredText().isEmpty(), totalMeasured);
        EXPECT_EQ(details.batteryLevelChart()->noteText().isEmpty(), machine.battery);
        // With no application drawn, the application charts say why rather than stand blank.
        EXPECT_EQ(details.appPowerChart()->noteText().isEmpty(), counters);
        for (const auto& segment : details.powerDistribution()->segments()) {
            // The counters' buckets without counters, the memory without a memory zone and
            // the remainder without a total are not measured, never 0 W.
            const bool counterBucket =
                segment.id == "cpu" || segment.id == "gpu" || segment.id == "ram";
            const bool expectedUnmeasured = (counterBucket && !counters) ||
                                            (segment.id == "ram" && machine.memoryW == 0) ||
                                            (segment.id == "other" && !machine.wholeMachine);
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

        // The start lines, for an installed program whose helper is not installed.
        StartupFacts facts;
        facts.trayIcon = true;
        facts.historyPath = "/home/u/.local/state/Voltaro/battery_history.sqlite";
        facts.helper = HelperRegistrationStatus::notRegistered;
        facts.helperServesUser = machine.administrator;
        facts.counters = machine.counters;
        facts.batteryPresent = machine.battery;
        const auto lines = startupReport(facts);
        ASSERT_EQ(lines.size(), 2u);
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
        state.batteryChecked = checked;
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
        settle(details);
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
