// What the user is told is measured, with and without the energy counters, as an administrator
// and not: the popover, the details list and the start lines.

#include "core/executors.h"
#include "ui/components/power_text.h"
#include "ui/components/text_line.h"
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

PopoverRenderState popoverState(bool counters, bool administrator) {
    PopoverRenderState state = PopoverRenderState::makeEmpty(false);
    BatteryRuntimeInfo info;
    info.levelPercent = 76;
    info.estimatedMinutesRemaining = 230;
    info.estimateSource = "system";
    state.batteryRuntimeInfo = info;
    state.currentSystemTotalW = 9.9;
    state.helperRequiresApproval = true;
    state.helperServesUser = administrator;
    state.processPowerMeasured = counters;
    state.topProcesses = rows(counters);
    for (auto& row : state.topProcesses) {
        row.powerMeasured = counters;
    }
    // Without counters the package reads nothing; this machine has no DRAM counter.
    state.componentPackageW = counters ? 5.0 : 0.0;
    state.componentRamW = 0.0;
    return state;
}

void settle(QWidget& window) {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        if (auto* layout = window.layout()) {
            layout->activate();
        }
    }
}

TEST(MeasuredPower, EachSurfaceSaysWhatIsMeasured) {
    ManualExecutor main;
    MenuPopoverActions actions;
    actions.openDetails = [] {};
    actions.setSystemLowPowerMode = [](bool) {};
    const QString notMeasured = QString::fromUtf8(kNotMeasuredText);
    for (const bool counters : {true, false}) {
        for (const bool administrator : {true, false}) {
            const std::string name = std::string(counters ? "with" : "without") + "-counters-" +
                                     (administrator ? "administrator" : "user");
            SCOPED_TRACE(name);

            // The popover.
            MenuPopoverView popover(actions, main);
            popover.setRenderState(popoverState(counters, administrator));
            popover.setLowPowerMode(false, false);
            popover.show();
            uitest::layOut(popover, MenuPopoverView::popoverWidth);
            uitest::savePng(uitest::render(popover, 2, false),
                            QString::fromStdString("measured-popover-" + name));
            const auto shown = popover.topProcesses()->rows();
            ASSERT_EQ(shown.size(), 3u);
            for (auto* row : shown) {
                EXPECT_NE(row->powerText(), "0 mW");
                EXPECT_NE(row->energyText(), "0.0 mWh / hr");
                EXPECT_EQ(row->powerText() == notMeasured, !counters);
                EXPECT_EQ(row->energyText() == notMeasured, !counters);
                EXPECT_EQ(row->toolTip().contains("Not measured"), !counters);
            }
            // No tile for a source that reads nothing: the package without counters, the RAM
            // of a machine without a DRAM counter.
            const QStringList tiles = popover.header()->breakdownTexts();
            EXPECT_EQ(tiles, counters ? QStringList{"5.0W"} : QStringList{});
            for (const auto& tile : tiles) {
                EXPECT_NE(tile, "0W");
            }
            const QString notice = popover.helperNotice()->explanation();
            EXPECT_EQ(notice.contains("Readings work without it"), counters);
            EXPECT_EQ(notice.contains("not each process's"), !counters);
            EXPECT_EQ(notice.contains("administrators only"), !administrator);

            // The details window: its helper banner and its process list.
            DetailsWindow details;
            DetailsLiveRenderState live = DetailsLiveRenderState::makeEmpty(Date(700000000.0));
            live.helperRequiresApproval = true;
            live.helperServesUser = administrator;
            live.processPowerMeasured = counters;
            details.setLiveState(live);
            DetailsProcessList list;
            for (const auto& item : rows(counters)) {
                list.rows.push_back(item.process);
                list.totalWhByID[item.process.id()] = item.hourlyEnergyWh;
                list.processPanelMaxW += item.process.drainW;
            }
            list.powerMeasured = counters;
            details.setProcessList(list);
            details.resize(1200, 800);
            details.show();
            settle(details);
            uitest::savePng(uitest::render(details, 1, true),
                            QString::fromStdString("measured-details-" + name));
            EXPECT_EQ(details.helperBanner()->descriptionText(), notice);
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
            facts.helperServesUser = administrator;
            facts.countersReadable = counters;
            const auto lines = startupReport(facts);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1].find("Readings work") != std::string::npos, counters);
            EXPECT_EQ(lines[1].find("not each process's") != std::string::npos, !counters);
        }
    }
}

// An hour that holds energy measured before the counters went away still shows it.
TEST(MeasuredPower, EnergyMeasuredEarlierStillShows) {
    ManualExecutor main;
    MenuPopoverActions actions;
    actions.openDetails = [] {};
    actions.setSystemLowPowerMode = [](bool) {};
    MenuPopoverView popover(actions, main);
    auto state = popoverState(false, true);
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
