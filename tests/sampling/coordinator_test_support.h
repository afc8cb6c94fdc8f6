/*
 * Stands in for the hardware and system services around a SamplingCoordinator, so that tests set
 * the readings and can count how often a source was asked. CoordinatorRig builds the fakes, wires
 * them into the coordinator's readers and estimators and keeps handles through which a test
 * changes values between samples. The counting fakes hold a reference to the rig's single
 * ReadCounts, which therefore has to outlive them. Counters move forward per read and not with the
 * clock, so the power or load a test sees follows from the number of reads and the time it lets
 * the fake clock pass.
 */
#pragma once

#include "platform/energy_counters.h"
#include "platform/host_cpu_load.h"
#include "platform/power_sources.h"
#include "platform/process_table.h"
#include "sampling/sampling_coordinator.h"
#include "support/fake_clock.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// A machine whose every source counts its reads, for the sampling coordinator's tests.
namespace voltaro::testing {

struct ReadCounts {
    std::atomic<int> cpu{0};
    std::atomic<int> power{0};
    std::atomic<int> statsTotal{0};
    std::atomic<int> processes{0};
    std::atomic<int> battery{0};
    std::atomic<int> display{0};
    std::atomic<int> usb{0};
    std::atomic<int> hidden{0};

    // Copies the counters one after another in declaration order, so a test can compare whole
    // vectors taken before and after a step; an increment that lands during the copy may or may
    // not be in it.
    std::vector<int> all() const {
        return {cpu, power, statsTotal, processes, battery, display, usb, hidden};
    }
};

// Processes whose CPU time grows by a fixed amount per scan.
class FakeProcessTable final : public ProcessTable {
public:
    struct Entry {
        std::string path;
        std::uint64_t cpuNsPerScan = 0;
        std::uint64_t residentBytes = 0;
    };
    FakeProcessTable(ReadCounts& counts, std::map<std::int64_t, Entry> entries)
        : counts_(counts), entries_(std::move(entries)) {}

    std::vector<std::int64_t> pids() const override {
        ++counts_.processes;
        std::lock_guard lock(mutex_);
        // A scan is one call of pids(), and the scan number drives the CPU times that stat()
        // reports. Calling stat() twice within a scan gives the same value.
        ++scans_;
        std::vector<std::int64_t> pids;
        for (const auto& [pid, _] : entries_) {
            pids.push_back(pid);
        }
        return pids;
    }
    std::optional<ProcessStat> stat(std::int64_t pid) const override {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(pid);
        if (found == entries_.end()) {
            return std::nullopt;
        }
        ProcessStat s;
        s.pid = pid;
        s.parentPID = 1;
        // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path
        // becomes the name.
        s.commandName = found->second.path.substr(found->second.path.rfind('/') + 1);
        s.state = 'R';
        // Cumulative like a kernel counter: the rig's busy-worker, at 500'000'000 ns per scan,
        // reads 0.5 s after the first scan and 1.0 s after the second, so consecutive scans differ
        // by half a second of CPU time.
        s.cpuTimeNs = found->second.cpuNsPerScan * static_cast<std::uint64_t>(scans_);
        // Fixed per pid, for instance 2001 for pid 1001, so each scan sees the same process
        // instance and not a reused pid.
        s.startTimeTicks = 1000 + static_cast<std::uint64_t>(pid);
        s.residentBytes = found->second.residentBytes;
        return s;
    }
    std::optional<std::string> executablePath(std::int64_t pid) const override {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(pid);
        return found == entries_.end() ? std::nullopt : std::optional(found->second.path);
    }
    std::optional<std::uint64_t> residentBytes(std::int64_t pid) const override {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(pid);
        return found == entries_.end() ? std::nullopt : std::optional(found->second.residentBytes);
    }
    std::optional<Date> startTime(std::int64_t) const override { return Date(600000000.0); }

private:
    ReadCounts& counts_;
    mutable std::mutex mutex_;
    std::map<std::int64_t, Entry> entries_;
    mutable std::int64_t scans_ = 0;
};

// Half of every tick busy.
class FakeHostLoad final : public HostCpuLoad {
public:
    explicit FakeHostLoad(ReadCounts& counts) : counts_(counts) {}
    std::optional<HostCpuTicks> read() override {
        ++counts_.cpu;
        ticks_ += 100;
        // Reads give 50 and 50, then 100 and 100: the difference between two reads splits evenly,
        // which makes the load one half.
        return HostCpuTicks{ticks_ / 2, 0, ticks_ / 2, 0};
    }

private:
    ReadCounts& counts_;
    std::uint64_t ticks_ = 0;
};

// RAPL-like counters that grow by fixed energies per read (8 J CPU, 1 J DRAM unless set, and a
// platform counter when `systemUJPerRead` is set); `readable` false means none. A machine whose
// memory draws nothing has no memory zone: no DRAM channel at all.
class FakeEnergyCounters final : public EnergyCounters {
public:
    FakeEnergyCounters(ReadCounts& counts, bool readable) : counts_(counts), readable_(readable) {}
    bool hasChannels() const override { return readable_; }
    std::optional<std::vector<EnergyChannelSample>> sample() override {
        ++counts_.power;
        if (!readable_) {
            return std::nullopt;
        }
        // Running totals, to be read as differences: the first read reports 8'000'000 uJ and the
        // second 16'000'000, so 8 J lie between them, or 2 W if the clock moved 4 s.
        cpuUJ_ += cpuUJPerRead;
        dramUJ_ += dramUJPerRead;
        std::vector<EnergyChannelSample> channels{
            {std::string(kGroupName), "CPU Energy", "uJ", cpuUJ_}};
        if (dramUJPerRead > 0) {
            channels.push_back({std::string(kGroupName), "DRAM Energy", "uJ", dramUJ_});
        }
        if (systemUJPerRead) {
            // The platform counter starts from zero at the first read after a test sets a rate,
            // and clearing the rate takes the channel away while the total is kept.
            systemUJ_ += *systemUJPerRead;
            channels.push_back({std::string(kGroupName), kSystemChannelName, "uJ", systemUJ_});
        }
        return channels;
    }

    std::int64_t cpuUJPerRead = 8'000'000;
    std::int64_t dramUJPerRead = 1'000'000;
    std::optional<std::int64_t> systemUJPerRead;

private:
    ReadCounts& counts_;
    bool readable_;
    std::int64_t cpuUJ_ = 0;
    std::int64_t dramUJ_ = 0;
    std::int64_t systemUJ_ = 0;
};

// One object behind three reader interfaces, so the rig can pass the same instance to the total,
// display and USB readers and a test sets their values in one place.
class FakeSMC final : public SMCDisplayPowerReading,
                      public SMCTotalPowerReading,
                      public SMCUSBPowerReading {
public:
    explicit FakeSMC(ReadCounts& counts) : counts_(counts) {}
    std::optional<double> readDisplayPowerWatts() override {
        ++counts_.display;
        return displayW;
    }
    std::optional<double> readSystemTotalPowerWatts() override {
        ++counts_.statsTotal;
        return totalW;
    }
    std::optional<double> readThunderboltLeftPowerWatts() override {
        ++counts_.usb;
        return usbW;
    }
    // Not counted: the left side alone marks a USB read, so asking both sides once raises the
    // count by one.
    std::optional<double> readThunderboltRightPowerWatts() override { return 0.0; }

    std::optional<double> displayW = 2.0;
    // Empty by default, so no measured system total is offered until a test sets one.
    std::optional<double> totalW;
    std::optional<double> usbW = 0.5;

private:
    ReadCounts& counts_;
};

// A machine without a battery.
class FakePowerSources final : public PowerSources {
public:
    explicit FakePowerSources(ReadCounts& counts) : counts_(counts) {}
    std::optional<std::vector<PowerSourceDictionary>> powerSourceDescriptions() override {
        ++counts_.battery;
        // An empty list, not an absent one: the query succeeded and found no power source.
        return std::vector<PowerSourceDictionary>{};
    }
    std::optional<PowerSourceDictionary> externalPowerAdapterDetails() override {
        return std::nullopt;
    }
    std::optional<std::string> findBatteryService() override { return std::nullopt; }
    PowerSourceDictionary batteryServiceProperties(const std::string&) override { return {}; }

private:
    ReadCounts& counts_;
};

class FakeHiddenProvider final : public HiddenWorkloadProviding {
public:
    explicit FakeHiddenProvider(ReadCounts& counts) : counts_(counts) {}
    std::vector<HiddenWorkloadMapping>
    discoverMappings(const std::vector<ProcessSample>&) const override {
        ++counts_.hidden;
        // Pid 1001 is the busy-worker of the rig's default processes, so the container has a
        // process with CPU time behind it.
        return {{HiddenDrainKind::dockerContainer, "web", {{1001, 1.0}}}};
    }

private:
    ReadCounts& counts_;
};

// Terminates the pids it is told to, fails the rest with or without a message.
class FakeTerminator final : public ProcessTerminating {
public:
    ProcessTerminationResult terminateProcessInstance(std::int32_t pid,
                                                      std::uint64_t startTime) const override {
        {
            // The inner block gives the lock back before terminateProcess takes it again;
            // std::mutex is not recursive, so holding it across that call would deadlock.
            std::lock_guard lock(mutex);
            startTimes.push_back(startTime);
        }
        return terminateProcess(pid);
    }
    ProcessTerminationResult terminateProcess(std::int32_t pid) const override {
        std::lock_guard lock(mutex);
        attempts.push_back(pid);
        if (succeeds.count(pid)) {
            return ProcessTerminationResult::success();
        }
        if (silentFailures.count(pid)) {
            return {false, std::nullopt};
        }
        return ProcessTerminationResult::failure("Operation not permitted");
    }
    mutable std::mutex mutex;
    mutable std::vector<std::int32_t> attempts;
    mutable std::vector<std::uint64_t> startTimes;
    std::set<std::int32_t> succeeds;
    std::set<std::int32_t> silentFailures;
};

class FakeXPCClient final : public SamplingCoordinatorXPCClient {
public:
    bool ping() override { return pingAnswer; }
    bool setLowPowerMode(bool enabled) override {
        lowPowerRequests.push_back(enabled);
        return lowPowerAnswer;
    }
    ProcessTerminationResult terminateProcess(std::int32_t pid, std::uint64_t startTime) override {
        helperAttempts.push_back(pid);
        helperStartTimes.push_back(startTime);
        if (helperSucceeds.count(pid)) {
            return ProcessTerminationResult::success();
        }
        if (helperSilent.count(pid)) {
            return {false, std::nullopt};
        }
        return ProcessTerminationResult::failure("Not authorized.");
    }

    bool pingAnswer = true;
    bool lowPowerAnswer = true;
    std::vector<bool> lowPowerRequests;
    std::vector<std::int32_t> helperAttempts;
    std::vector<std::uint64_t> helperStartTimes;
    std::set<std::int32_t> helperSucceeds;
    std::set<std::int32_t> helperSilent;
};

// The coordinator over one fake machine; without `powerSources`, one without a battery.
struct CoordinatorRig {
    explicit CoordinatorRig(bool energyReadable = true,
                            std::map<std::int64_t, FakeProcessTable::Entry> processes =
                                {{1000, {"/usr/bin/idle-daemon", 0, 4'000'000}},
                                 {1001, {"/usr/bin/busy-worker", 500'000'000, 12'000'000}},
                                 {1002, {"/usr/bin/editor", 100'000'000, 4'000'000}}},
                            const std::string& databasePath = {},
                            std::unique_ptr<PowerSources> powerSources = nullptr)
        : smc(std::make_shared<FakeSMC>(counts)), terminator(std::make_shared<FakeTerminator>()),
          xpc(std::make_shared<FakeXPCClient>()) {
        // The default fake needs the rig's counts, which a default argument cannot name, so null
        // stands for it and it is built here.
        if (!powerSources) {
            powerSources = std::make_unique<FakePowerSources>(counts);
        }
        auto counters = std::make_unique<FakeEnergyCounters>(counts, energyReadable);
        // Taken before the counters are moved into the power reader, so a test can still change
        // the energies per read.
        energy = counters.get();
        if (!databasePath.empty()) {
            writer = std::make_shared<SnapshotHistoryWriter>(5.0, databasePath, clock);
        }
        auto table = std::make_shared<FakeProcessTable>(counts, std::move(processes));
        std::vector<std::shared_ptr<const HiddenWorkloadProviding>> providers{
            std::make_shared<FakeHiddenProvider>(counts)};
        coordinator = std::make_unique<SamplingCoordinator>(
            xpc, terminator,
            std::make_shared<SystemCPULoadReader>(4, std::make_unique<FakeHostLoad>(counts)),
            std::make_shared<DirectBatteryStatusReader>(std::move(powerSources)),
            std::make_shared<AppleSiliconPowerReader>(std::move(counters)),
            std::make_shared<StatsSystemTotalPowerReader>(smc, clock.now()),
            std::make_shared<ProcessCPUReader>(std::shared_ptr<const ProcessTable>(table)),
            std::make_shared<DisplayPowerEstimator>(nullptr, smc),
            std::make_shared<USBPowerEstimator>(nullptr, smc),
            std::make_shared<CompositeHiddenWorkloadProvider>(providers), writer, clock);
    }

    FakeClock clock;
    // Declared ahead of the fakes and the coordinator: members are built in this order and
    // destroyed in reverse, so the counts exist before a fake refers to them and until the
    // coordinator is gone.
    ReadCounts counts;
    std::shared_ptr<FakeSMC> smc;
    std::shared_ptr<FakeTerminator> terminator;
    std::shared_ptr<FakeXPCClient> xpc;
    std::shared_ptr<SnapshotHistoryWriter> writer;
    // Owned by the coordinator's power reader.
    FakeEnergyCounters* energy = nullptr;
    std::unique_ptr<SamplingCoordinator> coordinator;
};

} // namespace voltaro::testing
