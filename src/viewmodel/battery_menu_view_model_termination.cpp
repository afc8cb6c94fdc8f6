// Ending a row's processes and hiding the row afterwards.

#include "viewmodel/battery_menu_view_model.h"

#include "core/text.h"
#include "naming/process_display.h"
#include "naming/process_termination_target_resolver.h"
#include "runtime/runtime_log.h"
#include "viewmodel/battery_menu_view_model_internal.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <initializer_list>
#include <set>
#include <utility>

namespace voltaro {
namespace {

constexpr std::string_view kTerminateComponent = "TerminateProcess";

// Formats pids for the log: 12 and 40 become "[12, 40]", and an empty list becomes "[]".
std::string pidList(const std::vector<std::int32_t>& pids) {
    return fmt::format("[{}]", fmt::join(pids, ", "));
}

// The start time a row of the chosen group was sampled with for `pid`, if any.
std::optional<std::uint64_t> sampledStartTime(std::int32_t pid, const ProcessDrain& process,
                                              const ProcessDrain* drawnFrom,
                                              const std::vector<ProcessDrain>& subprocesses) {
    // Gives nothing both for another pid and for a matching row without a start time, so in either
    // case the search goes on to the next row.
    const auto of = [pid](const ProcessDrain& row) -> std::optional<std::uint64_t> {
        return row.pid == pid ? row.startTimeTicks : std::nullopt;
    };
    // Subprocess rows come first, then the row the group is drawn from, then the group row itself.
    // If pid 410 is a subprocess without a start time but the drawn row is also 410 and has one,
    // the drawn row's time is returned.
    for (const auto& subprocess : subprocesses) {
        if (auto ticks = of(subprocess)) {
            return ticks;
        }
    }
    if (drawnFrom != nullptr) {
        if (auto ticks = of(*drawnFrom)) {
            return ticks;
        }
    }
    return of(process);
}

// Why a row whose every process was left out ends nothing: what those processes are.
std::string refusedReason(const std::vector<std::int32_t>& refusedPIDs, std::int32_t ownPID) {
    const bool init = std::any_of(refusedPIDs.begin(), refusedPIDs.end(),
                                  [](std::int32_t pid) { return pid <= 1; });
    const bool own = std::find(refusedPIDs.begin(), refusedPIDs.end(), ownPID) != refusedPIDs.end();
    // The combined case is tested first, since either single test would also match it and name
    // only half of the reason. An empty list of refused pids meets none of the tests and gets the
    // last text.
    if (own && init) {
        return "its processes are this app and the system's init process.";
    }
    if (own) {
        return "it is this app.";
    }
    if (init) {
        return "it is the system's init process.";
    }
    return "no real process ID was available.";
}

// A plain substring search: the fragments must be lower case, because the text they are looked up
// in has been lowered.
bool containsAny(std::string_view lowered, std::initializer_list<std::string_view> fragments) {
    for (const auto fragment : fragments) {
        if (lowered.find(fragment) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

// Turns a raw termination error into a sentence ending for the user. The first matching group
// wins, so the order of the tests is part of the result: a text with both "xpc" and "not
// permitted" is explained by the helper being unavailable, not by a missing permission.
std::string
BatteryMenuViewModel::quitFailureReason(const std::optional<std::string>& message) const {
    if (!message) {
        return "unknown error.";
    }
    // The terminator's and the helper link's texts carry pids, socket paths and system error
    // names; those stay in the log, the user reads what happened.
    const std::string lowered = text::lowercased(*message);
    // Comes before the helper link test, because a refusal that also mentions the privileged
    // helper would otherwise be reported as the helper being unavailable.
    if (containsAny(lowered, {"not authorized"})) {
        return "it belongs to another user or the system, and the helper ends such processes "
               "only for administrators.";
    }
    if (containsAny(lowered, {"refusing to terminate"})) {
        return "the system's own processes cannot be ended.";
    }
    if (containsAny(lowered, {"xpc", "privileged helper", "connection to the helper",
                              "connection was invalidated", "helper's reply", "did not reply"})) {
        return "it belongs to another user or the system, and " +
               helperUnavailableReason(HelperTask::endOtherUsersProcesses, false) + ".";
    }
    if (containsAny(lowered, {"not permitted", "permission denied"})) {
        return "you are not allowed to end it.";
    }
    if (containsAny(lowered, {"ignored sigterm"})) {
        return "it ignored the requests to end.";
    }
    if (containsAny(lowered, {"no running process ids"})) {
        return "no real process ID was available.";
    }
    // Any text that no fragment matches ends here, so a reworded message loses its specific
    // explanation but still gives the user a full sentence.
    return "it did not end; the log has the details.";
}

// Looks up the pids that the row's applications have now, by matching the bundle IDs and bundle
// paths of the row and its subprocesses against the running applications. An empty result makes
// terminateProcess fall back on the pids known from the rows.
std::vector<std::int32_t> BatteryMenuViewModel::refreshedTerminationTargetPIDs(
    const ProcessDrain& process, const std::vector<ProcessDrain>& subprocesses) const {
    std::set<std::string> bundleIDs;
    std::set<std::string> appPaths;
    // Blank values are dropped after trimming; otherwise an empty ID or path in a row could match
    // an application that reports an empty one.
    const auto collect = [&](const ProcessDrain& candidate) {
        if (candidate.bundleID) {
            if (auto id = text::trimmed(*candidate.bundleID); !id.empty()) {
                bundleIDs.insert(std::move(id));
            }
        }
        if (auto path = processAppBundlePath(candidate)) {
            if (auto trimmedPath = text::trimmed(*path); !trimmedPath.empty()) {
                appPaths.insert(std::move(trimmedPath));
            }
        }
    };
    collect(process);
    for (const auto& subprocess : subprocesses) {
        collect(subprocess);
    }
    // A set, because one application can match by both ID and path and must be listed once. It
    // also returns the pids in ascending order.
    std::set<std::int32_t> pids;
    // With nothing to match on, the list of running applications is not even requested.
    if (bundleIDs.empty() && appPaths.empty()) {
        return {};
    }
    const auto applications = deps_.runningApplications ? deps_.runningApplications()
                                                        : std::vector<RunningApplicationEntry>{};
    for (const auto& application : applications) {
        // Entries without a positive pid cannot be a target.
        if (application.processIdentifier < 1) {
            continue;
        }
        if (application.bundleIdentifier && bundleIDs.count(*application.bundleIdentifier) != 0) {
            pids.insert(application.processIdentifier);
        }
        if (!appPaths.empty() && application.bundlePath &&
            appPaths.count(text::trimmed(*application.bundlePath)) != 0) {
            pids.insert(application.processIdentifier);
        }
    }
    return {pids.begin(), pids.end()};
}

// The error line is held twice, on its own and inside the live surface state. Changing it through
// this method keeps the two equal; the message is copied for the first and moved into the second.
void BatteryMenuViewModel::setErrorLine(std::optional<std::string> message) {
    publish(collectionErrorMessage_, message);
    LiveSurfaceState live = liveSurfaceState_;
    live.collectionErrorMessage = std::move(message);
    publish(liveSurfaceState_, std::move(live));
}

// Shows an error caused by a user action and marks it as unread. It also forgets which row the
// previous failure belonged to, so a caller reporting a failed quit must set quitFailureRowID_
// after this call, not before.
void BatteryMenuViewModel::showError(std::string message, const std::string& correlationID) {
    quitFailureRowID_.reset();
    // Steady time, so a change of the wall clock does not shorten or lengthen how long the error
    // is kept.
    actionErrorShownAt_ = clock_.steadyNow();
    actionErrorAwaitingUser_ = true;
    setErrorLine(std::move(message));
    applyVisibleRenderStates(correlationID, false);
}

void BatteryMenuViewModel::clearError(const std::string& correlationID) {
    quitFailureRowID_.reset();
    actionErrorShownAt_.reset();
    actionErrorAwaitingUser_ = false;
    setErrorLine(std::nullopt);
    applyVisibleRenderStates(correlationID, false);
}

// Records that the user has done something since the error appeared. The line does not vanish at
// once: errorLineForCycle still keeps it for the minimum time.
void BatteryMenuViewModel::noteUserActed() {
    actionErrorAwaitingUser_ = false;
}

// Chooses the error line for a sampling cycle. An action error gives way only when the user has
// acted and the minimum time has passed; until then the cycle's own message is held back.
std::optional<std::string>
BatteryMenuViewModel::errorLineForCycle(const std::optional<std::string>& fromCycle) {
    if (actionErrorShownAt_ && collectionErrorMessage_) {
        const double shownFor =
            std::chrono::duration<double>(clock_.steadyNow() - *actionErrorShownAt_).count();
        // A failure the user never got to read would pass for a success.
        if (actionErrorAwaitingUser_ || shownFor < actionErrorMinimumSeconds) {
            return collectionErrorMessage_;
        }
    }
    // From here the cycle decides, and an empty fromCycle means no error line. The action marks
    // are dropped, so later cycles skip the check above.
    actionErrorShownAt_.reset();
    actionErrorAwaitingUser_ = false;
    return fromCycle;
}

// Ends the processes behind a row. The pids are resolved, filtered and paired with start times
// first; then the row is either refused with an error or marked as terminating and handed to the
// background queue. finishTerminatingProcess handles the result.
void BatteryMenuViewModel::terminateProcess(const ProcessDrain& process,
                                            const std::vector<ProcessDrain>& subprocesses,
                                            const std::optional<ProcessDrain>& representative) {
    const std::string rowID = process.id();
    const std::string name = processDisplayName(process);
    // The row ID stays in this set until finishTerminatingProcess removes it, so a second click
    // meanwhile sends no second request.
    if (terminatingProcessRowIDs_.count(rowID) != 0) {
        RuntimeLog::warn(kTerminateComponent,
                         "Ignoring duplicate terminate click for rowID=" + rowID + " name=" + name);
        return;
    }
    noteUserActed();
    // A grouped row's synthetic pid hides the member it is drawn from: without it, Quit on an
    // application with helpers would end only the helpers.
    const ProcessDrain* drawnFrom = representative ? &*representative : nullptr;
    // Callers such as terminateShownRow pass no representative, so it is looked up by row ID. The
    // pointer refers to the argument or to a map entry and is used only before the asynchronous
    // step; the background task gets copies.
    if (drawnFrom == nullptr) {
        if (auto it = popoverRepresentatives_.find(rowID); it != popoverRepresentatives_.end()) {
            drawnFrom = &it->second;
        }
    }
    const auto cachedPIDs =
        drawnFrom != nullptr
            ? ProcessTerminationTargetResolver::targetPIDs(process, *drawnFrom, subprocesses)
            : ProcessTerminationTargetResolver::targetPIDs(process, subprocesses);
    const auto refreshedPIDs = refreshedTerminationTargetPIDs(process, subprocesses);
    // The fresh lookup replaces the cached pids and is not merged with them. With 410 and 411
    // cached and 900 found running, only 900 is a target; if no row was sampled with pid 900, it
    // goes out without a start time.
    auto resolvedPIDs = refreshedPIDs.empty() ? cachedPIDs : refreshedPIDs;
    // Never ask to end the system's first process or this application; the helper refuses
    // them as well.
    std::vector<std::int32_t> refusedPIDs;
    // Refused pids are removed but remembered for the error text. If this application is 500, the
    // pids 1, 500 and 812 leave 812 as the target and 1 and 500 as refused, and the request goes
    // ahead with 812.
    std::erase_if(resolvedPIDs, [&](std::int32_t pid) {
        const bool refused = pid <= 1 || pid == deps_.ownProcessID;
        if (refused) {
            refusedPIDs.push_back(pid);
        }
        return refused;
    });
    // Each process as its row sampled it: a pid that another process took since the row was
    // read must not be ended in its place. Taken now, while the rows drawn from are current.
    std::vector<ProcessTerminationTarget> targets;
    targets.reserve(resolvedPIDs.size());
    for (const std::int32_t pid : resolvedPIDs) {
        targets.push_back(
            ProcessTerminationTarget{pid, sampledStartTime(pid, process, drawnFrom, subprocesses)});
    }

    // Reached both when no pid was found and when each one was refused; refusedReason tells the
    // cases apart by the refused list.
    if (resolvedPIDs.empty()) {
        const std::string message =
            "Couldn't quit " + name + ": " + refusedReason(refusedPIDs, deps_.ownProcessID);
        RuntimeLog::error(kTerminateComponent,
                          "No target PIDs resolved for rowID=" + rowID + " name=" + name +
                              " representativePID=" + std::to_string(process.pid) +
                              " subprocessCount=" + std::to_string(subprocesses.size()) +
                              (refusedPIDs.empty() ? "" : " refusedPIDs=" + pidList(refusedPIDs)));
        showError(message, componentProfiler_.makeCorrelationID("terminate-process-no-pids"));
        // Set after showError, which clears it. A later successful quit of the same row uses it to
        // recognise and remove this message.
        quitFailureRowID_ = rowID;
        return;
    }

    // Where only the helper could end another user's process and it would not, say why before
    // anything is signalled, rather than end part of the row. Root needs no helper for it.
    if (!helperEndsOtherUsersProcesses() && deps_.ownedByAnotherUser) {
        // Counts over the filtered pids, so processes already refused above do not add to the
        // number in the message.
        const auto foreign = static_cast<std::size_t>(
            std::count_if(resolvedPIDs.begin(), resolvedPIDs.end(),
                          [&](std::int32_t pid) { return deps_.ownedByAnotherUser(pid); }));
        // A single foreign process stops the whole row: with three targets of which one is
        // foreign, none is signalled and the text uses the singular form.
        if (foreign > 0) {
            const std::string message =
                "Couldn't quit " + name + ": " +
                (foreign == 1 ? std::string("one of its processes belongs")
                              : std::to_string(foreign) + " of its processes belong") +
                " to another user. Ending " + (foreign == 1 ? "it" : "them") +
                " needs the helper, but " +
                helperUnavailableReason(HelperTask::endOtherUsersProcesses, false) + ".";
            RuntimeLog::error(kTerminateComponent, "Refusing terminate for rowID=" + rowID +
                                                       " name=" + name +
                                                       " resolvedPIDs=" + pidList(resolvedPIDs) +
                                                       ": other users' processes, no helper");
            showError(message, componentProfiler_.makeCorrelationID("terminate-process-no-helper"));
            quitFailureRowID_ = rowID;
            return;
        }
    }

    RuntimeLog::warn(kTerminateComponent,
                     "Clicked terminate for rowID=" + rowID + " name=" + name +
                         " representativePID=" + std::to_string(process.pid) +
                         " subprocessCount=" + std::to_string(subprocesses.size()) +
                         " cachedPIDs=" + pidList(cachedPIDs) + " refreshedPIDs=" +
                         pidList(refreshedPIDs) + " resolvedPIDs=" + pidList(resolvedPIDs) +
                         " helperEnabled=" + (daemonEnabled_ ? "true" : "false"));
    // The set is changed in a copy and handed to publish, rather than edited in place, which would
    // bypass publish.
    auto terminating = terminatingProcessRowIDs_;
    terminating.insert(rowID);
    publish(terminatingProcessRowIDs_, std::move(terminating));
    refreshCachedPopoverSummaryFromCurrentState();
    applyVisibleRenderStates(componentProfiler_.makeCorrelationID("terminate-process"), false);

    auto sampling = sampling_;
    // The work runs off the main thread. The row is captured by value, because the reference
    // passed in may no longer be valid when the result arrives.
    await(
        *backgroundQueue_,
        [sampling, targets = std::move(targets)] { return sampling->terminateProcesses(targets); },
        [process](Self& self, ProcessTerminationResult result) {
            self.finishTerminatingProcess(process, result);
        });
}

// Ends a popover row only if it still shows what the user clicked. The row is looked up by ID in
// the cached summary; if it is no longer there, shownNow stays empty and terminateShownRow
// refuses.
void BatteryMenuViewModel::terminatePopoverRow(const ProcessDrain& process,
                                               const std::vector<ProcessDrain>& subprocesses) {
    const std::string rowID = process.id();
    const auto& rows = cachedPopoverSummary_.topProcesses;
    const auto shown =
        std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.id() == rowID; });
    std::optional<std::string> shownNow;
    if (shown != rows.end()) {
        shownNow = ProcessTerminationTargetResolver::shownProcessesIdentity(shown->process,
                                                                            shown->subprocesses);
    }
    terminateShownRow(process, subprocesses, shownNow);
}

// Compares the identity of the processes the request was made for with the identity shown now,
// since a row can keep its ID while its processes change.
void BatteryMenuViewModel::terminateShownRow(const ProcessDrain& process,
                                             const std::vector<ProcessDrain>& subprocesses,
                                             const std::optional<std::string>& shownNow) {
    const std::string rowID = process.id();
    const std::string asked =
        ProcessTerminationTargetResolver::shownProcessesIdentity(process, subprocesses);
    // An empty optional differs from any string, so a row that has disappeared is refused here
    // like one that has changed.
    if (shownNow != asked) {
        RuntimeLog::warn(kTerminateComponent, "Refusing terminate for rowID=" + rowID +
                                                  ": the row changed (asked " + asked + ", shown " +
                                                  shownNow.value_or("nothing") + ")");
        noteUserActed();
        showError("Couldn't quit " + processDisplayName(process) +
                      ": its row changed before the request arrived, so nothing was ended.",
                  componentProfiler_.makeCorrelationID("terminate-process-row-changed"));
        quitFailureRowID_ = rowID;
        return;
    }
    terminateProcess(process, subprocesses);
}

// Runs when the termination result arrives. The terminating mark is removed on success and on
// failure alike, so a failed row can be tried again.
void BatteryMenuViewModel::finishTerminatingProcess(const ProcessDrain& process,
                                                    const ProcessTerminationResult& result) {
    const std::string rowID = process.id();
    const std::string name = processDisplayName(process);
    auto terminating = terminatingProcessRowIDs_;
    terminating.erase(rowID);
    publish(terminatingProcessRowIDs_, std::move(terminating));
    refreshCachedPopoverSummaryFromCurrentState();
    applyVisibleRenderStates(componentProfiler_.makeCorrelationID("terminate-process-finish"),
                             false);
    if (result.succeeded) {
        RuntimeLog::info(kTerminateComponent,
                         "Terminate succeeded for rowID=" + rowID + " name=" + name);
        // Only this row's own failure is answered; another row's stays for the user to read.
        if (collectionErrorMessage_ && quitFailureRowID_ == rowID &&
            text::containsCaseInsensitive(*collectionErrorMessage_, "couldn't quit")) {
            // The row ID alone does not prove that the failure is still displayed:
            // errorLineForCycle can replace the line without resetting it. That is why the
            // condition also checks the wording, which must match the "Couldn't quit" texts built
            // in this class.
            quitFailureRowID_.reset();
            clearError(componentProfiler_.makeCorrelationID("terminate-process-cleared"));
        }
        // The row is hidden before the refresh is requested, so it is already marked as dismissed
        // when new samples come in.
        dismissProcessRowTemporarily(rowID);
        forcedRefresh();
        return;
    }
    RuntimeLog::error(kTerminateComponent, "Terminate failed for rowID=" + rowID + " name=" + name +
                                               ": " + result.message.value_or("unknown"));
    // The log above keeps the raw message, while the user gets the version simplified by
    // quitFailureReason.
    showError("Couldn't quit " + name + ": " + quitFailureReason(result.message),
              componentProfiler_.makeCorrelationID("terminate-process-error"));
    quitFailureRowID_ = rowID;
}

// Hides a row for a grace period and then lets it appear again if it is still among the processes.
// There is one pending reset for each row ID.
void BatteryMenuViewModel::dismissProcessRowTemporarily(const std::string& rowID) {
    auto dismissed = dismissedTerminatedProcessRowIDs_;
    dismissed.insert(rowID);
    publish(dismissedTerminatedProcessRowIDs_, std::move(dismissed));
    refreshCachedPopoverSummaryFromCurrentState();
    applyVisibleRenderStates(componentProfiler_.makeCorrelationID("dismiss-process"), false);
    if (auto it = dismissedProcessRowResetTasks_.find(rowID);
        it != dismissedProcessRowResetTasks_.end()) {
        // Without the cancel, the earlier timer would still fire and show the row again before the
        // new grace period is over.
        it->second.cancel();
    }
    std::weak_ptr<Self> weak = weak_from_this();
    // The duration is cast from seconds held as a double, so fractions survive: 2.5 would become
    // 2,500,000,000 nanoseconds.
    dismissedProcessRowResetTasks_[rowID] = main_.postDelayed(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(dismissedProcessRowGraceSeconds)),
        [weak, rowID] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // The set is read when the timer fires, not when it was started, so rows dismissed in
            // between stay hidden.
            auto remaining = self->dismissedTerminatedProcessRowIDs_;
            remaining.erase(rowID);
            self->publish(self->dismissedTerminatedProcessRowIDs_, std::move(remaining));
            self->dismissedProcessRowResetTasks_.erase(rowID);
            self->refreshCachedPopoverSummaryFromCurrentState();
            self->applyVisibleRenderStates(
                self->componentProfiler_.makeCorrelationID("dismiss-process-reset"), false);
        });
}

} // namespace voltaro
