// The idle cycle against its floor: a minimal reader of every /proc/PID/stat once (what a
// sampler cannot do without), beside one real ticked cycle of the view model, in the same
// seconds. Each iteration reads the floor once, then waits for the next cycle of the view model
// (polling interval 1 s, popover and details window closed) to end.
//
// - BM_IdleCycleThisMachine: over this machine's real collectors.
// - BM_IdleCycleGenerated500: over a generated /proc of 500 processes (a battery and RAPL
//   counters from the test fixtures) whose CPU counters grow between cycles.
// - BM_FloorReaderThisMachine, BM_FloorReaderGenerated500: the floor reader alone.
//
// Counters per iteration: "floorCPUms", the CPU of the floor read; "cycleCPUms", the CPU of the
// whole process over one period from a cycle's end to the next (every thread and the commands
// the collectors ran; the floor read and the generator's writes left out); "childCPUms" the
// commands' part; "ratio" and "ratioMedian", cycle over floor (of the means, and the median of
// the iterations). The goal is a ratio of at most 1.5. Run from the build tree:
// bench/idle_cycle_bench.
#include "support/generated_machine.h"
#include "support/live_view_model.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace voltaro;
using namespace voltaro::bench;

constexpr int kGeneratedProcesses = 500;
// The coordinator keeps its last 24 snapshots for naming and the view model its last 12; until
// they are full a cycle also fills them, which is start-up, not the idle cycle timed here.
constexpr int kWarmUpCycles = 25;

// Reads /proc/<pid>/stat of every process under `proc` once; returns how many it read.
int readEveryStat(const std::string& proc) {
    DIR* dir = ::opendir(proc.c_str());
    if (dir == nullptr) {
        return 0;
    }
    const int dirFD = ::dirfd(dir);
    char path[64];
    char buffer[1024];
    int read = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) {
            continue;
        }
        std::snprintf(path, sizeof path, "%.20s/stat", entry->d_name);
        const int fd = ::openat(dirFD, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        if (::read(fd, buffer, sizeof buffer) > 0) {
            ++read;
        }
        ::close(fd);
    }
    ::closedir(dir);
    return read;
}

fs::path scratchRoot() {
    const char* base = std::getenv("VOLTARO_BENCH_DIR");
    return fs::path(base != nullptr ? base : "/tmp/voltaro-idle-cycle-bench") / "machine";
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void runFloorBesideCycles(benchmark::State& state, bool generated) {
    const std::optional<fs::path> root =
        generated ? std::optional<fs::path>(generatedMachine(scratchRoot(), kGeneratedProcesses))
                  : std::nullopt;
    const std::string proc = root ? (*root / "proc").string() : "/proc";
    int tick = 0;
    LiveViewModel live(root);
    for (int cycle = 0; cycle < kWarmUpCycles; ++cycle) {
        if (root) {
            advanceGeneratedMachine(*root, kGeneratedProcesses, ++tick);
        }
        live.waitForCycleEnd();
    }

    double floorCPU = 0;
    double cycleCPU = 0;
    double childCPU = 0;
    std::vector<double> ratios;
    int processes = 0;
    for (auto _ : state) {
        const double process0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double children0 = childCPUSeconds();
        const double thread0 = seconds(CLOCK_THREAD_CPUTIME_ID);
        if (root) {
            advanceGeneratedMachine(*root, kGeneratedProcesses, ++tick);
        }
        const double thread1 = seconds(CLOCK_THREAD_CPUTIME_ID);
        processes = readEveryStat(proc);
        const double floor = seconds(CLOCK_THREAD_CPUTIME_ID) - thread1;
        const double outside = seconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
        live.waitForCycleEnd();
        const double children = childCPUSeconds() - children0;
        const double cycle = seconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - outside + children;
        floorCPU += floor;
        cycleCPU += cycle;
        childCPU += children;
        ratios.push_back(floor > 0 ? cycle / floor : 0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["floorCPUms"] = floorCPU / n * 1e3;
    state.counters["cycleCPUms"] = cycleCPU / n * 1e3;
    state.counters["childCPUms"] = childCPU / n * 1e3;
    state.counters["ratio"] = floorCPU > 0 ? cycleCPU / floorCPU : 0;
    state.counters["ratioMedian"] = median(ratios);
    state.counters["processes"] = processes;
    if (root) {
        fs::remove_all(*root);
    }
}

void BM_IdleCycleThisMachine(benchmark::State& state) {
    runFloorBesideCycles(state, false);
}
void BM_IdleCycleGenerated500(benchmark::State& state) {
    runFloorBesideCycles(state, true);
}
BENCHMARK(BM_IdleCycleThisMachine)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleCycleGenerated500)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void runFloor(benchmark::State& state, const std::string& proc) {
    int processes = 0;
    for (auto _ : state) {
        processes = readEveryStat(proc);
    }
    state.counters["processes"] = processes;
}

void BM_FloorReaderThisMachine(benchmark::State& state) {
    runFloor(state, "/proc");
}
void BM_FloorReaderGenerated500(benchmark::State& state) {
    const fs::path root = generatedMachine(scratchRoot(), kGeneratedProcesses);
    runFloor(state, (root / "proc").string());
    fs::remove_all(root);
}
BENCHMARK(BM_FloorReaderThisMachine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorReaderGenerated500)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
