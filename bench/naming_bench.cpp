// Naming costs of the two hot paths: the sampling cycle's annotation of a new snapshot, and the
// full presentation context of a week of history in the details window.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "naming/process_attribution_presentation_service.h"

namespace {

using namespace voltaro;
namespace service = ProcessAttributionPresentationService;

// A plausible process table: system daemons under launchd, applications with nested helpers,
// and tools started by the applications. `generation` changes the pids of the short-lived tools,
// as processes come and go over a long window.
std::vector<ProcessDrain> processTable(int count, int generation) {
    std::vector<ProcessDrain> rows;
    rows.reserve(static_cast<std::size_t>(count));
    auto add = [&](std::int64_t pid, std::optional<std::int64_t> parent, std::string name,
                   std::optional<std::string> bundleID) {
        ProcessDrain p;
        p.pid = pid;
        p.parentPID = parent;
        p.name = std::move(name);
        p.bundleID = std::move(bundleID);
        p.drainW = 0.01 * static_cast<double>(rows.size() % 97);
        p.energyShare = p.drainW / 20.0;
        p.sourceFlags = {"live_cpu_package", "responsibility_grouped"};
        rows.push_back(std::move(p));
    };
    add(0, std::nullopt, "kernel_task", std::nullopt);
    add(1, 0, "/sbin/launchd", std::nullopt);
    const int apps = count / 10;
    std::vector<std::int64_t> appPIDs;
    for (int i = 0; i < apps && static_cast<int>(rows.size()) < count; ++i) {
        const std::int64_t pid = 1000 + i;
        appPIDs.push_back(pid);
        add(pid, 1,
            fmt::format("/Applications/Example App {0}.app/Contents/MacOS/Example App {0}", i),
            fmt::format("com.example.app{}", i));
    }
    for (int i = 0; static_cast<int>(rows.size()) < count; ++i) {
        const auto kind = i % 5;
        const std::int64_t app =
            appPIDs.empty() ? 1 : appPIDs[static_cast<std::size_t>(i) % appPIDs.size()];
        const std::int64_t appIndex = app - 1000;
        if (kind == 0) {
            add(5000 + i, app,
                fmt::format("/Applications/Example App {0}.app/Contents/Frameworks/Example App {0} "
                            "Helper.app/Contents/MacOS/Example App {0} Helper (Renderer)",
                            appIndex),
                fmt::format("com.example.app{}.helper", appIndex));
        } else if (kind == 1) {
            add(20000 + i + generation * 100000, app, i % 2 == 0 ? "node" : "python3",
                std::nullopt);
        } else if (kind == 2) {
            add(300 + i, 1, fmt::format("/usr/libexec/daemon{}d", i), std::nullopt);
        } else if (kind == 3) {
            add(600 + i, 1, fmt::format("/System/Library/PrivateFrameworks/F{0}.framework/f{0}", i),
                fmt::format("com.apple.f{}", i));
        } else {
            add(40000 + i + generation * 100000, 1, fmt::format("agent{}", i % 37), std::nullopt);
        }
    }
    return rows;
}

// `count` snapshots of one table, each annotated as the store holds it, or raw as a collector
// makes it.
std::vector<DrainSnapshot> windowOf(int snapshots, int processes, int generation,
                                    bool annotated = true) {
    DrainSnapshot snapshot;
    snapshot.processes = processTable(processes, generation);
    if (annotated) {
        snapshot =
            service::annotateSnapshot(snapshot, std::span<const DrainSnapshot>(&snapshot, 1));
    }
    std::vector<DrainSnapshot> window(static_cast<std::size_t>(snapshots), snapshot);
    for (std::size_t i = 0; i < window.size(); ++i) {
        window[i].timestamp = Date(700000000.0 + 5.0 * static_cast<double>(i));
    }
    return window;
}

// The sampling cycle: 23 stored snapshots and the new, unannotated one.
struct SamplingWindow {
    std::vector<DrainSnapshot> recent;
    SamplingWindow() : recent(windowOf(24, 600, 0)) {
        DrainSnapshot live;
        live.processes = processTable(600, 0);
        recent.back() = std::move(live);
    }
};

void BM_AnnotateWithContext(benchmark::State& state) {
    const SamplingWindow window;
    const auto context = service::makePresentationContext(window.recent);
    for (auto _ : state) {
        benchmark::DoNotOptimize(service::annotateSnapshot(window.recent.back(), context));
    }
}
BENCHMARK(BM_AnnotateWithContext)->Unit(benchmark::kMicrosecond);

void BM_AnnotateWithRecentSnapshots(benchmark::State& state) {
    const SamplingWindow window;
    for (auto _ : state) {
        benchmark::DoNotOptimize(service::annotateSnapshot(window.recent.back(), window.recent));
    }
}
BENCHMARK(BM_AnnotateWithRecentSnapshots)->Unit(benchmark::kMicrosecond);

void BM_LatestOnlyContextOfRecentSnapshots(benchmark::State& state) {
    const SamplingWindow window;
    for (auto _ : state) {
        benchmark::DoNotOptimize(service::makeLatestOnlyPresentationContext(window.recent));
    }
}
BENCHMARK(BM_LatestOnlyContextOfRecentSnapshots)->Unit(benchmark::kMicrosecond);

// The same cycle over a table as Linux names it: executables by path, none in an application
// bundle, so no row gives a leaf alias.
std::vector<ProcessDrain> linuxProcessTable(int count, int generation) {
    std::vector<ProcessDrain> rows = processTable(count, generation);
    for (auto& row : rows) {
        if (row.name.find(".app/") != std::string::npos || row.name.starts_with("/System")) {
            row.name = fmt::format("/usr/lib/program{}/program{}", row.pid % 53, row.pid % 53);
            row.bundleID.reset();
        }
    }
    return rows;
}

struct LinuxSamplingWindow {
    std::vector<DrainSnapshot> recent;
    LinuxSamplingWindow() {
        for (int i = 0; i < 24; ++i) {
            DrainSnapshot snapshot;
            snapshot.timestamp = Date(700000000.0 + static_cast<double>(i));
            snapshot.processes = linuxProcessTable(600, i / 6);
            recent.push_back(std::move(snapshot));
        }
    }
};

void BM_AnnotateLinuxWithRecentSnapshots(benchmark::State& state) {
    const LinuxSamplingWindow window;
    for (auto _ : state) {
        benchmark::DoNotOptimize(service::annotateSnapshot(window.recent.back(), window.recent));
    }
}
BENCHMARK(BM_AnnotateLinuxWithRecentSnapshots)->Unit(benchmark::kMicrosecond);

// The cycle as the program runs it: each new snapshot appended to the window it keeps, which
// found what the older snapshots give the naming as they entered. The copy of the appended
// snapshot is left out of the time: the program moves its snapshot in.
void BM_AppendLinuxToKeptWindow(benchmark::State& state) {
    const LinuxSamplingWindow window;
    service::PresentationWindow kept(window.recent.size());
    for (const auto& snapshot : window.recent) {
        kept.append(snapshot);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DrainSnapshot snapshot = window.recent[next];
        next = (next + 1) % window.recent.size();
        state.ResumeTiming();
        benchmark::DoNotOptimize(kept.append(std::move(snapshot)));
    }
}
BENCHMARK(BM_AppendLinuxToKeptWindow)->Unit(benchmark::kMicrosecond);

// The live surface's grouping of an annotated snapshot over the recent window: with the
// latest-only context built first, and over the window (the context built only when needed).
void BM_GroupAnnotatedWithLatestOnlyContext(benchmark::State& state) {
    const LinuxSamplingWindow window;
    const auto annotated = service::annotateSnapshot(window.recent.back(), window.recent);
    for (auto _ : state) {
        benchmark::DoNotOptimize(service::groupVisibleProcesses(
            annotated, service::makeLatestOnlyPresentationContext(window.recent), {}));
    }
}
BENCHMARK(BM_GroupAnnotatedWithLatestOnlyContext)->Unit(benchmark::kMicrosecond);

void BM_GroupAnnotatedOverWindow(benchmark::State& state) {
    const LinuxSamplingWindow window;
    const auto annotated = service::annotateSnapshot(window.recent.back(), window.recent);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            service::groupVisibleProcessesOverWindow(annotated, window.recent, {}));
    }
}
BENCHMARK(BM_GroupAnnotatedOverWindow)->Unit(benchmark::kMicrosecond);

// A week at one snapshot per 5 s: 120,960 snapshots of 40 processes. Held whole, the rows would
// take about 2 GB, so the week is appended in 120 blocks of 1,008 snapshots (84 minutes each),
// cycling through four generations of short-lived pids: the same work as one call over the week.
// Argument 1: rows as the history holds them (annotated); 0: raw rows, the worst case.
void BM_FullContextOfSevenDays(benchmark::State& state) {
    constexpr int kBlocks = 120;
    constexpr int kBlockSnapshots = 1008;
    const bool annotated = state.range(0) != 0;
    std::vector<std::vector<DrainSnapshot>> generations;
    for (int g = 0; g < 4; ++g) {
        generations.push_back(windowOf(kBlockSnapshots, 40, g, annotated));
    }
    for (auto _ : state) {
        ProcessPresentationContext context;
        for (int block = 0; block < kBlocks; ++block) {
            context = service::appendingPresentationContext(
                std::move(context), generations[static_cast<std::size_t>(block % 4)]);
        }
        benchmark::DoNotOptimize(context);
    }
    state.counters["snapshots"] = kBlocks * kBlockSnapshots;
}
BENCHMARK(BM_FullContextOfSevenDays)
    ->ArgName("annotated")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
