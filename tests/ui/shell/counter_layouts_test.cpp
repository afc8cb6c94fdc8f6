// The energy counters as the kernel lays them out on each kind of machine, read by the real RAPL
// reader, battery reader and sampling coordinator over two readings a second apart (the second
// laid over the first from <fixture>-1s), published by the view model and shown by the popover,
// the details window, the tray's tooltip, the settings' preview and the start lines. Every
// figure is the fixture's own truth and every word fits it. Pictures go to
// <build>/ui-screenshots/layout-*.png.

#include "collectors/apple_silicon_power_reader.h"
#include "collectors/direct_battery_status_reader.h"
#include "core/number_format.h"
#include "platform/power_sources.h"
#include "sampling/coordinator_test_support.h"
#include "sampling/machine_description.h"
#include "ui/charts/detail_power_distribution_panel.h"
#include "ui/components/app_background.h"
#include "ui/components/power_text.h"
#include "ui/components/text_line.h"
#include "ui/details/details_hero_row.h"
#include "ui/details/details_window.h"
#include "ui/shell/app_settings_store.h"
#include "ui/shell/menu_popover_view.h"
#include "ui/shell/popover_content.h"
#include "ui/shell/settings_view.h"
#include "ui/shell/startup_report.h"
#include "ui/shell/status_bar_controller.h"
#include "ui/support/ui_test_support.h"
#include "viewmodel/view_model_test_support.h"

#include <QCoreApplication>
#include <QLayout>
#include <QPainter>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

namespace voltaro::testing {
namespace {

namespace fs = std::filesystem;

// Each machine and what its files say happened in the second between the two readings.
struct Layout {
    const char* name;
    // Fixtures laid together under one /sys: the counters (none: no powercap) and the supplies
    // (none: no power_supply).
    const char* powercap;
    const char* supplies;
    // The processor (the packages less their graphics), the graphics and the memory.
    double cpuW;
    double gpuW;
    double memoryW;
    // The figure shown for the machine's power; absent where nothing measures it.
    std::optional<double> totalW;
    // The popover's word under that figure, and the details tile's title and caption.
    const char* label;
    const char* title;
    const char* caption;
    // What the first start line says of the power figure, or "" for nothing.
    const char* startTotal;
    bool historyKept;
};

// rapl-laptop: package 8.5 J (1.25 J of it graphics), memory 0.7 J, psys 14 J; on mains psys is
// the machine, on battery its 9.87 W discharge (power_now). rapl-desktop: package 6.5 J (0.6 J
// graphics), memory 1.2 J. rapl-server: packages 60 + 40 J, memory 3 + 2 J. rapl-amd-desktop:
// package 25 J, no graphics or memory zone.
const Layout kLayouts[] = {
    {"intel-laptop-on-mains", "rapl-laptop", "laptop-on-mains", 7.25, 1.25, 0.7, 14.0, "Total",
     "System Power", "Current system total", "", true},
    {"intel-laptop-on-battery", "rapl-laptop", "laptop-discharging", 7.25, 1.25, 0.7, 9.87, "Total",
     "Discharge", "Current system total", "", true},
    {"intel-desktop", "rapl-desktop", "desktop-mains", 5.9, 0.6, 1.2, 7.7, "CPU + Memory",
     "CPU + Memory", "processor and memory only",
     " Its power figure is \"CPU + Memory\", from the energy counters: the processor and memory "
     "only.",
     true},
    {"two-socket-server", "rapl-server", nullptr, 100.0, 0.0, 5.0, 105.0, "CPU + Memory",
     "CPU + Memory", "processor and memory only",
     " Its power figure is \"CPU + Memory\", from the energy counters: the processor and memory "
     "only.",
     true},
    {"amd-desktop-package-alone", "rapl-amd-desktop", "desktop-mains", 25.0, 0.0, 0.0, 25.0, "CPU",
     "CPU", "processor only",
     " Its power figure is \"CPU\", from the energy counters: the processor only.", true},
    {"desktop-without-powercap", nullptr, "desktop-no-battery", 0.0, 0.0, 0.0, std::nullopt,
     "Total", "System Power", "system total not measured", "", false},
};

const fs::path kFixtures = fs::path(VOLTARO_FIXTURES_DIR) / "sys";

// A number with its unit as the surfaces write it ("6.5W", "700mW", "14.0").
double wattsIn(const QString& text) {
    QString number = text;
    double scale = 1.0;
    if (number.endsWith("mW")) {
        number.chop(2);
        scale = 0.001;
    } else if (number.endsWith("W")) {
        number.chop(1);
    }
    bool ok = false;
    const double value = number.toDouble(&ok);
    EXPECT_TRUE(ok) << text.toStdString();
    return value * scale;
}

class SilentSystemLog final : public SystemLog {
public:
    bool isEnabled(SystemLogType) const override { return false; }
    void write(std::string_view, std::string_view, SystemLogType, std::string_view) override {}
};

// The machine's /sys, the two readings of the real readers and coordinator over it, and the
// output of the second.
class LayoutMachine {
public:
    explicit LayoutMachine(const Layout& layout) {
        std::string pattern = (fs::temp_directory_path() / "voltaro-layout-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        const auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
        for (const char* fixture : {layout.powercap, layout.supplies}) {
            if (fixture != nullptr) {
                fs::copy(kFixtures / fixture, root_, options);
            }
        }
        // No display or USB reading on this platform.
        smc_->displayW.reset();
        smc_->usbW.reset();
        // A worker that used 0.5 s of processor time in the second while four processors were
        // half busy: a quarter of the busy time. Its 12 of the 16 MB resident: three quarters.
        auto table = std::make_shared<FakeProcessTable>(
            counts_, std::map<std::int64_t, FakeProcessTable::Entry>{
                         {1001, {"/usr/bin/busy-worker", 500'000'000, 12'000'000}},
                         {1002, {"/usr/bin/editor", 100'000'000, 4'000'000}}});
        std::vector<std::shared_ptr<const HiddenWorkloadProviding>> providers;
        coordinator_ = std::make_unique<SamplingCoordinator>(
            std::make_shared<FakeXPCClient>(), std::make_shared<FakeTerminator>(),
            std::make_shared<SystemCPULoadReader>(4, std::make_unique<FakeHostLoad>(counts_)),
            std::make_shared<DirectBatteryStatusReader>(
                std::make_unique<SysfsPowerSources>(root_.string())),
            std::make_shared<AppleSiliconPowerReader>(
                std::make_unique<RaplEnergyCounters>(root_.string()), &logger_),
            std::make_shared<StatsSystemTotalPowerReader>(smc_, clock_.now()),
            std::make_shared<ProcessCPUReader>(std::shared_ptr<const ProcessTable>(table)),
            std::make_shared<DisplayPowerEstimator>(nullptr, smc_),
            std::make_shared<USBPowerEstimator>(nullptr, smc_),
            std::make_shared<CompositeHiddenWorkloadProvider>(providers), nullptr, clock_);
        coordinator_->sample(true);
        if (layout.powercap != nullptr) {
            fs::copy(kFixtures / (std::string(layout.powercap) + "-1s"), root_, options);
        }
        clock_.advance(1.0);
        output = coordinator_->sample(true);
    }
    ~LayoutMachine() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    LayoutMachine(const LayoutMachine&) = delete;
    LayoutMachine& operator=(const LayoutMachine&) = delete;

    std::string sysRoot() const { return root_.string(); }

    SamplingOutput output;

private:
    fs::path root_;
    SilentSystemLog silent_;
    SystemLogger logger_{"test", "AppleSiliconPowerReader", silent_};
    FakeClock clock_;
    ReadCounts counts_;
    std::shared_ptr<FakeSMC> smc_ = std::make_shared<FakeSMC>(counts_);
    std::unique_ptr<SamplingCoordinator> coordinator_;
};

using CounterLayouts = ViewModelTest;

TEST_F(CounterLayouts, EachLayoutShowsItsOwnTruthOnEverySurface) {
    QTemporaryDir dir;
    NotificationCenter center;
    AppSettingsStore store(
        std::make_unique<QSettings>(dir.filePath("s.conf"), QSettings::IniFormat), center);
    const QString notMeasured = QString::fromUtf8(kNotMeasuredText);
    for (const auto& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const bool counters = layout.powercap != nullptr;
        const bool memory = layout.memoryW > 0.0;
        LayoutMachine machine(layout);

        // What the coordinator read: the components, the total and each process's share.
        const SamplingOutput& output = machine.output;
        const auto& components = output.snapshot.components;
        EXPECT_NEAR(components.cpuW, layout.cpuW, 0.01);
        EXPECT_NEAR(components.gpuW, layout.gpuW, 0.01);
        EXPECT_NEAR(components.dramW, layout.memoryW, 0.01);
        EXPECT_EQ(output.machine.processPowerMeasured(), counters);
        EXPECT_EQ(output.machine.memoryMeasured(), memory);
        EXPECT_EQ(output.machine.totalMeasured(), layout.totalW.has_value());
        if (layout.totalW) {
            EXPECT_NEAR(output.snapshot.totalDischargeW, *layout.totalW, 0.01);
        }
        const auto worker =
            std::find_if(output.snapshot.processes.begin(), output.snapshot.processes.end(),
                         [](const ProcessDrain& row) { return row.pid == 1001; });
        if (counters) {
            ASSERT_NE(worker, output.snapshot.processes.end());
            EXPECT_NEAR(worker->cpuAttributedW.value_or(0.0), 0.25 * layout.cpuW, 0.01);
            EXPECT_NEAR(worker->ramAttributedW.value_or(0.0), 0.75 * layout.memoryW, 0.01);
        } else if (worker != output.snapshot.processes.end()) {
            // Listed, but with no power measured.
            EXPECT_EQ(worker->drainW, 0.0);
        }

        // The view model publishes it.
        sampling_->queueOutput(output);
        started();
        vm().setSamplingActivity(true, true);
        drain();

        // The popover: the figure, its word, the package and the memory.
        ManualExecutor main;
        MenuPopoverActions actions;
        actions.openDetails = [] {};
        actions.setSystemLowPowerMode = [](bool) {};
        MenuPopoverView popover(actions, main);
        popover.setRenderState(vm().popoverRenderStore().state());
        popover.setLowPowerMode(false, false);
        popover.show();
        uitest::layOut(popover, MenuPopoverView::popoverWidth);
        uitest::savePng(uitest::render(popover, 2, false),
                        QString("layout-popover-") + layout.name);
        auto* header = popover.header();
        if (layout.totalW) {
            EXPECT_NEAR(wattsIn(header->totalText()), *layout.totalW, 0.1);
        } else {
            EXPECT_EQ(header->totalText(), notMeasured);
        }
        EXPECT_EQ(header->totalLabelText(), layout.label);
        const QStringList columns = header->breakdownTexts();
        ASSERT_FALSE(columns.isEmpty());
        if (counters) {
            EXPECT_NEAR(wattsIn(columns[0]), layout.cpuW + layout.gpuW, 0.1);
            ASSERT_EQ(columns.size(), memory ? 2 : 1);
            if (memory) {
                EXPECT_NEAR(wattsIn(columns[1]), layout.memoryW, 0.1);
            }
        } else {
            EXPECT_EQ(columns, (QStringList{notMeasured, notMeasured}));
        }
        // Words that fit: no estimate named for memory it does not count.
        EXPECT_EQ(header->totalToolTip().contains("memory only"),
                  std::string(layout.label) == "CPU + Memory");
        EXPECT_FALSE(popover.helperNotice()->explanation().contains("has none") && counters);

        // The details window: the hero tile and the power distribution.
        DetailsWindow details;
        details.setLiveState(vm().detailsLiveRenderStore().state());
        details.resize(1200, 800);
        details.show();
        uitest::settle(details);
        details.resize(1200, details.column()->sizeHint().height() + 40);
        uitest::settle(details);
        {
            // The parts this table checks, the cards over the power distribution: the charts and
            // the process list need a stored history, which this table does not keep.
            const QImage cards = uitest::render(*details.heroRow(), 1, true);
            const QImage split = uitest::render(*details.powerDistribution(), 1, true);
            constexpr int kMargin = 16;
            QImage picture(std::max(cards.width(), split.width()) + 2 * kMargin,
                           cards.height() + split.height() + 3 * kMargin,
                           QImage::Format_ARGB32_Premultiplied);
            QPainter painter(&picture);
            AppBackground::paint(painter, QRectF(picture.rect()));
            painter.drawImage(kMargin, kMargin, cards);
            painter.drawImage(kMargin, cards.height() + 2 * kMargin, split);
            painter.end();
            uitest::savePng(picture, QString("layout-details-") + layout.name);
        }
        auto* tile = details.heroRow()->discharge();
        EXPECT_EQ(tile->titleText(), layout.title);
        EXPECT_EQ(tile->secondaryText(), layout.caption);
        if (layout.totalW) {
            EXPECT_NEAR(wattsIn(tile->valueRow()->text()), *layout.totalW, 0.1);
        } else {
            EXPECT_EQ(tile->valueRow()->text(), notMeasured);
        }
        for (const auto& segment : details.powerDistribution()->segments()) {
            const std::optional<double> truth = segment.id == "cpu"   ? layout.cpuW
                                                : segment.id == "gpu" ? layout.gpuW
                                                : segment.id == "ram" ? layout.memoryW
                                                                      : std::optional<double>();
            if (!truth) {
                continue;
            }
            SCOPED_TRACE(segment.id);
            // A zone the machine lacks is not measured, never 0 W.
            const bool lacking =
                (segment.id == "ram" && !memory) || (segment.id == "gpu" && layout.gpuW == 0.0);
            EXPECT_EQ(segment.notMeasured.has_value(), !counters || lacking);
            if (!segment.notMeasured) {
                EXPECT_NEAR(segment.watts, *truth, 0.1);
            }
        }

        // The tray's tooltip and the settings' preview of it.
        const auto& tray = vm().statusBarRenderStore().state();
        const auto settings = ToolbarDisplaySettings::defaultSettings();
        const QString toolTip = StatusBarController::toolTipText(
            tray, settings, StatusBarController::wattsText(tray), false);
        if (layout.totalW) {
            const std::string figure = numfmt::fixed(*layout.totalW, 1) + "W";
            const std::string named = std::string(layout.label) == "Total"
                                          ? figure
                                          : std::string(layout.label) + " " + figure;
            EXPECT_TRUE(toolTip.contains(QString::fromStdString(named))) << toolTip.toStdString();
        } else {
            EXPECT_TRUE(toolTip.contains("power not measured")) << toolTip.toStdString();
        }
        SettingsView preview(store);
        preview.setShownState([tray] { return tray; });
        EXPECT_EQ(preview.previewToolTip(), toolTip);

        // The start lines, from one look at the same machine before any reading.
        StartupFacts facts;
        facts.trayIcon = true;
        facts.historyPath = "/home/u/.local/state/Voltaro/battery_history.sqlite";
        facts.helper = HelperRegistrationStatus::notRegistered;
        facts.machine = lookAtMachine(machine.sysRoot());
        facts.machine.helper = HelperAvailability::notInstalled;
        const auto lines = startupReport(facts);
        ASSERT_EQ(lines.size(), 2u);
        const bool battery =
            layout.supplies != nullptr && std::string(layout.supplies).starts_with("laptop");
        EXPECT_EQ(lines[0],
                  std::string("Voltaro is running: its icon is in the panel's system tray.") +
                      (battery ? "" : " This machine has no battery.") + layout.startTotal +
                      (layout.historyKept ? " Its history is kept in " + *facts.historyPath + "."
                                          : std::string(" No history is kept: nothing on this "
                                                        "machine measures its power.")));
        EXPECT_EQ(lines[1].find("Readings work without it.") != std::string::npos, counters);
        EXPECT_EQ(lines[1].find("this machine has none") != std::string::npos, !counters);

        viewModel_.reset();
        drain();
    }
}

} // namespace
} // namespace voltaro::testing
