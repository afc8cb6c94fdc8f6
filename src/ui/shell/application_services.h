#pragma once

#include "core/executors.h"
#include "platform/environment.h"
#include "viewmodel/battery_menu_view_model.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace voltaro {

class BundleInfo;
class DirectDownloadUpdaterController;

// Where the program reads the machine and keeps its data. The defaults are the machine's and the
// user's own; two environment variables replace them so the program can run against fixture
// folders (for testing): VOLTARO_SYSFS_ROOT replaces /sys (batteries, power counters, the
// platform profile) and VOLTARO_DATA_ROOT replaces the user's state folder ($XDG_STATE_HOME,
// default ~/.local/state) as the root of the data folder (history database and runtime log).
struct ApplicationEnvironment {
    static constexpr const char* sysfsRootVariable = "VOLTARO_SYSFS_ROOT";
    static constexpr const char* dataRootVariable = "VOLTARO_DATA_ROOT";

    std::string sysRoot = "/sys";
    std::optional<std::string> dataRoot;

    // Empty or relative values are ignored.
    static ApplicationEnvironment from(const Environment& environment);
    // The history database: in the replaced data folder when there is one, else in the user's.
    std::string databasePath(const Environment& environment) const;
};

// The application's one set of working parts, wired in one place: the Linux platform services,
// the sampling coordinator with its history writer, the history reader, the helper client and
// registration, the view model with the system events it reacts to, and the updater. Main thread.
class ApplicationServices {
public:
    // `terminateApplication` ends the program (the view model's restart calls it).
    ApplicationServices(const ApplicationEnvironment& environment, MainExecutor& main,
                        std::function<double()> pollingIntervalSeconds,
                        std::function<void()> terminateApplication);
    ~ApplicationServices();
    ApplicationServices(const ApplicationServices&) = delete;
    ApplicationServices& operator=(const ApplicationServices&) = delete;

    BatteryMenuViewModel& viewModel() { return *viewModel_; }
    // Writes the snapshots held for a grouped write; first thing at the program's end, so that
    // a part slow to stop cannot keep them from the history. Blocking.
    void writeHeldHistory() const {
        if (writeHeldHistory_) {
            writeHeldHistory_();
        }
    }
    DirectDownloadUpdaterController& updater() { return *updater_; }
    const std::string& databasePath() const { return databasePath_; }

private:
    // Screens added, removed or resized reach the view model as a display change.
    void watchDisplays();

    std::string databasePath_;
    std::function<void()> writeHeldHistory_;
    BackgroundExecutor updaterBackground_{1};
    std::shared_ptr<BatteryMenuViewModel> viewModel_;
    std::unique_ptr<DirectDownloadUpdaterController> updater_;
    // The display signals' receiver: gone with the services, so no signal outlives the view model.
    std::unique_ptr<QObject> displayWatch_;
};

} // namespace voltaro
