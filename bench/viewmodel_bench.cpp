// One live cycle of the view model, from the sample to the render states, over this machine's
// real collectors (as the application wires them, with a scratch database and no helper).
//
// - BM_TickedCycle: the cycles the tick timer starts at a polling interval of 1 s (the default),
//   where the coordinator reuses what is younger than its cache ages. Each iteration is one
//   period from the end of a cycle to the end of the next, idle time included.
// - BM_TickedCyclePopoverOpen: the same while the popover shows (its rows are built each cycle).
// - BM_ForcedCycle: back-to-back forced cycles (a wake or display change), every source read
//   afresh, the hidden-workload commands included.
// - BM_TickedCycleGenerated300: one ticked cycle over a generated machine of 300 processes (a
//   battery and RAPL counters from the test fixtures) whose CPU counters grow between cycles.
//   Only the cycle is timed: the iteration time is the CPU of the whole process from the cycle's
//   start to its end (the generator's writes and the wait for the tick left out).
// - BM_TickedCyclePopoverOpenGenerated300: the same while the popover shows.
//
// Counters per cycle: "mainCPUms", the CPU of the main thread (this benchmark's thread, which runs
// the main executor and blocks while the queues work), "allCPUms", the CPU of the whole process
// (every thread), "sampleCPUms", the part of it the sampling coordinator's sample took (reading
// the collectors and attributing their figures), and "childCPUms", that of the commands the
// collectors ran. The cycles over this machine cost in proportion to the processes it runs, so
// they also report "processes", how many it ran (the mean of the counts before and after the
// loop), "startedPerCycle", how many it started a cycle (each new one costs reads of its own), and
// "load1", its load average then: figures taken at other counts do not compare, and those over
// the generated machine are the ones to compare across runs. Run from the build tree:
// bench/viewmodel_bench.
#include "support/generated_machine.h"
#include "support/live_view_model.h"

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>

namespace {

using namespace voltaro;
using namespace voltaro::bench;

double processCount() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        count += std::isdigit(static_cast<unsigned char>(name.front())) != 0 ? 1 : 0;
    }
    return static_cast<double>(count);
}

// The processes started since boot.
double processesStarted() {
    double started = 0;
    if (std::FILE* file = std::fopen("/proc/stat", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            if (std::sscanf(line, "processes %lf", &started) == 1) {
                break;
            }
        }
        std::fclose(file);
    }
    return started;
}

double loadAverage() {
    double load = 0;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) {
            load = 0;
        }
        std::fclose(file);
    }
    return load;
}

void runCycles(benchmark::State& state, bool forced, bool popoverVisible) {
    LiveViewModel live;
    if (popoverVisible) {
        live.viewModel->setSamplingActivity(true, std::nullopt);
    }
    // A second cycle so that the collectors have a baseline for their deltas.
    live.waitForCycleEnd();
    double mainCPU = 0;
    double allCPU = 0;
    double childCPU = 0;
    const double sample0 = live.sampling->sampleCPU.load();
    const double processes0 = processCount();
    const double started0 = processesStarted();
    for (auto _ : state) {
        const double thread0 = seconds(CLOCK_THREAD_CPUTIME_ID);
        const double process0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double children0 = childCPUSeconds();
        if (forced) {
            live.viewModel->screenParametersDidChange();
        }
        live.waitForCycleEnd();
        mainCPU += seconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
        allCPU += seconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
        childCPU += childCPUSeconds() - children0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["mainCPUms"] = mainCPU / n * 1e3;
    state.counters["allCPUms"] = allCPU / n * 1e3;
    state.counters["childCPUms"] = childCPU / n * 1e3;
    state.counters["sampleCPUms"] = (live.sampling->sampleCPU.load() - sample0) / n * 1e3;
    state.counters["processes"] = (processes0 + processCount()) / 2;
    state.counters["startedPerCycle"] = (processesStarted() - started0) / n;
    state.counters["load1"] = loadAverage();
}

void BM_TickedCycle(benchmark::State& state) {
    runCycles(state, false, false);
}
void BM_TickedCyclePopoverOpen(benchmark::State& state) {
    runCycles(state, false, true);
}
void BM_ForcedCycle(benchmark::State& state) {
    runCycles(state, true, false);
}

void cyclesOverGeneratedMachine(benchmark::State& state, bool popoverVisible) {
    constexpr int kProcesses = 300;
    const char* base = std::getenv("VOLTARO_BENCH_DIR");
    const fs::path root = generatedMachine(
        fs::path(base != nullptr ? base : "/tmp/voltaro-viewmodel-bench") / "machine", kProcesses);
    int tick = 0;
    double mainCPU = 0;
    {
        LiveViewModel live(root);
        if (popoverVisible) {
            live.viewModel->setSamplingActivity(true, std::nullopt);
        }
        // A second cycle so that the collectors have a baseline for their deltas.
        advanceGeneratedMachine(root, kProcesses, ++tick);
        live.waitForCycleEnd();
        for (auto _ : state) {
            advanceGeneratedMachine(root, kProcesses, ++tick);
            live.main.runUntil([&] { return live.viewModel->samplingInFlight(); });
            // The task that started the cycle ran before this, its CPU uncounted: a few
            // microseconds against the milliseconds of the rest.
            const double thread0 = seconds(CLOCK_THREAD_CPUTIME_ID);
            const double process0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
            live.main.runUntil([&] { return !live.viewModel->samplingInFlight(); });
            state.SetIterationTime(seconds(CLOCK_PROCESS_CPUTIME_ID) - process0);
            mainCPU += seconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
        }
    }
    state.counters["mainCPUms"] = mainCPU / static_cast<double>(state.iterations()) * 1e3;
    fs::remove_all(root);
}

void BM_TickedCycleGenerated300(benchmark::State& state) {
    cyclesOverGeneratedMachine(state, false);
}
void BM_TickedCyclePopoverOpenGenerated300(benchmark::State& state) {
    cyclesOverGeneratedMachine(state, true);
}

BENCHMARK(BM_TickedCycle)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TickedCyclePopoverOpen)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForcedCycle)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TickedCycleGenerated300)
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
BENCHMARK(BM_TickedCyclePopoverOpenGenerated300)
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
