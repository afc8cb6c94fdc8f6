// One live cycle of the view model, from the sample to the render states, over this machine's
// real collectors (as the application wires them, with a scratch database and no helper).
//
// - BM_TickedCycle: the cycles the tick timer starts at a polling interval of 1 s (the default),
//   where the coordinator reuses what is younger than its cache ages. Each iteration is one
//   period from the end of a cycle to the end of the next, idle time included.
// - BM_TickedCyclePopoverOpen: the same while the popover shows (its rows are built each cycle).
// - BM_ForcedCycle: back-to-back forced cycles (a wake or display change), every source read
//   afresh, the hidden-workload commands included.
//
// Counters per cycle: "mainCPUms", the CPU of the main thread (this benchmark's thread, which runs
// the main executor and blocks while the queues work), "allCPUms", the CPU of the whole process
// (every thread), "sampleCPUms", the part of it the coordinator's sample took (subsystem 5),
// and "childCPUms", that of the commands the collectors ran. Run from the build
// tree: bench/viewmodel_bench.
#include "support/live_view_model.h"

#include <benchmark/benchmark.h>

namespace {

using namespace voltaro;
using namespace voltaro::bench;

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

BENCHMARK(BM_TickedCycle)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TickedCyclePopoverOpen)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForcedCycle)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
