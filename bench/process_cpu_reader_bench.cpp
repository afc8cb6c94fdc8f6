// Cost of one per-process CPU sample over /proc, against one run of procps ps over the same
// processes. Run with --benchmark_counters_tabular=true; "per_process" is CPU time per process.
#include "collectors/process_cpu_reader.h"
#include "collectors/shell_runner.h"
#include "platform/process_table.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace voltaro;

// Samples once per iteration with a clock that moves one second per sample.
void sampleLoop(benchmark::State& state, ProcessCPUReader& reader) {
    Date now = Date::now();
    std::size_t processes = reader.sample(std::nullopt, now).rawProcesses.size();
    for (auto _ : state) {
        now = now.addingSeconds(1);
        auto readout = reader.sample(std::nullopt, now);
        processes = readout.rawProcesses.size();
        benchmark::DoNotOptimize(readout);
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["per_process"] =
        benchmark::Counter(static_cast<double>(processes) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SampleLiveProc(benchmark::State& state) {
    ProcessCPUReader reader(std::shared_ptr<const ProcessTable>(
        std::shared_ptr<const ProcessTable>(), &LinuxProcessTable::shared()));
    sampleLoop(state, reader);
}
BENCHMARK(BM_SampleLiveProc)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// A generated tree of 2,000 processes laid out like /proc.
class GeneratedProc {
public:
    explicit GeneratedProc(int count) {
        root_ = std::filesystem::temp_directory_path() /
                fmt::format("voltaro-bench-proc-{}", ::getpid());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        std::ofstream(root_ / "stat") << "cpu  1 0 1 1 0 0 0 0 0 0\nbtime 1700000000\n";
        for (int i = 0; i < count; ++i) {
            int pid = 5'000'000 + i;
            auto dir = root_ / std::to_string(pid);
            std::filesystem::create_directories(dir);
            std::ofstream(dir / "stat") << fmt::format(
                "{} (worker-{}) S {} {} {} 0 -1 4194560 52011 0 12 0 {} {} 0 0 20 0 4 0 {} "
                "2845966336 {} 18446744073709551615 1 1 0 0 0 0 0 4096 17663 0 0 0 17 1 0 0 0 0 "
                "0 0 0 0 0 0 0 0 0\n",
                pid, i, i % 50 == 0 ? 1 : 5'000'000 + i - i % 50, pid, pid, 1000 + i, 200 + i,
                40000 + i, 2000 + i);
            std::ofstream(dir / "statm")
                << fmt::format("694816 {} 21504 155 0 180224 0\n", 2000 + i);
            if (i % 10 != 0) { // some without an executable, like kernel threads
                std::filesystem::create_symlink(fmt::format("/usr/lib/app{}/bin/worker", i % 40),
                                                dir / "exe");
            }
        }
    }
    ~GeneratedProc() { std::filesystem::remove_all(root_); }
    std::string root() const { return root_.string(); }

private:
    std::filesystem::path root_;
};

void BM_SampleGenerated2000(benchmark::State& state) {
    GeneratedProc tree(2000);
    ProcessCPUReader reader(std::make_shared<LinuxProcessTable>(tree.root()));
    sampleLoop(state, reader);
}
BENCHMARK(BM_SampleGenerated2000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One run of ps, timed by the CPU of the child plus the runner's own.
void BM_PsCommandLive(benchmark::State& state) {
    DefaultShellRunner runner;
    std::size_t lines = 0;
    for (auto _ : state) {
        double before = cpuSeconds(RUSAGE_CHILDREN) + cpuSeconds(RUSAGE_SELF);
        auto result = runner.run("/bin/ps", {"-Ao", "pid=,ppid=,pcpu=,comm="});
        double after = cpuSeconds(RUSAGE_CHILDREN) + cpuSeconds(RUSAGE_SELF);
        lines =
            static_cast<std::size_t>(std::count(result.stdout.begin(), result.stdout.end(), '\n'));
        state.SetIterationTime(after - before);
    }
    state.counters["processes"] = static_cast<double>(lines);
    state.counters["per_process"] =
        benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PsCommandLive)->UseManualTime()->Unit(benchmark::kMillisecond);

// With VOLTARO_BENCH_SPAWN=N, N sleeping processes are started first so that the live reader and
// ps both see a full process table.
struct SpawnedSleepers {
    std::vector<pid_t> pids;
    SpawnedSleepers() {
        const char* value = std::getenv("VOLTARO_BENCH_SPAWN");
        int count = value != nullptr ? std::atoi(value) : 0;
        char sleep[] = "/bin/sleep";
        char seconds[] = "600";
        char* argv[] = {sleep, seconds, nullptr};
        for (int i = 0; i < count; ++i) {
            pid_t pid = 0;
            if (::posix_spawn(&pid, sleep, nullptr, nullptr, argv, environ) == 0) {
                pids.push_back(pid);
            }
        }
    }
    ~SpawnedSleepers() {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
        }
        for (pid_t pid : pids) {
            ::waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    SpawnedSleepers sleepers;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
