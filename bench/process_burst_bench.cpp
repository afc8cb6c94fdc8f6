// Memory over a burst of processes coming and going: the view model over a generated machine of
// 200 processes (ticked cycles at a polling interval of 1 s, popover and details window closed)
// sees 2000 more processes appear for a few cycles (a build, each of its own program and session,
// so each is a group of its own) and end again. The heap is set up as the program sets it up, and
// after the burst the program's periodic look at the heap runs once, as its timer would.
//
// - BM_ProcessBurstMemory: one burst per iteration.
//
// Counters: "rssBeforeMB", the resident memory after the cycles before the burst; "rssBurstMB",
// after the cycles with the burst's processes; "rssSoonAfterMB", a few cycles after they ended
// (their rows are still among the snapshots that name rows over a window); "rssAfterMB", once
// those have passed and the look at the heap ran; "keptMB", after less before (the goal is at
// most 5 MB). Run from the build tree: bench/process_burst_bench.
#include "runtime/heap_release.h"
#include "support/generated_machine.h"
#include "support/live_view_model.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

using namespace voltaro;
using namespace voltaro::bench;

constexpr int kResident = 200;
constexpr int kBurst = 2000;
constexpr int kFirstBurstPID = 20000;
constexpr int kBurstCycles = 4;
// The newest 24 snapshots are kept for naming rows over a window: the burst's rows leave with
// them.
constexpr int kCyclesAfter = 26;

double residentMB() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* file = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(file);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Starts the burst's processes: each runs a program of its own in a session of its own.
void startBurst(const fs::path& root, int tick) {
    for (int i = 0; i < kBurst; ++i) {
        const int pid = kFirstBurstPID + i;
        const fs::path dir = root / "proc" / std::to_string(pid);
        fs::create_directories(dir);
        std::ofstream(dir / "statm") << fmt::format("{} {} 100 10 0 200 0\n", 2000 + i, 200 + i);
        std::ofstream(dir / "stat") << fmt::format(
            "{} (cc1plus-{}) R 1000 {} {} 0 -1 4194560 500 0 0 0 {} 3 0 0 20 0 1 0 {} 12345678 "
            "{} 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
            pid, i, pid, pid, 20 + tick, 90000 + i, 200 + i);
        fs::create_symlink(fmt::format("/usr/libexec/gcc/x86_64-linux-gnu/13/cc1plus-{}", i),
                           dir / "exe");
    }
}

void endBurst(const fs::path& root) {
    for (int i = 0; i < kBurst; ++i) {
        fs::remove_all(root / "proc" / std::to_string(kFirstBurstPID + i));
    }
}

void BM_ProcessBurstMemory(benchmark::State& state) {
    configureProgramHeap();
    const char* base = std::getenv("VOLTARO_BENCH_DIR");
    const fs::path root = generatedMachine(
        fs::path(base != nullptr ? base : "/tmp/voltaro-burst-bench") / "machine", kResident);
    int tick = 0;
    double before = 0;
    double burst = 0;
    double soonAfter = 0;
    double after = 0;
    {
        LiveViewModel live(root);
        const auto cycles = [&](int count) {
            for (int i = 0; i < count; ++i) {
                advanceGeneratedMachine(root, kResident, ++tick);
                live.waitForCycleEnd();
            }
        };
        // The windows of snapshots and the caches fill first: the memory of an idle program.
        cycles(26);
        releaseFreedHeapMemory();
        for (auto _ : state) {
            before += residentMB();
            startBurst(root, tick);
            cycles(kBurstCycles);
            burst += residentMB();
            endBurst(root);
            cycles(kBurstCycles);
            soonAfter += residentMB();
            cycles(kCyclesAfter - kBurstCycles);
            releaseFreedHeapMemoryIfGrown(std::size_t{2} << 20);
            after += residentMB();
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rssBeforeMB"] = before / n;
    state.counters["rssBurstMB"] = burst / n;
    state.counters["rssSoonAfterMB"] = soonAfter / n;
    state.counters["rssAfterMB"] = after / n;
    state.counters["keptMB"] = (after - before) / n;
    fs::remove_all(root);
}
BENCHMARK(BM_ProcessBurstMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
