/*
 * Checks how processes that share a name or an application are grouped, told apart and drawn,
 * first in the process list and then in the per-application power chart. Both tests start from
 * desktopSnapshot(), so list and chart are judged on the same ten processes. The list test turns
 * the snapshot into a selection, checks its names, order and distinctions, and paints one
 * ProcessRow per item onto a single sheet. The chart test repeats the snapshot into a history,
 * rebuilds the series from it and feeds them to the chart panel. The PNGs are output only: the
 * expectations look at values, and none reads an image back.
 */
#include "details/details_data_pipeline.h"
#include "detailswindow/displayed_process_selection.h"
#include "naming/apple_process_detector.h"
#include "naming/process_display.h"
#include "ui/charts/app_series_colors.h"
#include "ui/charts/detail_app_chart_panel.h"
#include "ui/charts/detail_chart_data.h"
#include "ui/components/app_background.h"
#include "ui/components/palette.h"
#include "ui/icons/linux_process_icon_platform.h"
#include "ui/icons/process_icon_provider.h"
#include "ui/icons/process_icon_resolver.h"
#include "ui/rows/process_row.h"
#include "ui/support/ui_test_support.h"

#include <QAreaSeries>
#include <QPainter>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

const std::string kFixtures = std::string(VOLTARO_FIXTURES_DIR) + "/ui";
constexpr double kRatio = 2;
constexpr int kWidth = 460;

// Keeps icon and entry lookups inside the fixture tree, so the result does not hang on what the
// machine has installed. The os-release path is a parameter because the list test needs one
// platform that finds a logo and one that does not.
LinuxProcessIconPlatform::Folders fixtureFolders(std::string osRelease) {
    LinuxProcessIconPlatform::Folders folders;
    folders.applications = {kFixtures + "/applications"};
    folders.iconSearchPaths = {kFixtures + "/icons"};
    folders.iconThemes = {"TestTheme"};
    folders.pixmaps = {kFixtures + "/pixmaps"};
    folders.osRelease = std::move(osRelease);
    return folders;
}

// A row as the process reader and the naming leave it.
ProcessDrain member(std::int64_t pid, std::string path, std::string shown, std::string key,
                    double watts, std::optional<std::string> bundleID = std::nullopt,
                    std::optional<std::int64_t> parent = 1) {
    // `shown` is copied here, not moved, because canonicalName takes it again below; path and
    // bundleID are finished with and can be moved.
    ProcessDrain p = uitest::drain(pid, std::move(path), watts, shown, std::move(bundleID));
    // The default parent is pid 1. Only the row for pid 1 itself passes nullopt, having no parent.
    p.parentPID = parent;
    p.canonicalName = shown;
    // The key is what makes processes one group: the three editor rows carry the same key although
    // their paths differ, while the two bash rows share a path and stay apart by key.
    p.processGroupKey = std::move(key);
    return p;
}

// Ten processes that end as six rows. Editor has three members under one key, the two bash and two
// napper processes stay single, and systemd, pipewire and kworker are left for the system row. The
// watts are chosen so that no two rows tie, which keeps the expected order definite.
DrainSnapshot desktopSnapshot() {
    const std::string editor = "application:1000:org.voltaro.Editor";
    DrainSnapshot snapshot;
    snapshot.processes = {
        member(601, "/opt/editor/bin/editor", "Editor", editor, 2.4, "org.voltaro.Editor"),
        member(602, "/usr/bin/node", "Editor", editor, 1.1, "org.voltaro.Editor", 601),
        member(603, "/usr/bin/python3.11", "Editor", editor, 0.4, "org.voltaro.Editor", 602),
        member(701, "/usr/bin/bash", "bash", "program:1000:/vte-spawn-1.scope:/usr/bin/bash", 0.31),
        member(702, "/usr/bin/bash", "bash", "program:1000:/vte-spawn-2.scope:/usr/bin/bash", 0.12),
        member(801, "/tmp/a/napper", "napper", "program:1000:/session-3.scope:/tmp/a/napper", 0.52),
        member(802, "/tmp/b/napper", "napper", "program:1000:/session-3.scope:/tmp/b/napper", 0.21),
        member(1, "/usr/lib/systemd/systemd", "systemd", "program:0:session-1:systemd", 0.2,
               std::nullopt, std::nullopt),
        member(910, "/usr/bin/pipewire", "pipewire", "program:1000:/pipewire.service:pw", 0.3),
        member(30, "kworker/0:1", "kworker/0:1", "process:30", 0.05, std::nullopt, 2),
    };
    return snapshot;
}

TEST(GroupedApplications, OneRowPerApplicationWithItsIconAndTheSystemRow) {
    auto platform =
        std::make_shared<LinuxProcessIconPlatform>(fixtureFolders(kFixtures + "/os-release"));
    ProcessIconProvider::Options options;
    // The same ratio as the sheet below, so icons are made at the density they are painted at.
    options.pixelRatio = kRatio;
    ProcessIconProvider provider(platform, options);
    ProcessIconResolver resolver(provider, {});

    DisplayedProcessSelectionRequest request;
    request.snapshot = desktopSnapshot();
    request.sortOption = ProcessSortOption::wHigh;
    const auto selection = buildDisplayedProcessSelection(request);

    std::vector<std::string> shown;
    for (const auto& item : selection.items) {
        shown.push_back(processDisplayName(item));
    }
    // The order follows the watts added up per row: Editor 2.4 + 1.1 + 0.4 = 3.9, System Processes
    // 0.2 + 0.3 + 0.05 = 0.55, then napper 0.52, bash 0.31, napper 0.21 and bash 0.12.
    EXPECT_EQ(shown, (std::vector<std::string>{"Editor", "System Processes", "napper", "bash",
                                               "napper", "bash"}));
    // Rows of one name say what sets them apart: the nappers their folders, the shells (each in
    // a terminal's scope) their processes.
    std::vector<std::string> distinctions;
    // A name that occurs once has no entry in distinctionByID. It becomes an empty string here, so
    // that the list keeps one element per row and lines up with the names above.
    for (const auto& item : selection.items) {
        const auto found = selection.distinctionByID.find(item.id());
        distinctions.push_back(found == selection.distinctionByID.end() ? "" : found->second);
    }
    EXPECT_EQ(distinctions,
              (std::vector<std::string>{"", "", "/tmp/a", "pid 701", "/tmp/b", "pid 702"}));
    const ProcessDrain& editor = selection.items.front();
    // Two, not three: one of the editor's three processes is not counted among its own
    // subprocesses.
    EXPECT_EQ(selection.subprocessesByID.at(editor.id()).size(), 2u);
    EXPECT_EQ(provider.iconSource(editor), ProcessIconSource::bundleID);
    const ProcessDrain& system = selection.items[1];
    EXPECT_EQ(processSubtitleText(system), "Kernel and system services");
    // The distribution's logo from the theme; without one, the fallback.
    EXPECT_FALSE(platform->systemLogoIcon(32).isNull());
    EXPECT_TRUE(
        LinuxProcessIconPlatform(fixtureFolders(kFixtures + "/none")).systemLogoIcon(32).isNull());

    // Worked out once over all items and handed to each row, so the rows are drawn against one
    // common scale.
    const double maxW = processPanelMaxW(selection.items);
    std::vector<std::unique_ptr<ProcessRow>> rows;
    int height = 16;
    for (const auto& item : selection.items) {
        ProcessRowModel model;
        model.process = item;
        // at() throws when an item has no metadata process, so an entry for every item is required
        // here, unlike the distinction and the subprocesses, which may be absent.
        model.metadataProcess = selection.metadataByID.at(item.id());
        if (auto distinction = selection.distinctionByID.find(item.id());
            distinction != selection.distinctionByID.end()) {
            model.distinction = distinction->second;
        }
        if (auto members = selection.subprocessesByID.find(item.id());
            members != selection.subprocessesByID.end()) {
            model.subprocesses = members->second;
        }
        model.maxW = maxW;
        model.maxWh = 1;
        model.showsSubprocessDisclosure = true;
        // Both sides are optionals: an item without a bundle identifier compares unequal and keeps
        // its kill button, and only the system row loses it.
        model.showKillButton = item.bundleID != std::optional<std::string>(
                                                    AppleProcessDetector::systemProcessesBundleID);
        // Loads the icons into the provider before the row exists, at 32 for the row and 20 for
        // its subprocesses.
        provider.icon(item, 32);
        provider.icon(*model.metadataProcess, 32);
        for (const auto& p : model.subprocesses) {
            provider.icon(p, 20);
        }
        rows.push_back(
            std::make_unique<ProcessRow>(model, ProcessRowCallbacks{}, nullptr, &resolver));
        // Only the editor's row is opened, so the sheet shows an expanded row among closed ones.
        // The wait matters because the height is read just below, and a row still animating could
        // report one that is not final.
        if (item.id() == editor.id()) {
            rows.back()->tap();
            ASSERT_TRUE(uitest::waitFor([&] { return !rows.back()->isAnimating(); }));
        }
        uitest::layOut(*rows.back(), kWidth);
        // The sheet starts with a margin of 16 and grows by each row plus a gap of 8. The painting
        // loop steps y in the same way; if one changes, the other must follow.
        height += rows.back()->height() + 8;
    }

    // The image is sized in device pixels, (460 + 32) * 2 = 984 across, while the painter works in
    // logical units once the ratio is set. The extra 32 are a margin of 16 on each side.
    QImage sheet(static_cast<int>((kWidth + 32) * kRatio), static_cast<int>(height * kRatio),
                 QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(kRatio);
    {
        // The inner scope ends the painter before the sheet is saved.
        QPainter painter(&sheet);
        AppBackground::paint(painter, QRectF(0, 0, kWidth + 32, height));
        int y = 16;
        for (auto& row : rows) {
            painter.drawImage(QPointF(16, y), uitest::render(*row, kRatio, false));
            y += row->height() + 8;
        }
    }
    uitest::savePng(sheet, QStringLiteral("grouped-applications"));
}

// Applications of one name in the per-application charts: each keeps a chip that says what sets
// it apart, as its row in the list does, a colour and a band of its own, and its chip hides its
// band alone.
TEST(GroupedApplications, SameNameApplicationsKeepAChipAndABandEach) {
    std::vector<DrainSnapshot> history;
    // Thirty equal snapshots ten seconds apart, so the history spans 290 seconds.
    for (int i = 0; i < 30; ++i) {
        DrainSnapshot snapshot = desktopSnapshot();
        snapshot.timestamp = Date(800000000.0 + 10.0 * i);
        // A little above the 5.61 W that the ten processes add up to.
        snapshot.totalDischargeW = 6.0;
        history.push_back(std::move(snapshot));
    }
    // One duration per snapshot, equal to the spacing of the timestamps above.
    const std::vector<double> covered(history.size(), 10.0);
    const auto output = DetailsDataPipeline::rebuild(history, covered, history.back(), 3600, 120);
    std::vector<std::string> labels;
    for (const auto& series : output.appPowerSeries) {
        labels.push_back(series.label);
    }
    // As the list does, the nappers are told apart by their folders and the shells by their
    // processes; the second shell is seventh, past the six charted, yet the first says which
    // shell it is.
    EXPECT_EQ(labels.size(), 6u);
    // Looks for the labels anywhere in the list, so the order of the series is left open.
    for (const char* label : {"napper (/tmp/a)", "napper (/tmp/b)", "bash (pid 701)"}) {
        EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end())
            << label << " in " << ::testing::PrintToString(labels);
    }

    const auto colours = AppSeriesColors::computeColorMap(&output);
    const auto legend = AppSeriesColors::legendEntries(output.appPowerSeries, colours, &output,
                                                       history.back(), Palette::primary600());
    DetailAppPowerChartPanel panel;
    // The domain ends at the last snapshot and reaches back 300 seconds, enough for the whole 290
    // second history.
    const Date end = history.back().timestamp;
    panel.setInputs(DetailChartData::flattenAppPoints(output.appPowerSeries), legend,
                    ChartTimeDomain{end.addingSeconds(-300), end});
    panel.resize(720, 360);
    panel.show();
    uitest::layOut(panel, 720);
    uitest::savePng(uitest::render(panel, 2), "detail-app-power-same-name");

    const auto chips = panel.chips();
    // Finds a chip by its full label, distinction included, since the bare name would fit both
    // nappers. It gives null when there is none, hence the ASSERTs before the chips are used.
    const auto chipOf = [&](const std::string& label) -> LegendChip* {
        for (auto* chip : chips) {
            if (chip->name() == label) {
                return chip;
            }
        }
        return nullptr;
    };
    LegendChip* first = chipOf("napper (/tmp/a)");
    LegendChip* second = chipOf("napper (/tmp/b)");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Each has its icon and a colour of its own.
    EXPECT_NE(colours.at("napper (/tmp/a)"), colours.at("napper (/tmp/b)"));
    // Clicking a chip hides its series. The hidden band is then gone from the chart, so areaOf
    // gives null for it, while the other napper's band must still exist and be visible.
    first->click();
    EXPECT_FALSE(first->isShown());
    EXPECT_TRUE(second->isShown());
    auto* chart = panel.chartView();
    EXPECT_EQ(chart->areaOf("napper (/tmp/a)"), nullptr);
    ASSERT_NE(chart->areaOf("napper (/tmp/b)"), nullptr);
    EXPECT_TRUE(chart->areaOf("napper (/tmp/b)")->isVisible());
    uitest::savePng(uitest::render(panel, 2), "detail-app-power-same-name-one-hidden");
}

} // namespace
} // namespace voltaro
