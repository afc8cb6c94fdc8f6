// The program young and aged in one run: the view model over a generated machine of 300
// processes (ticked cycles at a polling interval of 1 s, popover and details window closed) is
// measured once it is a minute old, then aged by a day's worth of process starts (a stream of
// 150 new processes a cycle, each its own program in a session of its own, living two cycles, and
// three bursts of 2,000 living three cycles), 20,000 in all, and measured again a minute after the
// last burst. The heap is set up as the program sets it up and looked at every 30 cycles, as the
// program's timer does.
//
// - BM_AgedProgram: one young and one aged measure per iteration.
//
// Counters: "youngCycleCPUms" and "agedCycleCPUms", the CPU of the whole process over one period
// from a cycle's end to the next (the generator's writes left out), averaged over 10 cycles;
// "agedOverYoung", their ratio (the goal is at most 1.1); "youngPrivateMB" and "agedPrivateMB",
// the process's private pages (smaps_rollup) at the end of each measure; "keptPrivateMB", aged
// less young (the goal is at most 5 MB); "starts", the processes started while aging. Run from the
// build tree: bench/aged_program_bench.
#include "runtime/heap_release.h"
#include "support/generated_machine.h"
#include "support/live_view_model.h"
#include "support/private_memory.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace voltaro;
using namespace voltaro::bench;

constexpr int kResident = 300;
constexpr int kStreamPerCycle = 150;
constexpr int kStreamLifeCycles = 2;
constexpr int kStreamCycles = 96;
constexpr int kBursts = 3;
constexpr int kBurst = 2000;
constexpr int kBurstLifeCycles = 3;
// The windows of snapshots and the caches fill in the first 25 cycles; a minute is what the
// end-to-end test calls young.
constexpr int kYoungCycles = 50;
constexpr int kCyclesAfterLastBurst = 60;
constexpr int kMeasuredCycles = 10;
constexpr int kHeapLookCycles = 30;
constexpr int kFirstPID = 100000;

// The machine's counted power moves as a laptop's does: 5 W in the package, most in the cores.
void advancePowerCounters(const fs::path& root, int tick) {
    const fs::path powercap = root / "sys" / "class" / "powercap";
    for (const auto& zone : fs::directory_iterator(powercap)) {
        std::string name;
        std::ifstream(zone.path() / "name") >> name;
        const double watts = name == "package-0" ? 5.0
                             : name == "core"    ? 4.4
                             : name == "uncore"  ? 0.6
                             : name == "psys"    ? 9.0
                                                 : 0.0;
        std::ofstream(zone.path() / "energy_uj")
            << static_cast<std::uint64_t>(1'000'000'000 + watts * 1e6 * tick) << "\n";
    }
}

// The processes started while aging, each with the cycle it ends after.
class Churn {
public:
    explicit Churn(fs::path root) : root_(std::move(root)) {}

    // Starts `count` processes that live `lifeCycles` cycles from `tick`, each busy at its start.
    void start(int count, int tick, int lifeCycles) {
        for (int i = 0; i < count; ++i) {
            const int serial = started_++;
            const int pid = kFirstPID + serial;
            const fs::path dir = root_ / "proc" / std::to_string(pid);
            fs::create_directories(dir);
            std::ofstream(dir / "statm")
                << fmt::format("{} {} 100 10 0 200 0\n", 2000 + i % 500, 200 + i % 500);
            std::ofstream(dir / "stat") << fmt::format(
                "{} (job-{}) R 1000 {} {} 0 -1 4194560 500 0 0 0 {} 3 0 0 20 0 1 0 {} 12345678 "
                "{} 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
                pid, serial, pid, pid, 2 + serial % 5, 100000 + serial, 200 + i % 500);
            fs::create_symlink(fmt::format("/usr/libexec/jobs/job-{}", serial), dir / "exe");
            living_.push_back({pid, tick + lifeCycles - 1});
        }
    }

    // Ends the processes whose last cycle was before `tick`.
    void endBefore(int tick) {
        std::erase_if(living_, [&](const Living& process) {
            if (process.lastTick >= tick) {
                return false;
            }
            fs::remove_all(root_ / "proc" / std::to_string(process.pid));
            return true;
        });
    }

    bool idle() const { return living_.empty(); }
    int started() const { return started_; }

private:
    struct Living {
        int pid;
        int lastTick;
    };
    fs::path root_;
    std::vector<Living> living_;
    int started_ = 0;
};

void BM_AgedProgram(benchmark::State& state) {
    configureProgramHeap();
    const char* base = std::getenv("VOLTARO_BENCH_DIR");
    const fs::path root = generatedMachine(
        fs::path(base != nullptr ? base : "/tmp/voltaro-aged-bench") / "machine", kResident);
    Churn churn(root);
    double youngCPU = 0;
    double agedCPU = 0;
    double youngPrivate = 0;
    double agedPrivate = 0;
    {
        LiveViewModel live(root);
        int tick = 0;
        // One cycle; returns the process's CPU over it, the generator's writes left out.
        const auto cycle = [&] {
            const double process0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
            const double thread0 = seconds(CLOCK_THREAD_CPUTIME_ID);
            ++tick;
            churn.endBefore(tick);
            advanceGeneratedMachine(root, kResident, tick);
            advancePowerCounters(root, tick);
            const double outside = seconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
            if (tick % kHeapLookCycles == 0) {
                releaseFreedHeapMemoryIfGrown(kHeapLookGrowth);
            }
            live.waitForCycleEnd();
            return seconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - outside;
        };
        const auto measure = [&] {
            double cpu = 0;
            for (int i = 0; i < kMeasuredCycles; ++i) {
                cpu += cycle();
            }
            return cpu / kMeasuredCycles;
        };
        for (auto _ : state) {
            while (tick < kYoungCycles - kMeasuredCycles) {
                cycle();
            }
            youngCPU += measure();
            youngPrivate += privateMemory().privateMB;
            const int streamPerBurst = kStreamCycles / kBursts;
            for (int burst = 0; burst < kBursts; ++burst) {
                for (int i = 0; i < streamPerBurst; ++i) {
                    churn.start(kStreamPerCycle, tick + 1, kStreamLifeCycles);
                    cycle();
                }
                churn.start(kBurst, tick + 1, kBurstLifeCycles);
                cycle();
            }
            while (!churn.idle()) {
                cycle();
            }
            for (int i = 0; i < kCyclesAfterLastBurst; ++i) {
                cycle();
            }
            agedCPU += measure();
            agedPrivate += privateMemory().privateMB;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["youngCycleCPUms"] = youngCPU / n * 1e3;
    state.counters["agedCycleCPUms"] = agedCPU / n * 1e3;
    state.counters["agedOverYoung"] = youngCPU > 0 ? agedCPU / youngCPU : 0;
    state.counters["youngPrivateMB"] = youngPrivate / n;
    state.counters["agedPrivateMB"] = agedPrivate / n;
    state.counters["keptPrivateMB"] = (agedPrivate - youngPrivate) / n;
    state.counters["starts"] = churn.started() / n;
    fs::remove_all(root);
}
BENCHMARK(BM_AgedProgram)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
