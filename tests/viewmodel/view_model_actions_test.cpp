#include "view_model_test_support.h"

namespace voltaro::testing {
namespace {

using HelperTest = ViewModelTest;
using LowPowerModeTest = ViewModelTest;
using TerminationTest = ViewModelTest;
using DeveloperModeTest = ViewModelTest;
using RestartTest = ViewModelTest;

const MetricsDaemonInstallResult kEnabled{MetricsDaemonInstallState::enabled,
                                          "Privileged helper is enabled."};
const MetricsDaemonInstallResult kApproval{MetricsDaemonInstallState::requiresApproval,
                                           "Install the privileged helper as root."};

// --- Helper registration ------------------------------------------------------------------

TEST_F(HelperTest, ApprovalRequiredAtStartUpIsShownWithoutAPing) {
    installer_->registration = kApproval;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    EXPECT_TRUE(vm().helperRequiresApproval());
    EXPECT_FALSE(vm().helperRestartRequired());
    EXPECT_FALSE(vm().daemonEnabled());
    EXPECT_EQ(vm().helperStatusMessage(), kApproval.message);
    EXPECT_EQ(sampling_->wakeCalls(), 0);
    EXPECT_EQ(vm().detailsLiveRenderStore().state().helperStatusMessage, kApproval.message);
    EXPECT_TRUE(vm().popoverRenderStore().state().helperRequiresApproval);
}

TEST_F(HelperTest, StartUpOutcomes) {
    struct Case {
        const char* name;
        std::vector<bool> pings;
        std::deque<std::optional<MetricsDaemonInstallResult>> repairs;
        bool enabled;
        std::string message;
        int repairCalls;
    };
    const std::string unreachable = "Privileged helper is not reachable. Reinstall or approve the "
                                    "helper again in System Settings.";
    const Case cases[] = {
        {"answers", {true}, {}, true, kEnabled.message, 0},
        {"repaired", {false, true}, {kEnabled}, true, kEnabled.message, 1},
        {"repair declined", {false}, {std::nullopt}, false, unreachable, 1},
        {"repair needs approval", {false}, {kApproval}, false, unreachable, 1},
        {"repaired but silent", {false, false}, {kEnabled}, false, unreachable, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sampling_ = std::make_shared<FakeSampling>(clock_);
        installer_ = std::make_shared<FakeInstaller>();
        installer_->registration = kEnabled;
        installer_->repairs = c.repairs;
        for (bool ping : c.pings) {
            sampling_->queueWakeResult(ping);
        }
        sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
        log_.clear();
        started();
        EXPECT_EQ(vm().daemonEnabled(), c.enabled);
        EXPECT_EQ(vm().helperStatusMessage(), c.message);
        EXPECT_EQ(installer_->repairCalls, c.repairCalls);
        EXPECT_EQ(vm().telemetryState().helperXPC, c.enabled);
        // A failed check does not stop the start-up: the first cycle still ran.
        EXPECT_EQ(sampling_->sampleForces().size(), 1u);
        EXPECT_EQ(log_.matching("Helper repair reported enabled, but ping still failed.").size(),
                  std::string(c.name) == "repaired but silent" ? 1u : 0u);
    }
}

TEST_F(HelperTest, ApprovalSettingsRaiseTheRestartFlagUntilARegistrationSettlesIt) {
    installer_->registration = kEnabled;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    vm().openHelperApprovalSettings();
    EXPECT_TRUE(vm().helperRestartRequired());
    EXPECT_EQ(approvalSettingsOpened_, 1);
    EXPECT_TRUE(vm().popoverRenderStore().state().helperRestartRequired); // all surfaces forced
    EXPECT_TRUE(vm().detailsLiveRenderStore().state().helperRestartRequired);

    // A low-power request that fails makes the repair run: approval still required keeps it.
    sampling_->queueLowPowerResult(false);
    installer_->repairs = {kApproval};
    vm().setSystemLowPowerMode(true);
    drain();
    EXPECT_TRUE(vm().helperRestartRequired());
    EXPECT_TRUE(vm().helperRequiresApproval());
    EXPECT_FALSE(vm().daemonEnabled());
}

TEST_F(HelperTest, ARegistrationResultOtherThanApprovalClearsTheRestartFlag) {
    installer_->registration = kEnabled;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    vm().openHelperApprovalSettings();
    sampling_->queueLowPowerResult(false);
    sampling_->queueLowPowerResult(true);
    installer_->repairs = {kEnabled};
    vm().setSystemLowPowerMode(true);
    drain();
    EXPECT_FALSE(vm().helperRestartRequired());
    EXPECT_TRUE(vm().daemonEnabled());
    EXPECT_TRUE(vm().systemLowPowerModeEnabled());
}

// --- Low-power mode -----------------------------------------------------------------------

TEST_F(LowPowerModeTest, Outcomes) {
    struct Case {
        const char* name;
        MetricsDaemonInstallResult registration;
        std::vector<bool> attempts;
        std::deque<std::optional<MetricsDaemonInstallResult>> repairs;
        std::size_t expectedAttempts;
        int expectedRepairs;
        bool succeeded;
    };
    const Case cases[] = {
        {"first attempt", kEnabled, {true}, {}, 1, 0, true},
        {"helper not enabled: no repair", kApproval, {false}, {}, 1, 0, false},
        {"repair declined: no retry", kEnabled, {false}, {std::nullopt}, 1, 1, false},
        {"repaired: one retry succeeds", kEnabled, {false, true}, {kEnabled}, 2, 1, true},
        {"repaired: one retry fails", kEnabled, {false, false}, {kEnabled}, 2, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sampling_ = std::make_shared<FakeSampling>(clock_);
        installer_ = std::make_shared<FakeInstaller>();
        installer_->registration = c.registration;
        sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
        started();
        installer_->repairs = c.repairs;
        for (bool attempt : c.attempts) {
            sampling_->queueLowPowerResult(attempt);
        }
        lowPower_->enabled = false;
        log_.clear();
        vm().setSamplingActivity(true, std::nullopt);
        vm().setSystemLowPowerMode(true);
        EXPECT_TRUE(vm().togglingSystemLowPowerMode());
        EXPECT_TRUE(vm().popoverRenderStore().state().togglingSystemLowPowerMode);
        drain();
        EXPECT_FALSE(vm().togglingSystemLowPowerMode());
        EXPECT_EQ(sampling_->lowPowerRequests().size(), c.expectedAttempts);
        EXPECT_EQ(installer_->repairCalls, c.expectedRepairs);
        EXPECT_EQ(vm().systemLowPowerModeEnabled(), c.succeeded);
        EXPECT_EQ(vm().popoverRenderStore().state().systemLowPowerModeEnabled, c.succeeded);
        // A success forces one cycle; a failure logs and re-reads the system's state.
        const std::vector<bool> expectedForces =
            c.succeeded ? std::vector<bool>{false, true} : std::vector<bool>{false};
        EXPECT_EQ(sampling_->sampleForces(), expectedForces);
        EXPECT_EQ(log_.matching("Unable to toggle Low Power Mode.").size(), c.succeeded ? 0u : 1u);
        vm().setSamplingActivity(false, std::nullopt);
    }
}

TEST_F(LowPowerModeTest, ASecondSwitchWhileOneIsInFlightIsIgnored) {
    installer_->registration = kEnabled;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    sampling_->queueLowPowerResult(true);
    vm().setSystemLowPowerMode(true);
    vm().setSystemLowPowerMode(false);
    drain();
    EXPECT_EQ(sampling_->lowPowerRequests(), std::vector<bool>{true});
    EXPECT_TRUE(vm().systemLowPowerModeEnabled());
}

TEST_F(LowPowerModeTest, ARequestForTheStateInForceIsStillSentAndAFailureRevertsToTheSystem) {
    lowPower_->enabled = true;
    installer_->registration = kApproval;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    ASSERT_TRUE(vm().systemLowPowerModeEnabled());
    sampling_->queueLowPowerResult(false);
    vm().setSystemLowPowerMode(true);
    lowPower_->enabled = false; // the system changed meanwhile
    drain();
    EXPECT_EQ(sampling_->lowPowerRequests(), std::vector<bool>{true});
    EXPECT_FALSE(vm().systemLowPowerModeEnabled());
}

TEST_F(LowPowerModeTest, ASuccessDuringACycleForcesTheCycleAfterIt) {
    installer_->registration = kEnabled;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    sampling_->queueLowPowerResult(true);
    vm().setSystemLowPowerMode(true);
    vm().screenParametersDidChange();
    runMain(); // forced cycle started; its sample and the switch wait on the worker
    worker_.runPending();
    drain();
    EXPECT_EQ(sampling_->sampleForces(), (std::vector<bool>{false, true, true}));
}

// --- Termination ----------------------------------------------------------------------------

class TerminationFixture : public TerminationTest {
protected:
    void SetUp() override {
        sampling_->queueOutput(
            output({process(501, "worker", 4.0), process(502, "tool", 2.0)}, 6.0));
        started();
        vm().setSamplingActivity(true, std::nullopt);
        drain();
    }
    const ProcessDrain row = process(501, "worker", 4.0);
};

TEST_F(TerminationFixture, ADoubleClickStartsOneRequest) {
    vm().terminateProcess(row, {});
    EXPECT_EQ(vm().terminatingProcessRowIDs(), std::set<std::string>{"501-worker"});
    // The popover row carries the mark while the request runs.
    const auto& rows = vm().popoverRenderStore().state().topProcesses;
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows.front().isTerminating);
    vm().terminateProcess(row, {});
    EXPECT_EQ(
        log_.matching("Ignoring duplicate terminate click for rowID=501-worker name=worker").size(),
        1u);
    drain();
    EXPECT_EQ(sampling_->terminateRequests(), (std::vector<std::vector<std::int32_t>>{{501}}));
    EXPECT_TRUE(vm().terminatingProcessRowIDs().empty());
}

TEST_F(TerminationTest, AGroupedPopoverRowEndsTheMemberItIsDrawnFromToo) {
    auto main = process(601, "/opt/browser/browser", 3.0);
    auto helper = process(602, "/opt/browser/browser-helper", 1.0);
    for (auto* p : {&main, &helper}) {
        p->canonicalName = "Browser";
        p->processGroupKey = "browser";
    }
    sampling_->queueOutput(output({main, helper}, 4.0));
    started();
    vm().setSamplingActivity(true, std::nullopt);
    const auto rows = vm().popoverRenderStore().state().topProcesses;
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_LT(rows[0].process.pid, 0); // the group's synthetic pid
    vm().terminateProcess(rows[0].process, rows[0].subprocesses);
    drain();
    ASSERT_EQ(sampling_->terminateRequests().size(), 1u);
    auto pids = sampling_->terminateRequests()[0];
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::int32_t>{601, 602}));

    // A caller that knows the representative passes it.
    vm().terminateProcess(process(-42, "Other", 1.0), {process(700, "w", 0.5)},
                          process(701, "other", 0.5));
    drain();
    pids = sampling_->terminateRequests()[1];
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::int32_t>{700, 701}));
}

TEST_F(TerminationFixture, ARowWithoutARealProcessIDIsRefusedWithAMessage) {
    const ProcessDrain grouped = process(-1000123, "Group", 1.0);
    vm().terminateProcess(grouped, {process(0, "kernel", 0.1), process(-5, "odd", 0.1)});
    EXPECT_EQ(vm().collectionErrorMessage(),
              "Couldn't quit Group: no real process ID was available.");
    EXPECT_EQ(vm().liveSurfaceState().collectionErrorMessage, vm().collectionErrorMessage());
    EXPECT_EQ(vm().popoverRenderStore().state().collectionErrorMessage,
              vm().collectionErrorMessage());
    EXPECT_TRUE(vm().terminatingProcessRowIDs().empty());
    EXPECT_EQ(log_.matching("No target PIDs resolved for rowID=-1000123-Group name=Group "
                            "representativePID=-1000123 subprocessCount=2")
                  .size(),
              1u);
    drain();
    EXPECT_TRUE(sampling_->terminateRequests().empty());
}

TEST_F(TerminationFixture, NeverAsksToEndProcessOneOrItself) {
    vm().terminateProcess(process(1, "systemd", 0.5), {});
    EXPECT_EQ(vm().collectionErrorMessage(),
              "Couldn't quit systemd: it is this app or the system's init process.");
    vm().terminateProcess(process(777, "Voltaro", 0.5), {});
    EXPECT_TRUE(vm().terminatingProcessRowIDs().empty());
    // A group with this app among other members ends only the others.
    vm().terminateProcess(process(-2000, "Mixed", 1.0),
                          {process(777, "Voltaro", 0.5), process(900, "other", 0.5)});
    drain();
    EXPECT_EQ(sampling_->terminateRequests(), (std::vector<std::vector<std::int32_t>>{{900}}));
}

TEST_F(TerminationFixture, RunningApplicationsDecideWhenTheyKnowTheRow) {
    runningApplications_ = {{std::string("org.example.app"), std::nullopt, 640},
                            {std::nullopt, std::string("/opt/Example.app"), 641},
                            {std::string("org.other"), std::nullopt, 642},
                            {std::string("org.example.app"), std::nullopt, 0}};
    auto app = process(501, "/opt/Example.app/Contents/MacOS/Example", 4.0, "org.example.app");
    vm().terminateProcess(app, {});
    drain();
    EXPECT_EQ(sampling_->terminateRequests(), (std::vector<std::vector<std::int32_t>>{{640, 641}}));
    EXPECT_EQ(log_.matching("cachedPIDs=[501] refreshedPIDs=[640, 641] resolvedPIDs=[640, 641] "
                            "helperEnabled=false")
                  .size(),
              1u);
}

TEST_F(TerminationFixture, AFailureShowsWhy) {
    struct Case {
        std::optional<std::string> message;
        std::string shown;
        std::string logged;
    };
    const Case cases[] = {
        {std::nullopt, "Couldn't quit worker: unknown error.", "name=worker: unknown"},
        {std::string("Operation not permitted."), "Couldn't quit worker: Operation not permitted.",
         "name=worker: Operation not permitted."},
    };
    for (const auto& c : cases) {
        sampling_->setTerminateResult({false, c.message});
        log_.clear();
        vm().terminateProcess(row, {});
        drain();
        EXPECT_EQ(vm().collectionErrorMessage(), c.shown);
        EXPECT_EQ(log_.matching("Terminate failed for rowID=501-worker " + c.logged).size(), 1u);
        EXPECT_TRUE(vm().terminatingProcessRowIDs().empty());
        EXPECT_TRUE(vm().dismissedTerminatedProcessRowIDs().empty());
    }
}

TEST_F(TerminationFixture, ASuccessHidesTheRowForFiveSecondsAndForcesASample) {
    sampling_->setTerminateResult({true, std::nullopt});
    vm().terminateProcess(process(-3, "ghost", 0.0), {}); // leaves a "Couldn't quit" line
    ASSERT_TRUE(vm().collectionErrorMessage());
    vm().terminateProcess(row, {});
    drain();
    EXPECT_FALSE(vm().collectionErrorMessage());
    EXPECT_EQ(vm().dismissedTerminatedProcessRowIDs(), std::set<std::string>{"501-worker"});
    EXPECT_EQ(sampling_->sampleForces().back(), true);
    for (const auto& popoverRow : vm().popoverRenderStore().state().topProcesses) {
        EXPECT_NE(popoverRow.process.id(), "501-worker");
    }
    // A second success for the same row 3 s later restarts the grace period.
    main_.advance(std::chrono::seconds(3));
    drain();
    vm().terminateProcess(row, {});
    drain();
    main_.advance(std::chrono::milliseconds(4900));
    drain();
    EXPECT_EQ(vm().dismissedTerminatedProcessRowIDs().size(), 1u);
    main_.advance(std::chrono::milliseconds(200));
    drain();
    EXPECT_TRUE(vm().dismissedTerminatedProcessRowIDs().empty());
}

TEST_F(TerminationFixture, ASuccessClearsOnlyAnErrorAboutQuitting) {
    for (const auto& [error, cleared] : std::vector<std::pair<std::string, bool>>{
             {"COULDN'T QUIT x: y", true}, {"Collector failed.", false}}) {
        auto failing = output({process(501, "worker", 4.0)}, 4.0);
        failing.collectionErrorMessage = error;
        sampling_->queueOutput(failing);
        vm().screenParametersDidChange();
        drain();
        ASSERT_EQ(vm().collectionErrorMessage(), error);
        vm().terminateProcess(row, {});
        worker_.runPending();
        runMain(); // the success is applied; the forced sample it asks for has not run
        EXPECT_EQ(vm().collectionErrorMessage().has_value(), !cleared) << error;
        drain();
    }
}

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
    EXPECT_TRUE(vm().runtimeLogs().empty());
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
    const auto count = vm().runtimeLogs().size();
    center_.post(std::string(RuntimeLog::runtimeLogDidWrite), {{"other", "x"}});
    center_.post(std::string(RuntimeLog::runtimeLogDidWrite), {{"line", "\r\nraw line\u2028\n"}});
    drain();
    ASSERT_EQ(vm().runtimeLogs().size(), count + 1);
    EXPECT_EQ(vm().runtimeLogs().back(), "raw line");
}

TEST_F(DeveloperModeTest, AssigningTheSameValueDoesNothing) {
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    const auto configs = sampling_->configs().size();
    vm().setDeveloperMode(false);
    drain();
    EXPECT_EQ(sampling_->configs().size(), configs);
    EXPECT_EQ(sampling_->sampleForces().size(), 1u);
    vm().setDeveloperMode(true);
    drain();
    EXPECT_EQ(sampling_->configs().size(), configs + 1); // forced resend
    EXPECT_TRUE(sampling_->configs().back().developerMode());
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
    EXPECT_EQ(terminations_, 0);
    EXPECT_EQ(log_.matching("App restart failed: Permission denied").size(), 1u);
}

} // namespace
} // namespace voltaro::testing
