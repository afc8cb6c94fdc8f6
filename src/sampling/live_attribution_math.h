#pragma once

#include "core/date.h"
#include "core/drain_snapshot.h"
#include "core/process_sample.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace voltaro {

// Splits one sample's measured power among process groups, hidden workloads and components.
// Each group gets its share of the busy CPU capacity times the package power plus its share of
// resident memory times the DRAM power; hidden workloads are an overlay over their host
// processes; what nothing explains is the unattributed remainder, never below 0. Pure; any thread.
namespace LiveAttributionMath {

inline constexpr std::string_view kLiveCPUPackageFlag = "live_cpu_package";
inline constexpr std::string_view kLiveDRAMFlag = "live_dram";
inline constexpr std::string_view kResponsibilityGroupedFlag = "responsibility_grouped";

struct Inputs {
    Date timestamp{};
    double totalDischargeW = 0.0;
    std::span<const ProcessSample> processes{};
    double screenW = 0.0;
    double usbW = 0.0;
    double cpuPackageW = 0.0;
    double gpuW = 0.0;
    double aneW = 0.0;
    double dramW = 0.0;
    double memoryFabricW = 0.0;
    double ramW = 0.0;
    double pciW = 0.0;
    double systemCPUBusyFraction = 0.0;
    std::int64_t logicalCPUCount = 1;
    double sampleIntervalSeconds = 0.0;
    std::span<const HiddenWorkloadMapping> hiddenMappings{};
    bool developerMode = false;
};

DrainSnapshot buildSnapshot(const Inputs& inputs);

} // namespace LiveAttributionMath
} // namespace voltaro
