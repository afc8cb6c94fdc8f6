// The details chart pipelines on a generated 7-day history at one snapshot per 5 s (120,960
// snapshots of 40 processes, 2 hidden drains and a battery level each).
//
// Goals: the live rebuild of the 7-day period under 200 ms and of the 1-hour period (720
// snapshots) under 5 ms; one incremental engine rebuild after one appended snapshot under 2 ms;
// the 7-day rebuild holding no more than twice the input's own size. The "peakRatio" counter is
// the most memory a rebuild held beyond its input, divided by the input's own heap size.
// Run from the build tree: bench/details_bench.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "details/cached_details_pipeline_engine.h"
#include "details/details_data_pipeline.h"

// Live and peak heap bytes of the whole program, for the memory goal.
namespace {
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void noteAllocation(void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    const auto live = liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer))) +
                      static_cast<std::int64_t>(malloc_usable_size(pointer));
    auto peak = peakBytes.load();
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
}
} // namespace

void* operator new(std::size_t size) {
    void* pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    noteAllocation(pointer);
    return pointer;
}
// GCC takes the free() of this replacement for a mismatch with the replaced operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* pointer) noexcept {
    if (pointer != nullptr) {
        liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)));
        std::free(pointer);
    }
}
void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}
#pragma GCC diagnostic pop

namespace {

using namespace voltaro;

constexpr int kWeekSnapshots = 7 * 24 * 3600 / 5; // 120,960
constexpr int kHourSnapshots = 3600 / 5;          // 720
constexpr int kProcesses = 40;
constexpr double kStep = 5.0;

const GraphPeriodSpec kHour{"1 Hour", 3600.0, 120};
const GraphPeriodSpec kWeek{"7 Days", 7 * 86400.0, 40};

DrainSnapshot benchSnapshot(int index) {
    DrainSnapshot s;
    s.timestamp = Date(725000000.0 + index * kStep);
    s.totalDischargeW = 12.0 + (index % 17) * 0.25;
    s.processes.reserve(kProcesses);
    for (int i = 0; i < kProcesses; ++i) {
        ProcessDrain p;
        p.pid = 1000 + i;
        p.parentPID = 1;
        p.name =
            fmt::format("/Applications/Application {0}.app/Contents/MacOS/Application {0}", i % 12);
        if (i >= 12) {
            p.name = fmt::format("/usr/lib/app{}/bin/worker{}", i % 12, i);
        }
        p.bundleID = fmt::format("com.example.application{}", i % 12);
        p.displayName = fmt::format("Worker {}", i);
        p.canonicalName = fmt::format("Application {}", i % 12);
        p.processGroupKey = fmt::format("bundle:com.example.application{}", i % 12);
        p.drainW = 0.01 * ((i * 7 + index) % 50);
        p.energyShare = p.drainW / s.totalDischargeW;
        p.rawCPUPercent = 3.5;
        p.cpuCapacityFraction = 0.01;
        p.cpuAttributedW = p.drainW * 0.8;
        p.ramAttributedW = p.drainW * 0.2;
        p.sourceFlags = {"live_cpu_package"};
        s.processes.push_back(std::move(p));
    }
    s.hidden = {HiddenDrain{HiddenDrainKind::dockerContainer, "postgres", 0.4},
                HiddenDrain{HiddenDrainKind::launchdService, "com.example.backupd", 0.1}};
    s.components.screenW = 2.5;
    s.components.usbW = 0.3;
    s.components.cpuW = 4.0;
    s.unattributedW = 1.2;
    s.powerContext = PowerUsageContext{true, 80.0 - index * 0.0005};
    return s;
}

std::vector<DrainSnapshot> history(int count) {
    std::vector<DrainSnapshot> snapshots;
    snapshots.reserve(count);
    for (int i = 0; i < count; ++i) {
        snapshots.push_back(benchSnapshot(i));
    }
    return snapshots;
}

const std::vector<DrainSnapshot>& weekHistory() {
    static const std::vector<DrainSnapshot> week = history(kWeekSnapshots);
    return week;
}

// The heap bytes the week's history takes.
std::int64_t weekHistoryBytes() {
    static const std::int64_t bytes = [] {
        const auto before = liveBytes.load();
        auto copy = weekHistory();
        const auto size = liveBytes.load() - before;
        return size;
    }();
    return bytes;
}

void BM_DetailsRebuildWeek(benchmark::State& state) {
    const auto& raw = weekHistory();
    const auto inputBytes = weekHistoryBytes();
    const auto fallback = raw.back();
    double peakRatio = 0.0;
    DetailsPipelineMetrics stages;
    for (auto _ : state) {
        const auto before = liveBytes.load();
        peakBytes = before;
        auto output =
            DetailsDataPipeline::rebuild(raw, fallback, kWeek.seconds, kWeek.graphMaxPoints);
        peakRatio = std::max(peakRatio, static_cast<double>(peakBytes.load() - before) /
                                            static_cast<double>(inputBytes));
        stages = output.metrics;
        benchmark::DoNotOptimize(output);
    }
    state.counters["filterMs"] = stages.windowFilterMs;
    state.counters["namingMs"] = stages.namingMs;
    state.counters["aggregationMs"] = stages.aggregationMs;
    state.counters["chartMs"] = stages.chartBuildMs;
    state.counters["peakRatio"] = peakRatio;
    state.counters["inputMB"] = static_cast<double>(inputBytes) / 1e6;
}
BENCHMARK(BM_DetailsRebuildWeek)->Unit(benchmark::kMillisecond);

// The least any rebuild must do: read every row's drain, its name and its stored name once.
void BM_ReadEveryRowOnce(benchmark::State& state) {
    const auto& raw = weekHistory();
    for (auto _ : state) {
        double sum = 0.0;
        std::size_t bytes = 0;
        for (const auto& snapshot : raw) {
            for (const auto& process : snapshot.processes) {
                sum += process.drainW;
                bytes += static_cast<unsigned char>(process.name.back()) +
                         (process.canonicalName ? process.canonicalName->size() : 0);
            }
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadEveryRowOnce)->Unit(benchmark::kMillisecond);

void BM_DetailsRebuildHour(benchmark::State& state) {
    const auto raw = history(kHourSnapshots);
    const auto fallback = raw.back();
    for (auto _ : state) {
        auto output =
            DetailsDataPipeline::rebuild(raw, fallback, kHour.seconds, kHour.graphMaxPoints);
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_DetailsRebuildHour)->Unit(benchmark::kMillisecond);

// One engine rebuild after one snapshot was appended to the raw input; the engine was built on
// the input before. Argument: raw snapshots before the first append (720: an hour; 120,960: the
// week), with the period.
void incrementalRebuild(benchmark::State& state, int rawCount, const GraphPeriodSpec& period) {
    const int appends = 2000;
    std::vector<DrainSnapshot> raw = history(rawCount);
    std::vector<DrainSnapshot> extra;
    for (int i = 0; i < appends; ++i) {
        extra.push_back(benchSnapshot(rawCount + i));
    }
    raw.reserve(raw.size() + extra.size());
    CachedDetailsPipelineEngine engine;
    benchmark::DoNotOptimize(engine.rebuild(raw, raw.back(), period));
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == extra.size()) {
            state.SkipWithError("out of snapshots to append");
            break;
        }
        state.PauseTiming();
        raw.push_back(extra[next++]);
        state.ResumeTiming();
        auto output = engine.rebuild(raw, raw.back(), period);
        benchmark::DoNotOptimize(output);
    }
}

void BM_EngineIncrementalHour(benchmark::State& state) {
    incrementalRebuild(state, kHourSnapshots, kHour);
}
BENCHMARK(BM_EngineIncrementalHour)->Unit(benchmark::kMillisecond)->Iterations(1000);

void BM_EngineIncrementalHourOfWeek(benchmark::State& state) {
    incrementalRebuild(state, kWeekSnapshots, kHour);
}
BENCHMARK(BM_EngineIncrementalHourOfWeek)->Unit(benchmark::kMillisecond)->Iterations(1000);

void BM_EngineIncrementalWeek(benchmark::State& state) {
    incrementalRebuild(state, kWeekSnapshots, kWeek);
}
BENCHMARK(BM_EngineIncrementalWeek)->Unit(benchmark::kMillisecond)->Iterations(50);

// The engine from an empty cache, for comparison with the incremental figures.
void BM_EngineFullHour(benchmark::State& state) {
    const auto raw = history(kHourSnapshots);
    for (auto _ : state) {
        CachedDetailsPipelineEngine engine;
        auto output = engine.rebuild(raw, raw.back(), kHour);
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_EngineFullHour)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
