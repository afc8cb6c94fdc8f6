// Reactions to system events: power state, wake, power source, display changes, polling
// interval.

#include "viewmodel/battery_menu_view_model.h"

#include "core/benchmark_component.h"
#include "core/number_format.h"
#include "runtime/runtime_log.h"
#include "viewmodel/battery_menu_view_model_internal.h"

namespace voltaro {

using view_model_internal::heldPollingInterval;
using view_model_internal::kComponent;

// Registers for low power mode changes. weak_from_this() yields an empty pointer until a
// shared_ptr owns the object, so calling this from the constructor would register an observer that
// drops each notification.
void BatteryMenuViewModel::attachPowerStateObserver() {
    std::weak_ptr<Self> weak = weak_from_this();
    MainExecutor* main = &main_;
    powerStateObserverToken_ = notificationCenter_.observe(
        std::string(powerStateDidChangeNotification), [weak, main](const Notification&) {
            // A notification that arrives after the view model is gone stops here, before the raw
            // executor pointer is used. The posted task locks again, since the view model can also
            // go away while the task waits in the queue.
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
                        // The mode is read when the task runs, not when the notification arrives,
                        // so a task that waited publishes the current mode rather than a stale
                        // one. The new value is published before the error check and the render
                        // that follow it.
                        const bool enabled = self->lowPowerModeState_->isLowPowerModeEnabled();
                        self->publish(self->systemLowPowerModeEnabled_, enabled);
                        self->clearLowPowerModeErrorAnsweredBy(enabled, correlationID);
                        self->applyVisibleRenderStates(correlationID, false);
                    });
            });
        });
}

void BatteryMenuViewModel::attachWakeAndDisplayObservers() {
    // Display changes come from the interface through screenParametersDidChange().
    std::weak_ptr<Self> weak = weak_from_this();
    MainExecutor* main = &main_;
    // Builds the callback shared by the wake and power source observers. The reason is captured by
    // value, because the callback outlives this method.
    const auto forcingRefreshAfter = [weak, main](std::string reason) {
        return [weak, main, reason](const Notification&) {
            if (weak.expired()) {
                return;
            }
            main->post([weak, reason] {
                if (auto self = weak.lock()) {
                    self->handleExternalSamplingInvalidation(reason);
                }
            });
        };
    };
    workspaceWakeObserverToken_ = notificationCenter_.observe(
        std::string(systemDidWakeNotification), forcingRefreshAfter("system wake"));
    // The forced cycle reads the battery afresh and sees the new source, so the wait for a
    // trustworthy reading starts at once instead of at the next tick.
    powerSourceObserverToken_ = notificationCenter_.observe(
        std::string(powerSourceDidChangeNotification), forcingRefreshAfter("power source changed"));
}

void BatteryMenuViewModel::startSystemEventSource() {
    // The event source is optional. Without one, this method posts none of the three
    // notifications.
    if (!deps_.systemEvents) {
        return;
    }
    // The source reports on its own threads; the centre's observers hop to the main thread.
    NotificationCenter* center = &notificationCenter_;
    SystemEventHandlers handlers;
    // The handler holds only the centre, not the view model. An event reaches the view model
    // through the observers registered by the attach methods, which look for the matching
    // notification name.
    handlers.onEvent = [center](SystemEvent event) {
        switch (event) {
        case SystemEvent::systemDidWake:
            center->post(std::string(systemDidWakeNotification));
            break;
        case SystemEvent::powerSourceDidChange:
            center->post(std::string(powerSourceDidChangeNotification));
            break;
        case SystemEvent::lowPowerModeDidChange:
            center->post(std::string(powerStateDidChangeNotification));
            break;
        }
    };
    // A source that cannot report is only logged, and the view model's state stays as it is.
    handlers.onUnavailable = [](const std::string& reason) {
        RuntimeLog::warn(kComponent, reason);
    };
    deps_.systemEvents->start(std::move(handlers));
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

// Applies a changed interval in two steps: the sampler is updated on the coordinator queue, and
// then the continuation updates the view model and its timer.
void BatteryMenuViewModel::handlePollingIntervalChange() {
    const double interval = deps_.appleSiliconPollingInterval();
    auto sampling = sampling_;
    // The interval and the sampler are captured by value, so the queued work does not reach into
    // the view model. The next tick is scheduled only after the sampler has the new setting.
    await(
        *coordinatorQueue_,
        [sampling, interval] {
            sampling->setAppleSiliconPollingInterval(heldPollingInterval(interval));
        },
        [interval](Self& self) {
            // The timer state and the log take the interval as read, while the sampler got the
            // value that heldPollingInterval made of it.
            self.currentInterval_ = interval;
            self.scheduleNextTick();
            RuntimeLog::info(kComponent, "Polling interval changed to " +
                                             numfmt::defaultTextForm(interval) + "s");
        });
}

} // namespace voltaro
