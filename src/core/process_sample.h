#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/date.h"
#include "core/drain_snapshot.h"
#include "core/json_coding.h"

namespace voltaro {

struct ProcessSample {
    std::int64_t pid = 0;
    std::optional<std::int64_t> parentPID{};
    std::optional<std::int64_t> responsiblePID{};
    std::string name{};
    std::optional<std::string> bundleID{};
    // The application's own name, where the desktop gives one.
    std::optional<std::string> displayName{};
    // What the process is grouped by (its application, or its program in its unit), so that
    // rows of one name but different programs or owners stay apart.
    std::optional<std::string> groupKey{};
    std::optional<double> powermetricsPackageW{};
    std::optional<double> powermetricsCPUW{};
    std::optional<double> powermetricsGPUW{};
    bool powermetricsGPUFallbackAllocated = false;
    std::uint64_t residentMemoryBytes = 0;
    double cpuPercent = 0.0;
    std::uint64_t cpuTimeDeltaNs = 0;
    double samplingIntervalMs = 0.0;
    double gpuTimeMs = 0.0;
    double diskReadBytes = 0.0;
    double diskWriteBytes = 0.0;
    double networkSentBytes = 0.0;
    double networkRecvBytes = 0.0;
    // The process's start in clock ticks after boot, as the sample read it: with the pid it
    // names this process and no later one that reuses the pid. Not stored.
    std::optional<std::uint64_t> startTimeTicks{};

    friend bool operator==(const ProcessSample&, const ProcessSample&) = default;
};

struct HiddenWorkloadHostShare {
    std::int64_t pid = 0;
    double share = 0.0;

    friend bool operator==(const HiddenWorkloadHostShare&,
                           const HiddenWorkloadHostShare&) = default;
};

struct HiddenWorkloadMapping {
    HiddenDrainKind kind = HiddenDrainKind::dockerContainer;
    std::string identifier{};
    std::vector<HiddenWorkloadHostShare> hostShares{};

    friend bool operator==(const HiddenWorkloadMapping&, const HiddenWorkloadMapping&) = default;
};

struct AttributionInput {
    Date timestamp{};
    double totalDischargeW = 0.0;
    std::vector<ProcessSample> processes{};
    std::vector<HiddenWorkloadMapping> hiddenMappings{};
    double screenModelW = 0.0;
    double usbModelW = 0.0;
    bool developerMode = false;

    friend bool operator==(const AttributionInput&, const AttributionInput&) = default;
};

nlohmann::json toJson(const ProcessSample& sample);
nlohmann::json toJson(const HiddenWorkloadHostShare& share);
nlohmann::json toJson(const HiddenWorkloadMapping& mapping);

template <> ProcessSample fromJson<ProcessSample>(const nlohmann::json& json);
template <> HiddenWorkloadHostShare fromJson<HiddenWorkloadHostShare>(const nlohmann::json& json);
template <> HiddenWorkloadMapping fromJson<HiddenWorkloadMapping>(const nlohmann::json& json);

} // namespace voltaro
