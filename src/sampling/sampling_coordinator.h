#pragma once

#include "collectors/apple_silicon_power_reader.h"
#include "collectors/direct_battery_status_reader.h"
#include "collectors/hidden_workload_providers.h"
#include "collectors/power_estimators.h"
#include "collectors/process_cpu_reader.h"
#include "collectors/process_terminator.h"
#include "collectors/system_cpu_load_reader.h"
#include "core/clock.h"
#include "core/sampling_config.h"
#include "naming/process_attribution_presentation_service.h"
#include "platform/energy_counters.h"
#include "sampling/live_surface_state.h"
#include "sampling/sampling_coordinator_xpc_client.h"
#include "sampling/snapshot_history_writer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {

// The machine's readers, estimators and terminator, as the coordinator uses them.
struct SamplingCollectors {
    std::shared_ptr<const ProcessTerminating> processTerminator;
    std::shared_ptr<SystemCPULoadReader> cpuLoadReader;
    std::shared_ptr<DirectBatteryStatusReader> batteryReader;
    std::shared_ptr<AppleSiliconPowerReader> powerReader;
    std::shared_ptr<StatsSystemTotalPowerReader> statsSystemTotalReader;
    std::shared_ptr<ProcessCPUReader> processReader;
    std::shared_ptr<const DisplayPowerEstimator> displayEstimator;
    std::shared_ptr<const USBPowerEstimator> usbEstimator;
    std::shared_ptr<const CompositeHiddenWorkloadProvider> hiddenWorkloadProvider;

    // This machine's: CPU deltas and memory from <root>/proc, host load from <root>/proc/stat,
    // batteries from <root>/sys/class/power_supply, the given energy counters (RAPL, read
    // directly or through the helper), no controller keys, the docker, cloudflared and service
    // workload providers, and the direct terminator.
    static SamplingCollectors forLinux(std::unique_ptr<EnergyCounters> energyCounters,
                                       const std::string& root = "/");
};

// Produces one attributed power snapshot of the whole machine on demand: reads the collectors
// (each reused while younger than its cache age unless forced), resolves the total discharge,
// attributes it, names the processes, hands the snapshot to the history writer's queue, expands
// groups into member processes and builds the live figures. Thread-safe: sample(), start() and
// setAppleSiliconPollingInterval() run one at a time under the coordinator's lock; the helper
// operations hold no lock while the helper is asked, so samples go on meanwhile. Every
// operation blocks its caller: run it off the main thread.
class SamplingCoordinator {
public:
    static constexpr std::int64_t presentationHistoryLimit = 24;

    // Collaborators must not be null. `clock` must outlive the coordinator.
    SamplingCoordinator(
        std::shared_ptr<SamplingCoordinatorXPCClient> xpcClient,
        std::shared_ptr<const ProcessTerminating> processTerminator,
        std::shared_ptr<SystemCPULoadReader> cpuLoadReader,
        std::shared_ptr<DirectBatteryStatusReader> batteryReader,
        std::shared_ptr<AppleSiliconPowerReader> powerReader,
        std::shared_ptr<StatsSystemTotalPowerReader> statsSystemTotalReader,
        std::shared_ptr<ProcessCPUReader> processReader,
        std::shared_ptr<const DisplayPowerEstimator> displayEstimator,
        std::shared_ptr<const USBPowerEstimator> usbEstimator,
        std::shared_ptr<const CompositeHiddenWorkloadProvider> hiddenWorkloadProvider,
        std::shared_ptr<SnapshotHistoryWriter> historyWriter,
        const Clock& clock = SystemClock::shared());
    SamplingCoordinator(std::shared_ptr<SamplingCoordinatorXPCClient> xpcClient,
                        SamplingCollectors collectors,
                        std::shared_ptr<SnapshotHistoryWriter> historyWriter,
                        const Clock& clock = SystemClock::shared());

    // Replaces the configuration (the sampling mode sets the cache ages, developer mode the
    // confidence). The power source comes from the battery reading alone: a machine that
    // reports no battery is not on battery.
    bool start(const SamplingConfig& config);
    // How long energy-counter and system-total readings are reused, held to 1...60 s (NaN: 1).
    void setAppleSiliconPollingInterval(double seconds);
    double appleSiliconPollingInterval() const;

    // One live sample; never fails.
    SamplingOutput sample(bool forceImmediate);

    // Pings the helper, which starts it; true when it answered.
    bool wakeDaemon();
    // The helper's answer, unchanged.
    bool setLowPowerMode(bool enabled);
    // Ends each positive pid, ascending, directly and else through the helper.
    ProcessTerminationResult terminateProcesses(const std::vector<std::int32_t>& pids);
    // The same for processes named by their start too, as the row the user chose sampled them:
    // a pid another process took since is refused. Targets without one are named by the
    // start time the last sample (or else the process table) gives.
    ProcessTerminationResult
    terminateProcessInstances(const std::vector<ProcessTerminationTarget>& targets);

    // The whole machine's power and whether it is estimated. On battery with a discharge above
    // 0.2 W: the discharge, or the counters when they read more. Otherwise the platform counter
    // (psys) where there is one; else the counters alone (plus display and USB when the counters
    // cannot be read), estimated.
    struct TotalDischarge {
        double watts = 0.0;
        bool estimated = true;
        TotalSource source = TotalSource::none;
    };
    static TotalDischarge resolveTotalDischargeW(bool onBatteryPower,
                                                 std::optional<double> batteryDischargeW,
                                                 const SystemPowerSnapshot& power, double screenW,
                                                 double usbW);

    // The total the surfaces show: the controller's present reading when above 0.01 W, else its
    // average when above 0.01 W, else the resolved total (never below 0).
    static double currentSystemTotalW(const StatsSystemTotalSnapshot& stats, double resolvedTotalW);

    // Copies of the naming memory, for inspection.
    std::vector<DrainSnapshot> recentPresentationSnapshots() const;

private:
    using SteadyTime = std::chrono::steady_clock::time_point;
    struct CacheStamp {
        std::optional<SteadyTime> at;
        bool fresh(SteadyTime now, double maxAge) const;
    };

    double fastSourceMaxAge() const;
    SystemCPUSample cpuLoad(Date now, SteadyTime steady, bool force);
    SystemPowerSnapshot powerSnapshot(Date now, SteadyTime steady, bool force);
    StatsSystemTotalSnapshot statsSystemTotalSnapshot(Date now, SteadyTime steady, bool force);
    // The cached readings are returned by reference: they stay put while the lock is held.
    const ProcessCPUReadout& processReadout(Date now, SteadyTime steady, bool force);
    std::optional<BatteryStatusSample> batteryStatus(SteadyTime steady, bool force);
    double displayWatts(SteadyTime steady, bool force);
    double usbWatts(SteadyTime steady, bool force);
    const std::vector<HiddenWorkloadMapping>&
    hiddenMappings(SteadyTime steady, const std::vector<ProcessSample>& processes, bool force);
    DrainSnapshot annotateProcessPresentation(DrainSnapshot snapshot);

    const std::shared_ptr<SamplingCoordinatorXPCClient> xpcClient_;
    const std::shared_ptr<const ProcessTerminating> processTerminator_;
    const std::shared_ptr<SystemCPULoadReader> cpuLoadReader_;
    const std::shared_ptr<DirectBatteryStatusReader> batteryReader_;
    const std::shared_ptr<AppleSiliconPowerReader> powerReader_;
    const std::shared_ptr<StatsSystemTotalPowerReader> statsSystemTotalReader_;
    const std::shared_ptr<ProcessCPUReader> processReader_;
    const std::shared_ptr<const DisplayPowerEstimator> displayEstimator_;
    const std::shared_ptr<const USBPowerEstimator> usbEstimator_;
    const std::shared_ptr<const CompositeHiddenWorkloadProvider> hiddenWorkloadProvider_;
    const std::shared_ptr<SnapshotHistoryWriter> historyWriter_;
    const Clock& clock_;

    mutable std::mutex mutex_;
    SamplingConfig currentConfig_;
    double appleSiliconPollingInterval_ = 1.0;
    double cachedDisplayW_ = 0.0;
    double cachedUSBW_ = 0.0;
    StatsSystemTotalSnapshot cachedStatsSystemTotal_ = StatsSystemTotalSnapshot::empty();
    std::optional<BatteryStatusSample> cachedBatteryStatus_;
    // Some reading found a battery: one missing now has left.
    bool batteryFoundBefore_ = false;
    SystemCPUSample cachedCPULoadSample_;
    SystemPowerSnapshot cachedPowerSnapshot_;
    ProcessCPUReadout cachedProcessReadout_;
    std::vector<HiddenWorkloadMapping> cachedHiddenMappings_;
    // The attribution's input rows, kept from cycle to cycle for their storage.
    std::vector<ProcessSample> attributionSamples_;
    CacheStamp lastDisplayRefresh_;
    CacheStamp lastUSBRefresh_;
    CacheStamp lastStatsSystemTotalRefresh_;
    CacheStamp lastBatteryRefresh_;
    CacheStamp lastCPULoadRefresh_;
    CacheStamp lastPowerRefresh_;
    CacheStamp lastProcessRefresh_;
    CacheStamp lastHiddenRefresh_;
    ProcessAttributionPresentationService::PresentationWindow presentationWindow_{
        presentationHistoryLimit};
};

} // namespace voltaro
