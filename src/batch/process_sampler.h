#pragma once

#include "collectors/process_cpu_reader.h"
#include "collectors/running_process_metadata.h"
#include "collectors/shell_runner.h"
#include "core/clock.h"
#include "core/process_sample.h"
#include "platform/environment.h"
#include "runtime/component_profiler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace voltaro {

struct ProcessSamplingSnapshot {
    // The busiest processes, in rank order.
    std::vector<ProcessSample> sampledProcesses;
    // Every parsed process in listing order; empty unless asked for.
    std::vector<ProcessSample> allProcesses;

    friend bool operator==(const ProcessSamplingSnapshot&,
                           const ProcessSamplingSnapshot&) = default;
};

// What the process sampler reads of its surroundings; tests hand in their own.
struct ProcessSamplerEnvirons {
    // RunningProcessMetadataResolver::resolve when empty.
    RunningProcessMetadataCache::Resolver metadataResolver;
    // The process-wide cache when null.
    RunningProcessMetadataCache* metadataCache = nullptr;
    // The profiler of the running program when null.
    ComponentProfiler* profiler = nullptr;
    const Environment* environment = nullptr; // the process environment when null
    const Clock* clock = nullptr;             // the system clock when null
    std::string nameDebugFlagPath = "/tmp/vtr-process-name-debug.flag";
    // The CPU use of each process since the previous sample; deltas of this machine's /proc
    // when null.
    std::shared_ptr<ProcessCPURowSource> recentCPU;
};

// One full `ps` listing turned into samples of the busiest processes, named by their executable
// path where it can be found (also when the path holds spaces). The listing's %cpu is a lifetime
// average on Linux, so the ranking and the CPU figures come from the change of each process's
// CPU time since the previous sample; on the first sample every process counts 0 %. Copies share
// that memory.
class ProcessSampler {
public:
    static constexpr std::string_view nameDebugVariable = "VTR_PROCESS_NAME_DEBUG";

    // One parsed line of the listing.
    struct Entry {
        std::int64_t pid = 0;
        std::int64_t parentPID = 0;
        double cpuPercent = 0;
        double memPercent = 0;
        std::string commandLine;
        bool operator==(const Entry&) const = default;
    };

    explicit ProcessSampler(std::shared_ptr<const ShellRunning> shell,
                            ProcessSamplerEnvirons environs = {});

    // Throw the runner's ShellRunnerError, or ShellRunnerError::nonZeroExit.
    std::vector<ProcessSample> sampleTopProcesses(std::int64_t limit) const;
    ProcessSamplingSnapshot sampleProcessTree(std::int64_t limit) const;
    ProcessSamplingSnapshot sampleProcesses(std::int64_t limit, bool includeAllProcesses) const;

    // "pid ppid %cpu %mem command"; none when a field is missing or the pid does not fit 32 bits.
    static std::optional<Entry> parsePSLine(std::string_view line);
    // Keeps `top` in rank order (CPU descending, then pid ascending), at most `limit` long.
    static void insert(const Entry& entry, std::vector<Entry>& top, std::size_t limit);
    // The first word of a command line, or the quoted text it begins with.
    static std::optional<std::string> executableToken(std::string_view commandLine);
    // The executable path at the start of a command line, tried with its spaces: the longest run
    // of leading words (joined by single spaces, at most PATH_MAX bytes) that names an existing
    // file. `exists` is the existence test (stat by default).
    static std::optional<std::string> resolvedCommandPath(std::string_view commandLine);
    static std::optional<std::string>
    resolvedCommandPath(std::string_view commandLine,
                        const std::function<bool(const std::string&)>& exists);
    static std::string resolveProcessName(std::string_view commandLine,
                                          const std::optional<RunningProcessMetadata>& metadata);

    bool isNameDebugEnabled() const;

private:
    ProcessSample resolveProcessSample(const Entry& entry, Date now) const;

    // CPU use since the previous sample, by pid.
    std::unordered_map<std::int64_t, double> recentCPUPercent() const;

    struct RecentCPU {
        std::mutex mutex;
        std::shared_ptr<ProcessCPURowSource> source;
        std::optional<Date> lastRead;
    };

    std::shared_ptr<const ShellRunning> shell_;
    std::shared_ptr<RecentCPU> recentCPU_;
    RunningProcessMetadataCache::Resolver metadataResolver_;
    RunningProcessMetadataCache& metadataCache_;
    ComponentProfiler& profiler_;
    const Environment& environment_;
    const Clock& clock_;
    std::string nameDebugFlagPath_;
};

} // namespace voltaro
