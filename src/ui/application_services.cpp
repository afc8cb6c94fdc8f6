/*
 * Builds the objects the application runs on and joins them into a view model and an updater. Two
 * optional roots read from environment variables decide where system readings and stored data are
 * looked for. The constructor first points the log and the database at the chosen data folder,
 * then builds the sampling coordinator with its collectors and writer, then fills the view model's
 * dependencies, and last makes the updater. The history writer and the history reader are given
 * the same database path, so the view model reads back the file the coordinator's writer is given.
 */
#include "ui/application_services.h"

#include "core/clock.h"
#include "details/details_data_pipeline.h"
#include "ipc/helper_energy_counters.h"
#include "ipc/listening_socket.h"
#include "platform/application_launcher.h"
#include "platform/bundle_info.h"
#include "platform/low_power_mode_state.h"
#include "platform/power_sources.h"
#include "platform/shared_data_folder.h"
#include "runtime/app_configuration.h"
#include "runtime/component_profiler.h"
#include "runtime/runtime_log.h"
#include "sampling/snapshot_database_location.h"
#include "sampling/xpc_battery_metrics_client.h"
#include "store/sqlite_snapshot_store_location.h"
#include "ui/helper_install_dialog.h"
#include "update/direct_download_updater_controller.h"
#include "update/system_version.h"
#include "update/updater_bundle_configuration.h"
#include "update/url_session.h"
#include "update/url_session_appcast_fetcher.h"

#include <random>
#include <unistd.h>

namespace voltaro {
namespace {

// An unset, empty or relative value counts as absent: "/tmp/x" is kept, "tmp/x" is dropped, so no
// root depends on the working directory. The empty test has to come before front(), which is
// undefined on an empty string.
std::optional<std::string> absoluteValue(const Environment& environment, const char* name) {
    auto value = environment.value(name);
    if (!value || value->empty() || value->front() != '/') {
        return std::nullopt;
    }
    return value;
}

// The history writer's minimum spacing of stored snapshots.
constexpr double minimumPersistIntervalSeconds = 5.0;

} // namespace

// Without an absolute path in its variable, sysRoot keeps the default of its member, while
// dataRoot stays empty, which the code below reads as "use the usual place".
ApplicationEnvironment ApplicationEnvironment::from(const Environment& environment) {
    ApplicationEnvironment result;
    if (auto sys = absoluteValue(environment, sysfsRootVariable)) {
        result.sysRoot = *sys;
    }
    result.dataRoot = absoluteValue(environment, dataRootVariable);
    return result;
}

// A replaced data root wins outright: the bundle and the environment are then not consulted.
std::string ApplicationEnvironment::databasePath(const BundleInfo& bundle,
                                                 const Environment& environment) const {
    if (dataRoot) {
        return SharedDataFolder(*dataRoot).filePath(SQLiteSnapshotStoreLocation::databaseFileName);
    }
    return SnapshotDatabaseLocation::defaultDatabasePath(bundle, environment);
}

// `main` is handed on by address to both the view model and the updater, so it has to live for as
// long as they use it.
ApplicationServices::ApplicationServices(const ApplicationEnvironment& environment,
                                         MainExecutor& main,
                                         std::function<double()> pollingIntervalSeconds,
                                         std::function<void()> terminateApplication) {
    const BundleInfo& bundle = FileBundleInfo::main();
    const Environment& processEnvironment = ProcessEnvironment::shared();

    if (environment.dataRoot) {
        // The runtime log's shared file follows the replaced data folder.
        RuntimeLogServices services = RuntimeLog::systemServices();
        // Path and appender are made from one folder and have to stay a pair. The other services
        // keep their system values.
        const SharedDataFolder folder(*environment.dataRoot);
        services.sharedLogPath = folder.filePath(RuntimeLog::sharedLogFileName);
        services.appendToSharedFile = RuntimeLog::sharedFileAppender(folder);
        RuntimeLog::replaceServicesForTesting(std::move(services));
    }
    databasePath_ = environment.databasePath(bundle, processEnvironment);

    // The coordinator reads this machine: processes from /proc, batteries and power counters
    // from the (possibly replaced) /sys; counters this user may not read come from the helper.
    const std::string helperService = AppConfiguration::daemonBundleIdentifier(bundle);
    // The service name is used twice, for the socket of the counters here and for the metrics
    // client below, so both reach the same helper.
    SamplingCollectors collectors =
        SamplingCollectors::forLinux(std::make_unique<ipc::DirectOrHelperEnergyCounters>(
            environment.sysRoot, ipc::socketPathForService(helperService)));
    // Replaces the reader after forLinux has built the set, and before the set is moved into the
    // coordinator.
    collectors.batteryReader = std::make_shared<DirectBatteryStatusReader>(
        std::make_unique<SysfsPowerSources>(environment.sysRoot));
    auto writer =
        std::make_shared<SnapshotHistoryWriter>(minimumPersistIntervalSeconds, databasePath_);
    auto helperClient = std::make_shared<XPCBatteryMetricsClient>(helperService);
    auto coordinator =
        std::make_shared<SamplingCoordinator>(helperClient, std::move(collectors), writer);

    BatteryMenuViewModelDependencies deps;
    deps.mainExecutor = &main;
    deps.coordinatorQueue = std::make_shared<SerialWorkQueue>();
    deps.backgroundQueue = std::make_shared<PoolWorkQueue>(2);
    deps.clock = &SystemClock::shared();
    deps.sampling = std::make_shared<CoordinatorLiveSampling>(coordinator);
    deps.sharedSnapshotHistory = std::make_shared<SharedSnapshotHistoryReading>(
        std::make_shared<SharedSnapshotHistory>(databasePath_));
    auto installer = std::make_shared<MetricsDaemonInstaller>();
    // The commands depend only on where this bundle lives, so they are made once.
    const std::string installCommand = installer->installCommand();
    // The installer pointer is empty after this move, so the install command has to be taken from
    // it beforehand.
    deps.daemonInstaller = std::make_shared<MetricsDaemonInstallerHelper>(std::move(installer));
    deps.frontendAggregationStore = std::make_shared<FrontendAggregationStore>();
    deps.componentProfiler = &ComponentProfiler::shared(BenchmarkProcessKind::app);
    deps.lowPowerModeState =
        std::make_shared<PlatformProfileLowPowerModeState>(environment.sysRoot);
    deps.notificationCenter = &NotificationCenter::defaultCenter();
    deps.appleSiliconPollingInterval = std::move(pollingIntervalSeconds);
    // The engine sits behind a shared pointer so that copies of this function go on with one
    // sequence instead of each repeating it. It has no lock, so two draws must not overlap. Both
    // ends of the range can be drawn.
    deps.jitterDraw = [engine = std::make_shared<std::mt19937_64>(std::random_device{}())] {
        return std::uniform_int_distribution<std::uint64_t>(0, SamplingLoop::jitterDrawMaximum)(
            *engine);
    };
    deps.bundleIdentifierPrefix = AppConfiguration::bundleIdentifierPrefix(bundle);
    deps.ownProcessID = static_cast<std::int32_t>(::getpid());
    deps.runningApplications = [] { return std::vector<RunningApplicationEntry>{}; };
    // The helper is approved by installing its units as root: the window shows how.
    deps.openHelperApprovalSettings = [installCommand] { showHelperInstallDialog(installCommand); };
    // Captures the object that FileBundleInfo::main() returned, not the local name for it, so the
    // reference outlives the constructor. A bundle that is not installed has nothing to relaunch.
    deps.relaunchableExecutable = [&bundle]() -> std::optional<std::string> {
        if (!bundle.isInstalledBundle()) {
            return std::nullopt;
        }
        return ApplicationLauncher::currentExecutablePath();
    };
    deps.launchApplication = [](const std::string& executable) {
        return ApplicationLauncher::launchDetached(executable);
    };
    deps.terminateApplication = std::move(terminateApplication);
    deps.rebuildDetails = [](std::span<const DrainSnapshot> sourceRaw,
                             const DrainSnapshot& fallbackSnapshot, double windowSeconds,
                             std::optional<std::int64_t> maxChartPoints) {
        return DetailsDataPipeline::rebuild(sourceRaw, fallbackSnapshot, windowSeconds,
                                            maxChartPoints);
    };
    // deps is given away here, so each dependency has to be set above this line.
    viewModel_ = BatteryMenuViewModel::create(std::move(deps));

    UpdaterServices updaterServices;
    updaterServices.mainExecutor = &main;
    // Passed by address: this member has to outlive the updater's use of it.
    updaterServices.backgroundExecutor = &updaterBackground_;
    updaterServices.systemVersion = std::make_shared<KernelSystemVersionReader>();
    updater_ = std::make_unique<DirectDownloadUpdaterController>(
        UpdaterBundleConfiguration::make(bundle, processEnvironment),
        std::make_shared<URLSessionAppcastFetcher>(CurlUrlSession::shared()),
        std::move(updaterServices));
}

// Defined where the updater's type is complete, which a unique_ptr needs to delete what it holds.
ApplicationServices::~ApplicationServices() = default;

} // namespace voltaro
