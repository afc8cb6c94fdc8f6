/*
 * Drives requests to end a process through the view model and checks what comes out at both ends:
 * the pids and start times that reach `sampling_`, and the error line, the marks on rows and the
 * hidden rows that the view model publishes. A request first resolves its row to real pids; it is
 * then either refused on the spot, with a message, or marked as running and carried out when the
 * executors run. Tests therefore check refusals and marks before drain() and recorded requests
 * after it. Sample outputs and termination results are set on `sampling_` ahead of the call that
 * uses them, and its list of requests grows through the whole test.
 */
#include "view_model_test_support.h"

#include "naming/process_display.h"
#include "naming/process_termination_target_resolver.h"

#include <map>

namespace voltaro::testing {
namespace {

using TerminationTest = ViewModelTest;

// Starts each test with two sampled rows, 501 "worker" and 502 "tool", and with the popover's
// sampling active, so that its render store has rows. Tests that need other processes use
// TerminationTest directly and queue their own output before started().
class TerminationFixture : public TerminationTest {
protected:
    void SetUp() override {
        // Queued before started(), because the sample taken at the start is what fills the rows.
        sampling_->queueOutput(
            output({process(501, "worker", 4.0), process(502, "tool", 2.0)}, 6.0));
        started();
        vm().setSamplingActivity(true, std::nullopt);
        drain();
    }
    // Has the pid and name of the sampled worker, so its row id is the same "501-worker" that the
    // popover shows. The id is built from those two values and not from the drain.
    const ProcessDrain row = process(501, "worker", 4.0);
};

// The first call puts the row id in the terminating set at once, while the request itself waits
// for the executors. The second call comes before drain(), finds the id there and only logs. With
// a drain() between the two calls the first request would be over, and the second click would
// rightly start another.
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
    // The shared group key is what folds the two processes into one row. That row has a negative
    // pid of its own, which must not be sent as a target, so the pids have to come from the
    // members.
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
    // Sorted because the test fixes which pids are asked for, not their order.
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::int32_t>{601, 602}));

    // A caller that knows the representative passes it.
    vm().terminateProcess(process(-42, "Other", 1.0), {process(700, "w", 0.5)},
                          process(701, "other", 0.5));
    drain();
    // Index 1 is the second request. The row's own pid -42 is dropped, the member 700 is kept and
    // the representative 701, given as the third argument, is added although it is not among the
    // members.
    pids = sampling_->terminateRequests()[1];
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::int32_t>{700, 701}));
}

TEST_F(TerminationTest, QuitNamesEachProcessByTheStartItsRowWasSampledWith) {
    // A grouped row of two processes and a row of one, each sampled with its start: a pid
    // another process takes before the click must not be ended in its place.
    auto main = process(601, "/opt/browser/browser", 3.0);
    auto helper = process(602, "/opt/browser/browser-helper", 1.0);
    for (auto* p : {&main, &helper}) {
        p->canonicalName = "Browser";
        p->processGroupKey = "browser";
    }
    // The start ticks travel with the pid from the sample through the row into the target, for
    // group members as well as for single rows. Different values for 601 and 602 show that each
    // member keeps its own start instead of taking that of the group.
    main.startTimeTicks = 5000;
    helper.startTimeTicks = 5100;
    auto tool = process(700, "tool", 0.5);
    tool.startTimeTicks = 7000;
    sampling_->queueOutput(output({main, helper, tool}, 4.5));
    started();
    vm().setSamplingActivity(true, std::nullopt);
    const auto rows = vm().popoverRenderStore().state().topProcesses;
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        vm().terminateProcess(r.process, r.subprocesses);
        // Drained after each row, so that the requests are recorded in row order: the browser
        // group with 3.0 + 1.0 comes first, then the tool with 0.5.
        drain();
    }
    auto requests = sampling_->terminateTargets();
    ASSERT_EQ(requests.size(), 2u);
    for (auto& targets : requests) {
        std::sort(targets.begin(), targets.end(),
                  [](const auto& a, const auto& b) { return a.pid < b.pid; });
    }
    EXPECT_EQ(requests[0], (std::vector<ProcessTerminationTarget>{{601, 5000}, {602, 5100}}));
    EXPECT_EQ(requests[1], (std::vector<ProcessTerminationTarget>{{700, 7000}}));

    // A row read without a start (older history) leaves it to the request.
    vm().terminateProcess(process(800, "old", 0.1), {});
    drain();
    EXPECT_EQ(sampling_->terminateTargets().back(),
              (std::vector<ProcessTerminationTarget>{{800, std::nullopt}}));
}

TEST_F(TerminationTest, QuitEndsExactlyTheMembersOfItsApplicationAndNoNamesake) {
    // The editor with its helper is one row; two shells of the same program in two terminals
    // are two rows, and neither is the other's member.
    auto editor = process(601, "/usr/lib/editor/editor", 3.0, "org.example.Editor");
    auto helper = process(602, "/usr/bin/node", 1.0, "org.example.Editor");
    for (auto* p : {&editor, &helper}) {
        p->displayName = "Editor";
        p->processGroupKey = "application:1000:org.example.Editor";
    }
    auto shellA = process(701, "/usr/bin/bash", 0.5);
    auto shellB = process(702, "/usr/bin/bash", 0.4);
    shellA.processGroupKey = "program:1000:/a.scope:/usr/bin/bash";
    shellB.processGroupKey = "program:1000:/b.scope:/usr/bin/bash";
    sampling_->queueOutput(output({editor, helper, shellA, shellB}, 4.9));
    started();
    vm().setSamplingActivity(true, std::nullopt);
    const auto rows = vm().popoverRenderStore().state().topProcesses;
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
        vm().terminateProcess(r.process, r.subprocesses);
        drain();
    }
    auto requests = sampling_->terminateRequests();
    for (auto& pids : requests) {
        std::sort(pids.begin(), pids.end());
    }
    // Only the pids inside each request were sorted. The order of the requests is that of the
    // rows, by falling drain: 4.0, 0.5, 0.4.
    EXPECT_EQ(requests, (std::vector<std::vector<std::int32_t>>{{601, 602}, {701}, {702}}));
}

TEST_F(TerminationFixture, ARowWithoutARealProcessIDIsRefusedWithAMessage) {
    const ProcessDrain grouped = process(-1000123, "Group", 1.0);
    // None of the three pids is above zero: the row has -1000123, its members 0 and -5. To
    // kill(2), zero and negative numbers mean whole process groups, so passing one on could end
    // far more than the row.
    vm().terminateProcess(grouped, {process(0, "kernel", 0.1), process(-5, "odd", 0.1)});
    // Read before drain(), since the refusal is made inside the call. The message has to reach the
    // view model, the live surface and the popover store alike.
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
    // Runs whatever might have been posted, so that the empty list below proves that no request
    // was made and not merely that none has run yet.
    drain();
    EXPECT_TRUE(sampling_->terminateRequests().empty());
}

// In this fixture pid 777 is the app itself. Both forbidden pids are removed from the resolved
// targets, and the row is refused only if nothing remains. The single request {900} at the end
// also proves that the three refused calls before it sent nothing.
TEST_F(TerminationFixture, NeverAsksToEndProcessOneOrItself) {
    // The refusal says which it is.
    vm().terminateProcess(process(1, "systemd", 0.5), {});
    EXPECT_EQ(vm().collectionErrorMessage(),
              "Couldn't quit systemd: it is the system's init process.");
    vm().terminateProcess(process(777, "Voltaro", 0.5), {});
    EXPECT_EQ(vm().collectionErrorMessage(), "Couldn't quit Voltaro: it is this app.");
    EXPECT_TRUE(vm().terminatingProcessRowIDs().empty());
    vm().terminateProcess(process(-2001, "Both", 1.0),
                          {process(1, "systemd", 0.5), process(777, "Voltaro", 0.5)});
    EXPECT_EQ(vm().collectionErrorMessage(),
              "Couldn't quit Both: its processes are this app and the system's init process.");
    // A group with this app among other members ends only the others.
    vm().terminateProcess(process(-2000, "Mixed", 1.0),
                          {process(777, "Voltaro", 0.5), process(900, "other", 0.5)});
    drain();
    EXPECT_EQ(sampling_->terminateRequests(), (std::vector<std::vector<std::int32_t>>{{900}}));
}

// Another user's process is ended by root itself, by the helper for an administrator where it
// is installed, and otherwise refused before anything is signalled, naming the first cause that
// nothing after it could mend.
TEST_F(TerminationTest, AnotherUsersProcessesAreEndedOrRefusedWithTheFirstTrueCause) {
    constexpr std::uint32_t me = 1000;
    constexpr std::uint32_t root = 0;
    using State = MetricsDaemonInstallState;
    // Each case sets who the user is and what state the helper is in, and names the one cause to
    // be shown. Where several apply, not being an administrator comes first, and missing systemd
    // comes before a helper that is not installed. For example, an administrator without systemd
    // and without the helper is told about systemd, because installing the helper would not be
    // enough.
    const struct Case {
        const char* what;
        std::uint32_t user;
        State helper;
        bool systemdRunning;
        bool administrator;
        // Empty: the request goes to the coordinator, which signals directly first.
        const char* refusal;
        // The machine has platform power profiles (nothing to do with ending processes).
        bool profiles = true;
    } cases[] = {
        {"root, no helper", root, State::requiresApproval, true, true, ""},
        {"root without systemd", root, State::requiresApproval, false, true, ""},
        {"administrator, helper installed", me, State::enabled, true, true, ""},
        {"administrator, no helper", me, State::requiresApproval, true, true,
         "the helper is not installed"},
        {"not an administrator, no helper", me, State::requiresApproval, true, false,
         "the helper serves administrators only, and this user is not one"},
        {"not an administrator, helper installed", me, State::enabled, true, false,
         "the helper serves administrators only, and this user is not one"},
        {"administrator without systemd", me, State::requiresApproval, false, true,
         "the helper needs systemd, which is not running on this machine"},
        // The helper would not serve this user even with systemd.
        {"not an administrator, without systemd", me, State::requiresApproval, false, false,
         "the helper serves administrators only, and this user is not one"},
        {"outside the installed folder", me, State::notPackaged, true, true,
         "the helper is not used outside Voltaro's installed folder"},
        {"not an administrator, outside the installed folder", me, State::notPackaged, true, false,
         "the helper serves administrators only, and this user is not one"},
        // The platform profile has no part in ending processes.
        {"no platform profiles, helper installed", me, State::enabled, true, true, "", false},
        {"no platform profiles, no helper", me, State::requiresApproval, true, true,
         "the helper is not installed", false},
        {"no platform profiles, not an administrator", me, State::requiresApproval, true, false,
         "the helper serves administrators only, and this user is not one", false},
    };
    // 900 is this user's, 901 and 902 another's.
    const std::map<std::int32_t, std::uint32_t> owners = {{900, me}, {901, 1001}, {902, 1001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The old view model goes first and its leftover work is run, so that nothing from the
        // previous case is counted in this one. `sampling_` outlives them all, which is why
        // requests are compared with `before` and not with a fixed number.
        viewModel_.reset();
        drain();
        installer_->registration = {c.helper, "", c.systemdRunning};
        helperServesUser_ = c.administrator;
        lowPower_->profiles = c.profiles;
        auto deps = dependencies();
        // `owners` is captured by reference, so it must outlive each view model built in this
        // loop; it is declared outside the loop, and the last view model is reset after it. A pid
        // that is not in the map gives an unknown owner, which does not ask for the helper.
        deps.ownedByAnotherUser = [&owners, user = c.user](std::int32_t pid) {
            const auto owner = owners.find(pid);
            return BatteryMenuViewModelDependencies::endingNeedsHelper(
                owner == owners.end() ? std::nullopt : std::optional(owner->second), user);
        };
        viewModel_ = BatteryMenuViewModel::create(deps);
        sampling_->queueOutput(output({process(900, "mine", 0.5)}, 1.0));
        vm().start();
        drain();
        const auto before = sampling_->terminateRequests().size();

        // A mixed group: 900 belongs to user 1000, while 901 and 902 belong to 1001. For user 1000
        // that makes the count of 2 in the message; for root no member counts as another user's,
        // so the request goes out whatever the helper's state.
        vm().terminateProcess(
            process(-3000, "Shared", 1.0),
            {process(900, "mine", 0.5), process(901, "theirs", 0.3), process(902, "theirs", 0.2)});
        drain();
        if (std::string(c.refusal).empty()) {
            EXPECT_EQ(sampling_->terminateRequests().size(), before + 1);
            // Only the prefix is checked, so that an error line from some other source would not
            // fail the case.
            EXPECT_FALSE(vm().collectionErrorMessage().value_or("").starts_with("Couldn't quit"));
        } else {
            EXPECT_EQ(vm().collectionErrorMessage(),
                      "Couldn't quit Shared: 2 of its processes belong to another user. Ending "
                      "them needs the helper, but " +
                          std::string(c.refusal) + ".");
            // Nothing is signalled: not even this user's member.
            EXPECT_EQ(sampling_->terminateRequests().size(), before);
            EXPECT_TRUE(vm().terminatingProcessRowIDs().empty());
            // This user's own rows are not affected.
            vm().terminateProcess(process(900, "mine", 0.5), {});
            drain();
            EXPECT_EQ(sampling_->terminateRequests().size(), before + 1);
        }
    }
    // One process of another user is named as one.
    viewModel_.reset();
    drain();
    installer_->registration = {State::requiresApproval, "", true};
    helperServesUser_ = true;
    // This part takes the owners from the fixture's own set instead of a lambda. The row stands
    // for a single process, which selects the singular wording, "one of its processes belongs" and
    // "Ending it".
    otherUsersPIDs_ = {901};
    sampling_->queueOutput(output({process(900, "mine", 0.5)}, 1.0));
    started();
    vm().terminateProcess(process(901, "theirs", 0.3), {});
    EXPECT_EQ(vm().collectionErrorMessage(),
              "Couldn't quit theirs: one of its processes belongs to another user. Ending it "
              "needs the helper, but the helper is not installed.");
}

// A popover row's request acts only while the row still shows what the user aimed at.
TEST_F(TerminationTest, APopoverRowThatNoLongerShowsWhatTheUserChoseIsRefused) {
    auto alpha = process(501, "alpha", 4.0);
    alpha.startTimeTicks = 100;
    auto bravo = process(502, "bravo", 2.0);
    bravo.startTimeTicks = 200;
    sampling_->queueOutput(output({alpha, bravo}, 6.0));
    started();
    vm().setSamplingActivity(true, std::nullopt);
    drain();
    const auto shown = vm().popoverRenderStore().state().topProcesses;
    ASSERT_EQ(shown.size(), 2u);
    // The id holds only pid and name. A new process with the same pid and name therefore has the
    // same row id, and only its start ticks can tell it from the one the user saw.
    ASSERT_EQ(shown[0].id(), "501-alpha");

    auto reused = alpha;
    reused.startTimeTicks = 999; // pid 501 taken again by another "alpha"
    const struct {
        const char* what;
        ProcessDrain process;
        std::vector<ProcessDrain> subprocesses;
    } refused[] = {
        {"a pid taken again", reused, {}},
        {"a member the row does not show", alpha, {process(503, "alpha-helper", 0.1)}},
        {"a row no longer shown", process(504, "gone", 1.0), {}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        vm().terminatePopoverRow(c.process, c.subprocesses);
        drain();
        EXPECT_EQ(vm().collectionErrorMessage(),
                  "Couldn't quit " + processDisplayName(c.process) +
                      ": its row changed before the request arrived, so nothing was ended.");
        EXPECT_TRUE(sampling_->terminateRequests().empty());
        EXPECT_TRUE(vm().terminatingProcessRowIDs().empty());
    }
    // The row as shown is ended, each process by the start it was shown with.
    vm().terminatePopoverRow(shown[1].process, shown[1].subprocesses);
    drain();
    EXPECT_EQ(sampling_->terminateTargets(),
              (std::vector<std::vector<ProcessTerminationTarget>>{{{502, 200}}}));
}

// A request from a list that tells what its row of that id shows now (the details window's)
// acts only when that is what the user aimed at.
TEST_F(TerminationTest, AListRowThatNoLongerShowsWhatTheUserChoseIsRefused) {
    auto alpha = process(501, "alpha", 4.0);
    alpha.startTimeTicks = 100;
    const auto helper = process(503, "alpha-helper", 0.1);
    // Here the caller supplies the identity of what its row shows now, and the view model compares
    // it with the identity of the process and members requested. The popover is not involved, so
    // its sampling is never made active in this test.
    const std::vector<ProcessDrain> members{helper};
    auto reused = alpha;
    reused.startTimeTicks = 999; // pid 501 taken again by another "alpha"
    sampling_->queueOutput(output({alpha, helper}, 6.0));
    started();
    namespace resolver = ProcessTerminationTargetResolver;
    const struct {
        const char* what;
        std::optional<std::string> shownNow;
    } refused[] = {
        {"the list no longer has the row", std::nullopt},
        {"its pid was taken again", resolver::shownProcessesIdentity(reused, members)},
        {"a member went", resolver::shownProcessesIdentity(alpha, {})},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        vm().terminateShownRow(alpha, members, c.shownNow);
        drain();
        EXPECT_EQ(vm().collectionErrorMessage(),
                  "Couldn't quit alpha: its row changed before the request arrived, so nothing "
                  "was ended.");
        EXPECT_TRUE(sampling_->terminateRequests().empty());
        EXPECT_TRUE(vm().terminatingProcessRowIDs().empty());
    }
    vm().terminateShownRow(alpha, members, resolver::shownProcessesIdentity(alpha, members));
    drain();
    ASSERT_EQ(sampling_->terminateRequests().size(), 1u);
}

TEST(EndingNeedsHelper, OnlyAnotherUsersProcessForSomeoneOtherThanRoot) {
    // The helper is needed only if the owner is known, differs from the user and the user is not
    // root. Thus 1000 needs it for a process of 0 or 1001, while 0 never does. An unknown owner
    // gives false, which leaves the direct attempt to show whether it is allowed.
    const struct {
        std::optional<std::uint32_t> owner;
        std::uint32_t user;
        bool needsHelper;
    } cases[] = {
        {1000, 1000, false}, {1001, 1000, true}, {0, 1000, true},
        {1001, 0, false},    {0, 0, false},      {std::nullopt, 1000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BatteryMenuViewModelDependencies::endingNeedsHelper(c.owner, c.user),
                  c.needsHelper)
            << c.owner.value_or(99999) << " as " << c.user;
    }
}

TEST_F(TerminationFixture, RunningApplicationsDecideWhenTheyKnowTheRow) {
    // Set after SetUp() has started the view model, so the list must be read when the request is
    // made. 640 matches by identifier and 641 because the row's executable lies inside its path;
    // 642 has another identifier, and the last entry matches but has pid 0. The matches replace
    // the row's own pid 501 instead of adding to it.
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
    // The raw message goes to the log and a plain sentence to the user. "Operation not permitted"
    // occurs in three cases with three different sentences: what follows it, a failed connection
    // to the helper or "Not authorized", decides which one is shown, so the more specific texts
    // must be recognized before the general one.
    const Case cases[] = {
        {std::nullopt, "Couldn't quit worker: unknown error.", "name=worker: unknown"},
        {std::string("Operation not permitted."),
         "Couldn't quit worker: you are not allowed to end it.",
         "name=worker: Operation not permitted."},
        // Without the helper: the socket's path and the system errors stay in the log.
        {std::string("pid 501: Unable to terminate process 501: Operation not permitted.. XPC "
                     "error: Unable to connect to /run/com.voltaro.metricsd.sock: No such file or "
                     "directory"),
         "Couldn't quit worker: it belongs to another user or the system, and the helper is not "
         "installed.",
         "name=worker: pid 501: Unable to terminate process 501: Operation not permitted.. XPC "
         "error: Unable to connect to /run/com.voltaro.metricsd.sock"},
        {std::string("pid 501: Unable to terminate process 501: Operation not permitted.. Not "
                     "authorized."),
         "Couldn't quit worker: it belongs to another user or the system, and the helper ends "
         "such processes only for administrators.",
         "name=worker: pid 501: Unable to terminate process 501: Operation not permitted.. Not "
         "authorized."},
        {std::string("pid 1: Refusing to terminate the init process (1)."),
         "Couldn't quit worker: the system's own processes cannot be ended.",
         "name=worker: pid 1: Refusing"},
        {std::string("pid 501: Process 501 ignored SIGTERM and SIGKILL."),
         "Couldn't quit worker: it ignored the requests to end.", "name=worker: pid 501"},
    };
    for (const auto& c : cases) {
        sampling_->setTerminateResult({false, c.message});
        // Without this, lines of earlier cases would be counted again. The last case looks for
        // "name=worker: pid 501", which the two cases with "pid 501: Unable to terminate" also
        // logged, so it would find three lines instead of one.
        log_.clear();
        vm().terminateProcess(row, {});
        drain();
        EXPECT_EQ(vm().collectionErrorMessage(), c.shown);
        EXPECT_EQ(log_.matching("Terminate failed for rowID=501-worker " + c.logged).size(), 1u);
        EXPECT_TRUE(vm().terminatingProcessRowIDs().empty());
        // A failed row must stay visible, because its process is still running; only a success may
        // hide it.
        EXPECT_TRUE(vm().dismissedTerminatedProcessRowIDs().empty());
    }
}

TEST_F(TerminationFixture, AFailureStaysTenSecondsAndUntilTheUserActsAgain) {
    const std::string shown = "Couldn't quit worker: you are not allowed to end it.";
    const auto cycle = [this] {
        vm().screenParametersDidChange(); // a sampling cycle that reports no error of its own
        drain();
    };
    sampling_->setTerminateResult({false, std::string("Operation not permitted.")});
    vm().terminateProcess(row, {});
    drain();
    ASSERT_EQ(vm().popoverRenderStore().state().collectionErrorMessage, shown);

    // Cycles within the ten seconds keep it, even after the user closed the popover.
    cycle();
    EXPECT_EQ(vm().collectionErrorMessage(), shown);
    advance(5.0);
    vm().setSamplingActivity(false, std::nullopt);
    cycle();
    EXPECT_EQ(vm().popoverRenderStore().state().collectionErrorMessage, shown);
    // 5.0 + 4.9 = 9.9 seconds since the failure. The user has already acted by closing the
    // popover, so it is only the time that still holds the message; the next 0.2 seconds take it
    // to 10.1.
    advance(4.9);
    cycle();
    EXPECT_EQ(vm().collectionErrorMessage(), shown);
    // Ten seconds passed and the user acted: the next cycle's line replaces it.
    advance(0.2);
    cycle();
    EXPECT_FALSE(vm().collectionErrorMessage());
    EXPECT_FALSE(vm().liveSurfaceState().collectionErrorMessage);

    // Ten seconds pass without the user acting: it stays until they do.
    vm().setSamplingActivity(true, std::nullopt);
    // The popover is opened before this failure, so that does not count as acting on it. After 30
    // seconds the time is long over and only the missing action keeps the message, the reverse of
    // the first half.
    vm().terminateProcess(row, {});
    drain();
    advance(30.0);
    cycle();
    EXPECT_EQ(vm().collectionErrorMessage(), shown);
    vm().setSamplingActivity(false, std::nullopt);
    cycle();
    EXPECT_FALSE(vm().collectionErrorMessage());
}

// The row is hidden by its id for a grace period, since a sample may still list a process that has
// just ended. The forced sample then brings the list up to date without waiting for the next
// regular cycle.
TEST_F(TerminationFixture, ASuccessHidesTheRowForFiveSecondsAndForcesASample) {
    sampling_->setTerminateResult({true, std::nullopt});
    vm().terminateProcess(row, {});
    drain();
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
    // Now 3 + 4.9 = 7.9 seconds after the first success but only 4.9 after the second. If the
    // first timer still counted, the id would have gone at 5 seconds; it goes after the next 0.2,
    // at 5.1 seconds from the second success.
    main_.advance(std::chrono::milliseconds(4900));
    drain();
    EXPECT_EQ(vm().dismissedTerminatedProcessRowIDs().size(), 1u);
    main_.advance(std::chrono::milliseconds(200));
    drain();
    EXPECT_TRUE(vm().dismissedTerminatedProcessRowIDs().empty());
}

// A success answers only its own row's failure: another row's, or a collector's error, stays
// for the user to read.
TEST_F(TerminationFixture, ASuccessClearsOnlyItsOwnRowsFailure) {
    const ProcessDrain tool = process(502, "tool", 2.0);
    struct Case {
        const char* name;
        std::optional<ProcessDrain> failing; // absent: a collector's error
        bool cleared;
    } const cases[] = {
        {"a collector's error that mentions quitting", std::nullopt, false},
        {"the same row's failure", row, true},
        {"another row's failure", tool, false},
        {"another row's refusal (no process ID)", process(-3, "ghost", 0.0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failing) {
            sampling_->setTerminateResult({false, std::string("EPERM")});
            vm().terminateProcess(*c.failing, {});
        } else {
            auto failing = output({process(501, "worker", 4.0)}, 4.0);
            failing.collectionErrorMessage = "Couldn't quit the collector: y";
            sampling_->queueOutput(failing);
            vm().screenParametersDidChange();
        }
        drain();
        const auto error = vm().collectionErrorMessage();
        // Makes sure that there is a message to keep or clear; otherwise the cases that expect it
        // to stay would pass by comparing two empty values.
        ASSERT_TRUE(error);
        sampling_->setTerminateResult({true, std::nullopt});
        vm().terminateProcess(row, {});
        // The two executors are stepped by hand instead of with drain(), which would go on to the
        // forced sample. That cycle could change the error line itself and hide whether the
        // success did.
        worker_.runPending();
        runMain(); // the success is applied; the forced sample it asks for has not run
        EXPECT_EQ(vm().collectionErrorMessage(), c.cleared ? std::nullopt : error);
        // The line's time passes (the user acted), so the next case starts clean.
        main_.advance(std::chrono::seconds(30));
        sampling_->queueOutput(output({process(501, "worker", 4.0), tool}, 6.0));
        vm().screenParametersDidChange();
        drain();
    }
}

} // namespace
} // namespace voltaro::testing
