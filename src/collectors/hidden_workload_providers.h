#pragma once

#include "collectors/process_cpu_reader.h"
#include "collectors/shell_runner.h"
#include "core/process_sample.h"
#include "platform/process_table.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace voltaro {

// Discovers workloads that run inside other processes and names their host processes.
// Never fails: a command that cannot run or exits non-zero gives no mappings. Nothing here logs:
// command lines (cloudflared tunnel tokens among them) must never reach a log.
class HiddenWorkloadProviding {
public:
    virtual ~HiddenWorkloadProviding() = default;
    virtual std::vector<HiddenWorkloadMapping>
    discoverMappings(const std::vector<ProcessSample>& samples) const = 0;
};

// Containers of the docker engine, hosted evenly by the engine's processes.
class DockerWorkloadProvider final : public HiddenWorkloadProviding {
public:
    explicit DockerWorkloadProvider(std::shared_ptr<const ShellRunning> shell);
    std::vector<HiddenWorkloadMapping>
    discoverMappings(const std::vector<ProcessSample>& samples) const override;

private:
    std::vector<std::string> fetchContainers() const;

    std::shared_ptr<const ShellRunning> shell_;
};

// cloudflared tunnels, each hosted by its own process: a sampled process whose command line
// mentions cloudflared. The command lines are read from the process table; no command runs.
class CloudflaredWorkloadProvider final : public HiddenWorkloadProviding {
public:
    explicit CloudflaredWorkloadProvider(std::shared_ptr<const ProcessTable> processes);
    std::vector<HiddenWorkloadMapping>
    discoverMappings(const std::vector<ProcessSample>& samples) const override;

private:
    // What a process's command line told, kept while the process keeps its start and name.
    struct Seen {
        std::optional<std::uint64_t> startTimeTicks;
        std::string name;
        std::optional<HiddenWorkloadMapping> mapping;
    };
    // The tunnel a command line runs, if any.
    static std::optional<HiddenWorkloadMapping> tunnelOf(std::int64_t pid, const std::string& line);

    std::shared_ptr<const ProcessTable> processes_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::int64_t, Seen> seen_;
};

// Services that launchd runs, each hosted by its own process.
class LaunchdServiceProvider final : public HiddenWorkloadProviding {
public:
    explicit LaunchdServiceProvider(std::shared_ptr<const ShellRunning> shell);
    std::vector<HiddenWorkloadMapping>
    discoverMappings(const std::vector<ProcessSample>& samples) const override;

    static std::vector<HiddenWorkloadMapping> parseLaunchctlList(std::string_view output);

private:
    std::shared_ptr<const ShellRunning> shell_;
};

// Services of the system's and the users' service managers, each hosted by its own processes:
// a process in a "*.service" unit is that service's workload. Read from the processes' control
// groups; no command runs.
class SystemdServiceProvider final : public HiddenWorkloadProviding {
public:
    // The unit of a sampled process; absent when unknown. Callable from any thread.
    using UnitLookup = std::function<std::optional<ProcessUnit>(std::int64_t pid)>;

    // Units read from each process's control-group file at each discovery.
    explicit SystemdServiceProvider(std::shared_ptr<const ProcessTable> processes);
    // Units as the process reader placed the processes of its last sample, which reads each
    // process's control group once per process instead of at every discovery.
    explicit SystemdServiceProvider(std::shared_ptr<ProcessCPUReader> reader);
    // Units from `unitOf`.
    explicit SystemdServiceProvider(UnitLookup unitOf);
    std::vector<HiddenWorkloadMapping>
    discoverMappings(const std::vector<ProcessSample>& samples) const override;

    // A service's identifier: its unit name for the system's manager ("dbus.service"), the
    // user manager's unit before it for a user's ("user@1000.service/dbus.service").
    static std::string serviceIdentifier(const ProcessUnit& unit);

private:
    UnitLookup unitOf_;
};

// Asks each provider in order and concatenates their mappings.
class CompositeHiddenWorkloadProvider {
public:
    explicit CompositeHiddenWorkloadProvider(
        std::vector<std::shared_ptr<const HiddenWorkloadProviding>> providers);
    std::vector<HiddenWorkloadMapping>
    discoverMappings(const std::vector<ProcessSample>& samples) const;

private:
    std::vector<std::shared_ptr<const HiddenWorkloadProviding>> providers_;
};

} // namespace voltaro
