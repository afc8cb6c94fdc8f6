/*
 * Exercises the direct-download updater controller with and without a bundle configuration. The
 * fixture builds controllers over the harness's fetcher and services, with an engine factory that
 * hands out a recording engine and counts how often it runs. Commands reaching the engine show up
 * as strings in a shared list, while log lines are captured separately. For the latest-update
 * queries, a test first sets the fetcher's answer or failure, then asks, then calls
 * harness.settle() so that the completion runs before its results are checked.
 */
#include "update/direct_download_updater_controller.h"

#include <gtest/gtest.h>

#include "update/url_session_appcast_fetcher.h"
#include "update_test_items.h"
#include "updater_test_support.h"

namespace voltaro {
namespace {

using testing::CapturedRuntimeLog;
using testing::UpdaterHarness;

// Records every call the controller makes on its engine.
class RecordingEngine final : public UpdaterEngine {
public:
    // The list belongs to the fixture and is only referenced here, so it stays readable whoever
    // owns the engine.
    explicit RecordingEngine(std::vector<std::string>& calls) : calls_(calls) {}
    void startUpdater() override { calls_.push_back("start"); }
    void checkForUpdates() override { calls_.push_back("check"); }
    void checkForUpdatesInBackground() override { calls_.push_back("background"); }
    // Constant true, so the enabled controller's own answer can be seen to come through from the
    // engine.
    bool canCheckForUpdates() const override { return true; }
    bool automaticallyChecksForUpdates() const override { return autoCheck_; }
    // The setters keep the value without adding to the call list. A test can therefore read a
    // setting back and still compare the list against starts and checks alone.
    void setAutomaticallyChecksForUpdates(bool enabled) override { autoCheck_ = enabled; }
    bool automaticallyDownloadsUpdates() const override { return autoDownload_; }
    void setAutomaticallyDownloadsUpdates(bool enabled) override { autoDownload_ = enabled; }
    Signal<const UpdateCheckReport&>& checkReports() override { return reports_; }

    // Public so that a test can emit a report by hand, as if a check had just finished.
    Signal<const UpdateCheckReport&> reports_;

private:
    std::vector<std::string>& calls_;
    bool autoCheck_ = false;
    bool autoDownload_ = false;
};

// The installed version is 1.0 with build 100, so feed items must order above that pair to be
// offered. The parse result is dereferenced unchecked, which means the literal has to remain a
// valid URL.
UpdaterBundleConfiguration configuration() {
    return {*Url::parse("https://example.com/updates/appcast.xml"),
            "key=", AppVersion("1.0", "100")};
}

struct ControllerTest : ::testing::Test {
    UpdaterHarness harness;
    CapturedRuntimeLog log;
    std::vector<std::string> calls;
    int enginesCreated = 0;
    // Not owned: it points at the engine made last, is null until the factory has run, and is
    // valid only while the controller holding that engine lives.
    RecordingEngine* engine = nullptr;

    // Passing nullopt gives a disabled controller. The factory captures the fixture, so a
    // controller must not outlive the test that made it.
    std::unique_ptr<DirectDownloadUpdaterController>
    controller(std::optional<UpdaterBundleConfiguration> configuration) {
        return std::make_unique<DirectDownloadUpdaterController>(
            std::move(configuration), harness.fetcher, harness.services,
            [this](const UpdaterBundleConfiguration&) {
                ++enginesCreated;
                auto made = std::make_unique<RecordingEngine>(calls);
                // The raw pointer is taken before ownership moves out with the return value.
                engine = made.get();
                return made;
            });
    }
};

TEST_F(ControllerTest, DisabledControllerCreatesNothingAndLogsTwoLines) {
    // These messages are at info level and would not be captured at the default level, as the next
    // test shows.
    log.setLevelInfo();
    auto disabled = controller(std::nullopt);
    EXPECT_FALSE(disabled->isEnabled());
    EXPECT_FALSE(disabled->configuration());
    // Setters on a disabled controller are accepted but leave no trace: the getters below still
    // answer false and no engine is made to hold the values.
    disabled->setAutomaticallyChecksForUpdates(true);
    disabled->setAutomaticallyDownloadsUpdates(true);
    EXPECT_FALSE(disabled->canCheckForUpdates());
    EXPECT_FALSE(disabled->automaticallyChecksForUpdates());
    EXPECT_FALSE(disabled->automaticallyDownloadsUpdates());
    // The background check is silent. Of the three commands here, only start() and the manual
    // check account for the two expected lines.
    disabled->checkForUpdatesInBackground();
    disabled->start();
    disabled->checkForUpdates();
    EXPECT_EQ(enginesCreated, 0);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[0.000] [INFO] [Updater] Direct-download updater disabled because BRFeedURL or "
                  "BRPublicEDKey is missing.\n",
                  "[0.000] [INFO] [Updater] Ignoring manual check because the direct-download "
                  "updater is disabled.\n"}));
}

TEST_F(ControllerTest, NothingIsLoggedAtTheDefaultLevel) {
    controller(std::nullopt)->start();
    auto enabled = controller(configuration());
    enabled->start();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ControllerTest, EnabledControllerCreatesTheEngineOnceOnFirstUse) {
    log.setLevelInfo();
    auto enabled = controller(configuration());
    EXPECT_TRUE(enabled->isEnabled());
    // Construction alone must not run the factory; the first real use does.
    EXPECT_EQ(enginesCreated, 0);

    // A settings access before start creates the engine unstarted.
    enabled->setAutomaticallyChecksForUpdates(true);
    EXPECT_EQ(enginesCreated, 1);
    EXPECT_TRUE(enabled->automaticallyChecksForUpdates());
    enabled->setAutomaticallyDownloadsUpdates(true);
    EXPECT_TRUE(enabled->automaticallyDownloadsUpdates());
    EXPECT_TRUE(enabled->canCheckForUpdates());
    enabled->start();
    enabled->checkForUpdates();
    enabled->checkForUpdatesInBackground();
    EXPECT_EQ(enginesCreated, 1);
    // A single "start" after the settings calls shows that creating the engine early did not start
    // it, and that start() reused the same engine.
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "check", "background"}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[0.000] [INFO] [Updater] Brisol updater started for feed "
                                        "https://example.com/updates/appcast.xml\n"}));

    // The engine's reports come out of the controller.
    std::vector<UpdateCheckReport> reports;
    auto connection = enabled->updateCheckReports().connect(
        [&](const UpdateCheckReport& report) { reports.push_back(report); });
    // The raw pointer is still good because the controller is alive. Delivery is direct, so the
    // report is counted without settling the harness.
    engine->reports_.emit(UpdateCheckReport{});
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ControllerTest, LatestUpdateQuery) {
    auto enabled = controller(configuration());
    auto item = testing::makeItem("1.1", "110");
    // The minimum equals the running version, which is enough to be offered. A system version
    // passed as "14.5" would fail here, since a shorter version orders below the same one with a
    // trailing ".0".
    item.minimumSystemVersion = "14.5.0"; // the running system, as major.minor.patch
    // The beta item is both newer and first in the feed, so getting 1.1 back proves that the
    // channel filter ran before the newest was picked.
    harness.fetcher->answer(
        AppcastFeed{"Feed", std::nullopt, {testing::makeItem("2.0", "200", "beta"), item}});

    std::optional<AvailableAppUpdate> result;
    int completions = 0;
    enabled->fetchLatestAvailableUpdate({}, [&](auto update, std::exception_ptr error) {
        EXPECT_FALSE(error);
        result = std::move(update);
        ++completions;
    });
    EXPECT_EQ(completions, 0); // never answers before the main thread runs
    harness.settle();
    // Asserted rather than expected, because the lines below dereference the result.
    ASSERT_EQ(completions, 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->item, item);
    EXPECT_EQ(result->installedVersion, AppVersion("1.0", "100"));
    EXPECT_EQ(harness.fetcher->requested(),
              std::vector<Url>{*Url::parse("https://example.com/updates/appcast.xml")});

    // The same feed is served again. With "beta" allowed, 2.0 (200) now beats 1.1 (110).
    enabled->fetchLatestAvailableUpdate(
        {"beta"}, [&](auto update, std::exception_ptr) { result = std::move(update); });
    harness.settle();
    EXPECT_EQ(result->item.version, AppVersion("2.0", "200"));
    EXPECT_EQ(enginesCreated, 0); // the query does not need the engine
}

TEST_F(ControllerTest, LatestUpdateQueryPassesErrorsOnUnchanged) {
    auto enabled = controller(configuration());
    harness.fetcher->fail(AppcastFetchError::invalidResponseStatus(503));
    std::exception_ptr error;
    enabled->fetchLatestAvailableUpdate({}, [&](auto update, std::exception_ptr e) {
        EXPECT_FALSE(update);
        error = e;
    });
    harness.settle();
    ASSERT_TRUE(error);
    try {
        // An exception_ptr can only be examined by rethrowing it. An error wrapped in another type
        // would miss the catch below and fail the test.
        std::rethrow_exception(error);
    } catch (const AppcastFetchError& e) {
        EXPECT_EQ(e, AppcastFetchError::invalidResponseStatus(503));
    }
}

TEST_F(ControllerTest, LatestUpdateQueryWithoutConfigurationMakesNoRequest) {
    auto disabled = controller(std::nullopt);
    bool answered = false;
    // The completion still runs, with neither update nor error, so a caller waiting for it is not
    // left hanging.
    disabled->fetchLatestAvailableUpdate({}, [&](auto update, std::exception_ptr error) {
        EXPECT_FALSE(update);
        EXPECT_FALSE(error);
        answered = true;
    });
    harness.settle();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(harness.fetcher->requested().empty());
}

} // namespace
} // namespace voltaro
