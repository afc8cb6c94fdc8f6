// Restarting the application.

#include "viewmodel/battery_menu_view_model.h"

#include "runtime/runtime_log.h"
#include "viewmodel/battery_menu_view_model_internal.h"

namespace voltaro {

using view_model_internal::kComponent;

// Restarts the application by launching a new copy on the background queue and then, back on the
// main executor, ending this process. Without a relaunchable executable the process just ends; if
// the launch fails, the error is logged and the process keeps running.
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
        // An empty result means the launch succeeded. A missing launcher counts as a failure, so
        // this process does not end without a replacement.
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
