#include "viewmodel/view_model_dependencies.h"

#include "platform/process_table.h"

#include "details/details_data_pipeline.h"
#include "ipc/helper_energy_counters.h"
#include "ipc/listening_socket.h"
#include "platform/administrators.h"
#include "platform/application_launcher.h"
#include "platform/bundle_info.h"
#include "platform/notification_center.h"
#include "platform/power_sources.h"
#include "runtime/app_configuration.h"
#include "sampling/snapshot_history_writer.h"
#include "sampling/xpc_battery_metrics_client.h"
#include "viewmodel/sampling_loop_policy.h"

#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {

void BatteryMenuViewModelDependencies::removeLeftoversBesideHistory(
    const std::string& databasePath) {
    const auto folder = std::filesystem::path(databasePath).parent_path();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    const bool ownPrivateFolder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
                                  st.st_uid == ::geteuid() &&
                                  (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (ownPrivateFolder) {
        // The name itself goes, whatever it is; a link is removed, not followed.
        for (const char* name : {"aggregation_state.json", "aggregation_state.json.new"}) {
            ::unlinkat(fd, name, 0);
        }
    }
    ::close(fd);
}

bool BatteryMenuViewModelDependencies::endingNeedsHelper(std::optional<std::uint32_t> ownerUID,
                                                         std::uint32_t userUID) {
    return userUID != 0 && ownerUID && *ownerUID != userUID;
}

BatteryMenuViewModelDependencies BatteryMenuViewModelDependencies::forLinux(
    MainExecutor& mainExecutor, std::function<double()> pollingInterval,
    std::function<void()> terminateApplication, const std::string& sysRoot,
    const std::string& databasePath) {
    BatteryMenuViewModelDependencies deps;
    deps.mainExecutor = &mainExecutor;
    deps.coordinatorQueue = std::make_shared<SerialWorkQueue>();
    // Helper calls may wait for the helper's time-out; enough threads that samples go on.
    deps.backgroundQueue = std::make_shared<PoolWorkQueue>(4);
    deps.clock = &SystemClock::shared();

    // Processes from /proc, batteries and power counters from `sysRoot`; counters this user
    // may not read come from the helper.
    const std::string helperService = AppConfiguration::daemonBundleIdentifier();
    SamplingCollectors collectors =
        SamplingCollectors::forLinux(std::make_unique<ipc::DirectOrHelperEnergyCounters>(
            sysRoot, ipc::socketPathForService(helperService)));
    collectors.batteryReader =
        std::make_shared<DirectBatteryStatusReader>(std::make_unique<SysfsPowerSources>(sysRoot));
    auto historyWriter =
        std::make_shared<SnapshotHistoryWriter>(minimumPersistIntervalSeconds, databasePath);
    // A damaged history that was set aside is told to the user where collection errors show.
    historyWriter->setDatabaseReplacedHandler([](const std::string& message) {
        NotificationCenter::defaultCenter().post(
            std::string(SnapshotHistoryWriter::databaseReplacedNotification),
            {{std::string(SnapshotHistoryWriter::messageUserInfoKey), message}});
    });
    historyWriter->setHistoryChangedHandler([] {
        NotificationCenter::defaultCenter().post(
            std::string(SnapshotHistoryWriter::historyChangedNotification), {});
    });
    // Snapshots are written in groups; a read first writes the group being gathered.
    historyWriter->setWriteGroupingSeconds(SnapshotHistoryWriter::applicationWriteGroupingSeconds);
    // A held group is written when due even while no snapshot comes (long polling intervals).
    historyWriter->setGroupTimer(mainExecutor);
    std::weak_ptr<SnapshotHistoryWriter> weakWriter = historyWriter;
    deps.writeHeldHistory = [weakWriter] {
        if (auto writer = weakWriter.lock()) {
            writer->flush();
        }
    };
    auto coordinator = std::make_shared<SamplingCoordinator>(
        std::make_shared<XPCBatteryMetricsClient>(helperService), std::move(collectors),
        std::move(historyWriter));
    deps.sampling = std::make_shared<CoordinatorLiveSampling>(std::move(coordinator));
    auto sharedHistory = std::make_shared<SharedSnapshotHistory>(databasePath);
    sharedHistory->setBeforeRead([weakWriter](std::optional<Date> before) {
        if (auto writer = weakWriter.lock()) {
            writer->flush(before);
        }
    });
    // A damaged page only reads meet (an index) is the writer's to deal with too.
    sharedHistory->setDamageHandler([weakWriter] {
        if (auto writer = weakWriter.lock()) {
            writer->checkForDamage();
        }
    });
    deps.sharedSnapshotHistory =
        std::make_shared<SharedSnapshotHistoryReading>(std::move(sharedHistory));
    deps.daemonInstaller =
        std::make_shared<MetricsDaemonInstallerHelper>(std::make_shared<MetricsDaemonInstaller>());
    deps.frontendAggregationStore = std::make_shared<FrontendAggregationStore>();
    removeLeftoversBesideHistory(databasePath);
    deps.componentProfiler = &ComponentProfiler::shared(BenchmarkProcessKind::app);
    deps.lowPowerModeState = std::make_shared<PlatformProfileLowPowerModeState>(sysRoot);
    deps.notificationCenter = &NotificationCenter::defaultCenter();

    deps.appleSiliconPollingInterval = std::move(pollingInterval);
    auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
    deps.jitterDraw = [generator] {
        std::uniform_int_distribution<std::uint64_t> draw(0, SamplingLoop::jitterDrawMaximum);
        return draw(*generator);
    };
    deps.bundleIdentifierPrefix = AppConfiguration::bundleIdentifierPrefix();
    deps.ownProcessID = static_cast<std::int32_t>(::getpid());
    deps.ownedByAnotherUser = [](std::int32_t pid) {
        return endingNeedsHelper(LinuxProcessTable::shared().ownerUID(pid),
                                 static_cast<std::uint32_t>(::geteuid()));
    };
    deps.runningApplications = [] { return std::vector<RunningApplicationEntry>{}; };
    // Set by the application, which has the window that shows how to approve the helper.
    deps.openHelperApprovalSettings = [] {};
    // The helper's own rule and its answer, kept a few seconds: group membership may change
    // while we run, but a failure on the main thread must not read the group database each time.
    deps.helperServesUser = [] { return isAdministrator(::getuid(), ::getgid()); };
    deps.runsAsRoot = ::geteuid() == 0;

    deps.relaunchableExecutable = []() -> std::optional<std::string> {
        if (!FileBundleInfo::main().isInstalledBundle()) {
            return std::nullopt;
        }
        return ApplicationLauncher::currentExecutablePath();
    };
    deps.launchApplication = [](const std::string& executable) {
        return ApplicationLauncher::launchDetached(executable);
    };
    deps.terminateApplication = std::move(terminateApplication);

    deps.rebuildDetails = [](std::span<const DrainSnapshot> sourceRaw,
                             std::span<const double> coveredSeconds,
                             const DrainSnapshot& fallbackSnapshot, double windowSeconds,
                             std::optional<std::int64_t> maxChartPoints) {
        return DetailsDataPipeline::rebuild(sourceRaw, coveredSeconds, fallbackSnapshot,
                                            windowSeconds, maxChartPoints);
    };
    return deps;
}

} // namespace voltaro
