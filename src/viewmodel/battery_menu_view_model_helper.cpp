// Helper registration and repair, and Low Power Mode through the helper.

#include "viewmodel/battery_menu_view_model.h"

#include "core/benchmark_component.h"
#include "runtime/runtime_log.h"
#include "viewmodel/battery_menu_view_model_internal.h"

namespace voltaro {

using view_model_internal::kComponent;

namespace {

// Registers the helper, pings it, repairs it once when it stays silent, and switches Low Power
// Mode through it. Blocking calls run on the background queue and their continuations update the
// published state. Two fields must be kept apart: registrationState_ holds what the installer
// reported, while daemonEnabled_ also drops to false when a ping fails, so the helper can be
// registered yet not usable. Startup and a failed switch share the same repair, and a switch ends
// by either confirming the new state or reverting it with an error that names the cause.
constexpr std::string_view kInstallerComponent = "HelperInstaller";
// Also the mark by which clearLowPowerModeErrorAnsweredBy recognises its own errors, so every Low
// Power Mode error must begin with it.
constexpr std::string_view kLowPowerFailure = "Couldn't switch Low Power Mode: ";

// The user reads what to do; the installer's details (paths, system errors) are in its log.
std::string userRegistrationMessage(const MetricsDaemonInstallResult& result) {
    switch (result.state) {
    case MetricsDaemonInstallState::enabled:
        return "The helper is installed and enabled.";
    case MetricsDaemonInstallState::requiresApproval:
        return "The helper is not installed. An administrator installs it with the commands "
               "that Fix shows; then restart the app.";
    case MetricsDaemonInstallState::notPackaged:
        return "Running outside the app's folder, so the helper is not used.";
    case MetricsDaemonInstallState::missingPlist:
        return "The app's folder lacks the helper's service files; lay it out again.";
    case MetricsDaemonInstallState::registrationFailed:
        // Shares the general sentence after the switch, which also covers a value outside the
        // enumerators.
        break;
    }
    return "The helper could not be set up; the log has the details.";
}

// The text must already end its sentence: "It does not answer." with the line "timed out" becomes
// "It does not answer. Its last error: timed out". An empty line leaves the text as it is.
std::string withErrorLine(std::string text, const std::string& line) {
    return line.empty() ? text : text + " Its last error: " + line;
}

} // namespace

// Where no check is supplied, the user counts as served.
bool BatteryMenuViewModel::helperServesUser() const {
    return !deps_.helperServesUser || deps_.helperServesUser();
}

// Works from the stored fields alone, so they must be set first. Before any registration result
// the optional state is empty, which compares as packaged but not enabled.
HelperAvailability BatteryMenuViewModel::helperAvailabilityNow() const {
    return helperAvailability(registrationState_ != MetricsDaemonInstallState::notPackaged,
                              systemdRunning_, helperServesUser_,
                              registrationState_ == MetricsDaemonInstallState::enabled);
}

// Returns a clause without capital or full stop, because the caller sets it between its own
// opening words and the closing stop.
std::string BatteryMenuViewModel::helperUnavailableReason(HelperTask task,
                                                          bool helperWasEnabled) const {
    // The first cause that nothing after it could mend. Without platform profiles there is
    // nothing to switch; the profiles play no part in ending processes. For someone other than an
    // administrator the helper ends nothing whatever else is mended, so for that task it comes
    // first. Without systemd there is no helper for anyone.
    constexpr std::string_view notServed =
        "the helper serves administrators only, and this user is not one";
    if (task == HelperTask::switchLowPowerMode && !platformProfile_) {
        return "this machine has no platform power profiles";
    }
    // Asked afresh, not taken from helperServesUser_, which dates from the last registration
    // result.
    const bool served = helperServesUser();
    if (task == HelperTask::endOtherUsersProcesses && !served) {
        return std::string(notServed);
    }
    if (registrationState_ == MetricsDaemonInstallState::notPackaged) {
        return "the helper is not used outside Voltaro's installed folder";
    }
    if (!systemdRunning_) {
        return "the helper needs systemd, which is not running on this machine";
    }
    if (!served) {
        return std::string(notServed);
    }
    // With no registration result yet, the answer is the same as for a helper awaiting approval:
    // not installed.
    switch (registrationState_.value_or(MetricsDaemonInstallState::requiresApproval)) {
    case MetricsDaemonInstallState::enabled:
        // helperWasEnabled is the state when the request began. A helper that was usable then has
        // failed at this one switch; one already marked unusable is reported as not answering.
        return helperWasEnabled ? "the helper did not switch it"
                                : "the helper is installed and enabled but does not answer";
    case MetricsDaemonInstallState::missingPlist:
    case MetricsDaemonInstallState::registrationFailed:
        return "the helper could not be set up";
    case MetricsDaemonInstallState::requiresApproval:
    // Already answered above; listed so that the switch names each state.
    case MetricsDaemonInstallState::notPackaged:
        break;
    }
    return "the helper is not installed";
}

// Needs daemonEnabled_ rather than the registration state, since an enabled helper that failed its
// ping cannot end anything.
bool BatteryMenuViewModel::helperEndsOtherUsersProcesses() const {
    return daemonEnabled_ && helperServesUser();
}

std::string BatteryMenuViewModel::unreachableHelperMessage() const {
    if (!helperServesUser()) {
        return "The helper serves administrators only, and this user is not one; reinstalling "
               "it changes nothing.";
    }
    return "The helper is installed and enabled but does not answer.";
}

// The one place where an installer result becomes view model state. It publishes but does not
// render, so callers apply the render states afterwards.
void BatteryMenuViewModel::applyRegistrationResult(const MetricsDaemonInstallResult& result) {
    const bool requiresApproval = result.state == MetricsDaemonInstallState::requiresApproval;
    registrationState_ = result.state;
    systemdRunning_ = result.systemdRunning;
    // Read here, not at each render: it asks the group database.
    helperServesUser_ = helperServesUser();
    // Must follow the three assignments above, as helperAvailabilityNow reads those fields and
    // would otherwise describe the previous result.
    machine_.helper = helperAvailabilityNow();
    machine_.root = deps_.runsAsRoot;
    publish(helperStatusMessage_, userRegistrationMessage(result));
    publish(helperRequiresApproval_, requiresApproval);
    // Can only keep or clear the flag, never raise it: once set by opening the approval commands,
    // it lasts until a result no longer requires approval.
    publish(helperRestartRequired_, requiresApproval && helperRestartRequired_);
    // Rests on registration alone. Callers that need a working helper ping it next and clear this
    // when no answer comes.
    daemonEnabled_ = result.state == MetricsDaemonInstallState::enabled;
}

// Goes on only as far as needed: register, ping if enabled, repair if silent, then explain. Each
// branch ends by calling the continuation, so whatever waits on startup is not held up by a
// missing helper.
void BatteryMenuViewModel::configureHelper(Continuation then) {
    auto installer = daemonInstaller_;
    await(
        *backgroundQueue_, [installer] { return installer->ensureRegistered(); },
        [then](Self& self, MetricsDaemonInstallResult result) {
            self.applyRegistrationResult(result);
            self.applyVisibleRenderStates(
                self.componentProfiler_.makeCorrelationID("helper-config"), true);
            RuntimeLog::info(kComponent, "Helper configure result: state=" +
                                             std::string(caseName(result.state)) +
                                             " message=" + result.message);
            if (result.state != MetricsDaemonInstallState::enabled) {
                then(self);
                return;
            }
            auto sampling = self.sampling_;
            self.await(
                *self.backgroundQueue_, [sampling] { return sampling->wakeDaemon(); },
                [then](Self& self, bool answered) {
                    if (answered) {
                        then(self);
                        return;
                    }
                    RuntimeLog::warn(kComponent, "Helper reported enabled at startup, but it did "
                                                 "not answer a ping. Attempting repair.");
                    self.reloadHelperXPCPath([then](Self& self, bool repaired) {
                        if (repaired) {
                            then(self);
                            return;
                        }
                        // A repair that returned no result changed nothing, so the flag would
                        // still be true from the registration above although the ping failed.
                        self.daemonEnabled_ = false;
                        if (self.registrationState_ ==
                            MetricsDaemonInstallState::requiresApproval) {
                            // The units are gone: the install advice already published stands.
                            self.applyVisibleRenderStates(
                                self.componentProfiler_.makeCorrelationID("helper-unreachable"),
                                true);
                            then(self);
                            return;
                        }
                        // The units are installed and enabled (the start-up state said so),
                        // yet the helper does not serve us: say so, not how to install it.
                        self.registrationState_ = MetricsDaemonInstallState::enabled;
                        // Replaces whatever status message the repair published, and renders only
                        // afterwards so that the new text is shown.
                        self.showUnreachableHelper([then](Self& self) {
                            self.applyVisibleRenderStates(
                                self.componentProfiler_.makeCorrelationID("helper-unreachable"),
                                true);
                            then(self);
                        });
                    });
                });
        });
}

// Passes true only when the repair reports the helper enabled and it then answers a ping. The
// caller learns of a failure in either step as false.
void BatteryMenuViewModel::reloadHelperXPCPath(std::function<void(Self&, bool)> then) {
    auto installer = daemonInstaller_;
    await(
        *backgroundQueue_, [installer] { return installer->repairEnabledHelperRegistration(); },
        [then](Self& self, std::optional<MetricsDaemonInstallResult> result) {
            // No result means no state to apply: the fields and the status message stay as they
            // were, and the caller decides what to show.
            if (!result) {
                then(self, false);
                return;
            }
            self.applyRegistrationResult(*result);
            const std::string correlationID =
                self.componentProfiler_.makeCorrelationID("helper-repair");
            // Reads daemonEnabled_ when it runs, not when it is made, so the same continuation
            // reports success after an answered ping and failure after the flag is cleared.
            const auto finish = [then, correlationID](Self& self) {
                self.applyVisibleRenderStates(correlationID, true);
                then(self, self.daemonEnabled_);
            };
            if (!self.daemonEnabled_) {
                finish(self);
                return;
            }
            auto sampling = self.sampling_;
            self.await(
                *self.backgroundQueue_, [sampling] { return sampling->wakeDaemon(); },
                [finish](Self& self, bool answered) {
                    if (answered) {
                        finish(self);
                        return;
                    }
                    // Cleared before finish runs, which would otherwise report the repair as
                    // successful. registrationState_ stays enabled, matching the message shown
                    // next.
                    self.daemonEnabled_ = false;
                    RuntimeLog::error(kComponent,
                                      "Helper repair reported enabled, but ping still failed.");
                    self.showUnreachableHelper(finish);
                });
        });
}

// Publishes the message and leaves rendering to the continuation. For a user the helper does not
// serve, the error line is not looked up and the continuation runs at once, before this call
// returns.
void BatteryMenuViewModel::showUnreachableHelper(Continuation then) {
    if (!helperServesUser()) {
        publish(helperStatusMessage_, unreachableHelperMessage());
        then(*this);
        return;
    }
    auto installer = daemonInstaller_;
    await(
        *backgroundQueue_, [installer] { return installer->lastHelperErrorLine(); },
        [then](Self& self, std::string line) {
            self.publish(self.helperStatusMessage_,
                         withErrorLine(self.unreachableHelperMessage(), line));
            then(self);
        });
}

void BatteryMenuViewModel::openHelperApprovalSettings() {
    // Set before rendering so that the restart hint appears with the commands;
    // applyRegistrationResult takes it back.
    publish(helperRestartRequired_, true);
    applyVisibleRenderStates(componentProfiler_.makeCorrelationID("helper-approval-opened"), true);
    RuntimeLog::info(kInstallerComponent, "Showing the helper's install commands for approval.");
    if (deps_.openHelperApprovalSettings) {
        deps_.openHelperApprovalSettings();
    }
}

void BatteryMenuViewModel::setSystemLowPowerMode(bool enabled) {
    // One switch at a time: further calls are dropped, not queued, until finishLowPowerModeRequest
    // clears the flag.
    if (togglingSystemLowPowerMode_) {
        return;
    }
    noteUserActed();
    // Numbers the request so that an error whose log line arrives late can tell that a newer
    // request has begun.
    const std::uint64_t request = ++lowPowerModeRequests_;
    // Kept from before the attempt, because a repair along the way can change daemonEnabled_ and
    // with it the reason given.
    const bool helperWasEnabled = daemonEnabled_;
    const std::string correlationID = componentProfiler_.makeCorrelationID("low-power-toggle");
    componentProfiler_.measureSyncCall(BenchmarkComponent::appUILowPowerToggle, std::nullopt,
                                       correlationID, {}, [&] {
                                           publish(togglingSystemLowPowerMode_, true);
                                           applyVisibleRenderStates(correlationID, false);
                                       });
    requestSystemLowPowerMode(
        enabled, [request, enabled, helperWasEnabled, correlationID](Self& self, bool succeeded) {
            self.finishLowPowerModeRequest(request, enabled, succeeded, helperWasEnabled,
                                           correlationID);
        });
}

// Makes two attempts at most: the first, and one more after a successful repair. If the helper was
// not marked enabled, a failure is final at once, as there is no registration to repair.
void BatteryMenuViewModel::requestSystemLowPowerMode(bool enabled,
                                                     std::function<void(Self&, bool)> then) {
    auto sampling = sampling_;
    auto attempt = [sampling, enabled] { return sampling->setLowPowerMode(enabled); };
    await(*backgroundQueue_, attempt, [attempt, then](Self& self, bool succeeded) {
        if (succeeded || !self.daemonEnabled_) {
            then(self, succeeded);
            return;
        }
        self.reloadHelperXPCPath([attempt, then](Self& self, bool repaired) {
            if (!repaired) {
                then(self, false);
                return;
            }
            self.await(*self.backgroundQueue_, attempt,
                       [then](Self& self, bool retried) { then(self, retried); });
        });
    });
}

// Settles the request in order: release the busy flag, check a reported failure against the
// system, then confirm or revert. For example, if on was asked for and a failure reported but the
// system reads on, it counts as success.
void BatteryMenuViewModel::finishLowPowerModeRequest(std::uint64_t request, bool enabled,
                                                     bool succeeded, bool helperWasEnabled,
                                                     const std::string& correlationID) {
    publish(togglingSystemLowPowerMode_, false);
    if (!succeeded && lowPowerModeState_->isLowPowerModeEnabled() == enabled) {
        // The helper switched it but its answer was lost (a time-out, a broken reply): the
        // system is as asked, and an error beside that switch would say otherwise.
        RuntimeLog::warn(kComponent, "The Low Power Mode request reported a failure, but the "
                                     "system reads back the state asked for.");
        succeeded = true;
    }
    if (succeeded) {
        publish(systemLowPowerModeEnabled_, enabled);
        // Set before the call below, which keeps an error whose recorded request differs. This way
        // a success also clears the error of an earlier request for the opposite state.
        lowPowerModeAskedFor_ = enabled;
        clearLowPowerModeErrorAnsweredBy(enabled, correlationID);
        applyVisibleRenderStates(correlationID, false);
        forcedRefresh();
        return;
    }
    componentProfiler_.measureSyncCall(
        BenchmarkComponent::appUILowPowerToggle, std::nullopt, correlationID,
        {{"result", "revert"}}, [&] {
            // Takes the state the system reports rather than the inverse of the request, so the
            // switch shows what is really in force.
            publish(systemLowPowerModeEnabled_, lowPowerModeState_->isLowPowerModeEnabled());
            applyVisibleRenderStates(correlationID, false);
            RuntimeLog::warn(kComponent, "Unable to toggle Low Power Mode.");
        });
    // The switch snaps back; the popover's error line says why.
    lowPowerModeAskedFor_ = enabled;
    // Worked out now, before the log is read, so that later changes to the registration cannot
    // alter the explanation of this failure.
    const std::string reason =
        helperUnavailableReason(HelperTask::switchLowPowerMode, helperWasEnabled);
    const auto show = [request, enabled, correlationID](Self& self, std::string message) {
        // A late error is stale once a newer request has started or the switch shows the state
        // this one asked for.
        if (request != self.lowPowerModeRequests_ || self.systemLowPowerModeEnabled_ == enabled) {
            return;
        }
        self.showError(std::move(message), correlationID);
    };
    // The helper's last error line is looked up only when it is enabled and serves this user;
    // otherwise the reason alone explains the failure, as in "Couldn't switch Low Power Mode: the
    // helper is not installed."
    if (registrationState_ != MetricsDaemonInstallState::enabled || !helperServesUser()) {
        show(*this, std::string(kLowPowerFailure) + reason + ".");
        return;
    }
    auto installer = daemonInstaller_;
    await(
        *backgroundQueue_, [installer] { return installer->lastHelperErrorLine(); },
        [show, reason](Self& self, std::string line) {
            show(self, withErrorLine(std::string(kLowPowerFailure) + reason + ".", line));
        });
}

// Leaves errors from other sources alone by checking the prefix. After a failed request for on, a
// call with false keeps the error and a call with true clears it; with no request recorded, either
// value clears it.
void BatteryMenuViewModel::clearLowPowerModeErrorAnsweredBy(bool enabled,
                                                            const std::string& correlationID) {
    if (!collectionErrorMessage_ || !collectionErrorMessage_->starts_with(kLowPowerFailure)) {
        return;
    }
    // A request that failed to switch it on is answered once it is on, however that came about;
    // the error would otherwise stand beside a switch that shows what was asked for.
    if (lowPowerModeAskedFor_ && *lowPowerModeAskedFor_ != enabled) {
        return;
    }
    lowPowerModeAskedFor_.reset();
    clearError(correlationID);
}

} // namespace voltaro
