// One live sampling cycle and the stores behind it.
//
// - BM_SampleThisMachine: sample(forceImmediate: true) over this machine's real collectors
//   (/proc CPU deltas, /proc/stat, /sys/class/power_supply, RAPL where readable, the hidden
//   workload providers), and BM_SampleThisMachineWithoutWorkloadCommands without the docker
//   command and the cloudflared and service lookups, which a forced sample runs but a normal
//   one only every 30 s.
// - BM_SampleGenerated500: the same over a generated /proc tree of 500 processes (a battery and
//   RAPL counters from the test fixtures).
// - BM_BatteryReading: one reading of the battery and the adapter (what each cycle asks of
//   /sys/class/power_supply) over the test fixtures' laptop battery, its files held open from
//   reading to reading as the sampler holds them.
// - BM_PsRun: one `ps -eo pid=,ppid=,pcpu=,comm=` over this machine's processes, for comparison.
// - BM_AggregationIngest: one snapshot of 40 processes into the rolling energy store.
// - BM_AggregationIdleCycle/0 and /1: one idle cycle's ingest of 250 live processes into a young
//   store and into one whose hour holds 20,000 processes that started and ended.
// - BM_WriterPersist: one stored snapshot of 40 processes through the history writer.
//
// CPU is measured for the whole process (every thread), so waiting is excluded; the time of
// child processes is reported as the counter "childCPUms" per iteration. Run from the build tree:
// bench/sampling_bench.
#include "collectors/direct_battery_status_reader.h"
#include "collectors/shell_runner.h"
#include "platform/energy_counters.h"
#include "platform/power_sources.h"
#include "sampling/frontend_aggregation_store.h"
#include "sampling/sampling_coordinator.h"
#include "sampling/snapshot_history_writer.h"
#include "support/private_memory.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using namespace voltaro;
namespace fs = std::filesystem;

class NoHelper final : public SamplingCoordinatorXPCClient {
public:
    bool ping() override { return false; }
    bool setLowPowerMode(bool) override { return false; }
    ProcessTerminationResult terminateProcess(std::int32_t, std::uint64_t) override {
        return ProcessTerminationResult::failure("no helper");
    }
};

double childCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

fs::path scratch(const std::string& name) {
    const char* base = std::getenv("VOLTARO_BENCH_DIR");
    fs::path dir = fs::path(base != nullptr ? base : "/tmp/voltaro-sampling-bench") / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void runSamples(benchmark::State& state, SamplingCoordinator& coordinator) {
    coordinator.sample(true);
    const double childBefore = childCPUSeconds();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto output = coordinator.sample(true);
        rows = output.snapshot.processes.size();
        benchmark::DoNotOptimize(output);
    }
    state.counters["childCPUms"] = benchmark::Counter((childCPUSeconds() - childBefore) * 1000.0 /
                                                      static_cast<double>(state.iterations()));
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_SampleThisMachine(benchmark::State& state) {
    SamplingCoordinator coordinator(
        std::make_shared<NoHelper>(),
        SamplingCollectors::forLinux(std::make_unique<RaplEnergyCounters>("/sys")), nullptr);
    runSamples(state, coordinator);
}
BENCHMARK(BM_SampleThisMachine)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_SampleThisMachineWithoutWorkloadCommands(benchmark::State& state) {
    auto collectors = SamplingCollectors::forLinux(std::make_unique<RaplEnergyCounters>("/sys"));
    collectors.hiddenWorkloadProvider = std::make_shared<CompositeHiddenWorkloadProvider>(
        std::vector<std::shared_ptr<const HiddenWorkloadProviding>>{});
    SamplingCoordinator coordinator(std::make_shared<NoHelper>(), std::move(collectors), nullptr);
    runSamples(state, coordinator);
}
BENCHMARK(BM_SampleThisMachineWithoutWorkloadCommands)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// <root>/proc with 500 processes and /proc/stat; <root>/sys with a battery and RAPL zones.
fs::path generatedMachine() {
    const fs::path root = scratch("machine");
    const fs::path proc = root / "proc";
    fs::create_directories(proc);
    std::ofstream(proc / "stat") << "cpu  4705 150 1120 16250 520 0 30 0 0 0\n";
    const std::vector<std::string> programs{"/usr/bin/python3", "/usr/bin/bash",
                                            "/usr/lib/firefox/firefox", "/usr/bin/node",
                                            "/usr/sbin/sshd"};
    for (int i = 0; i < 500; ++i) {
        const int pid = 1000 + i;
        const fs::path dir = proc / std::to_string(pid);
        fs::create_directories(dir);
        const std::string& exe = programs[static_cast<std::size_t>(i) % programs.size()];
        const std::string comm = exe.substr(exe.rfind('/') + 1);
        std::ofstream(dir / "stat") << fmt::format(
            "{} ({}) S 1 {} {} 0 -1 4194560 500 0 0 0 {} {} 0 0 20 0 1 0 {} 12345678 {} "
            "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
            pid, comm, pid, pid, 100 + i * 3, 50 + i, 5000 + i, 300 + i);
        std::ofstream(dir / "statm") << fmt::format("{} {} 100 10 0 200 0\n", 3000 + i, 300 + i);
        fs::create_symlink(exe, dir / "exe");
    }
    const fs::path fixtures =
        fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / "sys";
    fs::copy(fixtures / "rapl-laptop", root / "sys", fs::copy_options::recursive);
    fs::copy(fixtures / "battery-energy", root / "sys",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return root;
}

void BM_SampleGenerated500(benchmark::State& state) {
    const fs::path root = generatedMachine();
    auto collectors = SamplingCollectors::forLinux(
        std::make_unique<RaplEnergyCounters>((root / "sys").string()), root.string());
    collectors.hiddenWorkloadProvider = std::make_shared<CompositeHiddenWorkloadProvider>(
        std::vector<std::shared_ptr<const HiddenWorkloadProviding>>{});
    SamplingCoordinator coordinator(std::make_shared<NoHelper>(), std::move(collectors), nullptr);
    runSamples(state, coordinator);
}
BENCHMARK(BM_SampleGenerated500)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_BatteryReading(benchmark::State& state) {
    const fs::path root = scratch("battery");
    const fs::path fixtures =
        fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / "sys";
    fs::copy(fixtures / "battery-energy", root, fs::copy_options::recursive);
    DirectBatteryStatusReader reader(std::make_unique<SysfsPowerSources>(root.string()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.sample());
    }
    fs::remove_all(root);
}
BENCHMARK(BM_BatteryReading)->Unit(benchmark::kMicrosecond);

void BM_PsRun(benchmark::State& state) {
    DefaultShellRunner shell;
    const double childBefore = childCPUSeconds();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto result = shell.run("/bin/ps", {"-eo", "pid=,ppid=,pcpu=,comm="});
        bytes = result.stdout.size();
    }
    state.counters["childCPUms"] = benchmark::Counter((childCPUSeconds() - childBefore) * 1000.0 /
                                                      static_cast<double>(state.iterations()));
    state.counters["outputBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PsRun)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

DrainSnapshot benchSnapshot(double unixSeconds, int variant) {
    DrainSnapshot s;
    s.timestamp = Date::fromUnixSeconds(unixSeconds);
    s.totalDischargeW = 12.0 + variant % 5;
    for (int i = 0; i < 40; ++i) {
        ProcessDrain p;
        p.pid = 1000 + i;
        p.name = fmt::format("/usr/bin/program{}", i);
        p.displayName = fmt::format("Program {}", i);
        p.canonicalName = p.displayName;
        p.processGroupKey = fmt::format("program{}", i);
        p.drainW = 0.05 * (i + 1) + 0.01 * (variant % 7);
        p.energyShare = p.drainW / s.totalDischargeW;
        p.sourceFlags = {"live_cpu_package"};
        s.processes.push_back(std::move(p));
    }
    s.hidden = {HiddenDrain{HiddenDrainKind::dockerContainer, "web", 0.4},
                HiddenDrain{HiddenDrainKind::launchdService, "backup", 0.1}};
    s.components = ComponentDrain{0, 0, 8.0, 0.5, 0, 1.0, 0, 1.0, 0, std::nullopt};
    s.unattributedW = 2.0;
    s.powerContext = PowerUsageContext{true, 80.0};
    return s;
}

void BM_AggregationIngest(benchmark::State& state) {
    FrontendAggregationStore store;
    std::vector<DrainSnapshot> snapshots;
    for (int i = 0; i < 64; ++i) {
        snapshots.push_back(benchSnapshot(0, i));
        // Live rows carry their processor share, which moves from snapshot to snapshot.
        for (std::size_t k = 0; k < snapshots.back().processes.size(); ++k) {
            auto& p = snapshots.back().processes[k];
            p.rawCPUPercent = 0.1 * static_cast<double>((i * 7 + static_cast<int>(k)) % 61);
            p.cpuCapacityFraction = *p.rawCPUPercent / 800.0;
        }
    }
    double t = 1'700'000'000.0;
    std::size_t i = 0;
    for (auto _ : state) {
        auto& s = snapshots[i++ % snapshots.size()];
        t += 5.0;
        s.timestamp = Date::fromUnixSeconds(t);
        store.ingest(s);
    }
    benchmark::DoNotOptimize(store.recentHourSummary());
}
BENCHMARK(BM_AggregationIngest)->Unit(benchmark::kMicrosecond);

// A machine's processes one second apart: `live` processes that stay, and, where `churn`, a new
// short-lived process every `churnEvery` cycles, each under a control group of its own (as
// transient units and terminal sessions give them), running for three cycles.
class AgingMachine {
public:
    explicit AgingMachine(int live) {
        for (int i = 0; i < live; ++i) {
            ProcessDrain p;
            p.pid = 1000 + i;
            p.parentPID = 1;
            p.name = fmt::format("/usr/bin/daemon{}", i);
            p.displayName = fmt::format("daemon{}", i);
            p.canonicalName = p.displayName;
            p.processGroupKey =
                fmt::format("program:1000:/user.slice/app-daemon{}.scope:/usr/bin/daemon{}", i, i);
            p.sourceFlags = {"live_cpu_package"};
            live_.push_back(std::move(p));
        }
    }

    // The next cycle, with `started` new short-lived processes.
    const DrainSnapshot& next(int started) {
        t_ += 1.0;
        ++cycle_;
        for (int k = 0; k < started; ++k) {
            ProcessDrain p;
            p.pid = 100000 + (nextChurn_ % 4'000'000);
            p.parentPID = 1000;
            p.name = "/usr/bin/sed";
            p.displayName = "sed";
            p.canonicalName = "sed";
            p.processGroupKey =
                fmt::format("program:1000:/user.slice/run-p{}.scope:/usr/bin/sed", nextChurn_);
            p.sourceFlags = {"live_cpu_package"};
            ++nextChurn_;
            churn_.push_back(Churn{std::move(p), cycle_ + 3});
        }
        std::erase_if(churn_, [&](const Churn& c) { return c.endsAt <= cycle_; });
        snapshot_.timestamp = Date::fromUnixSeconds(t_);
        snapshot_.totalDischargeW = 9.0 + (cycle_ % 5);
        snapshot_.components = ComponentDrain{0, 0, 4.0, 0.5, 0, 0, 0, 1.0, 0, std::nullopt};
        snapshot_.unattributedW = 1.0;
        snapshot_.powerContext = PowerUsageContext{true, 80.0};
        snapshot_.processes.clear();
        for (std::size_t i = 0; i < live_.size(); ++i) {
            ProcessDrain& p = live_[i];
            const auto step = static_cast<std::size_t>(cycle_) * 7 + i;
            p.drainW = 0.001 * static_cast<double>(step % 40);
            p.rawCPUPercent = 0.1 * static_cast<double>(step % 61);
            p.cpuCapacityFraction = *p.rawCPUPercent / 800.0;
            snapshot_.processes.push_back(p);
        }
        for (auto& c : churn_) {
            c.row.drainW = 0.05;
            c.row.rawCPUPercent = 6.0;
            snapshot_.processes.push_back(c.row);
        }
        return snapshot_;
    }

    std::int64_t churnStarted() const { return nextChurn_; }

private:
    struct Churn {
        ProcessDrain row;
        std::int64_t endsAt = 0;
    };
    std::vector<ProcessDrain> live_;
    std::vector<Churn> churn_;
    DrainSnapshot snapshot_;
    double t_ = 1'700'000'000.0;
    std::int64_t cycle_ = 0;
    std::int64_t nextChurn_ = 0;
};

// One idle cycle's ingest (as the sampling loop asks for it, with the hour's figures handed back)
// into a store 250 live processes feed. Young: the store has seen two minutes of them. Aged: an
// hour in which 20,000 short-lived processes started and ended, every one in the hour's buckets
// and the longer periods', before the same cycles are measured. 600 cycles are measured, so
// that the aged hour still holds most of its ended processes at the end.
void BM_AggregationIdleCycle(benchmark::State& state) {
    const bool aged = state.range(0) != 0;
    constexpr int kLive = 250;
    constexpr int kEnded = 20'000;
    constexpr int kHourCycles = 3600;
    AgingMachine machine(kLive);
    const auto heapBefore = ::mallinfo2().uordblks;
    const double privateBefore = bench::privateMemory().privateMB;
    FrontendAggregationStore store;
    if (aged) {
        for (int c = 0; c < kHourCycles; ++c) {
            // Spread evenly: kEnded over the hour's cycles.
            const int started =
                static_cast<int>((static_cast<std::int64_t>(c + 1) * kEnded) / kHourCycles -
                                 (static_cast<std::int64_t>(c) * kEnded) / kHourCycles);
            store.ingest(machine.next(started));
        }
        // Those still running end first.
        for (int c = 0; c < 4; ++c) {
            store.ingest(machine.next(0));
        }
    } else {
        for (int c = 0; c < 120; ++c) {
            store.ingest(machine.next(0));
        }
    }
    const double heapHeld =
        static_cast<double>(::mallinfo2().uordblks) - static_cast<double>(heapBefore);
    const double privateHeld = bench::privateMemory().privateMB - privateBefore;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto hour = store.tryIngest(machine.next(0));
        rows = hour ? hour->processWhByRowIdentity.size() : 0;
        benchmark::DoNotOptimize(hour);
    }
    state.counters["endedInHour"] = static_cast<double>(machine.churnStarted());
    // What the store and the machine's rows held before the measured cycles.
    state.counters["heldMB"] = heapHeld / 1e6;
    // The same as the program's memory figures count it: private pages, the periods' own pool and
    // what the heap could not give back included.
    state.counters["heldPrivateMB"] = privateHeld;
    state.counters["hourRowsHandedOut"] = static_cast<double>(rows);
    // The rows that stand for groups, each held once across the periods.
    state.counters["heldRows"] = static_cast<double>(store.heldRowCount());
    state.counters["hour1Rows"] = static_cast<double>(
        store.rangeState(RangeKey::hour1).rollingProcessWhByRowIdentity().size());
    state.SetLabel(aged ? "aged" : "young");
}
BENCHMARK(BM_AggregationIdleCycle)->Arg(0)->Arg(1)->Iterations(600)->Unit(benchmark::kMicrosecond);

// A clock moved by hand; atomic, since the writer's thread reads it too.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(double stepSeconds) : stepSeconds_(stepSeconds) {}
    Date now() const override { return Date::fromUnixSeconds(unix_.load()); }
    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(unix_.load())));
    }
    void step() { unix_ = unix_.load() + stepSeconds_; }

private:
    const double stepSeconds_;
    std::atomic<double> unix_ = 1'700'000'000.0;
};

void BM_WriterPersist(benchmark::State& state) {
    const fs::path dir = scratch("writer");
    SteppingClock clock(5.0);
    SnapshotHistoryWriter writer(1.0, (dir / "battery_history.sqlite").string(), clock);
    int i = 0;
    for (auto _ : state) {
        clock.step();
        writer.persistIfNeeded(benchSnapshot(clock.now().unixSeconds(), i++), false);
    }
}
BENCHMARK(BM_WriterPersist)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

// The sampling loop's offers: one a second to the application's writer, which stores one each
// 5 s and writes them in groups. The loop's offers come a second apart, so the writer is idle at
// each: every offer is waited for. Counts the writer's thread too.
void BM_WriterOffersEachSecond(benchmark::State& state) {
    const fs::path dir = scratch("offers");
    SteppingClock clock(1.0);
    SnapshotHistoryWriter writer(5.0, (dir / "battery_history.sqlite").string(), clock);
    writer.setWriteGroupingSeconds(25.0);
    DrainSnapshot snapshot = benchSnapshot(0, 1);
    for (auto _ : state) {
        clock.step();
        snapshot.timestamp = clock.now();
        writer.schedulePersist(snapshot, false);
        writer.waitUntilIdle();
    }
}
BENCHMARK(BM_WriterOffersEachSecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
