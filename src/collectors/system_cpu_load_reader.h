#pragma once

#include "core/date.h"
#include "platform/host_cpu_load.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace voltaro {

struct SystemCPUSample {
    // Share of processor ticks spent busy (user, system, nice) during the interval, 0...1.
    double busyFraction = 0.0;
    std::int64_t logicalCPUCount = 1;
    // Seconds since the previous successful reading.
    double intervalSeconds = 0.0;

    friend bool operator==(const SystemCPUSample&, const SystemCPUSample&) = default;
};

// How busy the whole machine's processors were between two readings.
class SystemCPULoadReader {
public:
    // Reads the host counters of this machine; a count below 1 is taken as 1.
    explicit SystemCPULoadReader(std::int64_t logicalCPUCount);
    SystemCPULoadReader(std::int64_t logicalCPUCount, std::unique_ptr<HostCpuLoad> hostLoad);

    SystemCPUSample sample(Date now);

private:
    std::mutex lock_;
    const std::int64_t logicalCPUCount_;
    std::unique_ptr<HostCpuLoad> hostLoad_;
    // user, system, idle, nice of the previous successful reading.
    std::optional<std::array<std::uint32_t, 4>> previousInfo_;
    std::optional<Date> lastSampleAt_;
};

} // namespace voltaro
