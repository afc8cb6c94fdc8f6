/*
 * Turns readings of the processor, power, processes, battery, display and USB into one attributed
 * snapshot for each call of sample, and ends processes on request. Each reading passes through a
 * cache with its own age limit, so frequent calls need not read every source again unless forced.
 * sample chooses what measures the total, has LiveAttributionMath attribute it, passes the
 * snapshot through the presentation window, hands publishable ones to the history writer and
 * builds the live surface state. mutex_ guards the configuration, the caches and the window; the
 * helper and termination calls do not take it.
 */
#include "sampling/sampling_coordinator.h"

#include "collectors/shell_runner.h"
#include "collectors/smc_reader.h"
#include "core/snapshot_publication_policy.h"
#include "core/spare_capacity.h"
#include "naming/process_attribution_presentation_service.h"
#include "platform/host_cpu_load.h"
#include "platform/power_sources.h"
#include "platform/process_table.h"
#include "runtime/runtime_log.h"
#include "sampling/live_attribution_math.h"
#include "sampling/sampling_math.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <thread>
#include <utility>

namespace voltaro {
namespace {

constexpr std::string_view kTerminateComponent = "TerminateProcess";
constexpr std::string_view kCoordinatorComponent = "SamplingCoordinator";

// hardware_concurrency gives 0 where the number is unknown; the count is kept at 1 or more.
std::int64_t processorCount() {
    const auto count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : static_cast<std::int64_t>(count);
}

// For the log: pids 12 and 40 give "[12, 40]".
std::string pidList(const std::vector<std::int32_t>& pids) {
    return "[" + fmt::format("{}", fmt::join(pids, ", ")) + "]";
}

// Trailing slashes are dropped so that the result has one separator: "/" with "proc" gives
// "/proc", and "/tmp/x//" gives "/tmp/x/proc". An empty root gives "/proc" as well.
std::string folderUnder(const std::string& root, std::string_view folder) {
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return (base == "/" ? std::string() : base) + "/" + std::string(folder);
}

} // namespace

// Builds the readers around shared parts: one shell runner, one SMC reader and one process table
// serve several of them. The energy counters pass into the power reader, which owns them from then
// on. Another `root` moves the proc and sys folders together, so the readers given them look at
// the same tree.
SamplingCollectors SamplingCollectors::forLinux(std::unique_ptr<EnergyCounters> energyCounters,
                                                const std::string& root) {
    auto shell = std::make_shared<DefaultShellRunner>();
    auto smc = std::make_shared<SMCReader>();
    const std::string procRoot = folderUnder(root, "proc");
    const std::string sysRoot = folderUnder(root, "sys");
    auto processes = std::make_shared<LinuxProcessTable>(procRoot);
    auto processReader = std::make_shared<ProcessCPUReader>(processes);
    // The services come from the units the process reader has placed its processes in.
    std::vector<std::shared_ptr<const HiddenWorkloadProviding>> providers{
        std::make_shared<DockerWorkloadProvider>(shell),
        std::make_shared<CloudflaredWorkloadProvider>(processes),
        std::make_shared<SystemdServiceProvider>(processReader)};

    SamplingCollectors collectors;
    collectors.processTerminator = std::make_shared<DefaultProcessTerminator>();
    // The host load takes the root itself, unlike the process table above, which takes the proc
    // folder.
    collectors.cpuLoadReader = std::make_shared<SystemCPULoadReader>(
        processorCount(), std::make_unique<ProcStatHostCpuLoad>(root));
    collectors.batteryReader =
        std::make_shared<DirectBatteryStatusReader>(std::make_unique<SysfsPowerSources>(sysRoot));
    collectors.powerReader = std::make_shared<AppleSiliconPowerReader>(std::move(energyCounters));
    collectors.statsSystemTotalReader =
        std::make_shared<StatsSystemTotalPowerReader>(smc, Date::now());
    // Moved from this late because SystemdServiceProvider needed its share of the same reader
    // first. As that provider depends on what the reader has sampled, sample reads the processes
    // before it asks for mappings.
    collectors.processReader = std::move(processReader);
    collectors.displayEstimator = std::make_shared<DisplayPowerEstimator>(shell, smc);
    collectors.usbEstimator = std::make_shared<USBPowerEstimator>(shell, smc);
    collectors.hiddenWorkloadProvider =
        std::make_shared<CompositeHiddenWorkloadProvider>(std::move(providers));
    return collectors;
}

SamplingCoordinator::SamplingCoordinator(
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
    std::shared_ptr<SnapshotHistoryWriter> historyWriter, const Clock& clock)
    : xpcClient_(std::move(xpcClient)), processTerminator_(std::move(processTerminator)),
      cpuLoadReader_(std::move(cpuLoadReader)), batteryReader_(std::move(batteryReader)),
      powerReader_(std::move(powerReader)),
      statsSystemTotalReader_(std::move(statsSystemTotalReader)),
      processReader_(std::move(processReader)), displayEstimator_(std::move(displayEstimator)),
      usbEstimator_(std::move(usbEstimator)),
      hiddenWorkloadProvider_(std::move(hiddenWorkloadProvider)),
      historyWriter_(std::move(historyWriter)), clock_(clock) {
    // The interval of 0 marks this as a placeholder: cpuLoad does not return it as a cached
    // reading. The processor count is already valid.
    cachedCPULoadSample_ = SystemCPUSample{0.0, processorCount(), 0.0};
}

// The collectors come by value and each member is moved out once, so the order in which the
// arguments are evaluated does not matter.
SamplingCoordinator::SamplingCoordinator(std::shared_ptr<SamplingCoordinatorXPCClient> xpcClient,
                                         SamplingCollectors c,
                                         std::shared_ptr<SnapshotHistoryWriter> historyWriter,
                                         const Clock& clock)
    : SamplingCoordinator(
          std::move(xpcClient), std::move(c.processTerminator), std::move(c.cpuLoadReader),
          std::move(c.batteryReader), std::move(c.powerReader), std::move(c.statsSystemTotalReader),
          std::move(c.processReader), std::move(c.displayEstimator), std::move(c.usbEstimator),
          std::move(c.hiddenWorkloadProvider), std::move(historyWriter), clock) {}

// Stores the configuration and starts no work of its own: readings are made when sample is called.
// A later call replaces the configuration, and the next sample uses it.
bool SamplingCoordinator::start(const SamplingConfig& config) {
    std::lock_guard lock(mutex_);
    currentConfig_ = config;
    return true;
}

void SamplingCoordinator::setAppleSiliconPollingInterval(double seconds) {
    std::lock_guard lock(mutex_);
    // NaN is caught first because std::clamp would let it through, and no cached reading is fresh
    // against a NaN limit. 0.2 becomes 1, 90 becomes 60.
    appleSiliconPollingInterval_ = std::isnan(seconds) ? 1.0 : std::clamp(seconds, 1.0, 60.0);
}

double SamplingCoordinator::appleSiliconPollingInterval() const {
    std::lock_guard lock(mutex_);
    return appleSiliconPollingInterval_;
}

// A copy made under the lock, so the caller's list does not change while sampling goes on.
std::vector<DrainSnapshot> SamplingCoordinator::recentPresentationSnapshots() const {
    std::lock_guard lock(mutex_);
    const auto window = presentationWindow_.snapshots();
    return {window.begin(), window.end()};
}

// --- Cached readers ---------------------------------------------------------------------------

bool SamplingCoordinator::CacheStamp::fresh(SteadyTime now, double maxAge) const {
    // A source not read yet has no stamp and is not fresh. The limit itself is already too old:
    // with a maximum of 0.5 s, a reading 0.49 s old is used again and one 0.5 s old is not.
    return at && std::chrono::duration<double>(now - *at).count() < maxAge;
}

// The age limit for the processor load and the process list, doubled in background mode. It reads
// currentConfig_ without locking, so mutex_ must already be held; the same goes for the cached
// readers below.
double SamplingCoordinator::fastSourceMaxAge() const {
    return currentConfig_.samplingMode() == SamplingMode::background ? 1.0 : 0.5;
}

// An interval of 0 means that no load over a span of time has been measured yet. Such a sample is
// not reused, so the next call reads again instead of waiting for it to age.
SystemCPUSample SamplingCoordinator::cpuLoad(Date now, SteadyTime steady, bool force) {
    if (!force && lastCPULoadRefresh_.fresh(steady, fastSourceMaxAge()) &&
        cachedCPULoadSample_.intervalSeconds > 0.0) {
        return cachedCPULoadSample_;
    }
    cachedCPULoadSample_ = cpuLoadReader_->sample(now);
    lastCPULoadRefresh_.at = steady;
    return cachedCPULoadSample_;
}

// The limit here is the polling interval set from outside, 1 to 60 s. As with the processor load,
// a reading without an interval is not reused: with a limit of 60 s it would otherwise stand for a
// minute.
SystemPowerSnapshot SamplingCoordinator::powerSnapshot(Date now, SteadyTime steady, bool force) {
    if (!force && lastPowerRefresh_.fresh(steady, appleSiliconPollingInterval_) &&
        cachedPowerSnapshot_.intervalSeconds > 0.0) {
        return cachedPowerSnapshot_;
    }
    cachedPowerSnapshot_ = powerReader_->sample(now);
    lastPowerRefresh_.at = steady;
    return cachedPowerSnapshot_;
}

// Unlike the two readers above, this one reuses whatever it last got, so an unavailable reading
// also stands for the polling interval.
StatsSystemTotalSnapshot SamplingCoordinator::statsSystemTotalSnapshot(Date now, SteadyTime steady,
                                                                       bool force) {
    if (!force && lastStatsSystemTotalRefresh_.fresh(steady, appleSiliconPollingInterval_)) {
        return cachedStatsSystemTotal_;
    }
    cachedStatsSystemTotal_ = statsSystemTotalReader_->sample(now);
    lastStatsSystemTotalRefresh_.at = steady;
    return cachedStatsSystemTotal_;
}

// Gives a reference into the cache, which the next refresh overwrites, so it may be used only
// while mutex_ is held. A readout without groups is not reused, however recent.
const ProcessCPUReadout& SamplingCoordinator::processReadout(Date now, SteadyTime steady,
                                                             bool force) {
    if (!force && lastProcessRefresh_.fresh(steady, fastSourceMaxAge()) &&
        !cachedProcessReadout_.groups.empty()) {
        return cachedProcessReadout_;
    }
    cachedProcessReadout_ = processReader_->sample(std::nullopt, now);
    lastProcessRefresh_.at = steady;
    return cachedProcessReadout_;
}

// An absent battery is cached like a present one, so a machine without a battery is asked at most
// once a second unless forced.
std::optional<BatteryStatusSample> SamplingCoordinator::batteryStatus(SteadyTime steady,
                                                                      bool force) {
    if (!force && lastBatteryRefresh_.fresh(steady, 1.0)) {
        return cachedBatteryStatus_;
    }
    cachedBatteryStatus_ = batteryReader_->sample();
    lastBatteryRefresh_.at = steady;
    return cachedBatteryStatus_;
}

// The display and USB estimates are kept for 5 s each, ten times the 0.5 s limit of the fast
// sources.
double SamplingCoordinator::displayWatts(SteadyTime steady, bool force) {
    if (!force && lastDisplayRefresh_.fresh(steady, 5.0)) {
        return cachedDisplayW_;
    }
    cachedDisplayW_ = nonNegative(displayEstimator_->estimateWatts());
    lastDisplayRefresh_.at = steady;
    return cachedDisplayW_;
}

double SamplingCoordinator::usbWatts(SteadyTime steady, bool force) {
    if (!force && lastUSBRefresh_.fresh(steady, 5.0)) {
        return cachedUSBW_;
    }
    cachedUSBW_ = usbEstimator_->estimateWatts();
    lastUSBRefresh_.at = steady;
    return cachedUSBW_;
}

// The longest limit, 30 s. `processes` is used when a new discovery runs and ignored otherwise, so
// the mappings may be up to 30 s older than the process list they are joined with. The reference
// is into the cache and needs mutex_ held.
const std::vector<HiddenWorkloadMapping>&
SamplingCoordinator::hiddenMappings(SteadyTime steady, const std::vector<ProcessSample>& processes,
                                    bool force) {
    if (!force && lastHiddenRefresh_.fresh(steady, 30.0)) {
        return cachedHiddenMappings_;
    }
    cachedHiddenMappings_ = hiddenWorkloadProvider_->discoverMappings(processes);
    lastHiddenRefresh_.at = steady;
    return cachedHiddenMappings_;
}

// --- One sample -------------------------------------------------------------------------------

SamplingCoordinator::TotalDischarge SamplingCoordinator::resolveTotalDischargeW(
    bool onBatteryPower, std::optional<double> batteryDischargeW, const SystemPowerSnapshot& power,
    double screenW, double usbW) {
    // The energy counters cover the processor package and memory only, never the display,
    // storage, radios or the rest of the board: they are the whole machine only when nothing
    // better is known. With counters the display and USB figures are not added (they have no
    // reading of their own here).
    const bool directPower = power.supported && power.intervalSeconds > 0.0;
    // Without counters the display and USB figures are added where they are 0 or more; a negative
    // one or NaN adds nothing. Tracked 0 W, display 3 W and USB -1 W give 3 W.
    const double counted =
        directPower ? nonNegative(power.totalTrackedW)
                    : nonNegative(power.totalTrackedW + (screenW >= 0.0 ? screenW : 0.0) +
                                  (usbW >= 0.0 ? usbW : 0.0));
    // The same call decides the figure and the source reported with it, so the surfaces cannot
    // name a source other than the one used.
    const TotalSource source =
        totalSource(onBatteryPower, batteryDischargeW, power.systemW, directPower);
    switch (source) {
    case TotalSource::discharge:
        // Relies on totalSource naming the discharge only when batteryDischargeW holds a value, as
        // does the next case for systemW. The larger figure wins, so the total does not fall below
        // the parts already counted: a discharge of 6 W beside 8 W of counters gives 8 W.
        return {std::max(counted, *batteryDischargeW), false, source};
    case TotalSource::platformCounter:
        return {std::max(counted, *power.systemW), false, source};
    case TotalSource::countersEstimate:
    case TotalSource::none:
        break;
    }
    // Both remaining sources are flagged as estimates; the source tells whether the counters stand
    // behind the figure.
    return {counted, true, source};
}

// Takes the first figure that says something: the instantaneous one, then the average, then the
// total resolved for the attribution. A figure of 0.01 W or less counts as no reading, so 0 W now
// with an average of 7.2 W gives 7.2 W.
double SamplingCoordinator::currentSystemTotalW(const StatsSystemTotalSnapshot& stats,
                                                double resolvedTotalW) {
    const double instantaneous = nonNegative(stats.instantaneousW);
    const double average = nonNegative(stats.averageW);
    if (instantaneous > 0.01) {
        return instantaneous;
    }
    return average > 0.01 ? average : nonNegative(resolvedTotalW);
}

// Adds to the shared window, so it must run once for each sample, in time order and with mutex_
// held.
DrainSnapshot SamplingCoordinator::annotateProcessPresentation(DrainSnapshot snapshot) {
    return presentationWindow_.append(std::move(snapshot));
}

SamplingOutput SamplingCoordinator::sample(bool forceImmediate) {
    // Held to the end, since the process readout and the mappings below are references into the
    // caches, and a second sample running beside this one could replace them.
    std::lock_guard lock(mutex_);
    // One pair of times serves the whole cycle: `now` dates the readings, while `steady` measures
    // the age of the caches, so setting the wall clock makes no cached reading look fresh or
    // stale.
    const Date now = clock_.now();
    const auto steady = clock_.sinceBootNow();

    const auto cpu = cpuLoad(now, steady, forceImmediate);
    const auto power = powerSnapshot(now, steady, forceImmediate);
    const auto statsTotal = statsSystemTotalSnapshot(now, steady, forceImmediate);
    const auto& readout = processReadout(now, steady, forceImmediate);
    const auto battery = batteryStatus(steady, forceImmediate);
    const double displayW = displayWatts(steady, forceImmediate);
    const double usbW = usbWatts(steady, forceImmediate);
    // Comes after the process readout, whose raw processes a new discovery searches.
    const auto& mappings = hiddenMappings(steady, readout.rawProcesses, forceImmediate);

    // The battery reading comes from the power supplies themselves: without one the machine
    // has no battery (or tells nothing of its supplies), so it cannot be running on one.
    const bool onBattery =
        battery ? !(battery->isCharging || battery->externalPowerConnected) : false;
    // A battery that reports no discharge passes an absent figure, as does a machine without a
    // battery.
    const auto total = resolveTotalDischargeW(
        onBattery, battery ? battery->dischargeWatts : std::nullopt, power, displayW, usbW);

    // Copied over the last cycle's samples, whose storage (the list, most names) fits again.
    std::vector<ProcessSample>& samples = attributionSamples_;
    releaseSpareCapacity(samples, readout.groups.size());
    samples.resize(readout.groups.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Each group goes into the attribution as one process, its representative. The members
        // come back in expandWithMemberProcesses.
        samples[i] = readout.groups[i].representativeProcess;
    }
    // Must stay the same test as in resolveTotalDischargeW: the display and USB watts are added to
    // the counted figure there exactly when they are handed to the attribution below.
    const bool directPower = power.supported && power.intervalSeconds > 0.0;
    // A reading of the whole machine: the battery's discharge or the platform counter.
    const bool hasSystemPower = !total.estimated;

    LiveAttributionMath::Inputs inputs;
    inputs.timestamp = now;
    inputs.totalDischargeW = total.watts;
    inputs.processes = samples;
    // With working counters these are 0, because the counted figure does not include them;
    // attributing them as well would give out watts that no reading here stands for.
    inputs.screenW = directPower ? 0.0 : displayW;
    inputs.usbW = directPower ? 0.0 : usbW;
    inputs.cpuPackageW = power.cpuW;
    inputs.gpuW = power.gpuW;
    inputs.aneW = power.aneW;
    inputs.dramW = power.dramW;
    inputs.memoryFabricW = power.memoryFabricW;
    inputs.ramW = power.ramW;
    inputs.pciW = power.pciW;
    inputs.systemCPUBusyFraction = cpu.busyFraction;
    inputs.logicalCPUCount = cpu.logicalCPUCount;
    // The two sources are cached separately and can cover different spans; the longer one is used,
    // so 0.5 s and 1.0 s give 1.0 s.
    inputs.sampleIntervalSeconds = std::max(readout.intervalSeconds, cpu.intervalSeconds);
    inputs.hiddenMappings = mappings;
    inputs.developerMode = currentConfig_.developerMode();
    auto snapshot = LiveAttributionMath::buildSnapshot(inputs);

    // Filled by position, so the values must follow the order of the fields in SourceTelemetry. A
    // processor power of 0.01 W or less counts as no reading, the threshold currentSystemTotalW
    // also uses.
    snapshot.telemetry = SourceTelemetry{power.supported,
                                         static_cast<std::int64_t>(readout.rawProcesses.size()),
                                         power.cpuW > 0.01,
                                         hasSystemPower || statsTotal.available,
                                         total.estimated,
                                         true,
                                         true};

    // Goes to the live surface state only. The attribution above used total.watts, so the two can
    // differ whenever the stats reader has a figure of its own.
    const double systemTotalW = currentSystemTotalW(statsTotal, total.watts);

    snapshot.powerContext = PowerUsageContext{
        onBattery, battery ? std::optional<double>(battery->levelPercent) : std::nullopt};
    snapshot.batteryStatus = battery;

    auto annotated = annotateProcessPresentation(std::move(snapshot));
    // The writer stores only publishable snapshots: others need no copy and no hand-off.
    if (historyWriter_ && SnapshotPublicationPolicy::decision(annotated) ==
                              SnapshotPublicationDecision::publishable) {
        // Runs before the snapshot is moved from below, after which `annotated` no longer holds
        // usable content. Being without a writer is allowed: the sample is then made but not
        // stored.
        historyWriter_->schedulePersist(annotated, forceImmediate);
    }
    // Comes after the hand-off to the writer, so the history receives the groups without the
    // member processes added here.
    auto expanded = LiveSurface::expandWithMemberProcesses(std::move(annotated), readout.groups);
    // The window has already been given this cycle's snapshot by annotateProcessPresentation, so
    // the surface state is built with the current sample in place.
    auto live = LiveSurface::buildLiveSurfaceState(expanded, presentationWindow_.snapshots(),
                                                   systemTotalW, displayW, usbW);

    SamplingOutput output;
    // Moved only now because buildLiveSurfaceState above still had to read it.
    output.snapshot = std::move(expanded);
    output.liveSurfaceState = std::move(live);
    output.usedDaemonSnapshot = true;
    output.helperXPCAvailable = false;
    // Supported counters are reported as readable; otherwise the reader's own access value says
    // why there are none, for example that only root may read them.
    output.energyCounters = power.supported ? EnergyCounterAccess::readable : power.access;
    output.totalEstimated = total.estimated;
    // Only the fields the readings can answer are filled in. The helper, the platform profile and
    // root keep the defaults of MachineDescription here, so they are not findings of this sample.
    output.machine.battery = batteryPresence(battery.has_value(), onBattery, batteryFoundBefore_);
    // Once true it stays true, so a battery found in one cycle and missing in a later one is told
    // apart from a machine that has shown none.
    batteryFoundBefore_ = batteryFoundBefore_ || battery.has_value();
    output.machine.total = total.source;
    output.machine.counters = output.energyCounters;
    // Without supported counters both zones are false, whatever the reader's zone flags say.
    output.machine.graphicsZone = power.supported && power.graphicsCounted;
    output.machine.memoryZone = power.supported && power.memoryCounted;
    output.screenModelAvailable = true;
    output.usbModelAvailable = true;
    return output;
}

// --- Helper operations ------------------------------------------------------------------------

bool SamplingCoordinator::setLowPowerMode(bool enabled) {
    // Does not take mutex_, so waiting for the helper holds up no sample. The client is used
    // directly here and must have been given to the constructor.
    return xpcClient_->setLowPowerMode(enabled);
}

// Makes a single attempt and returns its result; trying again is left to the caller.
bool SamplingCoordinator::wakeDaemon() {
    RuntimeLog::info(kCoordinatorComponent, "Waking daemon via XPC ping.");
    const bool ok = xpcClient_->ping();
    if (ok) {
        RuntimeLog::info(kCoordinatorComponent, "Daemon ping succeeded.");
    } else {
        RuntimeLog::warn(kCoordinatorComponent, "Daemon ping failed.");
    }
    return ok;
}

ProcessTerminationResult
SamplingCoordinator::terminateProcesses(const std::vector<std::int32_t>& pids) {
    // Bare pids carry no start time, so terminateProcessInstances takes the one each process has
    // at the moment of the request.
    std::vector<ProcessTerminationTarget> targets;
    targets.reserve(pids.size());
    for (const auto pid : pids) {
        targets.push_back(ProcessTerminationTarget{pid, std::nullopt});
    }
    return terminateProcessInstances(targets);
}

ProcessTerminationResult SamplingCoordinator::terminateProcessInstances(
    const std::vector<ProcessTerminationTarget>& requested) {
    std::vector<ProcessTerminationTarget> instances;
    for (const auto& target : requested) {
        // To the kill call, 0 means the caller's own process group and a negative number a whole
        // group or every process it may signal, so such values must not get through.
        if (target.pid >= 1) {
            instances.push_back(target);
        }
    }
    // Ascending by pid; of a pid named twice, the naming with a sampled start counts.
    std::stable_sort(instances.begin(), instances.end(),
                     [](const ProcessTerminationTarget& a, const ProcessTerminationTarget& b) {
                         if (a.pid != b.pid) {
                             return a.pid < b.pid;
                         }
                         return a.startTimeTicks.has_value() && !b.startTimeTicks.has_value();
                     });
    // unique keeps the first of each run of equal pids, which is why the sort puts a sampled start
    // first: 40 without a start, 12, and 40 with start 900 become 12 and 40 with start 900.
    // Without the sort, equal pids that are not neighbours would both stay. Of two sampled starts
    // for one pid, the stable sort keeps the one requested first.
    instances.erase(std::unique(instances.begin(), instances.end(),
                                [](const ProcessTerminationTarget& a,
                                   const ProcessTerminationTarget& b) { return a.pid == b.pid; }),
                    instances.end());
    std::vector<std::int32_t> targets;
    targets.reserve(instances.size());
    for (const auto& instance : instances) {
        targets.push_back(instance.pid);
    }
    // An empty request and one with no positive pid are both failures, so the user is not told
    // that something ended.
    if (targets.empty()) {
        RuntimeLog::error(kTerminateComponent,
                          "Rejecting terminate request because no positive PIDs were supplied.");
        return ProcessTerminationResult::failure(
            "No running process IDs were available to terminate.");
    }
    const std::string list = pidList(targets);
    RuntimeLog::warn(kTerminateComponent, "Starting terminate request for pids=" + list);

    std::vector<std::string> failures;
    // A failure does not stop the loop: each remaining pid is still tried, and the reasons are
    // gathered for one message at the end.
    for (const auto& instance : instances) {
        const std::int32_t pid = instance.pid;
        const std::string p = std::to_string(pid);
        // The start time sampled with the row names the process the user chose; a pid reused
        // since then belongs to another process, which neither terminator may end.
        const auto startTime =
            instance.startTimeTicks ? instance.startTimeTicks : processReader_->startTime(pid);
        RuntimeLog::warn(kTerminateComponent, "Attempting direct termination for pid=" + p);
        if (!startTime) {
            // Nothing may be signalled; only a process that is gone can still be reported.
            const auto unknown = processTerminator_->terminateVettedProcess(
                pid, [&p](std::int32_t) -> std::optional<std::string> {
                    return "Unable to identify process " + p + ".";
                });
            const std::string message = unknown.message.value_or("none");
            if (unknown.succeeded) {
                RuntimeLog::info(kTerminateComponent, "Direct termination succeeded for pid=" + p +
                                                          " message=" + message);
            } else {
                RuntimeLog::error(kTerminateComponent,
                                  "Direct termination failed for pid=" + p + ": " + message);
                failures.push_back("pid " + p + ": " + message);
            }
            // The helper is not asked for this pid: its request needs a start time too, and there
            // is none to give.
            continue;
        }
        const auto direct = processTerminator_->terminateProcessInstance(pid, *startTime);
        if (direct.succeeded) {
            RuntimeLog::info(kTerminateComponent,
                             "Direct termination succeeded for pid=" + p +
                                 " message=" + direct.message.value_or("none"));
            continue;
        }
        RuntimeLog::warn(kTerminateComponent, "Direct termination failed for pid=" + p + ": " +
                                                  direct.message.value_or("unknown") +
                                                  ". Falling back to helper.");
        // Reached after any direct failure, not just one for lack of rights. The helper gets the
        // same start time as the direct attempt, so both mean the same process and not merely the
        // same number.
        const auto helper = xpcClient_->terminateProcess(pid, *startTime);
        if (helper.succeeded) {
            RuntimeLog::info(kTerminateComponent,
                             "Helper termination succeeded for pid=" + p +
                                 " message=" + helper.message.value_or("none"));
            continue;
        }
        // Both reasons are kept, since either may be the one the user can act on. They are joined
        // as "pid 40: <local>. <helper>".
        const std::string local = direct.message.value_or("local termination failed");
        const std::string remote = helper.message.value_or("helper termination failed");
        RuntimeLog::error(kTerminateComponent, "Helper termination failed for pid=" + p +
                                                   ": local=" + local + " helper=" + remote);
        failures.push_back("pid " + p + ": " + local + ". " + remote);
    }
    // One failed pid makes the whole request a failure, although others may have ended: if 12 ends
    // and 40 does not, the message names 40 alone. The log separates the reasons with " | ", the
    // user's message with a space.
    if (!failures.empty()) {
        RuntimeLog::error(kTerminateComponent, "Terminate request failed for pids=" + list + ": " +
                                                   fmt::format("{}", fmt::join(failures, " | ")));
        return ProcessTerminationResult::failure(fmt::format("{}", fmt::join(failures, " ")));
    }
    RuntimeLog::info(kTerminateComponent,
                     "Terminate request completed successfully for pids=" + list);
    return ProcessTerminationResult::success();
}

} // namespace voltaro
