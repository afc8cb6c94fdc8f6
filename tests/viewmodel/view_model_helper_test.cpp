/*
 * Runs the view model against scripted fakes to check what it tells the user about the privileged
 * helper and how it switches Low Power Mode. A test first sets the installer's registration and
 * queues the sampler's answers, then starts the view model, makes a request and drains the queues
 * before reading the result. That order matters, because start-up already acts on the registration
 * and the queued pings. Expectations are read from the view model and from the render stores of
 * the popover and the details window, so a value that is right inside but never published also
 * fails. The table tests replace the sampler for each case, and where repairs or error lines vary
 * the installer too, so that queued answers and call counts do not leak between cases.
 */
#include "view_model_test_support.h"

namespace voltaro::testing {
namespace {

using HelperTest = ViewModelTest;
using LowPowerModeTest = ViewModelTest;

// These three results serve both as the registration found at start-up and as the answer of a
// later repair.
const MetricsDaemonInstallResult kEnabled{MetricsDaemonInstallState::enabled,
                                          "Privileged helper is enabled."};
// This text is not what the user reads: the tests expect the view model to choose its own wording
// for the state.
const MetricsDaemonInstallResult kApproval{MetricsDaemonInstallState::requiresApproval,
                                           "Install the privileged helper as root."};
// The message holds a raw system error and a hint on purpose, so that a test can show that neither
// gets into the status line.
const MetricsDaemonInstallResult kFailed{
    MetricsDaemonInstallState::registrationFailed,
    "Helper re-registration failed: Operation not permitted Hint: install it as root with: x"};

// --- Helper registration ------------------------------------------------------------------

TEST_F(HelperTest, ApprovalRequiredAtStartUpIsShownWithoutAPing) {
    installer_->registration = kApproval;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    EXPECT_TRUE(vm().helperRequiresApproval());
    EXPECT_FALSE(vm().helperRestartRequired());
    EXPECT_FALSE(vm().daemonEnabled());
    const std::string notInstalled = "The helper is not installed. An administrator installs it "
                                     "with the commands that Fix shows; then restart the app.";
    EXPECT_EQ(vm().helperStatusMessage(), notInstalled);
    // No ping answer was queued above, because a registration that still needs approval has to
    // settle the status without waking the helper.
    EXPECT_EQ(sampling_->wakeCalls(), 0);
    EXPECT_EQ(vm().detailsLiveRenderStore().state().helperStatusMessage, notInstalled);
    EXPECT_TRUE(vm().popoverRenderStore().state().helperRequiresApproval);
}

TEST_F(HelperTest, StartUpOutcomes) {
    struct Case {
        const char* name;
        // Answers to the wake calls, used in order. A second one is needed only when a repair
        // reports enabled, since the helper is then pinged again.
        std::vector<bool> pings;
        // Answers to the repair calls, where nullopt is a repair that was declined and so gives no
        // new registration result.
        std::deque<std::optional<MetricsDaemonInstallResult>> repairs;
        bool enabled;
        std::string message;
        int repairCalls;
    };
    // Installed and enabled but silent: said so with the helper's last error, not how to install.
    const std::string unreachable = "The helper is installed and enabled but does not answer. Its "
                                    "last error: bind: Address already in use";
    const std::string enabled = "The helper is installed and enabled.";
    const std::string notInstalled = "The helper is not installed. An administrator installs it "
                                     "with the commands that Fix shows; then restart the app.";
    // Take "repaired but silent": the registration is enabled, the first ping fails, the one
    // repair reports enabled and the second ping fails too. The helper then counts as unreachable,
    // and no second repair is tried. In "repair finds the units gone" the repair's own result
    // replaces the earlier registration, so the message changes to not installed.
    const Case cases[] = {
        {"answers", {true}, {}, true, enabled, 0},
        {"repaired", {false, true}, {kEnabled}, true, enabled, 1},
        {"repair declined", {false}, {std::nullopt}, false, unreachable, 1},
        {"repair finds the units gone", {false}, {kApproval}, false, notInstalled, 1},
        {"repair failed", {false}, {kFailed}, false, unreachable, 1},
        {"repaired but silent", {false, false}, {kEnabled}, false, unreachable, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New fakes for each case, so that unused pings and the repair count of one case cannot
        // reach the next.
        sampling_ = std::make_shared<FakeSampling>(clock_);
        installer_ = std::make_shared<FakeInstaller>();
        installer_->registration = kEnabled;
        installer_->repairs = c.repairs;
        installer_->errorLine = "bind: Address already in use";
        for (bool ping : c.pings) {
            sampling_->queueWakeResult(ping);
        }
        sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
        // The log is not replaced with the fakes, so it is emptied before start-up to make the
        // count below cover this case alone.
        log_.clear();
        started();
        EXPECT_EQ(vm().daemonEnabled(), c.enabled);
        EXPECT_EQ(vm().helperStatusMessage(), c.message);
        EXPECT_EQ(installer_->repairCalls, c.repairCalls);
        EXPECT_EQ(vm().telemetryState().helperXPC, c.enabled);
        // A failed check does not stop the start-up: the first cycle still ran.
        EXPECT_EQ(sampling_->sampleForces().size(), 1u);
        // Three other cases end with the same unreachable or disabled outcome, so this log line is
        // what tells a repair that claimed success from one that failed or was declined.
        EXPECT_EQ(log_.matching("Helper repair reported enabled, but ping still failed.").size(),
                  std::string(c.name) == "repaired but silent" ? 1u : 0u);
    }
}

TEST_F(HelperTest, AUserTheHelperRefusesIsToldItServesAdministrators) {
    // The units are installed and enabled; the helper answers "Not authorized." to this user.
    helperServesUser_ = false;
    installer_->registration = kEnabled;
    // The failed repair must not decide the wording either: the refusal of this user comes before
    // both the repair result and the last error.
    installer_->repairs = {kFailed};
    // Normally an unreachable helper's last error is quoted. Here the expected message leaves it
    // out, because the user's lack of rights explains the silence.
    installer_->errorLine = "Refusing a connection from uid 1000 (pid 5): not an administrator.";
    sampling_->queueWakeResult(false);
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    EXPECT_FALSE(vm().daemonEnabled());
    EXPECT_EQ(vm().helperStatusMessage(),
              "The helper serves administrators only, and this user is not one; reinstalling it "
              "changes nothing.");
    // The surfaces' advice is for a user the helper does not serve.
    EXPECT_FALSE(vm().popoverRenderStore().state().machine.helperServesUser());
    EXPECT_FALSE(vm().detailsLiveRenderStore().state().machine.helperServesUser());
}

TEST_F(HelperTest, AFailedRegistrationLeavesItsSystemErrorToTheInstallersLog) {
    installer_->registration = kFailed;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    // Nothing of the text in kFailed appears here, neither the system's error nor the hint.
    EXPECT_EQ(vm().helperStatusMessage(),
              "The helper could not be set up; the log has the details.");
}

TEST_F(HelperTest, ApprovalSettingsRaiseTheRestartFlagUntilARegistrationSettlesIt) {
    installer_->registration = kEnabled;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    // The flag goes up on opening the settings even though the helper is enabled at this point.
    vm().openHelperApprovalSettings();
    EXPECT_TRUE(vm().helperRestartRequired());
    EXPECT_EQ(approvalSettingsOpened_, 1);
    EXPECT_TRUE(vm().popoverRenderStore().state().helperRestartRequired); // all surfaces forced
    EXPECT_TRUE(vm().detailsLiveRenderStore().state().helperRestartRequired);

    // A low-power request that fails makes the repair run: approval still required keeps it.
    sampling_->queueLowPowerResult(false);
    // Set after start-up, so that the repair is there for the failed request below.
    installer_->repairs = {kApproval};
    vm().setSystemLowPowerMode(true);
    drain();
    EXPECT_TRUE(vm().helperRestartRequired());
    EXPECT_TRUE(vm().helperRequiresApproval());
    // The repair's answer overrides what start-up found: the registration was enabled before and
    // now needs approval, so the helper no longer counts as enabled.
    EXPECT_FALSE(vm().daemonEnabled());
}

TEST_F(HelperTest, ARegistrationResultOtherThanApprovalClearsTheRestartFlag) {
    installer_->registration = kEnabled;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    vm().openHelperApprovalSettings();
    // Two answers for one call of the setter: the first request fails, the repair reports enabled,
    // and the retry takes the second answer and succeeds.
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
        // Answers to the requests in the order they are sent, the retry included.
        std::vector<bool> attempts;
        std::deque<std::optional<MetricsDaemonInstallResult>> repairs;
        // Counts requests that reached the sampler, so a retry shows as 2 although the setter was
        // called once.
        std::size_t expectedAttempts;
        int expectedRepairs;
        bool succeeded;
    };
    // A repair is tried only when the helper was enabled, and a retry follows only when that
    // repair reports enabled. In the last row both requests fail, giving 2 requests and 1 repair:
    // the second failure starts no further repair, so the sequence cannot loop.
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
        // Handed over after start-up, so that the failed request and not the start-up check finds
        // them.
        installer_->repairs = c.repairs;
        for (bool attempt : c.attempts) {
            sampling_->queueLowPowerResult(attempt);
        }
        // A failure takes the switch position from here, so it has to be off for the failing cases
        // to end with the mode off.
        lowPower_->enabled = false;
        // Emptied after start-up, so that the count of failure lines covers the request alone.
        log_.clear();
        vm().setSamplingActivity(true, std::nullopt);
        vm().setSystemLowPowerMode(true);
        // Checked before draining: the flag must be up, and already published to the popover,
        // while the request is still waiting in the queue.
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
        // The leading false is the cycle of start-up and the true is the one a successful switch
        // adds. A failed switch leaves the list at the single start-up entry.
        EXPECT_EQ(sampling_->sampleForces(), expectedForces);
        EXPECT_EQ(log_.matching("Unable to toggle Low Power Mode.").size(), c.succeeded ? 0u : 1u);
        vm().setSamplingActivity(false, std::nullopt);
    }
}

TEST_F(LowPowerModeTest, AFailureSaysInThePopoverWhyTheHelperCouldNot) {
    struct Case {
        const char* name;
        MetricsDaemonInstallResult registration;
        // Left empty where the registration is not enabled, because start-up then does not ping.
        std::vector<bool> pings;
        bool servesUser;
        std::string shown;
    };
    // The rows also fix which cause wins when several apply. Lacking administrator rights is named
    // before a missing helper, as installing it would not help this user, while missing systemd is
    // named before the lack of rights. The last error is quoted only where the helper is enabled
    // and serves the user.
    const Case cases[] = {
        {"not installed",
         kApproval,
         {},
         true,
         "Couldn't switch Low Power Mode: the helper is not installed."},
        {"installed, not running",
         kEnabled,
         {false},
         true,
         "Couldn't switch Low Power Mode: the helper is installed and enabled but does not "
         "answer. Its last error: socket activation failed"},
        {"answering, refused the switch",
         kEnabled,
         {true},
         true,
         "Couldn't switch Low Power Mode: the helper did not switch it. Its last error: socket "
         "activation failed"},
        {"not allowed",
         kEnabled,
         {false},
         false,
         "Couldn't switch Low Power Mode: the helper serves administrators only, and this user "
         "is not one."},
        {"not installed, not an administrator",
         kApproval,
         {},
         false,
         "Couldn't switch Low Power Mode: the helper serves administrators only, and this user "
         "is not one."},
        // Without systemd there is no helper for anyone, administrator or not.
        {"no systemd",
         {MetricsDaemonInstallState::registrationFailed,
          "The helper needs systemd, which is not running on this machine.", false},
         {},
         false,
         "Couldn't switch Low Power Mode: the helper needs systemd, which is not running on this "
         "machine."},
        {"outside the installed folder",
         {MetricsDaemonInstallState::notPackaged, "Running outside the app's folder."},
         {},
         true,
         "Couldn't switch Low Power Mode: the helper is not used outside Voltaro's installed "
         "folder."},
        {"registration failed",
         {MetricsDaemonInstallState::registrationFailed, "systemctl failed"},
         {},
         true,
         "Couldn't switch Low Power Mode: the helper could not be set up."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sampling_ = std::make_shared<FakeSampling>(clock_);
        installer_ = std::make_shared<FakeInstaller>();
        installer_->registration = c.registration;
        // Set for every row, so the rows whose text does not quote it show that it is left out on
        // purpose.
        installer_->errorLine = "socket activation failed";
        helperServesUser_ = c.servesUser;
        for (bool ping : c.pings) {
            sampling_->queueWakeResult(ping);
        }
        sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
        started();
        vm().setSamplingActivity(true, std::nullopt);
        // No answer is queued for this request, and the case relies on it failing.
        vm().setSystemLowPowerMode(true);
        drain();
        EXPECT_FALSE(vm().systemLowPowerModeEnabled());
        EXPECT_EQ(vm().popoverRenderStore().state().collectionErrorMessage, c.shown);

        // A later success takes the line away.
        sampling_->queueLowPowerResult(true);
        // The same view model is used again, so the message checked above is still standing when
        // this request starts.
        vm().setSystemLowPowerMode(true);
        drain();
        EXPECT_FALSE(vm().popoverRenderStore().state().collectionErrorMessage);
        vm().setSamplingActivity(false, std::nullopt);
    }
}

// Without platform profiles there is nothing to switch: that is the cause given, before anything
// about the helper.
TEST_F(LowPowerModeTest, WithoutPlatformProfilesThatIsTheCauseGiven) {
    lowPower_->profiles = false;
    // On its own this registration would give the "not installed" message, so the expected text
    // shows that the missing profiles are considered first.
    installer_->registration = kApproval;
    sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
    started();
    // The popover is told about the missing profiles from start-up on, before a switch is tried.
    EXPECT_FALSE(vm().popoverRenderStore().state().machine.platformProfile);
    vm().setSamplingActivity(true, std::nullopt);
    vm().setSystemLowPowerMode(true);
    drain();
    EXPECT_EQ(vm().popoverRenderStore().state().collectionErrorMessage,
              "Couldn't switch Low Power Mode: this machine has no platform power profiles.");
    vm().setSamplingActivity(false, std::nullopt);
}

// The switch follows the system; an error about a request the system's new state answers
// would stand beside a switch showing what was asked for.
TEST_F(LowPowerModeTest, ASwitchFromOutsideClearsTheErrorItAnswers) {
    struct Case {
        const char* name;
        // The state requested through the view model. That request fails, since no answer is
        // queued and the helper is not installed.
        bool asked;
        // The state the system has when the change notification arrives. It may be the one it
        // already had, as in the last row.
        bool switchedTo;
        bool errorStays;
    } const cases[] = {
        {"switched on from outside after on failed", true, true, false},
        {"switched off from outside after off failed", false, false, false},
        {"still off after on failed", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The system starts opposite to the request, so the failure leaves a real mismatch. In the
        // second row it starts on, off is asked for and fails, and the error stands until the
        // system itself goes off.
        lowPower_->enabled = !c.asked;
        installer_->registration = kApproval;
        sampling_ = std::make_shared<FakeSampling>(clock_);
        sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
        started();
        vm().setSamplingActivity(true, std::nullopt);
        vm().setSystemLowPowerMode(c.asked);
        drain();
        const std::string shown = "Couldn't switch Low Power Mode: the helper is not installed.";
        // Without an error standing here, the later check that it was cleared would pass without
        // proving anything.
        ASSERT_EQ(vm().popoverRenderStore().state().collectionErrorMessage, shown);

        // The state has to change before the post, because the notification carries just a name
        // and the view model must read the new state itself.
        lowPower_->enabled = c.switchedTo;
        center_.post(std::string(BatteryMenuViewModel::powerStateDidChangeNotification));
        drain();
        const auto& state = vm().popoverRenderStore().state();
        EXPECT_EQ(state.systemLowPowerModeEnabled, c.switchedTo);
        EXPECT_EQ(state.collectionErrorMessage,
                  c.errorStays ? std::optional<std::string>(shown) : std::nullopt);
        vm().setSamplingActivity(false, std::nullopt);
    }
}

// A background queue that, once holding, keeps its tasks until the test runs them in the order
// it picks: a failure's look-up of the helper's last error can come back after later work.
class HeldWorkQueue final : public WorkQueue {
public:
    // Holds a reference, so the executor must outlive the queue and every task it passes on.
    explicit HeldWorkQueue(ManualExecutor& passOn) : passOn_(passOn) {}
    void post(Task task) override {
        // Until holding is set, tasks go straight to the wrapped executor, which lets start-up run
        // as it does in the other tests.
        if (holding) {
            held_.push_back(std::move(task));
        } else {
            passOn_.post(std::move(task));
        }
    }
    // Runs the newest held task; false when none is held.
    bool runNewest() {
        if (held_.empty()) {
            return false;
        }
        // The task is taken out and removed before it runs. It may post another task to this
        // queue, and a removal afterwards would then drop that new task instead.
        auto task = std::move(held_.back());
        held_.pop_back();
        task();
        return true;
    }
    std::size_t heldCount() const { return held_.size(); }
    // Clearing this does not release tasks that are already held; the test has to run those
    // itself.
    bool holding = false;

private:
    ManualExecutor& passOn_;
    // Tasks are added and taken at the back, so the last one posted runs first.
    std::deque<Task> held_;
};

// The error line beside the Low Power Mode switch says only what is still so: never when the
// system reads back the state asked for, never after a newer request or once the switch shows
// the state asked for, and an outside change answers it only by reaching that state.
TEST_F(LowPowerModeTest, AnErrorStandsOnlyWhileTheSwitchMissesTheStateAskedFor) {
    enum class Step {
        fail,
        failButSwitched,
        succeedFirst,
        lateErrorArrives,
        outsideOn,
        outsideOff
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool errorShown;
        bool switchOn;
    } const cases[] = {
        {"a failure whose read-back is the state asked for",
         {Step::failButSwitched, Step::lateErrorArrives},
         false,
         true},
        {"a failure overtaken by a later success",
         {Step::fail, Step::succeedFirst, Step::lateErrorArrives},
         false,
         true},
        {"switched on from outside after the error",
         {Step::fail, Step::lateErrorArrives, Step::outsideOn},
         false,
         true},
        {"still off after an outside change",
         {Step::fail, Step::lateErrorArrives, Step::outsideOff},
         true,
         false},
        {"switched on from outside before the late error",
         {Step::fail, Step::outsideOn, Step::lateErrorArrives},
         false,
         true},
    };
    const std::string shown =
        "Couldn't switch Low Power Mode: the helper is installed and enabled but does not "
        "answer. Its last error: socket activation failed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Registered but not answering: a failure looks up the helper's last error in the
        // background, without a repair.
        sampling_ = std::make_shared<FakeSampling>(clock_);
        installer_ = std::make_shared<FakeInstaller>();
        installer_->registration = kEnabled;
        installer_->errorLine = "socket activation failed";
        lowPower_->enabled = false;
        // The failed ping makes the helper registered but silent, which is the state the expected
        // message describes.
        sampling_->queueWakeResult(false);
        sampling_->queueOutput(output({process(1, "a", 1.0)}, 1.0));
        auto queue = std::make_shared<HeldWorkQueue>(worker_);
        // The view model is built by hand here, because the queue has to be in its dependencies
        // before it is created.
        auto deps = dependencies();
        deps.backgroundQueue = queue;
        viewModel_ = BatteryMenuViewModel::create(deps);
        viewModel_->start();
        drain();
        vm().setSamplingActivity(true, std::nullopt);
        // Everything that start-up and the activity change queued must be finished before holding
        // begins, or runNewest could pick up one of those tasks instead of the request.
        drain();
        queue->holding = true;
        for (const Step step : c.steps) {
            switch (step) {
            case Step::fail:
            case Step::failButSwitched:
                sampling_->queueLowPowerResult(false);
                vm().setSystemLowPowerMode(true);
                // Changed after the request is made but before it runs, so that the read-back
                // after the failure sees it. With failButSwitched the request reports failure
                // although the system is already on, and no error may remain.
                lowPower_->enabled = step == Step::failButSwitched;
                ASSERT_TRUE(queue->runNewest()); // the request
                runMain();                       // its failure; the error look-up is held
                break;
            case Step::succeedFirst:
                sampling_->queueLowPowerResult(true);
                vm().setSystemLowPowerMode(true);
                lowPower_->enabled = true;
                // After a fail step the first request's look-up is still held. This request is
                // posted later, is therefore the newest, and finishes first; the old look-up then
                // returns with an error that no longer applies and must be dropped.
                ASSERT_TRUE(queue->runNewest()); // ahead of the first one's error look-up
                runMain();
                break;
            case Step::lateErrorArrives:
                // Repeats until nothing is held, since the main-queue work after each task may
                // post another.
                while (queue->runNewest()) {
                    runMain();
                }
                break;
            case Step::outsideOn:
            case Step::outsideOff:
                lowPower_->enabled = step == Step::outsideOn;
                center_.post(std::string(BatteryMenuViewModel::powerStateDidChangeNotification));
                // Only the main queue runs, so a look-up that is still held stays held for a later
                // lateErrorArrives step.
                runMain();
                break;
            }
        }
        // Holding ends first, so that tasks posted during this clean-up go to the worker. The loop
        // then runs whatever the steps left behind, so that the checks see the final state.
        queue->holding = false;
        while (queue->runNewest()) {
            drain();
        }
        drain();
        const auto& state = vm().popoverRenderStore().state();
        EXPECT_EQ(state.systemLowPowerModeEnabled, c.switchOn);
        EXPECT_EQ(state.collectionErrorMessage,
                  c.errorShown ? std::optional<std::string>(shown) : std::nullopt);
        vm().setSamplingActivity(false, std::nullopt);
        // The view model is released and the queues drained before the next case sets up its own,
        // so that no leftover task runs in the middle of it.
        viewModel_.reset();
        drain();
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
    // The second call is dropped, not saved for later: even after draining, just the first request
    // was sent.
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
    // The mode is already on, yet the request must go out; the view model may not skip it because
    // its own state matches.
    vm().setSystemLowPowerMode(true);
    lowPower_->enabled = false; // the system changed meanwhile
    drain();
    EXPECT_EQ(sampling_->lowPowerRequests(), std::vector<bool>{true});
    // Off is neither the state asked for nor the one shown before, so this value can only come
    // from reading the system again after the failure.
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
    // Runs the sample and the switch together, so the success reaches the main queue while the
    // forced cycle has yet to finish there.
    worker_.runPending();
    drain();
    // The entries are the start-up cycle, the one forced by the screen change and the one forced
    // by the switch. The last must not be merged into the cycle under way, whose sample was
    // requested before the switch succeeded.
    EXPECT_EQ(sampling_->sampleForces(), (std::vector<bool>{false, true, true}));
}

} // namespace
} // namespace voltaro::testing
