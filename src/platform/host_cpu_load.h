#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace voltaro {

// The machine's cumulative processor ticks, summed over all processors.
struct HostCpuTicks {
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    std::uint64_t idle = 0;
    std::uint64_t nice = 0;

    friend bool operator==(const HostCpuTicks&, const HostCpuTicks&) = default;
};

class HostCpuLoad {
public:
    virtual ~HostCpuLoad() = default;
    // The current counters, or absent when they cannot be read.
    virtual std::optional<HostCpuTicks> read() = 0;
};

// The "cpu" line of <root>/proc/stat. Interrupt time counts as system time and I/O wait as idle;
// time stolen by a hypervisor is left out, as the processors did not run for this machine then.
// The kernel's I/O-wait figure may step back a little; the counters reported never do, so a
// difference between two readings is never mistaken for a wrap.
class ProcStatHostCpuLoad final : public HostCpuLoad {
public:
    explicit ProcStatHostCpuLoad(std::string root = "/");
    std::optional<HostCpuTicks> read() override;

    // The counters of the "cpu" line of a /proc/stat text, or absent when it has none.
    static std::optional<HostCpuTicks> parse(std::string_view procStat);

private:
    std::string statPath_;
    std::mutex mutex_;
    // /proc/stat held open from read to read: read again from its start it answers afresh.
    // A copy of its layout elsewhere (tests) is opened at every read, as it may be replaced.
    UniqueFd held_;
    std::string text_;
    HostCpuTicks highest_;
};

} // namespace voltaro
