/*
 * Drives the view model through developer mode, its log feed and application restart, using the
 * shared ViewModelTest fixture. Log lines and notifications arrive as queued work, so the tests
 * call drain() before reading what they led to. The developer mode tests first queue a sampling
 * output and start the model, while the restart tests set the launch path and failure before
 * make() and then count launches and terminations.
 */
#include "sampling/snapshot_history_writer.h"
#include "view_model_test_support.h"

namespace voltaro::testing {
namespace {

using DeveloperModeTest = ViewModelTest;
using RestartTest = ViewModelTest;

// --- Developer mode and the log feed ---------------------------------------------------------

TEST_F(DeveloperModeTest, KeepsTheLastThreeHundredLinesWithoutLineBreaks) {
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    vm().setDeveloperMode(true);
    drain();
    for (int i = 1; i <= 301; ++i) {
        RuntimeLog::warn("Test", "line " + std::to_string(i));
    }
    drain();
    const auto& logs = vm().runtimeLogs();
    ASSERT_EQ(logs.size(), 300u);
    EXPECT_EQ(logs.back(), "[1700000000.000] [WARN] [Test] line 301");
    const auto first = std::find_if(logs.begin(), logs.end(), [](const std::string& l) {
        return l.find("[Test] line ") != std::string::npos;
    });
    ASSERT_NE(first, logs.end());
    EXPECT_EQ(*first, "[1700000000.000] [WARN] [Test] line 2");
}

TEST_F(DeveloperModeTest, SwitchingOffEmptiesTheFeedAndQuietsTheLog) {
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    vm().setDeveloperMode(true);
    RuntimeLog::info("Test", "visible");
    drain();
    EXPECT_FALSE(vm().runtimeLogs().empty());
    vm().setDeveloperMode(false);
    // Checked without drain(), since the feed must be empty as soon as the call returns.
    EXPECT_TRUE(vm().runtimeLogs().empty());
    // Forgets what was logged so far, so the matches below count only lines written after the
    // switch. With the mode off, info lines are dropped and warnings are still written, but
    // neither reaches the feed.
    log_.clear();
    RuntimeLog::info("Test", "hidden");
    RuntimeLog::warn("Test", "kept");
    drain();
    EXPECT_TRUE(log_.matching("hidden").empty());
    EXPECT_EQ(log_.matching("kept").size(), 1u);
    EXPECT_TRUE(vm().runtimeLogs().empty()); // broadcast is off
}

TEST_F(DeveloperModeTest, NotificationsWithoutALineAddNothing) {
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    vm().setDeveloperMode(true);
    drain();
    // Taken as a baseline because the feed may already hold lines by now; only the growth matters.
    // Of the two notifications below, the one without a "line" entry is ignored, and the other
    // loses its line breaks at both ends, U+2028 included.
    const auto count = vm().runtimeLogs().size();
    center_.post(std::string(RuntimeLog::runtimeLogDidWrite), {{"other", "x"}});
    center_.post(std::string(RuntimeLog::runtimeLogDidWrite), {{"line", "\r\nraw line\u2028\n"}});
    drain();
    ASSERT_EQ(vm().runtimeLogs().size(), count + 1);
    EXPECT_EQ(vm().runtimeLogs().back(), "raw line");
}

// A damaged history that the writer set aside is shown where collection errors are.
TEST_F(DeveloperModeTest, AReplacedHistoryIsShownAsACollectionError) {
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    drain();
    EXPECT_FALSE(vm().collectionErrorMessage());
    // Developer mode stays off in this test, so the message must show without it, and the live
    // surface state must carry the same text.
    center_.post(std::string(SnapshotHistoryWriter::databaseReplacedNotification),
                 {{std::string(SnapshotHistoryWriter::messageUserInfoKey), "history damaged"}});
    drain();
    EXPECT_EQ(vm().collectionErrorMessage(), std::optional<std::string>("history damaged"));
    EXPECT_EQ(vm().liveSurfaceState().collectionErrorMessage, vm().collectionErrorMessage());
}

TEST_F(DeveloperModeTest, AssigningTheSameValueDoesNothing) {
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    const auto configs = sampling_->configs().size();
    // Off is already the current value, so neither a configuration nor a further sample may
    // result.
    vm().setDeveloperMode(false);
    drain();
    EXPECT_EQ(sampling_->configs().size(), configs);
    EXPECT_EQ(sampling_->sampleForces().size(), 1u);
    vm().setDeveloperMode(true);
    drain();
    EXPECT_EQ(sampling_->configs().size(), configs + 1); // forced resend
    EXPECT_TRUE(sampling_->configs().back().developerMode());
    // Switching on adds a second sample to the one from the start, and neither is forced even
    // though the configuration is resent.
    EXPECT_EQ(sampling_->sampleForces(), (std::vector<bool>{false, false}));
}

// --- Restart ------------------------------------------------------------------------------------

TEST_F(RestartTest, OutsideTheBundleOnlyQuits) {
    make();
    vm().restartApplication();
    EXPECT_EQ(terminations_, 0); // later, on the main thread
    drain();
    EXPECT_EQ(terminations_, 1);
    EXPECT_TRUE(launched_.empty());
    EXPECT_EQ(log_.matching("Restart requested outside .app bundle; terminating current process "
                            "only.")
                  .size(),
              1u);
}

TEST_F(RestartTest, QuitsOnlyAfterTheNewInstanceStarted) {
    relaunchable_ = "/opt/voltaro/bin/Voltaro";
    make();
    vm().restartApplication();
    // At this point the launch has not been reported as done, so quitting now could leave no
    // instance running. The termination is counted only after drain() has let the launch finish.
    runMain();
    EXPECT_EQ(terminations_, 0);
    drain();
    EXPECT_EQ(launched_, std::vector<std::string>{"/opt/voltaro/bin/Voltaro"});
    EXPECT_EQ(terminations_, 1);
}

TEST_F(RestartTest, AFailedStartKeepsRunning) {
    relaunchable_ = "/opt/voltaro/bin/Voltaro";
    launchFailure_ = "Permission denied";
    make();
    vm().restartApplication();
    drain();
    // A failed launch must cancel the quit, otherwise the user would be left with no running
    // instance; the reason goes to the log instead.
    EXPECT_EQ(terminations_, 0);
    EXPECT_EQ(log_.matching("App restart failed: Permission denied").size(), 1u);
}

} // namespace
} // namespace voltaro::testing
