#pragma once

#include "core/clock.h"
#include "core/drain_snapshot.h"
#include "core/executors.h"
#include "core/graph_types.h"
#include "platform/low_power_mode_state.h"
#include "platform/notification_center.h"
#include "platform/system_events.h"
#include "runtime/component_profiler.h"
#include "sampling/frontend_aggregation_store.h"
#include "viewmodel/view_model_services.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voltaro {

// Everything the view model works with. forLinux() wires this machine's; tests hand in fakes.
// Pointers must outlive the view model and every task it started.
struct BatteryMenuViewModelDependencies {
    // `coveredSeconds` as DetailsDataPipeline::rebuild takes it.
    using DetailsRebuild = std::function<DetailsPipelineOutput(
        std::span<const DrainSnapshot> sourceRaw, std::span<const double> coveredSeconds,
        const DrainSnapshot& fallbackSnapshot, double windowSeconds,
        std::optional<std::int64_t> maxChartPoints)>;

    // The main thread: the view model's own code runs only there.
    MainExecutor* mainExecutor = nullptr;
    // Configuration hand-overs to the coordinator, one at a time in the order made.
    std::shared_ptr<WorkQueue> coordinatorQueue;
    // Samples, helper calls, database reads and the details pipeline.
    std::shared_ptr<WorkQueue> backgroundQueue;
    const Clock* clock = nullptr;

    std::shared_ptr<LiveSampling> sampling;
    std::shared_ptr<SnapshotHistoryReading> sharedSnapshotHistory;
    // Writes the snapshots the history writer holds for a grouped write (blocking); for the
    // program's end, before anything that may be slow to stop. None: nothing is held.
    std::function<void()> writeHeldHistory;
    std::shared_ptr<HelperInstalling> daemonInstaller;
    std::shared_ptr<FrontendAggregationStore> frontendAggregationStore;
    ComponentProfiler* componentProfiler = nullptr;
    std::shared_ptr<const LowPowerModeState> lowPowerModeState;
    // The log-line broadcast comes here, and the power-state, wake and polling-interval
    // notifications.
    NotificationCenter* notificationCenter = nullptr;
    // Wake, power-source and low-power changes, turned into those notifications once the view
    // model starts; none: only what others post.
    std::shared_ptr<SystemEventSource> systemEvents;

    // The user's polling interval in seconds (the settings store keeps it within 1 ... 60).
    std::function<double()> appleSiliconPollingInterval;
    // A whole number from 0 to 2^53 inclusive, uniformly drawn: the tick's jitter.
    std::function<std::uint64_t()> jitterDraw;
    // The bundle-identifier prefix, by which the monitor's own processes are recognised.
    std::string bundleIdentifierPrefix;
    // This process: never asked to terminate itself.
    std::int32_t ownProcessID = 0;
    // Whether a process runs as another user, which only the helper may end for this one;
    // false when unknown, and always false for root, who ends any process itself.
    std::function<bool(std::int32_t)> ownedByAnotherUser;
    // That rule, for a process of `ownerUID` (absent: unknown) and a program running as
    // `userUID`.
    static bool endingNeedsHelper(std::optional<std::uint32_t> ownerUID, std::uint32_t userUID);
    // The desktop's running applications (none on Linux).
    std::function<std::vector<RunningApplicationEntry>()> runningApplications;
    // Opens the place where the user approves the helper; nothing to open on Linux.
    std::function<void()> openHelperApprovalSettings;
    // Whether the helper serves this user (root or an administrator); absent: it does.
    std::function<bool()> helperServesUser;
    // This program runs as root, which reads the counters and ends any process itself.
    bool runsAsRoot = false;

    // Restart: the program to start again (none outside an installed bundle), how to start it
    // (none when it started, else why not; called off the main thread) and how to quit.
    std::function<std::optional<std::string>()> relaunchableExecutable;
    std::function<std::optional<std::string>(const std::string& executable)> launchApplication;
    std::function<void()> terminateApplication;

    DetailsRebuild rebuildDetails;

    // The history is written at most every this many seconds.
    static constexpr double minimumPersistIntervalSeconds = 5.0;

    // Removes what earlier builds kept beside the history database (a saved copy of the
    // aggregation, which could hold energy the history does not): only the history and its
    // journal files are kept there. The folder must be the user's own and private; nothing is
    // followed through a link.
    static void removeLeftoversBesideHistory(const std::string& databasePath);

    // This machine's: the coordinator over the Linux collectors (/proc, and batteries, RAPL and
    // the platform profile under `sysRoot`) with the helper link and the history writer, the
    // history reader of the same database, the systemd helper installer, the application's
    // profiler, the default notification centre and the details pipeline. The application
    // passes its settings' polling interval and how it quits, and sets how the helper is
    // approved (nothing by default).
    static BatteryMenuViewModelDependencies forLinux(MainExecutor& mainExecutor,
                                                     std::function<double()> pollingInterval,
                                                     std::function<void()> terminateApplication,
                                                     const std::string& sysRoot,
                                                     const std::string& databasePath);
};

} // namespace voltaro
