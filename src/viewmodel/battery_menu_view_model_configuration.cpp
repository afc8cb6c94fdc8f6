// The sampling configuration and the surfaces' visibility that selects it.

#include "viewmodel/battery_menu_view_model.h"

#include "core/number_format.h"
#include "runtime/heap_release.h"
#include "runtime/runtime_log.h"
#include "viewmodel/battery_menu_view_model_internal.h"

#include <utility>

namespace voltaro {

using view_model_internal::heldPollingInterval;
using view_model_internal::kComponent;

SamplingConfig BatteryMenuViewModel::currentSamplingConfig() const {
    SamplingMode mode = SamplingMode::background;
    if (burstModeUntil_ && clock_.now() < *burstModeUntil_) {
        mode = SamplingMode::burst;
    } else if (popoverVisible_ || detailsVisible_) {
        mode = SamplingMode::interactive;
    }
    return SamplingConfig(1, 5, developerMode_, mode, 1, 1, 1, 1, 30, 30, isOnBatteryPower_);
}

void BatteryMenuViewModel::syncSamplingConfigIfNeeded(bool force, std::string reason,
                                                      Continuation then) {
    const SamplingConfig config = currentSamplingConfig();
    if (!force && lastSentConfig_ && *lastSentConfig_ == config) {
        then(*this);
        return;
    }
    // Set before the hand-over, so a later call compares against what is on its way.
    lastSentConfig_ = config;
    const double pollingInterval = deps_.appleSiliconPollingInterval();
    auto sampling = sampling_;
    // The coordinator queue runs hand-overs one at a time in the order they were made.
    await(
        *coordinatorQueue_,
        [sampling, config, pollingInterval] {
            sampling->setAppleSiliconPollingInterval(heldPollingInterval(pollingInterval));
            sampling->start(config);
        },
        [reason = std::move(reason), config, pollingInterval, then](Self& self) {
            const std::string interval = numfmt::fixed(pollingInterval, 1);
            RuntimeLog::info(kComponent, "Applied live sampling config (" + reason + "): mode=" +
                                             std::string(rawValue(config.samplingMode())) +
                                             ", interval=" + interval +
                                             "s, appleSiliconInterval=" + interval + "s");
            then(self);
        });
}

void BatteryMenuViewModel::setSamplingActivity(std::optional<bool> popoverVisible,
                                               std::optional<bool> detailsVisible) {
    if (popoverVisible.value_or(true) == false || detailsVisible.value_or(true) == false) {
        noteUserActed(); // closing the surface that showed an error is reading it
    }
    if (popoverVisible) {
        popoverVisible_ = *popoverVisible;
    }
    if (detailsVisible) {
        if (detailsVisible_ && !*detailsVisible) {
            // The week's row order kept for the next reload is not needed until it opens again.
            // The pages go back behind it, and behind any read the window left queued, which a
            // hand-back timed on the main thread can run ahead of.
            backgroundQueue_->post([history = sharedSnapshotHistory_] {
                if (history) {
                    history->releaseReadCaches();
                }
                releaseFreedHeapMemory();
            });
        }
        detailsVisible_ = *detailsVisible;
    }
    applyVisibleRenderStates(componentProfiler_.makeCorrelationID("sampling-activity"),
                             popoverVisible_ || detailsVisible_);
    postToMain([](Self& self) {
        self.syncSamplingConfigIfNeeded(false, "sampling activity changed", [](Self&) {});
    });
}

} // namespace voltaro
