// The view model.

#include "viewmodel/battery_menu_view_model.h"

#include "core/benchmark_component.h"
#include "core/text.h"
#include "naming/process_display.h"
#include "naming/process_termination_target_resolver.h"
#include "runtime/runtime_log.h"
#include "viewmodel/battery_menu_view_model_internal.h"

#include <chrono>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>
#include <utility>

namespace voltaro {

using view_model_internal::kComponent;

namespace {

DrainSnapshot emptySnapshot(Date timestamp) {
    DrainSnapshot snapshot;
    snapshot.timestamp = timestamp;
    return snapshot;
}

TelemetrySourceState initialTelemetryState() {
    TelemetrySourceState state;
    state.processModel = true;
    state.screenModel = true;
    state.usbModel = true;
    state.totalEstimated = true;
    return state;
}

constexpr std::string_view kTerminateComponent = "TerminateProcess";

std::string pidList(const std::vector<std::int32_t>& pids) {
    return fmt::format("[{}]", fmt::join(pids, ", "));
}

constexpr std::size_t kMaximumRuntimeLogLines = 300;

// Line breaks (LF, VT, FF, CR, NEL, LS, PS) removed from both ends.
std::string trimmedLineBreaks(std::string_view line) {
    const auto breakAt = [&](std::size_t i, bool fromEnd) -> std::size_t {
        // Length of the line break ending (fromEnd) or starting at byte i; 0 when none.
        static constexpr std::string_view multiByte[] = {"\xC2\x85", "\xE2\x80\xA8",
                                                         "\xE2\x80\xA9"};
        const char c = line[i];
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            return 1;
        }
        for (const auto seq : multiByte) {
            if (fromEnd
                    ? (i + 1 >= seq.size() && line.substr(i + 1 - seq.size(), seq.size()) == seq)
                    : line.substr(i, seq.size()) == seq) {
                return seq.size();
            }
        }
        return 0;
    };
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end) {
        const std::size_t n = breakAt(begin, false);
        if (n == 0) {
            break;
        }
        begin += n;
    }
    while (end > begin) {
        const std::size_t n = breakAt(end - 1, true);
        if (n == 0 || end - n < begin) {
            break;
        }
        end -= n;
    }
    return std::string(line.substr(begin, end - begin));
}

} // namespace

std::shared_ptr<BatteryMenuViewModel>
BatteryMenuViewModel::create(BatteryMenuViewModelDependencies deps) {
    return std::make_shared<BatteryMenuViewModel>(PrivateTag{}, std::move(deps));
}

BatteryMenuViewModel::BatteryMenuViewModel(PrivateTag, BatteryMenuViewModelDependencies deps)
    : main_(*deps.mainExecutor), coordinatorQueue_(deps.coordinatorQueue),
      backgroundQueue_(deps.backgroundQueue), clock_(*deps.clock), sampling_(deps.sampling),
      sharedSnapshotHistory_(deps.sharedSnapshotHistory), daemonInstaller_(deps.daemonInstaller),
      frontendAggregationStore_(deps.frontendAggregationStore),
      componentProfiler_(*deps.componentProfiler), lowPowerModeState_(deps.lowPowerModeState),
      notificationCenter_(*deps.notificationCenter), deps_(std::move(deps)),
      snapshot_(emptySnapshot(clock_.now())), telemetryState_(initialTelemetryState()),
      liveSurfaceState_(LiveSurfaceState::empty()),
      estimateTrackingReport_(EstimateTrackingReport::empty()),
      systemLowPowerModeEnabled_(lowPowerModeState_->isLowPowerModeEnabled()),
      statusBarRenderStore_(StatusBarRenderState{std::nullopt, 0.0, telemetryState_},
                            &componentProfiler_,
                            std::string(BenchmarkComponent::appUIStatusBarApplyState)),
      popoverRenderStore_(PopoverRenderState::makeEmpty(systemLowPowerModeEnabled_),
                          &componentProfiler_,
                          std::string(BenchmarkComponent::appUIPopoverApplyState)),
      detailsLiveRenderStore_(DetailsLiveRenderState::makeEmpty(clock_.now()), &componentProfiler_,
                              std::string(BenchmarkComponent::appUIDetailsLiveApplyState)),
      detailsHistoryRenderStore_(DetailsHistoryRenderState{0}, &componentProfiler_,
                                 std::string(BenchmarkComponent::appUIDetailsHistoryApplyState)),
      startupCorrelationID_(componentProfiler_.makeCorrelationID("startup")),
      history_(deps_.bundleIdentifierPrefix), cachedHourSummary_(FrontendHourSummary::empty()),
      cachedPopoverSummary_(CachedPopoverSummary::empty()) {
    firstHistoryLoadSpan_ = componentProfiler_.beginSpan(
        BenchmarkComponent::appStartupFirstHistoryLoad, std::nullopt, startupCorrelationID_);
    firstLiveSnapshotSpan_ = componentProfiler_.beginSpan(
        BenchmarkComponent::appStartupFirstLiveSnapshot, std::nullopt, startupCorrelationID_);
    applyRuntimeLogPolicy();
    applyVisibleRenderStates(startupCorrelationID_, true);
}

BatteryMenuViewModel::~BatteryMenuViewModel() {
    timer_.cancel();
    for (auto& [id, task] : dismissedProcessRowResetTasks_) {
        task.cancel();
    }
}

void BatteryMenuViewModel::start() {
    if (started_) {
        return;
    }
    started_ = true;
    attachLogObserver();
    attachPowerStateObserver();
    attachWakeAndDisplayObservers();
    attachPollingIntervalObserver();
    postToMain([](Self& self) { self.runStartupTask(); });
}

void BatteryMenuViewModel::runStartupTask() {
    RuntimeLog::info(kComponent, "Initializing helper + storage.");
    configureHelper([](Self& self) {
        self.syncSamplingConfigIfNeeded(true, "initial start", [](Self& self) {
            self.initializeReadModels();
            self.refresh(false);
        });
    });
}

void BatteryMenuViewModel::initializeReadModels() {
    RuntimeLog::info(kComponent, "Using shared read-only SQLite store at " +
                                     sharedSnapshotHistory_->databasePath());
    reloadSnapshotHistory(std::nullopt);
    reloadEstimateTrackingState();
}

void BatteryMenuViewModel::postToMain(Continuation body) {
    std::weak_ptr<Self> weak = weak_from_this();
    main_.post([weak, body = std::move(body)] {
        if (auto self = weak.lock()) {
            body(*self);
        }
    });
}

std::vector<std::int32_t> BatteryMenuViewModel::refreshedTerminationTargetPIDs(
    const ProcessDrain& process, const std::vector<ProcessDrain>& subprocesses) const {
    std::set<std::string> bundleIDs;
    std::set<std::string> appPaths;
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
    std::set<std::int32_t> pids;
    if (bundleIDs.empty() && appPaths.empty()) {
        return {};
    }
    const auto applications = deps_.runningApplications ? deps_.runningApplications()
                                                        : std::vector<RunningApplicationEntry>{};
    for (const auto& application : applications) {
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

void BatteryMenuViewModel::setCollectionErrorMessage(std::optional<std::string> message) {
    publish(collectionErrorMessage_, message);
    LiveSurfaceState live = liveSurfaceState_;
    live.collectionErrorMessage = std::move(message);
    publish(liveSurfaceState_, std::move(live));
}

void BatteryMenuViewModel::terminateProcess(const ProcessDrain& process,
                                            const std::vector<ProcessDrain>& subprocesses,
                                            const std::optional<ProcessDrain>& representative) {
    const std::string rowID = process.id();
    const std::string name = processDisplayName(process);
    if (terminatingProcessRowIDs_.count(rowID) != 0) {
        RuntimeLog::warn(kTerminateComponent,
                         "Ignoring duplicate terminate click for rowID=" + rowID + " name=" + name);
        return;
    }
    // A grouped row's synthetic pid hides the member it is drawn from: without it, Quit on an
    // application with helpers would end only the helpers.
    const ProcessDrain* drawnFrom = representative ? &*representative : nullptr;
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
    auto resolvedPIDs = refreshedPIDs.empty() ? cachedPIDs : refreshedPIDs;
    // Never ask to end the system's first process or this application; the helper refuses
    // them as well.
    std::vector<std::int32_t> refusedPIDs;
    std::erase_if(resolvedPIDs, [&](std::int32_t pid) {
        const bool refused = pid <= 1 || pid == deps_.ownProcessID;
        if (refused) {
            refusedPIDs.push_back(pid);
        }
        return refused;
    });

    if (resolvedPIDs.empty()) {
        const std::string message =
            refusedPIDs.empty()
                ? "Couldn't quit " + name + ": no real process ID was available."
                : "Couldn't quit " + name + ": it is this app or the system's init process.";
        RuntimeLog::error(kTerminateComponent,
                          "No target PIDs resolved for rowID=" + rowID + " name=" + name +
                              " representativePID=" + std::to_string(process.pid) +
                              " subprocessCount=" + std::to_string(subprocesses.size()) +
                              (refusedPIDs.empty() ? "" : " refusedPIDs=" + pidList(refusedPIDs)));
        setCollectionErrorMessage(message);
        applyVisibleRenderStates(componentProfiler_.makeCorrelationID("terminate-process-no-pids"),
                                 false);
        return;
    }

    RuntimeLog::warn(kTerminateComponent,
                     "Clicked terminate for rowID=" + rowID + " name=" + name +
                         " representativePID=" + std::to_string(process.pid) +
                         " subprocessCount=" + std::to_string(subprocesses.size()) +
                         " cachedPIDs=" + pidList(cachedPIDs) + " refreshedPIDs=" +
                         pidList(refreshedPIDs) + " resolvedPIDs=" + pidList(resolvedPIDs) +
                         " helperEnabled=" + (daemonEnabled_ ? "true" : "false"));
    auto terminating = terminatingProcessRowIDs_;
    terminating.insert(rowID);
    publish(terminatingProcessRowIDs_, std::move(terminating));
    refreshCachedPopoverSummaryFromCurrentState();
    applyVisibleRenderStates(componentProfiler_.makeCorrelationID("terminate-process"), false);

    auto sampling = sampling_;
    await(
        *backgroundQueue_,
        [sampling, pids = std::move(resolvedPIDs)] { return sampling->terminateProcesses(pids); },
        [process](Self& self, ProcessTerminationResult result) {
            self.finishTerminatingProcess(process, result);
        });
}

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
        RuntimeLog::warn(kTerminateComponent,
                         "Terminate succeeded for rowID=" + rowID + " name=" + name);
        if (collectionErrorMessage_ &&
            text::containsCaseInsensitive(*collectionErrorMessage_, "couldn't quit")) {
            setCollectionErrorMessage(std::nullopt);
        }
        dismissProcessRowTemporarily(rowID);
        forcedRefresh();
        return;
    }
    setCollectionErrorMessage("Couldn't quit " + name + ": " +
                              result.message.value_or("unknown error."));
    RuntimeLog::error(kTerminateComponent, "Terminate failed for rowID=" + rowID + " name=" + name +
                                               ": " + result.message.value_or("unknown"));
    applyVisibleRenderStates(componentProfiler_.makeCorrelationID("terminate-process-error"),
                             false);
}

void BatteryMenuViewModel::dismissProcessRowTemporarily(const std::string& rowID) {
    auto dismissed = dismissedTerminatedProcessRowIDs_;
    dismissed.insert(rowID);
    publish(dismissedTerminatedProcessRowIDs_, std::move(dismissed));
    refreshCachedPopoverSummaryFromCurrentState();
    applyVisibleRenderStates(componentProfiler_.makeCorrelationID("dismiss-process"), false);
    if (auto it = dismissedProcessRowResetTasks_.find(rowID);
        it != dismissedProcessRowResetTasks_.end()) {
        it->second.cancel();
    }
    std::weak_ptr<Self> weak = weak_from_this();
    dismissedProcessRowResetTasks_[rowID] = main_.postDelayed(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(dismissedProcessRowGraceSeconds)),
        [weak, rowID] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            auto remaining = self->dismissedTerminatedProcessRowIDs_;
            remaining.erase(rowID);
            self->publish(self->dismissedTerminatedProcessRowIDs_, std::move(remaining));
            self->dismissedProcessRowResetTasks_.erase(rowID);
            self->refreshCachedPopoverSummaryFromCurrentState();
            self->applyVisibleRenderStates(
                self->componentProfiler_.makeCorrelationID("dismiss-process-reset"), false);
        });
}

void BatteryMenuViewModel::refreshEstimateTrackingReport(bool force,
                                                         const std::string& /*parentCorrelationID*/,
                                                         Continuation then) {
    const SteadyTime now = clock_.steadyNow();
    if (!force && lastEstimateReportRefreshAt_ &&
        std::chrono::duration<double>(now - *lastEstimateReportRefreshAt_).count() <
            estimateReportRefreshSeconds) {
        then(*this);
        return;
    }
    auto history = sharedSnapshotHistory_;
    await(
        *backgroundQueue_,
        [history] { return history->fetchEstimateRows(estimateReportFetchLimit); },
        [now, then](Self& self, std::vector<EstimateTrackingRow> rows) {
            self.publish(self.estimateTrackingReport_, buildEstimateTrackingReport(rows));
            self.lastEstimateReportRefreshAt_ = now;
            then(self);
        });
}

void BatteryMenuViewModel::reloadEstimateTrackingState() {
    postToMain([](Self& self) {
        auto history = self.sharedSnapshotHistory_;
        self.await(
            *self.backgroundQueue_,
            [history] { return history->fetchEstimateRows(estimateReportFetchLimit); },
            [](Self& self, std::vector<EstimateTrackingRow> rows) {
                self.publish(self.estimateTrackingReport_, buildEstimateTrackingReport(rows));
                self.lastEstimateReportRefreshAt_ = self.clock_.steadyNow();
            });
    });
}

void BatteryMenuViewModel::attachLogObserver() {
    std::weak_ptr<Self> weak = weak_from_this();
    MainExecutor* main = &main_;
    // Called on whichever thread logged: only look at the weak reference there, never own it.
    observerToken_ = notificationCenter_.observe(
        std::string(RuntimeLog::runtimeLogDidWrite), [weak, main](const Notification& note) {
            const auto line = note.userInfo.find(std::string(RuntimeLog::lineUserInfoKey));
            if (weak.expired() || line == note.userInfo.end()) {
                return;
            }
            main->post([weak, text = line->second] {
                if (auto self = weak.lock()) {
                    self->appendRuntimeLogLine(text);
                }
            });
        });
}

void BatteryMenuViewModel::appendRuntimeLogLine(const std::string& line) {
    const std::string correlationID = componentProfiler_.makeCorrelationID("runtime-log");
    componentProfiler_.measureSyncCall(
        BenchmarkComponent::appUILogsAppend, std::nullopt, correlationID,
        {{"lineLength", std::to_string(text::graphemeCount(line))}}, [&] {
            std::vector<std::string> logs = runtimeLogs_;
            logs.push_back(trimmedLineBreaks(line));
            if (logs.size() > kMaximumRuntimeLogLines) {
                logs.erase(logs.begin(),
                           logs.end() - static_cast<std::ptrdiff_t>(kMaximumRuntimeLogLines));
            }
            publish(runtimeLogs_, std::move(logs));
        });
}

void BatteryMenuViewModel::setDeveloperMode(bool enabled) {
    const bool changed = enabled != developerMode_;
    publish(developerMode_, enabled);
    if (!changed) {
        return;
    }
    applyRuntimeLogPolicy();
    applyVisibleRenderStates(componentProfiler_.makeCorrelationID("developer-mode"), false);
    postToMain([](Self& self) {
        self.syncSamplingConfigIfNeeded(true, "developer mode changed", [](Self&) {});
    });
    refresh(false);
}

void BatteryMenuViewModel::applyRuntimeLogPolicy() {
    RuntimeLog::setMinimumLevel(developerMode_ ? RuntimeLogLevel::info : RuntimeLogLevel::warn);
    RuntimeLog::setNotificationBroadcastEnabled(developerMode_);
    if (!developerMode_) {
        publish(runtimeLogs_, std::vector<std::string>{});
    }
}

void BatteryMenuViewModel::restartApplication() {
    const auto executable =
        deps_.relaunchableExecutable ? deps_.relaunchableExecutable() : std::nullopt;
    auto terminate = deps_.terminateApplication;
    MainExecutor* main = &main_;
    if (!executable) {
        RuntimeLog::warn(
            kComponent, "Restart requested outside .app bundle; terminating current process only.");
        main->post([terminate] {
            if (terminate) {
                terminate();
            }
        });
        return;
    }
    auto launch = deps_.launchApplication;
    backgroundQueue_->post([main, launch, terminate, path = *executable] {
        auto failure = launch ? launch(path) : std::optional<std::string>("no launcher");
        main->post([terminate, failure] {
            if (failure) {
                RuntimeLog::error(kComponent, "App restart failed: " + *failure);
                return;
            }
            if (terminate) {
                terminate();
            }
        });
    });
}

} // namespace voltaro
