/*
 * Drives a DetailsView through scripted services and checks what passes between its controller,
 * its window and those services. A test calls open(), which shows the view and settles it, then
 * answers a recorded load by its index with completeLoad(). Work queued on the manual executor
 * waits until settle() or runPending() drains it, so a test can look at the state between a
 * request and its answer. The render stores and the services belong to the fixture and stay alive
 * when the view is destroyed.
 */
#include "ui/details/details_view.h"

#include "detailswindow/details_window_test_support.h"
#include "detailswindow/view_model_details_services.h"
#include "ui/components/palette.h"
#include "ui/details/details_header.h"
#include "ui/details/details_history_fixture.h"
#include "ui/details/details_process_panel.h"
#include "ui/details/details_status_banner.h"
#include "ui/details/details_window.h"
#include "ui/support/ui_test_support.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStyle>

#include <gtest/gtest.h>

#include <memory>

namespace voltaro {
namespace {

using testing::FakeDetailsServices;

// The window's content over a scripted view model: the main thread is a manual executor the
// test drains, and the process table is built at once on the calling thread.
class DetailsViewTest : public ::testing::Test {
protected:
    DetailsViewTest()
        : live_(uitest::liveState(true)), history_(DetailsHistoryRenderState{}), profiler_(false) {}

    // Palette and style belong to the whole QApplication, so both are saved before the dark look
    // replaces them. Without that the look would leak into later tests of the same program.
    void SetUp() override {
        previousPalette_ = QApplication::palette();
        previousStyle_ = QApplication::style()->name();
        applyDarkAppearance(*qApp);
    }
    void TearDown() override {
        // The view goes first, while the stores, the executor and the services it was given still
        // exist, and before the style changes under its widgets.
        view_.reset();
        QApplication::setStyle(previousStyle_);
        QApplication::setPalette(previousPalette_);
    }

    DetailsView& open() {
        // The fake outlives the view, as the view model does.
        view_ = std::make_unique<DetailsView>(
            std::make_unique<ForwardingDetailsServices<FakeDetailsServices>>(services_), live_,
            history_, [this] { ++settingsOpened_; },
            DetailsView::Environment{&main_, [](Task task) { task(); }, &clock_,
                                     &profiler_.profiler(), nullptr});
        view_->resize(1280, 900);
        view_->show();
        settle();
        return *view_;
    }
    // Work can cross between the two queues: an executor task may post Qt events, and an event
    // handler may queue another task. A single pass could leave such follow-up work behind, so
    // both are drained in turn five times.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            main_.runPending();
            QCoreApplication::processEvents();
        }
    }
    // The answer is derived from the recorded request, so a load labelled as the week gets the
    // week's model. A label that names no known period falls back to the hour.
    void completeLoad(std::size_t index) {
        const auto period = services_.loads.at(index).period;
        const auto chosen = timePeriodFromRaw(period.label);
        services_.complete(index, uitest::weekReadModel(chosen.value_or(TimePeriod::hour1)));
        settle();
    }
    DetailsProcessPanel& panel() const { return *view_->window()->processPanel(); }

    NotificationCenter center_;
    testing::ViewModelLogCapture log_{center_};
    // Declaration order matters: clock_ and services_ are built from main_, and view_ comes after
    // the stores and services it is handed.
    ManualExecutor main_;
    testing::ExecutorClock clock_{main_};
    SurfaceRenderStore<DetailsLiveRenderState> live_;
    SurfaceRenderStore<DetailsHistoryRenderState> history_;
    testing::TestProfiler profiler_;
    FakeDetailsServices services_{main_};
    std::unique_ptr<DetailsView> view_;
    int settingsOpened_ = 0;
    QPalette previousPalette_;
    QString previousStyle_;
};

TEST_F(DetailsViewTest, ShowingLoadsTheHourAndFillsTheWindow) {
    auto& view = open();
    // Stops the test here if showing made no request, because loads[0] is read next.
    ASSERT_EQ(services_.loads.size(), 1u);
    EXPECT_EQ(services_.loads[0].period, graphPeriodSpec(TimePeriod::hour1));
    // The first report sets the second value to true and leaves the first unset; hiding the view
    // sends the same shape with false.
    EXPECT_EQ(services_.activity.front(),
              (std::pair<std::optional<bool>, std::optional<bool>>{std::nullopt, true}));
    // The table comes before the read model.
    EXPECT_FALSE(panel().showsEmptyState());
    EXPECT_EQ(view.window()->pipelineOutput(), nullptr);

    completeLoad(0);
    ASSERT_NE(view.window()->pipelineOutput(), nullptr);
    // Compared by address: the window must hold the controller's own output object, not an equal
    // copy.
    EXPECT_EQ(view.window()->pipelineOutput(), view.controller().pipelineOutput().get());
    EXPECT_FALSE(view.window()->appSeriesColorMap().empty());
    EXPECT_EQ(panel().titleText().toStdString(),
              ProcessPanel::title(view.controller().visibleProcesses().size()));

    const auto image = uitest::render(view, 1.0, false);
    uitest::savePng(image, "details_view_hour");
}

TEST_F(DetailsViewTest, ThePeriodSelectorAndSearchReachTheController) {
    auto& view = open();
    completeLoad(0);

    auto* selector = view.window()->header()->periodSelector();
    // The press lands in the middle of the week's button and no release follows, so the choice has
    // to act on the press alone.
    const QPointF at = selector->buttonRect(TimePeriod::week).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, selector->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(selector, &press);
    settle();
    EXPECT_EQ(view.controller().timePeriod(), TimePeriod::week);
    ASSERT_EQ(services_.loads.size(), 2u);
    EXPECT_EQ(services_.loads[1].period, graphPeriodSpec(TimePeriod::week));
    completeLoad(1);
    // The end of the window tells which model was applied: a freshly built week model has to give
    // the same end.
    EXPECT_EQ(view.window()->pipelineOutput()->windowEnd,
              uitest::weekReadModel(TimePeriod::week).windowEnd);

    // Setting the text from code emits textChanged but not textEdited, and the search has to
    // follow from that.
    panel().searchField()->setText(QStringLiteral("no such process"));
    settle();
    EXPECT_EQ(view.controller().processSearch(), "no such process");
    EXPECT_TRUE(panel().showsEmptyState());
    EXPECT_EQ(panel().emptyStateText(), QStringLiteral("No matches found."));

    uitest::savePng(uitest::render(view, 1.0, false), "details_view_week_search");
}

TEST_F(DetailsViewTest, LiveStatesReachTheWindowAndHidingTellsTheViewModel) {
    auto& view = open();
    completeLoad(0);
    // This is a copy; the view learns of the changes when update() hands it back to the store.
    auto state = live_.state();
    state.currentSystemTotalW = 42.5;
    state.collectionErrorMessage = "Couldn't quit Editor: denied.";
    live_.update(state);
    settle();
    EXPECT_EQ(view.window()->liveState().currentSystemTotalW, 42.5);
    EXPECT_TRUE(view.window()->errorBanner()->isVisibleTo(view.window()));

    view.hide();
    settle();
    EXPECT_EQ(services_.activity.back(),
              (std::pair<std::optional<bool>, std::optional<bool>>{std::nullopt, false}));
    EXPECT_FALSE(view.controller().isVisible());
}

TEST_F(DetailsViewTest, ClosingDuringALoadAppliesNothingLater) {
    open();
    // The load has to be pending at this point, as it is answered below once the view is gone.
    ASSERT_EQ(services_.loads.size(), 1u);
    view_.reset();
    EXPECT_EQ(services_.activity.back(),
              (std::pair<std::optional<bool>, std::optional<bool>>{std::nullopt, false}));
    // The view model answers after the window has gone.
    services_.complete(0);
    // A late callback that still reached for the destroyed view would run while these two queues
    // are drained.
    main_.runPending();
    QCoreApplication::processEvents();
}

} // namespace
} // namespace voltaro
