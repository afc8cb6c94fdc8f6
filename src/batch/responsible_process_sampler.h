#pragma once

#include "collectors/running_process_metadata.h"
#include "core/date.h"
#include "core/process_sample.h"
#include "platform/process_table.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace voltaro {

struct ResponsibleProcessSnapshot {
    std::vector<ProcessSample> processes;
    double intervalSeconds = 0;

    friend bool operator==(const ResponsibleProcessSnapshot&,
                           const ResponsibleProcessSnapshot&) = default;
};

// CPU time used by every process since the previous call, added up per responsible process
// (on Linux each process answers for itself). Keeps the previous counters, so it is made once
// and called repeatedly; whole samples run one after another.
class ResponsibleProcessSampler {
public:
    // At most this many processes are looked at per sample.
    static constexpr std::size_t maxProcesses = 8192;

    ResponsibleProcessSampler();
    // `processes` and `metadataCache` must outlive the sampler.
    ResponsibleProcessSampler(const ProcessTable& processes,
                              RunningProcessMetadataCache::Resolver metadataResolver,
                              RunningProcessMetadataCache& metadataCache);

    // The busiest max(limit, 1) groups since the previous call; none on the first call or when
    // `now` is not after the previous date. Never throws.
    ResponsibleProcessSnapshot sample(std::int64_t limit, Date now);

private:
    struct GroupState {
        std::int64_t representativePID = 0;
        std::string representativeName;
        std::optional<std::string> representativeBundleID;
        std::optional<std::int64_t> representativeParentPID;
        std::int64_t responsiblePID = 0;
        std::uint64_t cpuTimeDeltaNs = 0;
        std::int64_t memberCount = 0;
        std::uint64_t bestRepresentativeDeltaNs = 0;
    };

    std::mutex lock_;
    const ProcessTable& processes_;
    RunningProcessMetadataCache::Resolver metadataResolver_;
    RunningProcessMetadataCache& metadataCache_;
    std::unordered_map<std::int64_t, std::uint64_t> previousCPUTimeByPID_;
    std::optional<Date> lastSampleAt_;
};

} // namespace voltaro
