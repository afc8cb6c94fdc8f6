// Memory over bursts of processes coming and going: the view model over a generated machine of
// 200 processes (ticked cycles at a polling interval of 1 s, popover and details window closed)
// sees three bursts, a minute apart, of 2000 more processes that appear for a few cycles (a
// build, each of its own program and session, so each is a group of its own) and end again. The
// heap is set up as the program sets it up, and its periodic look at the heap runs every 30 s,
// as the program's timer runs it; nothing else hands memory back.
//
// - BM_ProcessBurstMemory: the three bursts (about four minutes).
//
// Counters, of the program's own memory (private pages; "anon" the anonymous part): "young",
// after the cycles before the first burst; "burst", during the last burst; "after", 60 s after the
// last burst ended; "keptMB", private after less young (the goal is at most 5 MB);
// "freeHeapAfterMB", the free pages the heap keeps resident at the end; "looks" and "releases",
// how many periodic looks ran and how many handed pages back; "lookMs" and "releaseMs", the CPU
// on the main thread of a look that handed nothing back and of one that did, on average. Run
// from the build tree: bench/process_burst_bench.
#include "runtime/heap_release.h"
#include "support/generated_machine.h"
#include "support/live_view_model.h"
#include "support/private_memory.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>

namespace {

using namespace voltaro;
using namespace voltaro::bench;

constexpr int kResident = 200;
constexpr int kBursts = 3;
constexpr int kBurst = 2000;
constexpr int kFirstBurstPID = 20000;
constexpr int kBurstCycles = 4;
constexpr int kCyclesBetweenBursts = 56;
constexpr int kCyclesAfterLastBurst = 60;
constexpr std::size_t kLookGrowth = kHeapLookGrowth;

// Starts the burst's processes: each runs a program of its own in a session of its own.
void startBurst(const fs::path& root, int burst, int tick) {
    for (int i = 0; i < kBurst; ++i) {
        const int pid = kFirstBurstPID + burst * kBurst + i;
        const fs::path dir = root / "proc" / std::to_string(pid);
        fs::create_directories(dir);
        std::ofstream(dir / "statm") << fmt::format("{} {} 100 10 0 200 0\n", 2000 + i, 200 + i);
        std::ofstream(dir / "stat") << fmt::format(
            "{} (cc1plus-{}) R 1000 {} {} 0 -1 4194560 500 0 0 0 {} 3 0 0 20 0 1 0 {} 12345678 "
            "{} 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
            pid, i, pid, pid, 20 + tick, 90000 + pid, 200 + i);
        fs::create_symlink(fmt::format("/usr/libexec/gcc/x86_64-linux-gnu/13/cc1plus-{}", i),
                           dir / "exe");
    }
}

void endBurst(const fs::path& root, int burst) {
    for (int i = 0; i < kBurst; ++i) {
        fs::remove_all(root / "proc" / std::to_string(kFirstBurstPID + burst * kBurst + i));
    }
}

double freeHeapMB() {
    return static_cast<double>(residentHeapPages().value_or(HeapPages{}).free) / 1e6;
}

// The program's timer: a look at the heap every 30 s on the main thread, counted and timed.
class PeriodicLook {
public:
    explicit PeriodicLook(MainExecutor& main) : main_(main) { schedule(); }
    ~PeriodicLook() { next_.cancel(); }
    PeriodicLook(const PeriodicLook&) = delete;
    PeriodicLook& operator=(const PeriodicLook&) = delete;

    int looks = 0;
    int releases = 0;
    // Processor time on the main thread of the looks that handed nothing back, and of those that
    // did.
    double lookMs = 0;
    double releaseMs = 0;

private:
    void schedule() {
        next_ = main_.postDelayed(std::chrono::seconds(30), [this] {
            const double free = freeHeapMB();
            const double start = seconds(CLOCK_THREAD_CPUTIME_ID);
            releaseFreedHeapMemoryIfGrown(kLookGrowth);
            const double ms = (seconds(CLOCK_THREAD_CPUTIME_ID) - start) * 1e3;
            ++looks;
            if (freeHeapMB() < free - static_cast<double>(kLookGrowth) / 2e6) {
                ++releases;
                releaseMs += ms;
            } else {
                lookMs += ms;
            }
            schedule();
        });
    }

    MainExecutor& main_;
    DelayedTaskHandle next_;
};

struct Bursts {
    PrivateMemory young;
    PrivateMemory burst;
    PrivateMemory after;
    double freeHeapAfterMB = 0;
};

Bursts runBursts(const fs::path& root, LiveViewModel& live, int& tick) {
    Bursts bursts;
    const auto cycles = [&](int count) {
        for (int i = 0; i < count; ++i) {
            advanceGeneratedMachine(root, kResident, ++tick);
            live.waitForCycleEnd();
        }
    };
    // The windows of snapshots and the caches fill first: the memory of an idle program.
    cycles(40);
    bursts.young = privateMemory();
    for (int burst = 0; burst < kBursts; ++burst) {
        startBurst(root, burst, tick);
        cycles(kBurstCycles);
        bursts.burst = privateMemory();
        endBurst(root, burst);
        cycles(burst + 1 < kBursts ? kCyclesBetweenBursts : kCyclesAfterLastBurst);
    }
    bursts.after = privateMemory();
    bursts.freeHeapAfterMB = freeHeapMB();
    return bursts;
}

fs::path machineRoot() {
    const char* base = std::getenv("VOLTARO_BENCH_DIR");
    return fs::path(base != nullptr ? base : "/tmp/voltaro-burst-bench") / "machine";
}

void BM_ProcessBurstMemory(benchmark::State& state) {
    configureProgramHeap();
    const fs::path root = generatedMachine(machineRoot(), kResident);
    Bursts bursts;
    {
        LiveViewModel live(root);
        PeriodicLook look(live.main);
        int tick = 0;
        for (auto _ : state) {
            bursts = runBursts(root, live, tick);
        }
        state.counters["looks"] = look.looks;
        state.counters["releases"] = look.releases;
        state.counters["lookMs"] = look.lookMs / std::max(look.looks - look.releases, 1);
        state.counters["releaseMs"] = look.releaseMs / std::max(look.releases, 1);
    }
    state.counters["privateYoungMB"] = bursts.young.privateMB;
    state.counters["privateBurstMB"] = bursts.burst.privateMB;
    state.counters["privateAfterMB"] = bursts.after.privateMB;
    state.counters["anonYoungMB"] = bursts.young.anonymousMB;
    state.counters["anonAfterMB"] = bursts.after.anonymousMB;
    state.counters["keptMB"] = bursts.after.privateMB - bursts.young.privateMB;
    state.counters["freeHeapAfterMB"] = bursts.freeHeapAfterMB;
    fs::remove_all(root);
}
BENCHMARK(BM_ProcessBurstMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
