/*
 * Derives the busy share from the difference between two successive readings of cumulative tick
 * counters. The previous counters and their time are shared state, guarded by the lock, so
 * concurrent callers split the timeline between them. The first successful call has nothing to
 * compare with and reports zero load over a zero interval.
 */
#include "collectors/system_cpu_load_reader.h"

namespace voltaro {

SystemCPULoadReader::SystemCPULoadReader(std::int64_t logicalCPUCount)
    : SystemCPULoadReader(logicalCPUCount, std::make_unique<ProcStatHostCpuLoad>()) {}

SystemCPULoadReader::SystemCPULoadReader(std::int64_t logicalCPUCount,
                                         std::unique_ptr<HostCpuLoad> hostLoad)
    : logicalCPUCount_(logicalCPUCount < 1 ? 1 : logicalCPUCount), hostLoad_(std::move(hostLoad)) {}

SystemCPUSample SystemCPULoadReader::sample(Date now) {
    std::lock_guard guard(lock_);
    const auto ticks = hostLoad_ ? hostLoad_->read() : std::nullopt;
    // A failed reading leaves the stored baseline alone, so the next success covers the whole gap.
    if (!ticks) {
        return {0.0, logicalCPUCount_, 0.0};
    }
    // The counters are compared as 32-bit values, so one that wrapped still gives its increase.
    const std::array<std::uint32_t, 4> info{
        static_cast<std::uint32_t>(ticks->user), static_cast<std::uint32_t>(ticks->system),
        static_cast<std::uint32_t>(ticks->idle), static_cast<std::uint32_t>(ticks->nice)};

    const double elapsed = now.secondsSince(lastSampleAt_.value_or(now));
    // A clock set back yields 0, not a negative interval.
    const double interval = elapsed > 0.0 ? elapsed : 0.0;

    double busy = 0.0;
    if (previousInfo_) {
        std::array<double, 4> delta{};
        for (std::size_t i = 0; i < info.size(); ++i) {
            // Unsigned subtraction survives a wrap: from 4294967290 to 10 is 16.
            delta[i] =
                static_cast<double>(static_cast<std::uint32_t>(info[i] - (*previousInfo_)[i]));
        }
        const double total = delta[0] + delta[1] + delta[2] + delta[3];
        if (total > 0.0) {
            const double fraction = (delta[0] + delta[1] + delta[3]) / total;
            busy = fraction < 0.0 ? 0.0 : (fraction > 1.0 ? 1.0 : fraction);
        }
    }
    previousInfo_ = info;
    lastSampleAt_ = now;
    return {busy, logicalCPUCount_, interval};
}

} // namespace voltaro
