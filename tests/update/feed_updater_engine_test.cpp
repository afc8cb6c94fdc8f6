/*
 * Drives the feed-based updater engine through manual, background and timed checks and compares
 * the reports it emits. A check fetches through the harness's fetcher and its outcome comes back
 * on the harness's main queue, so tests settle the harness before reading the collected reports.
 * Time moves only when a test advances that queue. The last two tests leave the fixture aside to
 * cover an engine destroyed during a check and the engine a controller builds by default.
 */
#include "update/feed_updater_engine.h"

#include <gtest/gtest.h>

#include "update/direct_download_updater_controller.h"
#include "update/url_session.h"
#include "update_test_items.h"
#include "updater_test_support.h"

namespace voltaro {
namespace {

using Outcome = UpdateCheckReport::Outcome;
using namespace std::chrono_literals;

struct EngineTest : ::testing::Test {
    testing::UpdaterHarness harness;
    std::vector<UpdateCheckReport> reports;
    // The automatic-check test depends on both durations: the first check is due 10 s after the
    // start, the following one 1 h later.
    FeedUpdaterEngine engine{*Url::parse("https://example.com/appcast.xml"),
                             AppVersion("1.0", "100"), harness.fetcher, harness.services,
                             FeedUpdaterEngine::Options{10s, 1h}};
    // Declared last and so destroyed first, before the engine and the vector its callback writes
    // to.
    ScopedConnection connection = engine.checkReports().connect(
        [this](const UpdateCheckReport& report) { reports.push_back(report); });
};

TEST_F(EngineTest, ReportsTheNewestReleaseOrThatTheVersionIsCurrent) {
    EXPECT_FALSE(engine.canCheckForUpdates()); // created unstarted
    engine.startUpdater();
    EXPECT_TRUE(engine.canCheckForUpdates());

    // The expected pick is neither first nor highest in the feed: 1.2 beats 1.1, and 3.0 is passed
    // over because it is on the beta channel. Title and links are filled in because the whole item
    // is compared below.
    auto release = testing::makeItem("1.2", "120");
    release.title = "Version 1.2";
    release.downloadURL = Url::parse("https://example.com/Voltaro-1.2.tar.gz");
    release.releaseNotesURL = Url::parse("https://example.com/notes/1.2.html");
    harness.fetcher->answer(AppcastFeed{
        std::nullopt,
        std::nullopt,
        {testing::makeItem("1.1", "110"), release, testing::makeItem("3.0", "300", "beta")}});
    engine.checkForUpdates();
    EXPECT_FALSE(engine.canCheckForUpdates()); // busy
    harness.settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, Outcome::updateAvailable);
    EXPECT_TRUE(reports[0].userInitiated);
    ASSERT_TRUE(reports[0].update);
    EXPECT_EQ(reports[0].update->item, release);
    EXPECT_TRUE(engine.canCheckForUpdates());

    // The feed now offers exactly the installed 1.0 (100), and an equal version does not count as
    // an update.
    harness.fetcher->answer(
        AppcastFeed{std::nullopt, std::nullopt, {testing::makeItem("1.0", "100")}});
    engine.checkForUpdatesInBackground();
    harness.settle();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].outcome, Outcome::upToDate);
    EXPECT_FALSE(reports[1].userInitiated);
}

TEST_F(EngineTest, FailuresAreReported) {
    // This failure is reported within the call itself, so nothing has to be settled, and the
    // fetcher is never asked.
    engine.checkForUpdates(); // not started
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, Outcome::failed);
    EXPECT_EQ(reports[0].errorDescription, "The updater has not been started.");
    EXPECT_TRUE(harness.fetcher->requested().empty());

    engine.startUpdater();
    harness.fetcher->fail(UrlSessionError("The update feed could not be loaded: timed out"));
    engine.checkForUpdatesInBackground();
    // Two calls lead to one request and one report. The report is marked as user initiated
    // although the check began in the background.
    engine.checkForUpdates(); // joins the running check, which now answers the user
    harness.settle();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].outcome, Outcome::failed);
    EXPECT_TRUE(reports[1].userInitiated);
    EXPECT_EQ(reports[1].errorDescription, "The update feed could not be loaded: timed out");
    EXPECT_EQ(harness.fetcher->requested().size(), 1u);
}

TEST_F(EngineTest, AutomaticChecksRunOnlyWhileEnabledAndStarted) {
    harness.fetcher->answer(AppcastFeed{});
    engine.setAutomaticallyChecksForUpdates(true);
    // The setting alone schedules nothing: a full interval passes before the start without a
    // request.
    harness.main.advance(1h);
    harness.settle();
    EXPECT_TRUE(harness.fetcher->requested().empty()); // not started

    engine.startUpdater();
    harness.main.advance(10s);
    harness.settle();
    EXPECT_EQ(harness.fetcher->requested().size(), 1u);
    harness.main.advance(1h);
    harness.settle();
    EXPECT_EQ(harness.fetcher->requested().size(), 2u);

    engine.setAutomaticallyChecksForUpdates(false);
    // Five intervals go by, yet the count stays at two, so switching the setting off also cancels
    // the check already due.
    harness.main.advance(5h);
    harness.settle();
    EXPECT_EQ(harness.fetcher->requested().size(), 2u);
    // Each of the two automatic checks reported, even though the feed was empty.
    EXPECT_EQ(reports.size(), 2u);

    // The download flag is only kept: nothing is downloaded.
    engine.setAutomaticallyDownloadsUpdates(true);
    EXPECT_TRUE(engine.automaticallyDownloadsUpdates());
}

TEST(EngineLifetimeTest, AResultArrivingAfterTheEngineIsGoneIsDropped) {
    testing::UpdaterHarness harness;
    harness.fetcher->answer(AppcastFeed{});
    {
        FeedUpdaterEngine engine(*Url::parse("https://example.com/appcast.xml"),
                                 AppVersion("1.0", "100"), harness.fetcher, harness.services);
        engine.startUpdater();
        engine.checkForUpdates();
        // Lets the fetch finish in the background without running the main queue. Settling here
        // would deliver the result while the engine still exists, and the case under test would
        // not arise.
        harness.background.waitIdle();
    }
    harness.main.runPending(); // must not touch the destroyed engine
    // The single request confirms that a check was really under way when the engine was destroyed.
    EXPECT_EQ(harness.fetcher->requested().size(), 1u);
}

TEST(DefaultEngineTest, TheControllerBuildsAFeedEngineOverItsFetcher) {
    testing::UpdaterHarness harness;
    auto release = testing::makeItem("1.1", "110");
    harness.fetcher->answer(AppcastFeed{std::nullopt, std::nullopt, {release}});
    // No engine factory is passed, unlike in the controller's own tests, so the controller falls
    // back to its default engine.
    DirectDownloadUpdaterController controller(
        UpdaterBundleConfiguration{*Url::parse("https://example.com/appcast.xml"), "k",
                                   AppVersion("1.0", "100")},
        harness.fetcher, harness.services);
    std::vector<UpdateCheckReport> reports;
    auto connection = controller.updateCheckReports().connect(
        [&](const UpdateCheckReport& report) { reports.push_back(report); });
    // The answer is false because the feed engine refuses checks until started, not because the
    // controller is disabled.
    EXPECT_FALSE(controller.canCheckForUpdates());
    controller.start();
    EXPECT_TRUE(controller.canCheckForUpdates());
    controller.checkForUpdates();
    harness.settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, Outcome::updateAvailable);
    EXPECT_EQ(reports[0].update, (AvailableAppUpdate{release, AppVersion("1.0", "100")}));
}

} // namespace
} // namespace voltaro
