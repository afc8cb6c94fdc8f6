/*
 * Drives the details window and its sections the way a controller would: plain state structs go
 * in, and texts, geometry, widget pointers and callbacks are read back. The process panel tests
 * hand a DetailsProcessList to setList and follow how it becomes row models, and how row widgets
 * are kept, reused or dropped between refreshes. Callback tests record into local vectors that the
 * lambdas capture by reference. Several tests show a widget and run processEvents before they
 * measure, because Qt posts layout and repaint requests instead of carrying them out at once.
 */
#include "ui/charts/detail_app_chart_panel.h"
#include "ui/charts/detail_trend_chart_panel.h"
#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/details/details_battery_health_section.h"
#include "ui/details/details_header.h"
#include "ui/details/details_hero_row.h"
#include "ui/details/details_process_panel.h"
#include "ui/details/details_status_banner.h"
#include "ui/details/details_window.h"
#include "ui/support/ui_test_support.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

using uitest::drain;

// Builds the same list on each call, so a second call yields equal rows whose ids can be used to
// look widgets up. Power falls by one watt per row: listOf(3) has 4, 3 and 2 W, already in order
// of power. processPanelMaxW is the sum of the drains, here 9, not the largest of them. The
// members' pids start at 5000 to stay apart from the rows' pids, which start at 100.
DetailsProcessList listOf(std::size_t count) {
    DetailsProcessList list;
    for (std::size_t i = 0; i < count; ++i) {
        const auto p = drain(static_cast<std::int64_t>(100 + i), "/opt/app" + std::to_string(i),
                             1.0 + static_cast<double>(count - i));
        list.rows.push_back(p);
        list.totalWhByID[p.id()] = 0.5;
        list.subprocessesByID[p.id()] = {drain(static_cast<std::int64_t>(5000 + i), "helper", 0.2)};
        list.processPanelMaxW += p.drainW;
    }
    return list;
}

// The three rows differ in which maps know them, to show how rowModels fills the holes: the editor
// has energy, metadata and a member process, the worker has a negative energy alone, and the
// system row has no entry.
TEST(ProcessPanel, RowModelsUseTheVisibleMapsAndTheirScales) {
    DetailsProcessList list;
    auto app = drain(10, "/opt/editor", 4, std::string("Editor"));
    auto bare = drain(11, "worker", 2);
    auto system = drain(-5, "System Processes", 1, std::string("System Processes"),
                        std::string("com.apple.system"));
    list.rows = {app, bare, system};
    list.totalWhByID = {{app.id(), 3.0}, {bare.id(), -2.0}};
    auto metadata = app;
    metadata.name = "/opt/editor/bin/editor";
    list.metadataByID = {{app.id(), metadata}};
    list.subprocessesByID = {{app.id(), {drain(12, "helper", 1)}}};
    // The power scale is not computed by rowModels but passed on to each row; here it is 4 + 2 + 1
    // = 7.
    list.processPanelMaxW = 7;
    list.hoveredProcessRowID = bare.id();
    list.terminatingProcessRowIDs = {app.id()};

    const auto models = ProcessPanel::rowModels(list);
    ASSERT_EQ(models.size(), 3U);
    EXPECT_EQ(models[0].metadataProcess, metadata);
    EXPECT_EQ(models[1].metadataProcess, bare) << "without metadata the row is its own";
    EXPECT_DOUBLE_EQ(models[0].totalWh, 3.0);
    EXPECT_DOUBLE_EQ(models[1].totalWh, -2.0) << "passed as stored";
    EXPECT_DOUBLE_EQ(models[2].totalWh, 0.0);
    // The energy scale is shared by the rows and built from the stored totals 3.0 and -2.0. If the
    // negative total were added in, the editor's 3.0 would be measured against 1.0. The disclosure
    // is on even for rows without member processes.
    for (const auto& m : models) {
        EXPECT_DOUBLE_EQ(m.maxWh, 3.0) << "the negative energy adds nothing";
        EXPECT_DOUBLE_EQ(m.maxW, 7.0);
        EXPECT_TRUE(m.showsSubprocessDisclosure);
    }
    EXPECT_EQ(models[0].subprocesses.size(), 1U);
    EXPECT_TRUE(models[0].isTerminating);
    EXPECT_TRUE(models[1].isHovered);
    EXPECT_FALSE(models[0].isHovered);
    // A row that is being terminated keeps its kill button. What takes the button away here is the
    // system row's bundle identifier.
    EXPECT_TRUE(models[0].showKillButton);
    EXPECT_TRUE(models[1].showKillButton) << "no bundle identifier";
    EXPECT_FALSE(models[2].showKillButton) << "the folded system row";

    // With no energies and the panel maximum left at its default, both scales fall back to 0.001
    // instead of zero, so dividing a value by its scale stays defined.
    DetailsProcessList nothing;
    nothing.rows = {bare};
    EXPECT_DOUBLE_EQ(ProcessPanel::maxWh(nothing), 0.001);
    EXPECT_DOUBLE_EQ(ProcessPanel::rowModels(nothing)[0].maxW, 0.001);
    EXPECT_EQ(ProcessPanel::title(12), "CURRENT PROCESSES (12)");
    // The height is held between 300 and 500: 40 is raised to 300, 420 passes unchanged and 4000
    // is cut to 500.
    EXPECT_EQ(ProcessPanel::listHeight(40), 300);
    EXPECT_EQ(ProcessPanel::listHeight(420), 420);
    EXPECT_EQ(ProcessPanel::listHeight(4000), 500);
}

// A new panel is in its empty state before a list has been set. Both texts stand for zero rows,
// and hasActiveProcessFilters alone picks between them.
TEST(ProcessPanel, EmptyStatesTellFiltersFromAnIdleMachine) {
    DetailsProcessPanel panel;
    uitest::layOut(panel, 700);
    EXPECT_TRUE(panel.showsEmptyState());
    EXPECT_EQ(panel.emptyStateText(), "No active processes.");
    DetailsProcessList filtered;
    filtered.hasActiveProcessFilters = true;
    panel.setList(filtered);
    EXPECT_EQ(panel.emptyStateText(), "No matches found.");
    EXPECT_EQ(panel.titleText(), "CURRENT PROCESSES (0)");
    uitest::layOut(panel, 700);
    uitest::savePng(uitest::render(panel, 2), "details-process-panel-no-matches");
}

// The pointer to the first row is kept across refreshes. Comparing it later shows that the widget
// was moved and not replaced, and its open state shows that the refresh did not reset it.
TEST(ProcessPanel, RowsAreBuiltInChunksAndReusedAcrossRefreshes) {
    DetailsProcessPanel panel;
    panel.setList(listOf(300));
    EXPECT_EQ(panel.builtRowIDs().size(), DetailsProcessPanel::rowChunk)
        << "only the rows near the view are built";
    ProcessRow* first = panel.rowWidget(listOf(300).rows[0].id());
    ASSERT_NE(first, nullptr);
    first->tap();

    // A refresh in another order keeps the built rows (and the open member list).
    auto reordered = listOf(300);
    // Reversing just the first chunk leaves the same ids in the built part. Row 0 moves to index
    // rowChunk - 1, still inside the chunk, so its widget has to survive while builtRowIDs follows
    // the new order.
    std::reverse(reordered.rows.begin(), reordered.rows.begin() + DetailsProcessPanel::rowChunk);
    panel.setList(reordered);
    EXPECT_EQ(panel.rowWidget(listOf(300).rows[0].id()), first);
    EXPECT_EQ(panel.builtRowIDs().front(), reordered.rows.front().id());
    EXPECT_TRUE(first->isExpanded());

    // Scrolling to the end builds the next rows.
    panel.show();
    // The scroll bar's range depends on the layout, so the panel is shown and laid out before the
    // jump. One jump to the end adds one chunk, not the rest of the 300 rows.
    uitest::layOut(panel, 700);
    auto* bar = panel.scrollArea()->verticalScrollBar();
    bar->setValue(bar->maximum());
    EXPECT_EQ(panel.builtRowIDs().size(), 2 * DetailsProcessPanel::rowChunk);

    // A shorter list drops the rows it no longer has.
    panel.setList(listOf(3));
    // Two chunks were built before this refresh, so the count is bounded by the list's length as
    // well as by the chunks.
    EXPECT_EQ(panel.builtRowIDs().size(), 3U);
}

// Counting events tells a refresh that was skipped from one that rebuilt equal content, which a
// look at the final rows could not.
TEST(ProcessPanel, AnUnchangedRefreshLeavesTheRowsAloneAndAChangedOneUpdatesThem) {
    DetailsProcessPanel panel;
    panel.resize(900, 700);
    panel.show();
    const auto shown = listOf(30);
    panel.setList(shown);
    // Handling one round of events can post more, such as a layout that then asks for a repaint.
    // Several rounds run so that leftovers of the first display are not counted against a refresh.
    for (int settle = 0; settle < 5; ++settle) {
        QCoreApplication::processEvents();
    }
    const auto ids = panel.builtRowIDs();
    std::vector<ProcessRow*> rows;
    for (const auto& id : ids) {
        rows.push_back(panel.rowWidget(id));
    }
    // Whatever a refresh asks of the panel's widgets: layout, repaint, show or hide.
    struct Requests : QObject {
        const QWidget* panel = nullptr;
        int count = 0;
        // Installed on the application object, the filter sees events for widgets everywhere, so
        // the ancestor check keeps those of the panel and its descendants. Returning false lets
        // each event go on to its receiver, so the panel behaves as it would unwatched.
        bool eventFilter(QObject* watched, QEvent* event) override {
            const auto type = event->type();
            const bool request = type == QEvent::LayoutRequest || type == QEvent::UpdateRequest ||
                                 type == QEvent::Paint || type == QEvent::Show ||
                                 type == QEvent::Hide;
            auto* widget = qobject_cast<QWidget*>(watched);
            if (request && widget != nullptr && (widget == panel || panel->isAncestorOf(widget))) {
                ++count;
            }
            return false;
        }
    };
    // Returns how many requests one setList causes. The events must be processed while the filter
    // is still installed, because update and layout requests are posted and arrive after setList
    // has returned.
    const auto refreshed = [&](const DetailsProcessList& list) {
        Requests requests;
        requests.panel = &panel;
        QCoreApplication::instance()->installEventFilter(&requests);
        panel.setList(list);
        QCoreApplication::processEvents();
        QCoreApplication::instance()->removeEventFilter(&requests);
        return requests.count;
    };

    EXPECT_EQ(refreshed(shown), 0) << "an equal list touches no widget";
    auto hovered = shown;
    hovered.hoveredProcessRowID = ids[2];
    // Changes a figure without disturbing the order: row 1 goes from 30 to 30.5 W, still below row
    // 0 at 31 W. The maximum grows by the same 0.5 so that it remains the sum of the rows.
    auto faster = shown;
    faster.rows[1].drainW += 0.5;
    faster.processPanelMaxW += 0.5;
    // Going back to the shown list at the start of each pass ends the first variant's hover before
    // the second variant is applied, so each variant is a change from the same base.
    for (const auto& [name, list] : {std::pair{"hover", hovered}, std::pair{"figure", faster}}) {
        SCOPED_TRACE(name);
        panel.setList(shown);
        EXPECT_GT(refreshed(list), 0);
        ASSERT_EQ(panel.builtRowIDs(), ids);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(panel.rowWidget(ids[i]), rows[i]) << "rows are updated in place";
            EXPECT_EQ(rows[i]->model().process, list.rows[i]);
            EXPECT_EQ(rows[i]->model().isHovered, list.hoveredProcessRowID == ids[i]);
        }
    }
}

// Records which rows are resized by two changes, a row added at the end and a row that grows
// taller. A row that was resized needlessly shows up by its id.
TEST(ProcessPanel, RowsThatComeOrGrowResizeNoOtherRow) {
    DetailsProcessPanel panel;
    panel.resize(900, 700);
    panel.show();
    struct Resizes : QObject {
        std::vector<std::string> ids;
        // The unchecked cast holds because watch() installs this filter on ProcessRow widgets
        // alone.
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Resize) {
                ids.push_back(static_cast<ProcessRow*>(watched)->model().process.id());
            }
            return false;
        }
    };
    // Pending events are handled first, so resizes left from the earlier layout are not recorded.
    // Rows built after this call are not watched, which keeps the late row's own first sizing out
    // of the result.
    const auto watch = [&](Resizes& resizes) {
        QCoreApplication::processEvents();
        for (const auto& id : panel.builtRowIDs()) {
            panel.rowWidget(id)->installEventFilter(&resizes);
        }
    };

    // A list short of a chunk gains a row at its end.
    auto shorter = listOf(DetailsProcessPanel::rowChunk - 2);
    // The list is two rows short of a chunk, so the late row still fits into the first chunk and
    // needs no scrolling to be built. Row 1 loses its member here so that it can gain one further
    // down.
    shorter.subprocessesByID.erase(shorter.rows[1].id());
    panel.setList(shorter);
    Resizes joined;
    watch(joined);
    auto longer = shorter;
    longer.rows.push_back(drain(900, "/opt/late", 0.5));
    panel.setList(longer);
    QCoreApplication::processEvents();
    EXPECT_TRUE(joined.ids.empty()) << "a row at the end leaves the rows above it as they were";

    // A row that now combines processes shows that on a line of its own.
    ProcessRow* grown = panel.rowWidget(longer.rows[1].id());
    const int before = grown->height();
    auto combined = longer;
    // operator[] creates anew the entry that was erased above, so the row goes from no member to
    // one, and that is what adds the line.
    combined.subprocessesByID[longer.rows[1].id()].push_back(drain(901, "helper", 0.1));
    Resizes grew;
    watch(grew);
    panel.setList(combined);
    QCoreApplication::processEvents();
    EXPECT_GT(grown->height(), before);
    EXPECT_EQ(grew.ids, std::vector<std::string>{longer.rows[1].id()})
        << "only the row that grew changes its height";
}

TEST(ProcessPanel, ControlsAndRowsCallBack) {
    DetailsProcessPanel panel;
    std::vector<std::string> searches;
    std::vector<ProcessSortOption> sorts;
    std::vector<std::string> hovers;
    std::vector<std::string> terminated;
    DetailsProcessPanelCallbacks callbacks;
    callbacks.onSearchChanged = [&](const std::string& text) { searches.push_back(text); };
    callbacks.onSortChanged = [&](ProcessSortOption option) { sorts.push_back(option); };
    callbacks.onHoverBegan = [&](const std::string& id) { hovers.push_back("+" + id); };
    callbacks.onHoverEnded = [&](const std::string& id) { hovers.push_back("-" + id); };
    callbacks.onTerminate = [&](const ProcessDrain& p, const std::vector<ProcessDrain>&) {
        terminated.push_back(p.id());
    };
    panel.setCallbacks(callbacks);
    EXPECT_EQ(panel.sortMenu()->currentText(), "W High \u2192 Low");
    EXPECT_EQ(panel.sortMenu()->count(), 5);

    // QLineEdit and QComboBox emit textChanged and currentIndexChanged for changes made by code
    // too, so these calls can stand in for the user. For the same reason setSearchText and
    // setSortOption have to hold the callbacks back; otherwise a controller writing a value into
    // the panel would be told of its own change.
    panel.searchField()->setText(QStringLiteral("  fire"));
    panel.sortMenu()->setCurrentIndex(4);
    EXPECT_EQ(searches, std::vector<std::string>{"  fire"}) << "as typed, not trimmed";
    EXPECT_EQ(sorts, std::vector<ProcessSortOption>{ProcessSortOption::name});
    // Values from the controller do not call back.
    panel.setSearchText(QStringLiteral("x"));
    panel.setSortOption(ProcessSortOption::whLow);
    EXPECT_EQ(searches.size(), 1U);
    EXPECT_EQ(sorts.size(), 1U);

    const auto list = listOf(2);
    panel.setList(list);
    const std::string id = list.rows[0].id();
    ProcessRow* row = panel.rowWidget(id);
    ASSERT_NE(row, nullptr);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(row, &enter);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(row, &leave);
    EXPECT_EQ(hovers, (std::vector<std::string>{"+" + id, "-" + id}));

    // A process that takes the place of one that ended gets its row, which then speaks for it.
    auto next = listOf(2);
    // Pid 100 becomes 1100 and the id changes with it, so to the panel this is another process in
    // the same place. The reused row must report the id of its present model; an id captured when
    // the row was first set up would name the ended process.
    next.rows[0].pid += 1000;
    panel.setList(next);
    const std::string nextID = next.rows[0].id();
    ASSERT_NE(nextID, id);
    EXPECT_EQ(panel.rowWidget(id), nullptr);
    ASSERT_EQ(panel.rowWidget(nextID), row) << "the ended process's row is taken, not made anew";
    EXPECT_EQ(row->model().process.id(), nextID);
    hovers.clear();
    QCoreApplication::sendEvent(row, &enter);
    QCoreApplication::sendEvent(row, &leave);
    EXPECT_EQ(hovers, (std::vector<std::string>{"+" + nextID, "-" + nextID}));
}

// Where no process's power is measured the rows read "—" and rank by processor use: the menu's
// power options say so, and say power again once it is measured.
TEST(ProcessPanel, TheSortMenuNamesWhatThePowerOptionsRankBy) {
    DetailsProcessPanel panel;
    panel.resize(560, 420);
    auto list = listOf(3);
    // Absent counters and counters that root alone can read have the same effect: the W options
    // are renamed to CPU while Wh keeps its name. The labels change under the current selection,
    // without a new choice by the user.
    for (const auto counters : {EnergyCounterAccess::absent, EnergyCounterAccess::rootOnly}) {
        list.machine.counters = counters;
        panel.setList(list);
        EXPECT_EQ(panel.sortMenu()->currentText(), "CPU High \u2192 Low");
        EXPECT_EQ(panel.sortMenu()->itemText(3), "CPU Low \u2192 High");
        EXPECT_EQ(panel.sortMenu()->itemText(0), "Wh High \u2192 Low");
    }
    uitest::savePng(uitest::render(panel, 2), "details-process-panel-not-measured");
    list.machine.counters = EnergyCounterAccess::readable;
    panel.setList(list);
    EXPECT_EQ(panel.sortMenu()->currentText(), "W High \u2192 Low");
    EXPECT_EQ(panel.sortMenu()->itemText(3), "W Low \u2192 High");
}

// The restart flag swaps title, description and button text together. The error kind takes its
// title from the message, returns tag-like characters in it unchanged and has no button text.
TEST(StatusBanner, TextsFollowTheRestartFlagAndTheMessage) {
    DetailsStatusBanner access(DetailsStatusBanner::Kind::backgroundAccess);
    EXPECT_EQ(access.titleText(), "Install The Helper");
    EXPECT_EQ(access.buttonText(), "Install");
    access.setRestartRequired(true);
    EXPECT_EQ(access.titleText(), "Restart The App");
    EXPECT_EQ(access.descriptionText(), "Run the install commands as root. Then restart the app.");
    EXPECT_EQ(access.buttonText(), "Restart App");

    DetailsStatusBanner error(DetailsStatusBanner::Kind::error);
    error.setMessage(QStringLiteral("Couldn't quit <b>Firefox</b>: Operation not permitted"));
    EXPECT_EQ(error.titleText(), "Process Action Failed");
    EXPECT_EQ(error.descriptionText(), "Couldn't quit <b>Firefox</b>: Operation not permitted");
    EXPECT_EQ(error.buttonText(), "");
}

// isVisibleTo tells whether a banner would show if the window did, so it can be checked before
// show(). Approval decides whether the helper banner appears; the restart flag merely changes what
// an already required banner offers.
TEST(StatusBanner, WindowShowsBannersFromTheLiveStateAndActsOnTheStateAtThePress) {
    DetailsWindow window;
    std::vector<std::string> actions;
    DetailsWindowCallbacks callbacks;
    callbacks.onOpenHelperApproval = [&] { actions.emplace_back("approve"); };
    callbacks.onRestartApplication = [&] { actions.emplace_back("restart"); };
    window.setCallbacks(callbacks);

    auto state = DetailsLiveRenderState::empty();
    state.helperRestartRequired = true;
    window.setLiveState(state);
    EXPECT_FALSE(window.helperBanner()->isVisibleTo(&window)) << "restart without approval";

    state.helperRequiresApproval = true;
    state.helperRestartRequired = false;
    state.collectionErrorMessage = "";
    window.setLiveState(state);
    EXPECT_TRUE(window.helperBanner()->isVisibleTo(&window));
    EXPECT_TRUE(window.errorBanner()->isVisibleTo(&window));
    EXPECT_EQ(window.errorBanner()->titleText(), "Power Collection Failed");
    window.resize(1000, 700);
    window.show();
    QCoreApplication::processEvents();
    // Positions mean something only after the window is shown and its layout has run. The order
    // from the top is helper banner, error banner, hero row.
    EXPECT_LT(window.helperBanner()->y(), window.errorBanner()->y());
    EXPECT_LT(window.errorBanner()->y(), window.heroRow()->y());

    // The same button is pressed twice with a new state in between and no new callbacks, so the
    // action has to be chosen from the state at the press, not fixed when the banner first
    // appeared.
    window.helperBanner()->button()->click();
    state.helperRestartRequired = true;
    window.setLiveState(state);
    window.helperBanner()->button()->click();
    EXPECT_EQ(actions, (std::vector<std::string>{"approve", "restart"}));
}

// A new selector already stands on hour1, so choosing hour1 is no change and reports nothing.
TEST(DetailsHeader, PeriodSelectorChangesOnlyOnANewPeriod) {
    PeriodSelector selector;
    std::vector<TimePeriod> chosen;
    selector.setOnPeriodChosen([&](TimePeriod p) { chosen.push_back(p); });
    selector.choose(TimePeriod::hour1);
    EXPECT_TRUE(chosen.empty());
    selector.choose(TimePeriod::week);
    EXPECT_EQ(chosen, std::vector<TimePeriod>{TimePeriod::week});
    EXPECT_EQ(selector.period(), TimePeriod::week);
    // Buttons sit side by side inside the track.
    QRect previous;
    // A null QRect has a right() of -1, so a first button starting at 0 passes the comparison. For
    // the others, right() is the last column inside the rectangle, left + width - 1.
    for (const auto period : allTimePeriods()) {
        const QRect r = selector.buttonRect(period);
        EXPECT_GE(r.left(), previous.right());
        EXPECT_LE(r.right(), selector.sizeHint().width());
        previous = r;
    }
    DetailsHeader header;
    EXPECT_EQ(header.settingsButton()->toolTip(), "Open Settings");
    EXPECT_EQ(header.settingsButton()->size(), QSize(32, 32));
}

// The choice goes through the header to the window, which moves its own period and chart domain
// without waiting for a read model. One day is 24 x 3600 = 86400 seconds.
TEST(DetailsHeader, WindowForwardsAPeriodChoiceAndRedrawsForIt) {
    DetailsWindow window;
    std::vector<TimePeriod> chosen;
    DetailsWindowCallbacks callbacks;
    callbacks.onPeriodChanged = [&](TimePeriod p) { chosen.push_back(p); };
    window.setCallbacks(callbacks);
    window.header()->periodSelector()->choose(TimePeriod::day);
    EXPECT_EQ(chosen, std::vector<TimePeriod>{TimePeriod::day});
    EXPECT_EQ(window.period(), TimePeriod::day);
    EXPECT_DOUBLE_EQ(window.chartDomain().spanSeconds(), 86400);
}

// The 0.8 given to the constructor is the smallest scale allowed. At 90 percent of the natural
// width the text shrinks to somewhere from 0.8 to below 1; at a third of it the scale stops at
// 0.8, although the text no longer fits.
TEST(HeroRow, ValuesShrinkBeforeTheyAreCut) {
    BaselineTextRow row(4, 0.8);
    row.setPieces({{QStringLiteral("1234.5"), Font::rounded(36, QFont::Bold), Qt::white},
                   {QStringLiteral("W"), Font::rounded(18, QFont::Bold), Qt::gray}});
    const int natural = row.sizeHint().width();
    row.resize(natural, row.sizeHint().height());
    EXPECT_DOUBLE_EQ(row.drawnScale(), 1.0);
    row.resize(static_cast<int>(natural * 0.9), row.height());
    EXPECT_LT(row.drawnScale(), 1.0);
    EXPECT_GE(row.drawnScale(), 0.8);
    row.resize(natural / 3, row.height());
    EXPECT_DOUBLE_EQ(row.drawnScale(), 0.8);
}

// 5200 of 5000 mAh is 104 percent, so the gauge is held at 1.0 while the line keeps the real
// figures. A temperature of 4001 hundredths is 40.01 degrees: it prints as 40.0 yet counts as Hot,
// because the word is chosen from the unrounded value.
TEST(BatteryHealth, CardShowsTheLinesItHasFiguresFor) {
    DetailsBatteryHealthSection section;
    section.setBattery(std::nullopt);
    EXPECT_TRUE(section.isHidden());
    BatteryRuntimeInfo info;
    info.maxCapacityMah = 5200;
    info.designCapacityMah = 5000;
    info.designCycleCount = 1000;
    info.temperatureCentiC = 4001;
    section.setBattery(info);
    EXPECT_FALSE(section.isHidden());
    EXPECT_DOUBLE_EQ(section.gauge()->fraction(), 1.0);
    EXPECT_EQ(section.infoLines(), (std::vector<QString>{"Normal", "5200 / 5000 mAh"}))
        << "no cycle line without a cycle count";
    EXPECT_EQ(section.temperatureTexts(), (std::vector<QString>{"40.0\u00b0C", "Hot"}));
    // The same section is updated, so this also checks that a temperature shown before is removed
    // when the new info has none. 2900 of 5000 mAh is 58 percent, which turns the gauge red.
    info.cycleCount = 213;
    info.temperatureCentiC.reset();
    info.maxCapacityMah = 2900;
    section.setBattery(info);
    EXPECT_EQ(section.infoLines().back(), "213 of 1000 cycles");
    EXPECT_TRUE(section.temperatureTexts().empty());
    EXPECT_EQ(section.gauge()->toneColour(), SystemColors::red());
    uitest::layOut(section, 800);
    uitest::savePng(uitest::render(section, 2), "details-battery-health-red");
}

} // namespace
} // namespace voltaro

namespace voltaro {
namespace {

// One width lies above the column's limit and one below it, so both sides of the min() are used,
// and the second pass shrinks a window that is already shown.
TEST(DetailsWindowLayout, ColumnIsAtMost1400WideAndCentred) {
    DetailsWindow window;
    for (const int width : {2000, 900}) {
        window.resize(width, 700);
        window.show();
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
        }
        // Measures against the viewport, not the window, since a scroll bar can take part of the
        // width. QRect::right() is left + width - 1, hence the extra 1: a 1400 column in a 2000
        // viewport spans 300 to 1699 and leaves 300 on both sides. The tolerance of 1 covers an
        // odd remainder.
        const int viewport = window.scrollArea()->viewport()->width();
        const QRect column = window.column()->geometry();
        SCOPED_TRACE(width);
        EXPECT_EQ(column.width(), std::min(viewport, DetailsWindow::maximumColumnWidth));
        EXPECT_LE(std::abs(column.left() - (viewport - column.right() - 1)), 1);
    }
}

// Without a read model the domain ends at the timestamp of the empty live state's snapshot, and
// each chart marks the missing data as a single gap that begins where the domain does.
TEST(DetailsWindowLayout, WithoutAReadModelEveryChartShowsItsNoDataState) {
    DetailsWindow window;
    EXPECT_EQ(window.pipelineOutput(), nullptr);
    EXPECT_TRUE(window.appSeriesColorMap().empty());
    const auto domain = window.chartDomain();
    EXPECT_EQ(domain.end, DetailsLiveRenderState::empty().snapshot->timestamp);
    // The casts bring the chart views to one base pointer type, which the braced list needs for
    // its element type to be deduced.
    for (const DetailTimeChartView* chart :
         {static_cast<const DetailTimeChartView*>(window.batteryLevelChart()->chartView()),
          static_cast<const DetailTimeChartView*>(window.systemPowerChart()->chartView()),
          static_cast<const DetailTimeChartView*>(window.appPowerChart()->chartView()),
          static_cast<const DetailTimeChartView*>(window.appEnergyChart()->chartView())}) {
        ASSERT_EQ(chart->gaps().size(), 1U);
        EXPECT_EQ(chart->gaps()[0].start, domain.start);
    }
    EXPECT_TRUE(window.processPanel()->showsEmptyState());
}

} // namespace
} // namespace voltaro
