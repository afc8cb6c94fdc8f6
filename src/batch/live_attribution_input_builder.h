#pragma once

#include "batch/battery_status_collector.h"
#include "batch/powermetrics_collector.h"
#include "batch/process_sampler.h"
#include "collectors/power_estimators.h"
#include "collectors/running_process_metadata.h"
#include "core/drain_snapshot.h"
#include "core/process_sample.h"
#include "core/sampling_config.h"
#include "platform/environment.h"
#include "runtime/component_profiler.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {

// Which sources delivered in one pass.
struct AttributionBuildMetadata {
    bool powermetricsCommandOK = false;
    std::int64_t powermetricsParsedProcessCount = 0;
    bool powermetricsHasPackagePower = false;
    bool powermetricsHasSystemPower = false;
    // The machine was judged not to run on battery, so the total was estimated.
    bool usedEstimatedTotalPower = false;
    bool screenModelAvailable = false;
    bool usbModelAvailable = false;

    SourceTelemetry sourceTelemetry() const;

    friend bool operator==(const AttributionBuildMetadata&,
                           const AttributionBuildMetadata&) = default;
};

struct AttributionBuildResult {
    AttributionInput input;
    AttributionBuildMetadata metadata;
    std::optional<BatteryStatusSample> batteryStatus;

    friend bool operator==(const AttributionBuildResult&, const AttributionBuildResult&) = default;
};

// What the input builder reads of its surroundings; tests hand in their own.
struct LiveAttributionInputBuilderEnvirons {
    // RunningProcessMetadataResolver::resolve when empty.
    RunningProcessMetadataCache::Resolver processMetadataResolver;
    // The process-wide cache when null.
    RunningProcessMetadataCache* metadataCache = nullptr;
    // The system clock when empty.
    std::function<Date()> nowProvider;
    // The profiler of the running program when null.
    ComponentProfiler* componentProfiler = nullptr;
    const Environment* environment = nullptr; // the process environment when null
    std::string nameDebugFlagPath = "/tmp/vtr-process-name-debug.flag";
};

// Gathers one pass of measurements (process sample, powermetrics, battery record, display and
// USB estimates) into an attribution input. Blocks the caller while the commands run; keeps
// nothing from one pass to the next; never throws: every failed source is absorbed.
class LiveAttributionInputBuilder {
public:
    static constexpr std::int64_t processSampleLimit = 1000;

    LiveAttributionInputBuilder(ProcessSampler processSampler,
                                PowermetricsCollector powermetricsCollector,
                                DisplayPowerEstimator displayEstimator,
                                USBPowerEstimator usbEstimator,
                                BatteryStatusCollector batteryCollector,
                                LiveAttributionInputBuilderEnvirons environs = {});

    AttributionInput build(const std::vector<HiddenWorkloadMapping>& hiddenMappings,
                           bool developerMode) const;
    AttributionBuildResult
    buildWithMetadata(const std::vector<HiddenWorkloadMapping>& hiddenMappings,
                      bool developerMode) const;

private:
    AttributionBuildResult
    buildWithMetadata(const std::vector<ProcessSample>& processSamples,
                      const std::vector<HiddenWorkloadMapping>& hiddenMappings,
                      const SamplingConfig& config) const;
    AttributionBuildResult runPublicPass(const std::vector<HiddenWorkloadMapping>& hiddenMappings,
                                         bool developerMode) const;
    bool isProcessNameDebugEnabled() const;

    ProcessSampler processSampler_;
    PowermetricsCollector powermetricsCollector_;
    DisplayPowerEstimator displayEstimator_;
    USBPowerEstimator usbEstimator_;
    BatteryStatusCollector batteryCollector_;
    RunningProcessMetadataCache::Resolver processMetadataResolver_;
    RunningProcessMetadataCache& metadataCache_;
    std::function<Date()> nowProvider_;
    ComponentProfiler& componentProfiler_;
    const Environment& environment_;
    std::string nameDebugFlagPath_;
};

} // namespace voltaro
