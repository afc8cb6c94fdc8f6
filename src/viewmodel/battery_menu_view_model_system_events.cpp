// Reactions to system events: power state, wake, display changes, polling interval.

#include "viewmodel/battery_menu_view_model.h"

#include "core/benchmark_component.h"
#include "core/number_format.h"
#include "runtime/runtime_log.h"
#include "viewmodel/battery_menu_view_model_internal.h"

namespace voltaro {

using view_model_internal::heldPollingInterval;
using view_model_internal::kComponent;

void BatteryMenuViewModel::attachPowerStateObserver() {
    std::weak_ptr<Self> weak = weak_from_this();
    MainExecutor* main = &main_;
    powerStateObserverToken_ = notificationCenter_.observe(
        std::string(powerStateDidChangeNotification), [weak, main](const Notification&) {
            if (weak.expired()) {
                return;
            }
            main->post([weak] {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                const std::string correlationID =
                    self->componentProfiler_.makeCorrelationID("power-state");
                self->componentProfiler_.measureSyncCall(
                    BenchmarkComponent::appUIPowerStateChange, std::nullopt, correlationID, {},
                    [&] {
                        self->publish(self->systemLowPowerModeEnabled_,
                                      self->lowPowerModeState_->isLowPowerModeEnabled());
                        self->applyVisibleRenderStates(correlationID, false);
                    });
            });
        });
}

void BatteryMenuViewModel::attachWakeAndDisplayObservers() {
    // Linux reports no wake here unless something posts it; display changes come from the
    // interface through screenParametersDidChange().
    std::weak_ptr<Self> weak = weak_from_this();
    MainExecutor* main = &main_;
    workspaceWakeObserverToken_ = notificationCenter_.observe(
        std::string(systemDidWakeNotification), [weak, main](const Notification&) {
            if (weak.expired()) {
                return;
            }
            main->post([weak] {
                if (auto self = weak.lock()) {
                    self->handleExternalSamplingInvalidation("system wake");
                }
            });
        });
}

void BatteryMenuViewModel::screenParametersDidChange() {
    postToMain([](Self& self) {
        self.handleExternalSamplingInvalidation("display configuration changed");
    });
}

void BatteryMenuViewModel::attachPollingIntervalObserver() {
    std::weak_ptr<Self> weak = weak_from_this();
    MainExecutor* main = &main_;
    pollingIntervalObserverToken_ = notificationCenter_.observe(
        std::string(pollingIntervalChangedNotification), [weak, main](const Notification&) {
            if (weak.expired()) {
                return;
            }
            main->post([weak] {
                if (auto self = weak.lock()) {
                    self->handlePollingIntervalChange();
                }
            });
        });
}

void BatteryMenuViewModel::handleExternalSamplingInvalidation(const std::string& reason) {
    RuntimeLog::info(kComponent, "Forcing refresh after " + reason + ".");
    forcedRefresh();
}

void BatteryMenuViewModel::handlePollingIntervalChange() {
    const double interval = deps_.appleSiliconPollingInterval();
    auto sampling = sampling_;
    await(
        *coordinatorQueue_,
        [sampling, interval] {
            sampling->setAppleSiliconPollingInterval(heldPollingInterval(interval));
        },
        [interval](Self& self) {
            self.currentInterval_ = interval;
            self.scheduleNextTick();
            RuntimeLog::info(kComponent, "Polling interval changed to " +
                                             numfmt::defaultTextForm(interval) + "s");
        });
}

} // namespace voltaro
