/*
 * Turns one round of measurements into the input for power attribution, together with a note of
 * which sources delivered. The public entry points sample the processes and hand them to the
 * private buildWithMetadata. That method runs powermetrics, lays its watts over the sampled
 * processes and appends those that only powermetrics saw. It then reads the battery, asks the
 * display and USB estimators, and settles on one total: the measured discharge on battery,
 * otherwise a sum of estimates. Exceptions from the sampler, powermetrics and the battery
 * collector are caught where they occur, so the pass goes on with that part empty or zero.
 */
#include "batch/live_attribution_input_builder.h"

#include "batch/debug_switch.h"
#include "core/benchmark_component.h"
#include "core/clock.h"
#include "runtime/runtime_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <map>
#include <unordered_set>

namespace voltaro {

namespace {

constexpr std::string_view kInputBuilderComponent = "InputBuilder";
// The limit applies only to processes missing from the process sample; a sampled process gets its
// watts however small they are, as long as they are above zero.
constexpr double kPowermetricsOnlyMinimumW = 0.01;

// One measured process of the report; several rows of one pid are added up, so that each pid
// has one record and no measured power is dropped.
struct MergedRecord {
    std::int64_t pid = 0;
    std::string name;
    double cpuPackageW = 0;
    double gpuPackageW = 0;
    double packageW = 0;
};

// Keeps the order of first appearance and the name of a pid's first row. Rows of 1.0 W for pid 7,
// 0.5 W for pid 9 and 0.25 W for pid 7 give pid 7 with 1.25 W, then pid 9 with 0.5 W. The map
// stores positions rather than pointers, because push_back may move the records.
std::vector<MergedRecord> mergedRecords(const std::vector<PowermetricsProcessRecord>& records) {
    std::vector<MergedRecord> merged;
    std::map<std::int64_t, std::size_t> indexByPID;
    for (const auto& record : records) {
        // The metadata lookups and the rest of the program key processes by 32-bit pids.
        if (record.pid < 1 || record.pid > std::numeric_limits<std::int32_t>::max()) {
            continue;
        }
        // For a new pid the stored position is the current size, which is the slot that push_back
        // fills next; for a known pid emplace leaves the old position in place.
        auto [it, inserted] = indexByPID.emplace(record.pid, merged.size());
        if (inserted) {
            // The watts start at zero because the additions below also run for the first row;
            // copying them here would count that row twice.
            merged.push_back({record.pid, record.name, 0, 0, 0});
        }
        MergedRecord& target = merged[it->second];
        target.cpuPackageW += record.cpuPackageW;
        target.gpuPackageW += record.gpuPackageW;
        target.packageW += record.packageW;
    }
    return merged;
}

} // namespace

// The values are matched by position and most of them are bools, so a swapped pair would still
// compile.
SourceTelemetry AttributionBuildMetadata::sourceTelemetry() const {
    return SourceTelemetry{
        powermetricsCommandOK,      powermetricsParsedProcessCount, powermetricsHasPackagePower,
        powermetricsHasSystemPower, usedEstimatedTotalPower,        screenModelAvailable,
        usbModelAvailable};
}

// Members of environs that are unset get their defaults here, so the pass itself needs no null
// checks. The metadata cache, the profiler and the environment are kept as references, so whatever
// the caller hands in must outlive the builder.
LiveAttributionInputBuilder::LiveAttributionInputBuilder(
    ProcessSampler processSampler, PowermetricsCollector powermetricsCollector,
    DisplayPowerEstimator displayEstimator, USBPowerEstimator usbEstimator,
    BatteryStatusCollector batteryCollector, LiveAttributionInputBuilderEnvirons environs)
    : processSampler_(std::move(processSampler)),
      powermetricsCollector_(std::move(powermetricsCollector)),
      displayEstimator_(std::move(displayEstimator)), usbEstimator_(std::move(usbEstimator)),
      batteryCollector_(std::move(batteryCollector)),
      processMetadataResolver_(
          environs.processMetadataResolver
              ? std::move(environs.processMetadataResolver)
              : RunningProcessMetadataCache::Resolver(&RunningProcessMetadataResolver::resolve)),
      metadataCache_(environs.metadataCache ? *environs.metadataCache
                                            : RunningProcessMetadataCache::shared()),
      nowProvider_(environs.nowProvider ? std::move(environs.nowProvider)
                                        : [] { return SystemClock::shared().now(); }),
      componentProfiler_(environs.componentProfiler ? *environs.componentProfiler
                                                    : ComponentProfiler::current()),
      environment_(environs.environment ? *environs.environment : ProcessEnvironment::shared()),
      nameDebugFlagPath_(std::move(environs.nameDebugFlagPath)) {}

// Runs the same full pass as buildWithMetadata and drops the metadata and the battery status.
AttributionInput
LiveAttributionInputBuilder::build(const std::vector<HiddenWorkloadMapping>& hiddenMappings,
                                   bool developerMode) const {
    return runPublicPass(hiddenMappings, developerMode).input;
}

AttributionBuildResult LiveAttributionInputBuilder::buildWithMetadata(
    const std::vector<HiddenWorkloadMapping>& hiddenMappings, bool developerMode) const {
    return runPublicPass(hiddenMappings, developerMode);
}

AttributionBuildResult
LiveAttributionInputBuilder::runPublicPass(const std::vector<HiddenWorkloadMapping>& hiddenMappings,
                                           bool developerMode) const {
    std::vector<ProcessSample> samples;
    try {
        samples = processSampler_.sampleProcesses(processSampleLimit, false).sampledProcesses;
    } catch (const std::exception&) {
        // Without a process sample the pass goes on with what powermetrics reports.
    }
    // Of this configuration the pass reads the sampling mode for the profiler span, the developer
    // flag for the result, and isOnBatteryPower, which decides the power state only when no
    // battery status could be read.
    const SamplingConfig config(5, 30, developerMode, SamplingMode::background, 20, 8, 8, 30, 300,
                                300, true);
    return buildWithMetadata(samples, hiddenMappings, config);
}

// Asked anew in each pass, so the answer is not cached in the builder.
bool LiveAttributionInputBuilder::isProcessNameDebugEnabled() const {
    return debugSwitchEnabled(environment_, std::string(ProcessSampler::nameDebugVariable),
                              nameDebugFlagPath_);
}

// The order of the steps matters: the merge needs the powermetrics records, and the total needs
// the battery state and both estimates. Sampled processes come first in the merged list and the
// powermetrics-only ones last, which the debug preview relies on.
AttributionBuildResult LiveAttributionInputBuilder::buildWithMetadata(
    const std::vector<ProcessSample>& processSamples,
    const std::vector<HiddenWorkloadMapping>& hiddenMappings, const SamplingConfig& config) const {
    ComponentProfiler& profiler = componentProfiler_;
    // The same id goes to every span and measurement of this pass, which ties them together.
    const std::string correlationID = profiler.makeCorrelationID("input-builder");
    const auto buildSpan =
        profiler.beginSpan(BenchmarkComponent::daemonInputBuild, std::nullopt, correlationID,
                           {{"processSamples", std::to_string(processSamples.size())},
                            {"samplingMode", std::string(rawValue(config.samplingMode()))}});
    const std::optional<std::string> parent =
        buildSpan ? std::optional<std::string>(buildSpan->component) : std::nullopt;

    // Read once, before the commands run: the same instant stamps the input and goes to each
    // metadata lookup, however long the collection takes.
    const Date timestamp = nowProvider_();

    // Stays empty when the collection fails, and that emptiness is what commandOK, the records and
    // the package part of the total go by.
    std::optional<PowermetricsParseOutput> output;
    profiler.measure(BenchmarkComponent::daemonInputPowermetrics, parent, correlationID,
                     {{"mode", "direct"}}, [&] {
                         // The collector also throws when the command ran but reported no usable
                         // power, so commandOK is false in that case too.
                         try {
                             output = powermetricsCollector_.collectNormalizedSample();
                         } catch (const std::exception& e) {
                             RuntimeLog::error(kInputBuilderComponent,
                                               std::string("powermetrics collection failed: ") +
                                                   e.what());
                         }
                     });
    const bool commandOK = output.has_value();
    // The map below holds pointers into this vector, so it must stay alive and unchanged for as
    // long as the map is used.
    const std::vector<MergedRecord> records =
        output ? mergedRecords(output->processes) : std::vector<MergedRecord>{};
    std::map<std::int64_t, const MergedRecord*> recordByPID;
    for (const auto& record : records) {
        recordByPID.emplace(record.pid, &record);
    }
    // True when the GPU watts were shared out by CPU time because no task showed GPU time; the
    // merged samples carry this as a mark on their GPU figure.
    const bool gpuFallback = output && output->gpuPackageAllocatedByCPUShare();

    const auto mergeSpan =
        profiler.beginSpan(BenchmarkComponent::daemonInputProcessMerge, parent, correlationID, {});
    std::vector<ProcessSample> merged;
    merged.reserve(processSamples.size() + records.size());
    std::unordered_set<std::int64_t> seenPIDs;
    for (const auto& sample : processSamples) {
        ProcessSample copy = sample;
        // A record of zero watts counts as no measurement: the copy then keeps the powermetrics
        // fields it came with instead of getting explicit zeros.
        if (auto it = recordByPID.find(sample.pid);
            it != recordByPID.end() && it->second->packageW > 0) {
            const MergedRecord& record = *it->second;
            copy.powermetricsPackageW = record.packageW;
            copy.powermetricsCPUW = record.cpuPackageW;
            copy.powermetricsGPUW = record.gpuPackageW;
            // The mark is set only where GPU watts were really allotted; a process whose share
            // came to 0 W stays unmarked.
            copy.powermetricsGPUFallbackAllocated = record.gpuPackageW > 0 && gpuFallback;
        }
        // Noted even if the sample got no watts, so that a sampled pid is not appended a second
        // time below.
        seenPIDs.insert(sample.pid);
        merged.push_back(std::move(copy));
    }
    std::size_t powermetricsOnlyCount = 0;
    for (const auto& record : records) {
        // Written as a negated greater-than so that a NaN power is skipped as well, which a
        // less-or-equal test would let through.
        if (!(record.packageW > kPowermetricsOnlyMinimumW) || seenPIDs.contains(record.pid)) {
            continue;
        }
        // The cast loses nothing, since mergedRecords drops pids above the 32-bit maximum.
        const auto metadata = metadataCache_.resolve(static_cast<std::int32_t>(record.pid),
                                                     timestamp, processMetadataResolver_);
        ProcessSample sample;
        sample.pid = record.pid;
        // The name printed by powermetrics is the last resort, used when the lookup gives neither
        // an executable path nor a bundle path. A bundle id may still be set in that case.
        if (metadata && metadata->executablePath) {
            sample.name = *metadata->executablePath;
        } else if (metadata && metadata->bundlePath) {
            sample.name = *metadata->bundlePath;
        } else {
            sample.name = record.name;
        }
        if (metadata) {
            sample.bundleID = metadata->bundleID;
        }
        sample.powermetricsPackageW = record.packageW;
        sample.powermetricsCPUW = record.cpuPackageW;
        sample.powermetricsGPUW = record.gpuPackageW;
        sample.powermetricsGPUFallbackAllocated = gpuFallback && record.gpuPackageW > 0;
        merged.push_back(std::move(sample));
        ++powermetricsOnlyCount;
    }
    profiler.endSpan(mergeSpan, {{"mergedProcesses", std::to_string(merged.size())},
                                 {"powermetricsOnly", std::to_string(powermetricsOnlyCount)}});

    if (isProcessNameDebugEnabled()) {
        // The powermetrics-only entries form the tail of the list: with 12 merged entries, 3 of
        // them powermetrics-only, the tail starts at index 9.
        const std::size_t firstPowermetricsOnly = merged.size() - powermetricsOnlyCount;
        // Points into the merged list, which is not changed again until it is moved into the
        // result after this block.
        std::vector<const ProcessSample*> pathless;
        for (const auto& sample : merged) {
            // The empty test has to come first, because front() on an empty string is undefined.
            if (sample.name.empty() || sample.name.front() != '/') {
                pathless.push_back(&sample);
            }
        }
        RuntimeLog::info(kInputBuilderComponent,
                         fmt::format("name-debug processSamples={}, merged={}, "
                                     "mergedPathless={}, pmOnly={}",
                                     processSamples.size(), merged.size(), pathless.size(),
                                     powermetricsOnlyCount));
        if (powermetricsOnlyCount > 0) {
            std::vector<std::string> preview;
            for (std::size_t i = firstPowermetricsOnly; i < merged.size() && preview.size() < 8;
                 ++i) {
                const ProcessSample& s = merged[i];
                preview.push_back(fmt::format("pid={} name={} pmPackageW={:.2f}", s.pid, s.name,
                                              s.powermetricsPackageW.value_or(0)));
            }
            RuntimeLog::info(kInputBuilderComponent, fmt::format("name-debug pm-only preview: {}",
                                                                 fmt::join(preview, " | ")));
        }
        if (!pathless.empty()) {
            // A name without a path is a whole command line: show its first word only, never
            // the arguments, which can hold secrets.
            std::vector<std::string> preview;
            for (std::size_t i = 0; i < pathless.size() && i < 10; ++i) {
                preview.push_back(
                    fmt::format("pid={} name={}", pathless[i]->pid,
                                ProcessSampler::executableToken(pathless[i]->name).value_or("")));
            }
            RuntimeLog::info(
                kInputBuilderComponent,
                fmt::format("name-debug pathless merged preview: {}", fmt::join(preview, " | ")));
        }
    }

    // Counts the rows as parsed, before rows of one pid are added up and pids out of range are
    // dropped, so it can be larger than the number of records.
    const std::int64_t parsedCount =
        output ? static_cast<std::int64_t>(output->processes.size()) : 0;
    const bool hasPackagePower = output && output->hasPackagePower();
    // Goes into the metadata only; the total further down does not use the system figure.
    const bool hasSystemPower = output && output->totalSystemWatts && *output->totalSystemWatts > 0;

    std::optional<BatteryStatusSample> status;
    profiler.measure(BenchmarkComponent::daemonInputBatteryStatus, parent, correlationID, {}, [&] {
        try {
            status = batteryCollector_.collectStatus();
        } catch (const std::exception&) {
            // The power state then falls back to the configuration.
        }
    });
    // Either sign of outside power rules out battery operation: a full battery on a connected
    // supply is not charging, yet the machine does not count as running on battery.
    const bool onBattery = status ? !(status->isCharging || status->externalPowerConnected)
                                  : config.isOnBatteryPower();
    // Plain values rather than an optional: GCC's uninitialised-use analysis loses track of an
    // optional filled inside the measured call above.
    bool hasDischarge = false;
    double dischargeW = 0;
    // A status can come without a discharge figure. A figure of 0 is kept as present and shows up
    // in the log, but is not accepted as a total.
    if (status && status->dischargeWatts) {
        hasDischarge = true;
        dischargeW = *status->dischargeWatts;
    }

    // Both estimates are taken whatever the power state, since they are also fields of their own
    // in the result.
    const double display =
        profiler.measure(BenchmarkComponent::daemonInputDisplayEstimate, parent, correlationID, {},
                         [&] { return displayEstimator_.estimateWatts(); });
    const double usb =
        profiler.measure(BenchmarkComponent::daemonInputUSBEstimate, parent, correlationID, {},
                         [&] { return usbEstimator_.estimateWatts(); });

    double total = 0;
    std::string source;
    // The discharge of the battery already includes what the display and USB devices draw, so
    // adding the estimates would count them twice. Without a positive reading the total stays 0
    // and no estimate takes its place.
    if (onBattery) {
        if (hasDischarge && dischargeW > 0) {
            total = dischargeW;
            source = "IOKit";
        } else {
            source = "none";
        }
    } else {
        // Display 3.0 W, package 6.5 W and USB 0.5 W give 10.0 W. If powermetrics failed, its part
        // is 0 and the two estimates alone make up the total.
        const double estimated = display + (output ? output->combinedPackageW : 0.0) + usb;
        // A negative or NaN sum becomes 0, as neither compares greater than zero.
        total = estimated > 0 ? estimated : 0.0;
        source = "PM-Package+Components";
    }

    // Keeps a missing reading apart from a measured 0.00 in the log.
    const std::string iokitText =
        hasDischarge ? fmt::format("{:.2f}", dischargeW) : std::string("nil");
    RuntimeLog::info(
        kInputBuilderComponent,
        fmt::format("sources isOnBattery={}, powerSource={}, iokitW={}, pmCommandOK={}, "
                    "pmParsed={}, pmPackage={:.2f}, totalW={:.2f}",
                    config.isOnBatteryPower(), source, iokitText, commandOK, parsedCount,
                    output ? output->combinedPackageW : 0.0, total));

    AttributionBuildResult result;
    result.input.timestamp = timestamp;
    result.input.totalDischargeW = total;
    // The list is empty or unspecified after this move, so its size and entries must be read
    // before.
    result.input.processes = std::move(merged);
    result.input.hiddenMappings = hiddenMappings;
    result.input.screenModelW = display;
    result.input.usbModelW = usb;
    result.input.developerMode = config.developerMode();
    profiler.endSpan(buildSpan, {{"powermetricsParsed", std::to_string(parsedCount)}});

    // Filled by position, so the order must follow the field order of the struct. The negated
    // onBattery lands in usedEstimatedTotalPower, because the total is a sum of estimates just in
    // that case.
    result.metadata = AttributionBuildMetadata{
        commandOK, parsedCount, hasPackagePower, hasSystemPower, !onBattery, display > 0, usb > 0};
    // Can be moved now because the power state and the discharge were copied out earlier.
    result.batteryStatus = std::move(status);
    return result;
}

} // namespace voltaro
