/*
 * Measures how much CPU time processes used between two calls and ranks the groups they belong to.
 * Each call reads the cumulative counters, subtracts those kept from the call before, adds the
 * differences up under the responsible process and returns the largest groups as percentages. The
 * counters and the date are replaced together at every completed call, under one lock, so that
 * differences and interval cover the same span. The first call therefore only sets the baseline.
 */
#include "batch/responsible_process_sampler.h"

#include <algorithm>
#include <limits>
#include <string>

namespace voltaro {

ResponsibleProcessSampler::ResponsibleProcessSampler()
    : ResponsibleProcessSampler(LinuxProcessTable::shared(),
                                &RunningProcessMetadataResolver::resolve,
                                RunningProcessMetadataCache::shared()) {}

ResponsibleProcessSampler::ResponsibleProcessSampler(
    const ProcessTable& processes, RunningProcessMetadataCache::Resolver metadataResolver,
    RunningProcessMetadataCache& metadataCache)
    : processes_(processes), metadataResolver_(std::move(metadataResolver)),
      metadataCache_(metadataCache) {}

ResponsibleProcessSnapshot ResponsibleProcessSampler::sample(std::int64_t limit, Date now) {
    std::lock_guard guard(lock_);
    double interval = lastSampleAt_ ? now.secondsSince(*lastSampleAt_) : 0.0;
    // Written as a negation so that a NaN is turned into 0 along with negative intervals.
    if (!(interval > 0)) {
        interval = 0;
    }

    std::vector<std::int64_t> pids = processes_.pids();
    // Processes cut off here are not recorded either, so one that comes into range later needs a
    // further sample before it counts.
    if (pids.size() > maxProcesses) {
        pids.resize(maxProcesses);
    }
    const std::int64_t keep = limit > 1 ? limit : 1;
    std::unordered_map<std::int64_t, std::uint64_t> current;
    current.reserve(pids.size());
    std::unordered_map<std::int64_t, GroupState> groups;
    groups.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(keep, 32)),
                                         pids.size()));

    for (const std::int64_t pid : pids) {
        // The identifier is narrowed to 32 bits for the metadata cache below, so larger ones are
        // left out first.
        if (pid < 1 || pid > std::numeric_limits<std::int32_t>::max()) {
            continue;
        }
        const auto counter = processes_.cpuTimeNs(pid);
        if (!counter) {
            continue;
        }
        // Stored before the checks below, so a process seen for the first time has a baseline next
        // time.
        current[pid] = *counter;
        const auto previous = previousCPUTimeByPID_.find(pid);
        // A counter lower than before means the identifier now belongs to another process;
        // subtracting would wrap around to a huge unsigned value. Idle processes stop here as
        // well, which spares them the metadata lookup.
        if (previous == previousCPUTimeByPID_.end() || *counter <= previous->second) {
            continue;
        }
        const std::uint64_t delta = *counter - previous->second;

        std::int64_t responsible = processes_.responsiblePID(pid);
        if (responsible < 1 || responsible > std::numeric_limits<std::int32_t>::max()) {
            responsible = pid;
        }
        const auto metadata =
            metadataCache_.resolve(static_cast<std::int32_t>(responsible), now, metadataResolver_);
        std::string name;
        if (metadata && metadata->executablePath) {
            name = *metadata->executablePath;
        } else if (metadata && metadata->bundlePath) {
            name = *metadata->bundlePath;
        } else {
            name = "pid-" + std::to_string(responsible);
        }
        const std::optional<std::string> bundleID =
            metadata ? metadata->bundleID : std::optional<std::string>();

        auto [it, inserted] = groups.try_emplace(responsible);
        GroupState& group = it->second;
        if (inserted) {
            group.representativePID = responsible;
            group.representativeName = name;
            group.representativeBundleID = bundleID;
            group.responsiblePID = responsible;
        }
        group.cpuTimeDeltaNs += delta;
        group.memberCount += 1;
        // The group keeps the name and bundle found with its largest single difference; on a tie
        // the later process wins.
        if (delta >= group.bestRepresentativeDeltaNs) {
            group.representativePID = responsible;
            group.representativeName = std::move(name);
            group.representativeBundleID = bundleID;
            group.bestRepresentativeDeltaNs = delta;
        }
    }

    // Replacing the whole map forgets processes that have ended. This also happens when the
    // interval is 0, so the next call measures from here.
    previousCPUTimeByPID_ = std::move(current);
    lastSampleAt_ = now;

    ResponsibleProcessSnapshot snapshot;
    snapshot.intervalSeconds = interval;
    if (!(interval > 0)) {
        return snapshot;
    }
    std::vector<GroupState> ordered;
    ordered.reserve(groups.size());
    for (auto& [pid, group] : groups) {
        ordered.push_back(std::move(group));
    }
    // The groups come out of a hash map in no defined order; the identifier settles ties so that
    // equal loads are listed the same way.
    std::stable_sort(ordered.begin(), ordered.end(), [](const GroupState& a, const GroupState& b) {
        if (a.cpuTimeDeltaNs != b.cpuTimeDeltaNs) {
            return a.cpuTimeDeltaNs > b.cpuTimeDeltaNs;
        }
        return a.representativePID < b.representativePID;
    });
    if (ordered.size() > static_cast<std::size_t>(keep)) {
        ordered.resize(static_cast<std::size_t>(keep));
    }
    for (auto& group : ordered) {
        ProcessSample sample;
        sample.pid = group.representativePID;
        sample.parentPID = group.representativeParentPID;
        sample.responsiblePID = group.responsiblePID;
        sample.name = std::move(group.representativeName);
        sample.bundleID = std::move(group.representativeBundleID);
        // Nanoseconds per second divided by 1e7 give percent of one core: 3,000,000,000 ns over 2
        // s is 150, so several busy cores exceed 100.
        sample.cpuPercent = static_cast<double>(group.cpuTimeDeltaNs) / interval / 1e7;
        sample.cpuTimeDeltaNs = group.cpuTimeDeltaNs;
        sample.samplingIntervalMs = interval * 1000;
        snapshot.processes.push_back(std::move(sample));
    }
    return snapshot;
}

} // namespace voltaro
