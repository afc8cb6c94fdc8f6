/*
 * Settles where the program reads the machine and keeps its data, then builds its parts in
 * dependency order. The log and the database path are settled first, so what is built afterwards
 * uses the chosen folders. The view model comes next, then the display watch that refers to it,
 * and the updater last, given the main executor passed in and a background executor owned here.
 * The executor passed in must outlive this object, since the updater gets a plain pointer to it.
 */
#include "ui/shell/application_services.h"

#include "platform/bundle_info.h"
#include "platform/shared_data_folder.h"
#include "platform/system_events.h"
#include "runtime/app_configuration.h"
#include "runtime/runtime_log.h"
#include "sampling/snapshot_database_location.h"
#include "store/sqlite_snapshot_store_location.h"
#include "ui/shell/display_change_watch.h"
#include "ui/shell/helper_install_dialog.h"
#include "update/direct_download_updater_controller.h"
#include "update/system_version.h"
#include "update/updater_bundle_configuration.h"
#include "update/url_session.h"
#include "update/url_session_appcast_fetcher.h"

namespace voltaro {
namespace {

// An unset, empty or relative value gives nothing, so the caller keeps its default: "/tmp/sys" is
// taken, "tmp/sys" is not.
std::optional<std::string> absoluteValue(const Environment& environment, const char* name) {
    auto value = environment.value(name);
    if (!value || value->empty() || value->front() != '/') {
        return std::nullopt;
    }
    return value;
}

} // namespace

ApplicationEnvironment ApplicationEnvironment::from(const Environment& environment) {
    ApplicationEnvironment result;
    if (auto sys = absoluteValue(environment, sysfsRootVariable)) {
        result.sysRoot = *sys;
    }
    result.dataRoot = absoluteValue(environment, dataRootVariable);
    return result;
}

std::string ApplicationEnvironment::databasePath(const Environment& environment) const {
    if (dataRoot) {
        return SharedDataFolder(*dataRoot).filePath(SQLiteSnapshotStoreLocation::databaseFileName);
    }
    return SnapshotDatabaseLocation::defaultDatabasePath(environment);
}

ApplicationServices::ApplicationServices(const ApplicationEnvironment& environment,
                                         MainExecutor& main,
                                         std::function<double()> pollingIntervalSeconds,
                                         std::function<void()> terminateApplication) {
    const BundleInfo& bundle = FileBundleInfo::main();
    const Environment& processEnvironment = ProcessEnvironment::shared();

    if (environment.dataRoot) {
        // The runtime log's shared file follows the replaced data folder.
        RuntimeLogServices services = RuntimeLog::systemServices();
        const SharedDataFolder folder(*environment.dataRoot);
        // The path and the appender are built from the same folder and must stay together; the
        // other services remain the system's.
        services.sharedLogPath = folder.filePath(RuntimeLog::sharedLogFileName);
        services.appendToSharedFile = RuntimeLog::sharedFileAppender(folder);
        RuntimeLog::replaceServicesForTesting(std::move(services));
    }
    databasePath_ = environment.databasePath(processEnvironment);

    BatteryMenuViewModelDependencies deps = BatteryMenuViewModelDependencies::forLinux(
        main, std::move(pollingIntervalSeconds), std::move(terminateApplication),
        environment.sysRoot, databasePath_);
    // The helper is approved by installing its units as root: the window shows how. The
    // commands depend only on where this bundle lives, so they are made once.
    deps.openHelperApprovalSettings = [steps = MetricsDaemonInstaller().installSteps()] {
        showHelperInstallDialog(steps);
    };
    deps.systemEvents = makeLinuxSystemEventSource(environment.sysRoot);
    // Has to be copied here, because the next line moves deps away.
    writeHeldHistory_ = deps.writeHeldHistory;
    viewModel_ = BatteryMenuViewModel::create(std::move(deps));
    watchDisplays();

    UpdaterServices updaterServices;
    updaterServices.mainExecutor = &main;
    // updaterBackground_ is declared before updater_, so it is destroyed after the updater that
    // was given this pointer.
    updaterServices.backgroundExecutor = &updaterBackground_;
    updaterServices.systemVersion = std::make_shared<KernelSystemVersionReader>();
    updater_ = std::make_unique<DirectDownloadUpdaterController>(
        UpdaterBundleConfiguration::make(bundle, processEnvironment),
        std::make_shared<URLSessionAppcastFetcher>(CurlUrlSession::shared()),
        std::move(updaterServices));
}

// Defined here, where DirectDownloadUpdaterController is a complete type; the header only
// forward-declares it, and unique_ptr needs the full type to delete it.
ApplicationServices::~ApplicationServices() = default;

void ApplicationServices::watchDisplays() {
    displayWatch_ = std::make_unique<QObject>();
    // A weak pointer keeps the watch from extending the view model's life; a signal that comes
    // after it is gone does nothing.
    const std::weak_ptr<BatteryMenuViewModel> weak = viewModel_;
    watchDisplayChanges(displayWatch_.get(), [weak] {
        if (auto model = weak.lock()) {
            model->screenParametersDidChange();
        }
    });
}

} // namespace voltaro
