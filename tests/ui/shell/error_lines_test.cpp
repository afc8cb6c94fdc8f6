// An error line must stay long enough to be read: the view model on its virtual clock runs
// sampling cycles for a while, then the surfaces are rendered from what it published.

#include "core/executors.h"
#include "sampling/snapshot_history_writer.h"
#include "ui/details/details_status_banner.h"
#include "ui/details/details_window.h"
#include "ui/shell/menu_popover_view.h"
#include "ui/shell/popover_content.h"
#include "ui/support/ui_test_support.h"
#include "viewmodel/view_model_test_support.h"

#include <gtest/gtest.h>

namespace voltaro::testing {
namespace {

// Gives each test a view model that has already been fed one sample, on battery at 64 %, with
// rootnap (501) as the process to quit.
class ErrorLines : public ViewModelTest {
protected:
    void SetUp() override {
        // Queued before the view model starts, so that the output is waiting when sampling is
        // switched on and drained.
        sampling_->queueOutput(output({process(501, "rootnap", 4.0), process(502, "tool", 2.0)},
                                      6.0, battery(), true));
        started();
        vm().setSamplingActivity(true, true);
        drain();
    }

    static BatteryStatusSample battery() {
        BatteryStatusSample sample;
        sample.levelPercent = 64;
        sample.isCharging = false;
        sample.externalPowerConnected = false;
        return sample;
    }

    // Sampling cycles for `seconds`, one a second, none of them reporting an error of its own.
    void cyclesFor(double seconds) {
        // A part of a second counts as a whole cycle: 5.0 gives five rounds, 2.5 would give three.
        for (double passed = 0.0; passed < seconds; passed += 1.0) {
            advance(1.0);
            vm().screenParametersDidChange();
            // Drained before the clock moves again, so work due in one second is finished in that
            // second rather than piling up at the end.
            drain();
        }
    }

    // The popover as it draws what the view model published.
    struct RenderedPopover {
        // Declared before the view, so it is destroyed after the view that was given it.
        ManualExecutor main;
        std::unique_ptr<MenuPopoverView> view;
    };
    // The view gets the state once, as it is at this call, and does not follow later changes. A
    // test that lets time pass must therefore render a new popover before checking again.
    std::unique_ptr<RenderedPopover> renderedPopover() {
        auto rendered = std::make_unique<RenderedPopover>();
        MenuPopoverActions actions;
        actions.openDetails = [] {};
        actions.setSystemLowPowerMode = [](bool) {};
        rendered->view = std::make_unique<MenuPopoverView>(actions, rendered->main);
        rendered->view->setRenderState(vm().popoverRenderStore().state());
        rendered->view->setLowPowerMode(false, false);
        rendered->view->show();
        uitest::layOut(*rendered->view, MenuPopoverView::popoverWidth);
        return rendered;
    }

    // A hidden card counts as no error, even if it still holds a message. The popover must have
    // been shown first, since isVisible() is false for a child of an unshown window.
    static QString shownError(const MenuPopoverView& popover) {
        const auto* card = popover.collectionError();
        return card->isVisible() ? card->message() : QString();
    }
};

TEST_F(ErrorLines, ARefusedQuitIsStillOnThePopoverAfterFiveSecondsOfCycles) {
    struct Case {
        // Decides the wording: one process gives "one of its processes" and "Ending it", two give
        // "2 of its processes" and "Ending them".
        std::set<std::int32_t> othersPIDs;
        // The second case lists 501 again among its own subprocesses, yet the line must say 2, not
        // 3: the quit process is not counted twice.
        std::vector<ProcessDrain> subprocesses;
        const char* shown;
    } const cases[] = {
        {{501},
         {},
         "Couldn't quit rootnap: one of its processes belongs to another user. Ending it "
         "needs the helper, but the helper is not installed."},
        {{501, 503},
         {process(501, "rootnap", 3.0), process(503, "rootnap", 1.0)},
         "Couldn't quit rootnap: 2 of its processes belong to another user. Ending them "
         "needs the helper, but the helper is not installed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // Set before the quit is asked for, because the refusal depends on who owns the processes.
        otherUsersPIDs_ = c.othersPIDs;
        vm().terminateProcess(process(501, "rootnap", 4.0), c.subprocesses);
        drain();
        cyclesFor(5.0);
        auto popover = renderedPopover();
        EXPECT_EQ(shownError(*popover->view), QString::fromUtf8(c.shown));
        // One picture is enough, and a second under the same name would replace it.
        if (c.othersPIDs.size() == 1) {
            uitest::savePng(uitest::render(*popover->view, 2, false),
                            QStringLiteral("popover-refused-quit-after-5s"));
        }
        // It goes once it was read and its time is over.
        vm().setSamplingActivity(false, std::nullopt);
        vm().setSamplingActivity(true, std::nullopt);
        // Also keeps the cases apart: a line left over from the first would still be up when the
        // second begins.
        cyclesFor(6.0);
        EXPECT_EQ(shownError(*renderedPopover()->view), QString());
    }
    // Neither case got as far as asking the sampling side to end a process: the refusal comes
    // before any request.
    EXPECT_TRUE(sampling_->terminateRequests().empty());
}

TEST_F(ErrorLines, HistoryNoticesAreShownOnThePopoverAndTheDetailsWindow) {
    const struct {
        std::string notice;
        const char* title;
        // Null where no picture is wanted.
        const char* picture;
    } cases[] = {
        {"The battery history was damaged (database disk image is malformed). It was kept as "
         "/home/u/.local/state/Voltaro/battery_history.sqlite.damaged and a new history was "
         "started.",
         "History Was Damaged", nullptr},
        // A data folder in /var/tmp that another user made first.
        {"The battery history cannot be kept: refusing /var/tmp/Voltaro: it belongs to another "
         "user.",
         "History Not Kept", "history-not-kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Both notices arrive under the same notification name and differ in their text alone, yet
        // the banner must give each its own title.
        center_.post(std::string(SnapshotHistoryWriter::databaseReplacedNotification),
                     {{std::string(SnapshotHistoryWriter::messageUserInfoKey), c.notice}});
        drain();
        // Five cycles without an error of their own must not wipe the notice. Nothing clears the
        // first one between cases, so the second has to be shown whatever is left of it.
        cyclesFor(5.0);

        const auto popover = renderedPopover();
        EXPECT_EQ(shownError(*popover->view), QString::fromStdString(c.notice));
        DetailsWindow details;
        details.setLiveState(vm().detailsLiveRenderStore().state());
        // isHidden() rather than isVisible(): the window has not been shown yet, so isVisible()
        // would be false even for a banner that is switched on.
        EXPECT_FALSE(details.errorBanner()->isHidden());
        EXPECT_EQ(details.errorBanner()->titleText(), QString::fromUtf8(c.title));
        EXPECT_EQ(details.errorBanner()->descriptionText(), QString::fromStdString(c.notice));
        if (c.picture) {
            uitest::savePng(uitest::render(*popover->view, 2, false),
                            QStringLiteral("popover-") + QString::fromUtf8(c.picture));
            details.resize(1000, 700);
            details.show();
            uitest::savePng(uitest::render(details, 1, false),
                            QStringLiteral("details-") + QString::fromUtf8(c.picture));
        }
    }
}

} // namespace
} // namespace voltaro::testing
