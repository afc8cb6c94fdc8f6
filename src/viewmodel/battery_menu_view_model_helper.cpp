// Helper registration and repair, and Low Power Mode through the helper.

#include "viewmodel/battery_menu_view_model.h"

#include "core/benchmark_component.h"
#include "runtime/runtime_log.h"
#include "viewmodel/battery_menu_view_model_internal.h"

namespace voltaro {

using view_model_internal::kComponent;

namespace {

constexpr std::string_view kInstallerComponent = "HelperInstaller";

} // namespace

void BatteryMenuViewModel::applyRegistrationResult(const MetricsDaemonInstallResult& result) {
    const bool requiresApproval = result.state == MetricsDaemonInstallState::requiresApproval;
    publish(helperStatusMessage_, result.message);
    publish(helperRequiresApproval_, requiresApproval);
    publish(helperRestartRequired_, requiresApproval && helperRestartRequired_);
    daemonEnabled_ = result.state == MetricsDaemonInstallState::enabled;
}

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
                    RuntimeLog::warn(kComponent, "Helper reported enabled at startup, but XPC "
                                                 "ping failed. Attempting repair.");
                    self.reloadHelperXPCPath([then](Self& self, bool repaired) {
                        if (!repaired) {
                            self.publish(self.helperStatusMessage_,
                                         std::string("Privileged helper is not reachable. "
                                                     "Reinstall or approve the helper again in "
                                                     "System Settings."));
                            self.daemonEnabled_ = false;
                            self.applyVisibleRenderStates(
                                self.componentProfiler_.makeCorrelationID("helper-unreachable"),
                                true);
                        }
                        then(self);
                    });
                });
        });
}

void BatteryMenuViewModel::reloadHelperXPCPath(std::function<void(Self&, bool)> then) {
    auto installer = daemonInstaller_;
    await(
        *backgroundQueue_, [installer] { return installer->repairEnabledHelperRegistration(); },
        [then](Self& self, std::optional<MetricsDaemonInstallResult> result) {
            if (!result) {
                then(self, false);
                return;
            }
            self.applyRegistrationResult(*result);
            const std::string correlationID =
                self.componentProfiler_.makeCorrelationID("helper-repair");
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
                    if (!answered) {
                        self.daemonEnabled_ = false;
                        self.publish(self.helperStatusMessage_,
                                     std::string("Privileged helper is registered but "
                                                 "unreachable over XPC."));
                        RuntimeLog::error(kComponent,
                                          "Helper repair reported enabled, but ping still failed.");
                    }
                    finish(self);
                });
        });
}

void BatteryMenuViewModel::openHelperApprovalSettings() {
    publish(helperRestartRequired_, true);
    applyVisibleRenderStates(componentProfiler_.makeCorrelationID("helper-approval-opened"), true);
    RuntimeLog::info(kInstallerComponent,
                     "Opening System Settings -> Login Items for helper approval.");
    if (deps_.openHelperApprovalSettings) {
        deps_.openHelperApprovalSettings();
    }
}

void BatteryMenuViewModel::setSystemLowPowerMode(bool enabled) {
    if (togglingSystemLowPowerMode_) {
        return;
    }
    const std::string correlationID = componentProfiler_.makeCorrelationID("low-power-toggle");
    componentProfiler_.measureSyncCall(BenchmarkComponent::appUILowPowerToggle, std::nullopt,
                                       correlationID, {}, [&] {
                                           publish(togglingSystemLowPowerMode_, true);
                                           applyVisibleRenderStates(correlationID, false);
                                       });
    requestSystemLowPowerMode(enabled, [enabled, correlationID](Self& self, bool succeeded) {
        self.finishLowPowerModeRequest(enabled, succeeded, correlationID);
    });
}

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

void BatteryMenuViewModel::finishLowPowerModeRequest(bool enabled, bool succeeded,
                                                     const std::string& correlationID) {
    publish(togglingSystemLowPowerMode_, false);
    if (succeeded) {
        publish(systemLowPowerModeEnabled_, enabled);
        applyVisibleRenderStates(correlationID, false);
        forcedRefresh();
        return;
    }
    componentProfiler_.measureSyncCall(
        BenchmarkComponent::appUILowPowerToggle, std::nullopt, correlationID,
        {{"result", "revert"}}, [&] {
            publish(systemLowPowerModeEnabled_, lowPowerModeState_->isLowPowerModeEnabled());
            applyVisibleRenderStates(correlationID, false);
            RuntimeLog::warn(kComponent, "Unable to toggle Low Power Mode.");
        });
}

} // namespace voltaro
