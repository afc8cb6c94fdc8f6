/*
 * Builds DetailsWindow objects directly from generated data, checks their charts, sections and
 * texts, and saves pictures of them. The usual path is makeWindow(), which hands over period, live
 * state, read model and process list before showing the window; tests about later changes call the
 * setters themselves. After a change that needs layout or drawing, settle() has to run before
 * geometry or pixels are read. Charts below the fold take new data when they come into view, so
 * some tests scroll to a section before judging it. Windows share the fixture's icon resolver and
 * must be gone before it is.
 */
#include "ui/charts/detail_app_chart_panel.h"
#include "ui/charts/detail_power_distribution_panel.h"
#include "ui/charts/detail_trend_chart_panel.h"
#include "ui/components/palette.h"
#include "ui/components/tracker_panel.h"
#include "ui/details/details_battery_health_section.h"
#include "ui/details/details_header.h"
#include "ui/details/details_hero_row.h"
#include "ui/details/details_history_fixture.h"
#include "ui/details/details_status_banner.h"
#include "ui/details/details_window.h"
#include "ui/icons/fake_icon_platform.h"
#include "ui/icons/process_icon_provider.h"
#include "ui/icons/process_icon_resolver.h"
#include "ui/support/ui_test_support.h"

#include <QApplication>
#include <QAreaSeries>
#include <QCoreApplication>
#include <QLayout>
#include <QLineSeries>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

// Icons of the generated applications: coloured tiles from a fake desktop.
class WindowFixture : public ::testing::Test {
protected:
    // The provider shares ownership of the fake platform, and the fixture keeps its own pointer so
    // that the files can still be filled in below. The resolver is built on the provider, which is
    // why the members are declared in the order platform_, provider_, resolver_.
    WindowFixture()
        : platform_(std::make_shared<uitest::FakeIconPlatform>()),
          provider_(platform_, ProcessIconProvider::Options{}), resolver_(provider_, {}) {
        const QColor colours[] = {{255, 112, 67}, {41, 121, 255}, {171, 71, 188},
                                  {29, 185, 84},  {96, 125, 139}, {3, 169, 244}};
        const auto paths = uitest::applicationPaths();
        // Registers each generated path as an existing file with an icon colour. Colours repeat
        // after six: path 6 gets 6 % 6 = 0, the first colour again.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            platform_->files.insert(paths[i]);
            platform_->fileIcons[paths[i]] = colours[i % std::size(colours)];
        }
    }

    // Rendered as the application runs: dark Fusion. The test program's look comes back after.
    void SetUp() override {
        previousPalette_ = QApplication::palette();
        previousStyle_ = QApplication::style()->name();
        applyDarkAppearance(*qApp);
    }
    void TearDown() override {
        // Puts back the style and then the palette that SetUp saved, so the dark look ends with
        // this test.
        QApplication::setStyle(previousStyle_);
        QApplication::setPalette(previousPalette_);
    }

    // Chooses the data and leaves the rest to the other overload: the period's generated week
    // model, or the empty model when there is no history.
    std::unique_ptr<DetailsWindow> makeWindow(TimePeriod period, bool withHistory,
                                              bool withBattery) {
        return makeWindow(period,
                          withHistory ? uitest::weekReadModel(period) : uitest::emptyReadModel(),
                          withBattery);
    }
    // All data is set before show(), so the window opens with it and no section waits to be
    // scrolled to. The process list is built from the same live state and read model as the
    // window, which lets a test rebuild it later and compare. The window is settled when it is
    // returned.
    std::unique_ptr<DetailsWindow> makeWindow(TimePeriod period, DetailsPipelineOutput readModel,
                                              bool withBattery) {
        auto window = std::make_unique<DetailsWindow>(nullptr, &resolver_);
        window->setPeriod(period);
        const auto live = uitest::liveState(withBattery);
        window->setLiveState(live);
        auto output = std::make_shared<DetailsPipelineOutput>(std::move(readModel));
        window->setPipelineOutput(output);
        window->setProcessList(uitest::processList(live, output.get()));
        window->resize(1200, 800);
        window->show();
        settle(*window);
        return window;
    }

    // Lets layouts, chart geometry and icon loads settle.
    static void settle(QWidget& window) {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            // Activating the layout applies pending geometry now instead of at a later layout
            // event. A widget without a layout just gets the event passes.
            if (auto* layout = window.layout()) {
                layout->activate();
            }
        }
        // The condition is never true, so this waits out its full limit of 150 and gives icon
        // loads and delayed updates time to arrive.
        uitest::waitFor([] { return false; }, 150);
    }

    // Sections of the column in order, each below the previous and inside the column's width.
    static void expectNoOverlap(const DetailsWindow& window) {
        // Relies on the layout holding the sections from top to bottom. A section that is hidden
        // or an item that is not a widget, such as a spacer, is passed over and leaves the bottom
        // edge unchanged.
        const QWidget* column = window.column();
        QLayout* layout = column->layout();
        // Starts at -1 so that a first section at top 0 passes. QRect::bottom() is top + height -
        // 1: a section 100 high at 0 ends at 99, and the next one at 100 passes.
        int bottom = -1;
        for (int i = 0; i < layout->count(); ++i) {
            QWidget* w = layout->itemAt(i)->widget();
            if (w == nullptr || !w->isVisibleTo(column)) {
                continue;
            }
            const QRect g = w->geometry();
            EXPECT_GE(g.top(), bottom) << w->metaObject()->className();
            EXPECT_GE(g.left(), 0);
            EXPECT_LE(g.right(), column->width()) << w->metaObject()->className();
            // A section squeezed below its minimum hint would cut its content even though nothing
            // overlaps.
            EXPECT_GE(g.height(), w->minimumSizeHint().height()) << w->metaObject()->className();
            bottom = g.bottom();
        }
    }

    // A list longer than the box: the box takes its largest height.
    static void expectFullListBox(const DetailsWindow& window) {
        EXPECT_EQ(window.processPanel()->scrollArea()->height(), 500);
    }

    static void expectHeroTextsFit(const DetailsWindow& window) {
        for (HeroTile* tile : {window.heroRow()->battery(), window.heroRow()->discharge(),
                               window.heroRow()->remaining(), window.heroRow()->capacity()}) {
            // The limit is exclusive: a value drawn at scale 0.6 passes, one at 0.59 fails and its
            // text is printed.
            EXPECT_GT(tile->valueRow()->drawnScale(), 0.59)
                << tile->valueRow()->text().toStdString();
            EXPECT_GT(tile->valueRow()->width(), 0);
        }
    }

    // Renders the scroll area's content widget instead of the window, so the picture also holds
    // what lies below the fold.
    static QImage wholeColumn(DetailsWindow& window) {
        QWidget* content = window.scrollArea()->widget();
        return uitest::render(*content, 1.0);
    }

    QPalette previousPalette_;
    QString previousStyle_;
    std::shared_ptr<uitest::FakeIconPlatform> platform_;
    ProcessIconProvider provider_;
    ProcessIconResolver resolver_;
};

TEST_F(WindowFixture, EveryPeriodOfAWeekWithABatteryRendersEveryChartWithItsData) {
    for (const TimePeriod period : allTimePeriods()) {
        const std::string raw(rawValue(period));
        SCOPED_TRACE(raw);
        auto window = makeWindow(period, true, true);
        // Converted to Qt's signed size type so that series counts can be compared with it without
        // mixing signed and unsigned values.
        const auto budget = static_cast<qsizetype>(graphMaxPoints(period));

        const auto* battery = window->batteryLevelChart()->chartView();
        // A line needs more than two points here, so a bare segment between two ends does not
        // count as the week's data, while the period's point budget caps it from above.
        EXPECT_GT(battery->lineSeries()->count(), 2);
        EXPECT_LE(battery->lineSeries()->count(), budget);
        const auto* system = window->systemPowerChart()->chartView();
        EXPECT_GT(system->lineSeries()->count(), 2);
        EXPECT_LE(system->lineSeries()->count(), budget);
        // The casts give both panels one common type, which the braced list needs before the loop
        // can run the same checks on power and energy.
        for (auto* panel : {static_cast<DetailAppChartPanel*>(window->appPowerChart()),
                            static_cast<DetailAppChartPanel*>(window->appEnergyChart())}) {
            const auto& stacked = panel->chartView()->stacked();
            // Six bands here, six chips and six entries in the colour map below have to agree, or
            // an application would be drawn without its chip or colour.
            EXPECT_EQ(stacked.bands.size(), 6U);
            EXPECT_LE(static_cast<qsizetype>(stacked.times.size()), budget);
            EXPECT_GT(stacked.maxTotal, 0);
            EXPECT_EQ(panel->chips().size(), 6U);
            EXPECT_TRUE(panel->chartView()->gaps().empty()) << "the week covers the whole period";
        }
        EXPECT_TRUE(battery->gaps().empty());
        EXPECT_EQ(window->appSeriesColorMap().size(), 6U);
        // isVisibleTo() asks whether the section is hidden within the window, not whether it is
        // scrolled into view, so a section below the fold still counts as visible.
        EXPECT_TRUE(window->batteryHealth()->isVisibleTo(window.get()));
        EXPECT_EQ(window->nerdStats()->rows().size(), 19U);
        // Rebuilt from the window's own live state and read model, the same inputs makeWindow()
        // used, so the number in the title can be checked without a fixed count.
        const auto rows = uitest::processList(window->liveState(), window->pipelineOutput()).rows;
        EXPECT_EQ(window->processPanel()->titleText().toStdString(),
                  "CURRENT PROCESSES (" + std::to_string(rows.size()) + ")");
        expectNoOverlap(*window);
        expectHeroTextsFit(*window);
        expectFullListBox(*window);

        // Two pictures per period: the window as it opens, and the whole column including what
        // would need a scroll.
        uitest::savePng(uitest::render(*window, 1.0),
                        QString::fromStdString("details-window-" + raw));
        uitest::savePng(wholeColumn(*window), QString::fromStdString("details-column-" + raw));
    }
}

// A shown window hands new data to the sections below the fold when they come into view: by a
// scroll, or by a taller window. Each then looks as in a window that had the
// data from the start.
TEST_F(WindowFixture, SectionsBelowTheFoldShowTheLatestDataOnceInView) {
    auto window = makeWindow(TimePeriod::week, true, true);
    // Maps the section into viewport coordinates and asks whether any part of it overlaps. With a
    // viewport 800 high, a section starting at 900 is out of view and one starting at 790 is in
    // view.
    const auto inView = [&](const QWidget* section) {
        const QWidget* viewport = window->scrollArea()->viewport();
        return QRect(section->mapTo(viewport, QPoint(0, 0)), section->size())
            .intersects(viewport->rect());
    };
    // The test proves nothing if this section is visible from the start, so it stops here in that
    // case.
    ASSERT_FALSE(inView(window->powerDistribution()))
        << "the sections below the process list start out of view";

    // Other figures in every section: a fuller battery, other components, no history.
    auto live = uitest::liveState(true);
    live.batteryRuntimeInfo->levelPercent = 41;
    live.batteryRuntimeInfo->cycleCount = 777;
    live.snapshot.edit().components.cpuW *= 3;
    live.snapshot.edit().components.gpuW = 0;
    const auto output = std::make_shared<DetailsPipelineOutput>(uitest::emptyReadModel());
    // The reference receives the new data before it is shown, so it needs no scroll to display it.
    // It gets no process list, and the process panel is not among the sections compared.
    auto reference = std::make_unique<DetailsWindow>(nullptr, &resolver_);
    reference->setPeriod(TimePeriod::week);
    reference->setLiveState(live);
    reference->setPipelineOutput(output);
    // The same size the tested window is given further down: from 1200 by 800 both come to 1200 by
    // 1300. Equal widths keep the sections the same size, which the pixel comparison requires.
    reference->resize(window->width(), window->height() + 500);
    reference->show();
    settle(*reference);

    // This window is already on screen, so here the sections below the fold have to take the new
    // data later.
    window->setLiveState(live);
    window->setPipelineOutput(output);
    settle(*window);
    // A card's corners and edges show the window's backdrop where the card stands, which
    // differs between the two windows; everything else must be the same.
    const auto same = [&](QWidget* shown, QWidget* expected) {
        // Rendering at scale 1.0 makes image pixels match widget coordinates, so the rims
        // collected below can be looked up by pixel position.
        const QImage a = uitest::render(*shown, 1.0);
        const QImage b = uitest::render(*expected, 1.0);
        // Different sizes are a mismatch at once; without this the loops could read outside the
        // smaller image.
        if (a.size() != b.size()) {
            return false;
        }
        QRegion rims;
        // Collects the rim of each card nested in the section, moved into the section's own
        // coordinates. An empty list leaves the region empty, and then every pixel has to match.
        for (const TrackerPanel* card : shown->findChildren<TrackerPanel*>()) {
            rims += TrackerPanel::rim(QRect(card->mapTo(shown, QPoint(0, 0)), card->size()));
        }
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width(); ++x) {
                // The region is consulted just for pixels that differ, which keeps the scan cheap
                // when the images agree.
                if (a.pixel(x, y) != b.pixel(x, y) && !rims.contains(QPoint(x, y))) {
                    return false;
                }
            }
        }
        return true;
    };
    // Brought into view by a taller window, without a scroll.
    window->resize(window->width(), window->height() + 500);
    settle(*window);
    ASSERT_TRUE(inView(window->powerDistribution()));
    // Checked before the loop below scrolls anything, as a scroll would also deliver the data and
    // hide a resize that failed to.
    EXPECT_TRUE(same(window->powerDistribution(), reference->powerDistribution()));
    const std::vector<std::pair<QWidget*, QWidget*>> sections = {
        {window->batteryLevelChart(), reference->batteryLevelChart()},
        {window->systemPowerChart(), reference->systemPowerChart()},
        {window->appPowerChart(), reference->appPowerChart()},
        {window->appEnergyChart(), reference->appEnergyChart()},
        {window->batteryHealth(), reference->batteryHealth()},
        {window->nerdStats(), reference->nerdStats()},
    };
    for (const auto& [shown, expected] : sections) {
        SCOPED_TRACE(shown->metaObject()->className());
        // Zero margins ask for no extra room around the section. The settle that follows gives the
        // section time to take its data before it is rendered.
        window->scrollArea()->ensureWidgetVisible(shown, 0, 0);
        settle(*window);
        EXPECT_TRUE(same(shown, expected));
    }
}

TEST_F(WindowFixture, ThirteenMinutesOfHistoryDrawOnEveryPeriod) {
    // Starts at zero so the first period has nothing to fall short of; after that each period is
    // compared with the one before it.
    double previousWh = 0;
    for (const TimePeriod period : allTimePeriods()) {
        const std::string raw(rawValue(period));
        SCOPED_TRACE(raw);
        const auto readModel = uitest::youngHistoryReadModel(period);
        // The energy of the same 13 minutes, whatever the period.
        EXPECT_GT(readModel.energySummary.totalWh, 0.0);
        // Allows a drop of two percent between neighbouring periods: after 10 Wh the next must
        // show at least 9.8 Wh. The slack covers small differences between the models, while a
        // period that lost part of the history would fail.
        EXPECT_GE(readModel.energySummary.totalWh, previousWh * 0.98);
        previousWh = readModel.energySummary.totalWh;
        auto window = makeWindow(period, readModel, true);
        // Two points are the least that make a line, so this short history must not shrink to a
        // single point even on the longest period.
        EXPECT_GE(window->systemPowerChart()->chartView()->lineSeries()->count(), 2);
        EXPECT_GE(window->batteryLevelChart()->chartView()->lineSeries()->count(), 2);
        for (auto* panel : {static_cast<DetailAppChartPanel*>(window->appPowerChart()),
                            static_cast<DetailAppChartPanel*>(window->appEnergyChart())}) {
            EXPECT_EQ(panel->chips().size(), 6U);
            EXPECT_GE(panel->chartView()->stacked().times.size(), 2U);
        }
        expectNoOverlap(*window);
        uitest::savePng(uitest::render(*window, 1.0),
                        QString::fromStdString("details-window-13min-" + raw));
        uitest::savePng(wholeColumn(*window),
                        QString::fromStdString("details-column-13min-" + raw));
    }
}

TEST_F(WindowFixture, NoBatteryAndNoHistoryShowsTheNoDataStatesAndNoBatterySections) {
    auto window = makeWindow(TimePeriod::hour1, false, false);
    // The list type is spelled out because the views are of different classes and are used here
    // through their common base.
    for (auto* chart : std::initializer_list<const DetailTimeChartView*>{
             window->batteryLevelChart()->chartView(), window->systemPowerChart()->chartView(),
             window->appPowerChart()->chartView(), window->appEnergyChart()->chartView()}) {
        // Without history there is one gap from the start of the chart's domain to its end. The
        // ASSERT protects the reads of gaps()[0] that follow.
        ASSERT_EQ(chart->gaps().size(), 1U);
        EXPECT_EQ(chart->gaps()[0].start, window->chartDomain().start);
        EXPECT_EQ(chart->gaps()[0].end, window->chartDomain().end);
    }
    // With no values to scale to, the axes fall back to fixed tops: 10 for system power, 5 for
    // application power and 0.625 for application energy on the hour.
    EXPECT_DOUBLE_EQ(window->systemPowerChart()->chartView()->valueTop(), 10.0);
    EXPECT_DOUBLE_EQ(window->appPowerChart()->chartView()->noDataTop(), 5.0);
    EXPECT_DOUBLE_EQ(window->appEnergyChart()->chartView()->noDataTop(), 0.625);
    EXPECT_FALSE(window->appPowerChart()->legend()->isVisibleTo(window.get()));
    EXPECT_FALSE(window->batteryHealth()->isVisibleTo(window.get()));
    EXPECT_FALSE(window->nerdStats()->isVisibleTo(window.get()));
    // Without a battery the tiles stay in place and show placeholder texts, whereas the battery
    // health and nerd sections are hidden altogether.
    EXPECT_EQ(window->heroRow()->battery()->valueRow()->text(), "--%");
    EXPECT_EQ(window->heroRow()->capacity()->secondaryText(), "capacity unavailable");
    expectNoOverlap(*window);
    // The process list comes from the live state, so the box is still full although the history is
    // empty.
    expectFullListBox(*window);
    uitest::savePng(uitest::render(*window, 1.0), "details-window-empty");
    uitest::savePng(wholeColumn(*window), "details-column-empty");
}

TEST_F(WindowFixture, APeriodWaitingForTheStoredHistorySaysItIsBeingCountedAndDrawsNothing) {
    // The replay of the newest rows holds about two hours: 1H is shown, longer periods wait.
    auto live = uitest::liveState(true);
    // 7495 seconds are 2 h 4 min 55 s: more than the 3600 of an hour, far less than the 604800 of
    // a week. That is why the hour is drawn below and the week waits.
    live.historyBeingCounted = true;
    live.historyCountedSeconds = 7495.0;
    // Each chart is looked at in view: one below the fold takes its data when scrolled to.
    const auto drawsNothing = [](DetailsWindow& window) {
        const auto inView = [&window](QWidget* chart) {
            window.scrollArea()->ensureWidgetVisible(chart, 0, 0);
            settle(window);
        };
        inView(window.batteryLevelChart());
        const bool battery = window.batteryLevelChart()->chartView()->lineSeries()->count() == 0;
        inView(window.systemPowerChart());
        const bool system = window.systemPowerChart()->chartView()->lineSeries()->count() == 0;
        bool apps = true;
        for (auto* panel : {static_cast<DetailAppChartPanel*>(window.appPowerChart()),
                            static_cast<DetailAppChartPanel*>(window.appEnergyChart())}) {
            inView(panel);
            // The panel is brought into view before the flag is combined, so the second panel is
            // scrolled to even if the first one already failed.
            apps = apps && panel->chartView()->stacked().times.empty() && panel->chips().empty();
        }
        window.scrollArea()->verticalScrollBar()->setValue(0);
        settle(window);
        return battery && system && apps;
    };
    // The live state is shared by both rounds. Each round ends with the count running again, which
    // is the state the next one has to start from.
    for (const TimePeriod period : {TimePeriod::hour1, TimePeriod::week}) {
        const std::string raw(rawValue(period));
        SCOPED_TRACE(raw);
        // As the window opens: on one hour, which the replay holds, with its charts drawn.
        auto window = std::make_unique<DetailsWindow>(nullptr, &resolver_);
        window->setPeriod(TimePeriod::hour1);
        window->setLiveState(live);
        const auto hour = std::make_shared<DetailsPipelineOutput>(
            uitest::youngHistoryReadModel(TimePeriod::hour1));
        window->setPipelineOutput(hour);
        window->resize(1440, 900);
        window->show();
        settle(*window);
        // Makes sure the hour's charts hold data first; otherwise an empty week afterwards would
        // not show that anything was taken away.
        ASSERT_FALSE(drawsNothing(*window));

        // Then the period is chosen; a period that waits gets no read model until counted.
        window->setPeriod(period);
        // The window has not been given another read model, so when the week is chosen it still
        // holds the hour's.
        const bool waits = period != TimePeriod::hour1;
        // A waiting period builds its rows without a read model and marks their energy as not yet
        // counted; the hour uses the model already on show.
        auto list = uitest::processList(live, waits ? nullptr : hour.get());
        list.energyCounted = !waits;
        window->setProcessList(std::move(list));
        settle(*window);
        const auto* banner = window->historyCountBanner();
        // The banner follows the chosen period and not just the running count: with the same live
        // state it is hidden for the hour and shown for the week.
        EXPECT_EQ(banner->isVisibleTo(window.get()), waits);
        EXPECT_EQ(banner->titleText().toStdString(), "Counting Stored History");
        // The hour's data is never drawn on the week's axis.
        EXPECT_EQ(drawsNothing(*window), waits);
        expectNoOverlap(*window);
        if (waits) {
            // The banner's texts fit: its description wraps instead of being cut.
            EXPECT_GE(banner->height(), banner->minimumSizeHint().height());
            uitest::savePng(uitest::render(*window, 1.0), "details-while-history-counted");
            uitest::savePng(wholeColumn(*window), "details-column-while-history-counted");
        }
        // The count's end hides it, and the period's own read model is drawn.
        const auto own =
            std::make_shared<DetailsPipelineOutput>(uitest::youngHistoryReadModel(period));
        live.historyBeingCounted = false;
        // The count ends first and the model follows, so the period is no longer waiting when its
        // own data arrives.
        window->setLiveState(live);
        window->setPipelineOutput(own);
        settle(*window);
        EXPECT_FALSE(banner->isVisibleTo(window.get()));
        EXPECT_FALSE(drawsNothing(*window));
        // A count that starts again (the history changed) takes the waiting period's charts
        // away again, though its read model is still held.
        live.historyBeingCounted = true;
        window->setLiveState(live);
        settle(*window);
        // The hour stays drawn through the restart because the replay covers it; the week goes
        // blank again.
        EXPECT_EQ(drawsNothing(*window), waits);
    }
}

// On a small or scaled screen the window is as large as the screen's room and no larger: every
// control of its top (the periods, the settings, the helper's Install) is on the screen, nothing
// is cut across, and the column scrolls down to the rest.
TEST_F(WindowFixture, OnASmallOrScaledScreenEveryControlIsOnTheScreen) {
    // Each screen gets a new window, sized to the room that screen leaves.
    for (const auto& screen : uitest::smallScreens()) {
        SCOPED_TRACE(screen.name);
        const QRect area = screen.area();
        auto window = std::make_unique<DetailsWindow>(nullptr, &resolver_);
        auto live = uitest::liveState(true);
        // Brings up the helper's banner, whose button is one of the controls checked below.
        live.helperRequiresApproval = true;
        window->setLiveState(live);
        auto output =
            std::make_shared<DetailsPipelineOutput>(uitest::weekReadModel(TimePeriod::hour1));
        window->setPipelineOutput(output);
        window->setProcessList(uitest::processList(live, output.get()));
        // Qt does not size a widget below its minimum, so a larger minimum would make the resize
        // to the screen's area overshoot it.
        EXPECT_LE(window->minimumWidth(), area.width());
        EXPECT_LE(window->minimumHeight(), area.height());
        window->resize(area.size());
        window->show();
        settle(*window);

        std::vector<std::pair<QString, QWidget*>> controls;
        controls.emplace_back(QStringLiteral("settings"), window->header()->settingsButton());
        controls.emplace_back(QStringLiteral("Install"), window->helperBanner()->button());
        for (const TimePeriod period : allTimePeriods()) {
            controls.emplace_back(QString::fromUtf8(rawValue(period).data()),
                                  window->header()->periodSelector()->button(period));
        }
        // The viewport is expressed in window coordinates, the same ones used for the controls, so
        // the rectangles can be compared directly.
        const QRect viewport(window->scrollArea()->viewport()->mapTo(window.get(), QPoint(0, 0)),
                             window->scrollArea()->viewport()->size());
        for (const auto& [name, control] : controls) {
            ASSERT_NE(control, nullptr) << name.toStdString();
            EXPECT_TRUE(control->isVisibleTo(window.get())) << name.toStdString();
            const QRect at(control->mapTo(window.get(), QPoint(0, 0)), control->size());
            // The whole control has to lie inside, not merely touch: in a viewport 800 wide, a
            // button from 780 to 820 fails.
            EXPECT_TRUE(viewport.contains(at)) << name.toStdString();
        }
        // The column has to adapt to the width, so sideways scrolling is ruled out, while a
        // positive vertical maximum shows that the rest can be reached by scrolling down.
        EXPECT_FALSE(window->scrollArea()->horizontalScrollBar()->isVisible());
        EXPECT_GT(window->scrollArea()->verticalScrollBar()->maximum(), 0);
        expectNoOverlap(*window);
        // Rendered at the screen's own scale and placed at the corner of its free area, so the
        // saved picture shows the window as it sits on that screen.
        const QImage picture =
            uitest::onScreen(screen, uitest::render(*window, screen.scale), area.topLeft());
        uitest::savePng(picture, QStringLiteral("details-window-on-%1").arg(screen.name));
    }
}

} // namespace
} // namespace voltaro
