// The details window's controller over the real view model, store and details pipeline, and its
// process table.
//
// Goals: opening the window on the 7-day period of a full 7-day history (120,960 snapshots of 40
// processes at one per 5 s, in the real store) takes under 300 ms from the request to the applied
// read model; one process-table build of 300 rows takes under 2 ms; starting the view model over
// that week takes at most 2 s of processor time and at most three times the start over an empty
// history; the first count of the week costs at most 2.5 times a bare read of the same columns.
//
// The view model starts over that week as the application does: it replays the newest rows and
// adds the rest of the week to its rolling aggregation, page by page, before the window opens. A
// week is charted from the aggregation's averaged buckets, which hold the energy of every stored
// row, and from the stored rows before them: "stored" counts the week's rows, "charted" the
// snapshots the pipeline draws.
//
// The history is written once through the store into $VOLTARO_BENCH_DIR (default
// /tmp/voltaro-details-window-bench) and reused by later runs. Run from the build tree:
// bench/detailswindow_bench.
#include "details/details_data_pipeline.h"
#include "detailswindow/details_window_controller.h"
#include "detailswindow/details_window_test_support.h"
#include "detailswindow/displayed_process_selection.h"
#include "detailswindow/view_model_details_services.h"
#include "naming/process_attribution_presentation_service.h"
#include "platform/environment.h"
#include "runtime/runtime_log.h"
#include "sampling/shared_snapshot_history.h"
#include "store/sqlite_snapshot_store.h"
#include "viewmodel/view_model_test_support.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace voltaro;

constexpr int kSnapshots = 7 * 24 * 3600 / 5; // 120,960
constexpr int kHistoryProcesses = 40;
constexpr double kIntervalSeconds = 5.0;
constexpr double kHistoryStart = 1750000000.0;

std::string benchFolder() {
    const char* dir = std::getenv("VOLTARO_BENCH_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp/voltaro-details-window-bench";
}

// A process of one of a dozen applications, a few of them the system's own.
ProcessDrain historyProcess(int index, int tick) {
    static const char* const kPrograms[] = {
        "/usr/lib/firefox/firefox", "/usr/bin/code",
        "/usr/bin/python3",         "/usr/lib/systemd/systemd",
        "/usr/bin/pipewire",        "/opt/slack/slack",
        "/usr/bin/gnome-shell",     "/usr/bin/node",
        "/usr/lib/xorg/Xorg",       "/usr/bin/java",
        "/usr/bin/docker",          "/usr/libexec/tracker-miner-fs-3",
    };
    ProcessDrain p;
    p.pid = 2000 + index;
    p.name = kPrograms[index % 12];
    // Rows are stored named, as the sampler names them.
    const auto leaf = p.name.substr(p.name.rfind('/') + 1);
    p.displayName = leaf;
    p.canonicalName = leaf;
    p.processGroupKey = leaf;
    p.drainW = 0.02 * ((index * 13 + tick) % 40);
    p.energyShare = p.drainW / 20.0;
    p.sourceFlags = {index % 3 == 0 ? "powermetrics" : "live_cpu_package"};
    return p;
}

DrainSnapshot historySnapshot(int tick) {
    DrainSnapshot s;
    s.timestamp = Date::fromUnixSeconds(kHistoryStart + kIntervalSeconds * tick);
    s.totalDischargeW = 14.0 + (tick % 23) * 0.2;
    for (int i = 0; i < kHistoryProcesses; ++i) {
        s.processes.push_back(historyProcess(i, tick));
    }
    s.components.cpuW = 5.0;
    s.components.screenW = 2.0;
    s.unattributedW = 1.0;
    s.powerContext = PowerUsageContext{true, 90.0 - tick * 0.0006};
    BatteryStatusSample battery;
    battery.levelPercent = 90.0 - tick * 0.0006;
    s.batteryStatus = battery;
    return s;
}

SQLiteSnapshotStore::Options storeOptions() {
    SQLiteSnapshotStore::Options options;
    options.bundleIdentifierPrefix = [] { return std::string("com.voltaro"); };
    return options;
}

// Writes the week through the store once; later runs find it complete.
std::string weekDatabase() {
    static const std::string path = [] {
        const std::string folder = benchFolder();
        std::filesystem::create_directories(folder);
        const std::string file = folder + "/week.sqlite";
        const std::string marker = file + ".complete";
        if (std::filesystem::exists(marker) && std::filesystem::exists(file)) {
            return file;
        }
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(file + suffix);
        }
        {
            SQLiteSnapshotStore store(file, SQLiteSnapshotStore::Mode::readWriteCreate,
                                      storeOptions());
            for (int tick = 0; tick < kSnapshots; ++tick) {
                store.insert(historySnapshot(tick));
            }
        }
        if (std::FILE* done = std::fopen(marker.c_str(), "w")) {
            std::fclose(done);
        }
        return file;
    }();
    return path;
}

// The view model over the week's store and the real details pipeline, started as the application
// starts right after the week: its first sample repeats the newest stored reading, and sampling
// stops there.
struct WeekViewModel {
    ManualExecutor main;
    voltaro::testing::ExecutorClock clock{main};
    std::shared_ptr<voltaro::testing::FakeSampling> sampling =
        std::make_shared<voltaro::testing::FakeSampling>(clock);
    NotificationCenter center;
    ComponentProfiler profiler{BenchmarkProcessKind::app,
                               "Voltaro",
                               benchFolder() + "/trace.jsonl",
                               3600.0,
                               24,
                               false,
                               voltaro::testing::quietProfilerServices()};
    std::shared_ptr<FrontendAggregationStore> aggregation =
        std::make_shared<FrontendAggregationStore>();
    std::shared_ptr<BatteryMenuViewModel> viewModel;

    // With `countWeek`, a details period is asked for as soon as the view model runs, as the
    // window does, and the constructor returns once the aggregation holds the whole week; else
    // once start-up is done.
    explicit WeekViewModel(bool countWeek = true, const std::string& database = weekDatabase()) {
        BatteryMenuViewModelDependencies deps;
        deps.mainExecutor = &main;
        deps.coordinatorQueue = std::make_shared<SerialWorkQueue>();
        deps.backgroundQueue = std::make_shared<PoolWorkQueue>(2);
        deps.clock = &clock;
        deps.sampling = sampling;
        deps.sharedSnapshotHistory = std::make_shared<SharedSnapshotHistoryReading>(
            std::make_shared<SharedSnapshotHistory>(database));
        deps.daemonInstaller = std::make_shared<voltaro::testing::FakeInstaller>();
        deps.frontendAggregationStore = aggregation;
        deps.componentProfiler = &profiler;
        deps.lowPowerModeState = std::make_shared<voltaro::testing::FakeLowPowerModeState>();
        deps.notificationCenter = &center;
        deps.appleSiliconPollingInterval = [] { return 5.0; };
        deps.jitterDraw = [] { return std::uint64_t{1} << 52; };
        deps.bundleIdentifierPrefix = "com.voltaro";
        deps.rebuildDetails = [](std::span<const DrainSnapshot> sourceRaw,
                                 std::span<const double> coveredSeconds,
                                 const DrainSnapshot& fallback, double windowSeconds,
                                 std::optional<std::int64_t> maxChartPoints) {
            return DetailsDataPipeline::rebuild(sourceRaw, coveredSeconds, fallback, windowSeconds,
                                                maxChartPoints);
        };
        viewModel = BatteryMenuViewModel::create(std::move(deps));

        const DrainSnapshot newest = historySnapshot(kSnapshots - 1);
        clock.shiftWall(newest.timestamp.addingSeconds(kIntervalSeconds).secondsSince(clock.now()));
        SamplingOutput live;
        live.snapshot = newest;
        sampling->queueOutput(live);
        viewModel->start();
        pumpUntil([&] {
            return viewModel->hasCompletedFirstLiveSnapshot() &&
                   viewModel->hasCompletedFirstHistoryLoad();
        });
        if (countWeek) {
            countWholeWeek();
        }
    }

    // Asks for the 7-day period and waits until the aggregation holds the whole week.
    void countWholeWeek() {
        bool answered = false;
        viewModel->loadDetailsReadModel(GraphPeriodSpec{"7d", 604800, 40},
                                        [&](DetailsPipelineOutput) { answered = true; });
        const Date weekStart = historySnapshot(0).timestamp;
        pumpUntil([&] {
            const auto start = aggregation->coverageStart();
            return answered && start && !(weekStart < *start) &&
                   !viewModel->historyBackfillRunning();
        });
    }

    // Runs the main thread's tasks as they arrive until `done` holds.
    template <typename Done> void pumpUntil(Done done) {
        while (!done()) {
            if (main.runPending() == 0) {
                // A short sleep rather than a spin: start-up's processor time is measured.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
};

void quietLog() {
    RuntimeLogServices services;
    static const MapEnvironment disabled(
        std::map<std::string, std::string>{{"VTR_LOG_DISABLED", "1"}});
    services.environment = &disabled;
    RuntimeLog::replaceServicesForTesting(std::move(services));
}

double processSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The view model's start over the stored week, up to its first live snapshot and the replay of
// the newest stored rows; the older rows are left to count until a details period is asked for.
// Processor time of the whole program; the week is written before the timed part. "countS" is
// the processor time of that first count, when the details window first asks (not part of
// start-up).
void BM_StartUpOverStoredWeek(benchmark::State& state) {
    quietLog();
    weekDatabase();
    double countSeconds = 0;
    for (auto _ : state) {
        auto week = std::make_unique<WeekViewModel>(false);
        state.PauseTiming();
        const double before = processSeconds();
        week->countWholeWeek();
        countSeconds = processSeconds() - before;
        week.reset();
        state.ResumeTiming();
    }
    state.counters["stored"] = kSnapshots;
    state.counters["countS"] = countSeconds;
}
BENCHMARK(BM_StartUpOverStoredWeek)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// The same start over an empty history, for the ratio.
void BM_StartUpOverEmptyHistory(benchmark::State& state) {
    quietLog();
    const std::string folder = benchFolder() + "/empty";
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/empty.sqlite";
    {
        SQLiteSnapshotStore create(file, SQLiteSnapshotStore::Mode::readWriteCreate,
                                   storeOptions());
    }
    for (auto _ : state) {
        auto empty = std::make_unique<WeekViewModel>(false, file);
        state.PauseTiming();
        empty.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartUpOverEmptyHistory)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// Adds the stored rows from `newest` back to `oldest` to the store, page by page as the view
// model reads them; returns the number of rows read.
std::size_t countOlderRows(FrontendAggregationStore& store, SharedSnapshotHistory& history,
                           Date newest, Date oldest) {
    std::size_t rows = 0;
    for (Date cursor = newest; oldest < cursor;
         cursor = cursor.addingSeconds(-BatteryMenuViewModel::aggregationPageSeconds)) {
        const double span =
            std::min(BatteryMenuViewModel::aggregationPageSeconds, cursor.secondsSince(oldest));
        const auto page = history.fetchAggregationPage(span, cursor);
        rows += page.snapshots.size();
        store.prependOlder(
            page, store.coverageStart(),
            [&](const std::vector<ProcessRowKey>& keys) { return history.fetchSourceFlags(keys); });
    }
    return rows;
}

// The first count of the stored week behind the replay of its newest rows, page by page as the
// view model reads it (`/0`), against a bare read of the same columns of the same rows through
// SQLite's C API, every value touched and nothing kept (`/1`). The ratio of the two is the
// count's cost over the floor.
void BM_CountStoredWeekVersusBareRead(benchmark::State& state) {
    quietLog();
    const std::string file = weekDatabase();
    auto history = std::make_shared<SharedSnapshotHistory>(file);
    const auto replayed = history->fetchHistoryReadModel(1500).snapshots;
    const Date oldest = historySnapshot(0).timestamp.addingSeconds(-1.0);
    std::size_t rows = 0;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            state.PauseTiming();
            FrontendAggregationStore store;
            store.reset(replayed);
            state.ResumeTiming();
            rows += countOlderRows(store, *history, replayed.front().timestamp, oldest);
            benchmark::DoNotOptimize(store.recentHourSummary());
            continue;
        }
        sqlite3* db = nullptr;
        ::sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        const double to = replayed.front().timestamp.unixSeconds();
        const double from = oldest.unixSeconds();
        double sum = 0;
        std::size_t bytes = 0;
        sqlite3_int64 firstID = 0;
        sqlite3_int64 lastID = 0;
        const auto each = [&](const char* sql, int columns, bool byTime) {
            sqlite3_stmt* statement = nullptr;
            ::sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
            if (byTime) {
                ::sqlite3_bind_double(statement, 1, from);
                ::sqlite3_bind_double(statement, 2, to);
            } else {
                ::sqlite3_bind_int64(statement, 1, firstID);
                ::sqlite3_bind_int64(statement, 2, lastID);
            }
            while (::sqlite3_step(statement) == SQLITE_ROW) {
                for (int c = 0; c < columns; ++c) {
                    if (::sqlite3_column_type(statement, c) == SQLITE_TEXT) {
                        bytes += static_cast<std::size_t>(::sqlite3_column_bytes(statement, c));
                        benchmark::DoNotOptimize(::sqlite3_column_text(statement, c));
                    } else {
                        sum += ::sqlite3_column_double(statement, c);
                    }
                }
                ++rows;
            }
            ::sqlite3_finalize(statement);
        };
        each("SELECT id, timestamp, total_watts, on_battery_power, battery_level_percent, "
             "components_screen_w, components_usb_w, components_cpu_w, components_gpu_w, "
             "components_ane_w, components_ram_w, components_pci_w, unattributed_w FROM snapshots "
             "WHERE timestamp >= ?1 AND timestamp < ?2 ORDER BY timestamp",
             13, true);
        // The rows of the snapshots above, by the range of their ids (the ids rise with time).
        sqlite3_stmt* range = nullptr;
        ::sqlite3_prepare_v2(db,
                             "SELECT min(id), max(id) FROM snapshots WHERE timestamp >= ?1 AND "
                             "timestamp < ?2",
                             -1, &range, nullptr);
        ::sqlite3_bind_double(range, 1, from);
        ::sqlite3_bind_double(range, 2, to);
        ::sqlite3_step(range);
        firstID = ::sqlite3_column_int64(range, 0);
        lastID = ::sqlite3_column_int64(range, 1);
        ::sqlite3_finalize(range);
        each("SELECT snapshot_id, pid, parent_pid, process_name, bundle_id, display_name, "
             "canonical_name, process_group_key, drain_w, energy_share FROM process_samples "
             "WHERE snapshot_id BETWEEN ?1 AND ?2",
             10, false);
        each("SELECT snapshot_id, kind, identifier, drain_w FROM hidden_drains WHERE snapshot_id "
             "BETWEEN ?1 AND ?2",
             4, false);
        ::sqlite3_close(db);
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CountStoredWeekVersusBareRead)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// The heap the rolling aggregation keeps once the stored week is counted: what stays resident
// after the details window closes, so that opening it again does not count the week again.
// "heldMB" is the heap the store frees when it goes (the history's caches stay), "rows" the
// process rows its buckets keep and the distinct rows they share.
void BM_CountedWeekHeldMemory(benchmark::State& state) {
    quietLog();
    const std::string file = weekDatabase();
    auto history = std::make_shared<SharedSnapshotHistory>(file);
    const auto replayed = history->fetchHistoryReadModel(1500).snapshots;
    const Date oldest = historySnapshot(0).timestamp.addingSeconds(-1.0);
    double heldMB = 0;
    double rows = 0;
    double pooled = 0;
    for (auto _ : state) {
        auto store = std::make_unique<FrontendAggregationStore>();
        store->reset(replayed);
        countOlderRows(*store, *history, replayed.front().timestamp, oldest);
        rows = 0;
        pooled = 0;
        for (const auto key : {RangeKey::hour1, RangeKey::hour8, RangeKey::day1, RangeKey::day7}) {
            const auto range = store->rangeState(key);
            for (const auto& bucket : range.buckets()) {
                rows += static_cast<double>(bucket.processRowsByIdentity.size());
            }
        }
        pooled = static_cast<double>(store->heldRowCount());
        const auto withStore = ::mallinfo2().uordblks;
        store.reset();
        heldMB = static_cast<double>(withStore - ::mallinfo2().uordblks) / 1e6;
    }
    state.counters["heldMB"] = heldMB;
    state.counters["rows"] = rows;
    state.counters["pooledRows"] = pooled;
}
BENCHMARK(BM_CountedWeekHeldMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// From the window's appearance on the week to the applied read model, through the view model's
// store read and pipeline on its background queue.
void BM_OpenWeekToAppliedReadModel(benchmark::State& state) {
    quietLog();
    WeekViewModel week;
    ViewModelDetailsServices services(*week.viewModel);
    BackgroundExecutor builders(1);
    double charted = 0;
    for (auto _ : state) {
        DetailsWindowController controller(
            services, week.viewModel->detailsLiveRenderStore(),
            week.viewModel->detailsHistoryRenderStore(),
            DetailsWindowControllerEnvironment{week.main,
                                               [&](Task task) { builders.post(std::move(task)); },
                                               SystemClock::shared(), week.profiler});
        controller.setTimePeriod(TimePeriod::week);
        bool applied = false;
        auto connection = controller.pipelineApplied().connect(
            [&](const std::shared_ptr<const DetailsPipelineOutput>& output) {
                applied = true;
                charted = static_cast<double>(output->snapshotCount);
            });
        controller.windowDidAppear();
        week.pumpUntil([&] { return applied; });

        state.PauseTiming();
        controller.windowDidDisappear();
        builders.waitIdle();
        week.main.runPending();
        state.ResumeTiming();
    }
    state.counters["stored"] = kSnapshots;
    state.counters["charted"] = charted;
}
BENCHMARK(BM_OpenWeekToAppliedReadModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// One refresh of the open window's 7-day read model after a new row was stored: the view
// model's read of the stored window and the aggregation's buckets, their merge and the details
// pipeline, up to the answer on the main thread. The week (a copy of the stored one, which the
// benchmark writes to) is counted and read once before the timing starts; each new row is
// stored and added to the aggregation, as the sampler would, outside the timing.
void BM_DetailsRefreshOverStoredWeek(benchmark::State& state) {
    quietLog();
    const std::string copy = benchFolder() + "/refresh.sqlite";
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(copy + suffix);
    }
    std::filesystem::copy_file(weekDatabase(), copy);
    SQLiteSnapshotStore writer(copy, SQLiteSnapshotStore::Mode::readWriteCreate, storeOptions());
    WeekViewModel week(true, copy);
    const GraphPeriodSpec period{"7d", 604800, 40};
    const auto refresh = [&] {
        bool answered = false;
        week.viewModel->loadDetailsReadModel(period,
                                             [&](DetailsPipelineOutput) { answered = true; });
        week.pumpUntil([&] { return answered; });
    };
    refresh();
    int tick = kSnapshots;
    for (auto _ : state) {
        state.PauseTiming();
        const DrainSnapshot next = historySnapshot(tick++);
        writer.insert(next);
        week.aggregation->ingest(next);
        state.ResumeTiming();
        refresh();
    }
    state.counters["stored"] = tick;
}
BENCHMARK(BM_DetailsRefreshOverStoredWeek)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The live snapshot of a busy machine: 300 processes, one row each, a tenth of them the system's
// (folded into one row), with the 12 recent snapshots that name them and a week's energy per group.
DisplayedProcessSelectionRequest busyMachine(ProcessSortOption sort, std::string search) {
    DisplayedProcessSelectionRequest request;
    auto snapshot = [](int tick) {
        DrainSnapshot s;
        s.timestamp = Date::fromUnixSeconds(kHistoryStart + tick);
        for (int i = 0; i < 300; ++i) {
            ProcessDrain p;
            p.pid = 5000 + i;
            p.parentPID = i % 5 == 0 ? std::optional<std::int64_t>(1) : 5000 + (i - i % 5);
            p.name = i % 10 == 0 ? fmt::format("/usr/lib/systemd/systemd-unit{}", i)
                                 : fmt::format("/opt/app{0}/bin/app{0}", i);
            p.drainW = 0.005 * ((i * 31 + tick) % 97);
            p.energyShare = p.drainW / 25.0;
            p.sourceFlags = {i % 4 == 0 ? "powermetrics" : "live_cpu_package"};
            s.processes.push_back(std::move(p));
        }
        return s;
    };
    request.snapshot = snapshot(12);
    auto recent = std::make_shared<std::vector<DrainSnapshot>>();
    for (int tick = 0; tick < 12; ++tick) {
        recent->push_back(snapshot(tick));
    }
    request.presentationSnapshots = std::move(recent);
    for (int app = 0; app < 300; ++app) {
        request.groupedWhByIdentity[fmt::format("app{}", app)] = 0.01 * app;
    }
    request.sortOption = sort;
    request.processSearch = std::move(search);
    return request;
}

void BM_ProcessTableOf300Rows(benchmark::State& state, ProcessSortOption sort, std::string search) {
    const auto request = busyMachine(sort, std::move(search));
    std::size_t rows = 0;
    for (auto _ : state) {
        auto selection = buildDisplayedProcessSelection(request);
        rows = selection.items.size();
        benchmark::DoNotOptimize(selection);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["processes"] = static_cast<double>(request.snapshot->processes.size());
}
BENCHMARK_CAPTURE(BM_ProcessTableOf300Rows, wHigh, ProcessSortOption::wHigh, std::string())
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessTableOf300Rows, nameSort, ProcessSortOption::name, std::string())
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessTableOf300Rows, search, ProcessSortOption::whHigh, std::string("APP1"))
    ->Unit(benchmark::kMicrosecond);

// The part of one build that the naming library does: the presentation context over the 12
// naming snapshots (3,600 rows) and the grouping of the live snapshot.
void BM_ProcessTableNamingShare(benchmark::State& state) {
    namespace Presentation = ProcessAttributionPresentationService;
    const auto request = busyMachine(ProcessSortOption::wHigh, {});
    for (auto _ : state) {
        const auto context =
            Presentation::makeLatestOnlyPresentationContext(*request.presentationSnapshots);
        auto grouping = Presentation::groupVisibleProcesses(*request.snapshot, context,
                                                            request.groupedWhByIdentity);
        benchmark::DoNotOptimize(grouping);
    }
}
BENCHMARK(BM_ProcessTableNamingShare)->Unit(benchmark::kMicrosecond);

// What a refresh costs the main thread before the build: taking its inputs as values (the live
// snapshot and the view model's 12 naming snapshots of 300 processes).
void BM_ProcessTableRequestOnMainThread(benchmark::State& state) {
    quietLog();
    ManualExecutor main;
    voltaro::testing::FakeDetailsServices services(main);
    const auto machine = busyMachine(ProcessSortOption::wHigh, {});
    services.recent = machine.presentationSnapshots;
    DetailsLiveRenderState live;
    live.snapshot = machine.snapshot;
    SurfaceRenderStore<DetailsLiveRenderState> liveStore(live);
    SurfaceRenderStore<DetailsHistoryRenderState> historyStore(DetailsHistoryRenderState{});
    voltaro::testing::TestProfiler profiler(false);
    std::vector<Task> dropped;
    DetailsWindowController controller(
        services, liveStore, historyStore,
        DetailsWindowControllerEnvironment{main,
                                           [&](Task task) { dropped.push_back(std::move(task)); },
                                           SystemClock::shared(), profiler.profiler()});
    for (auto _ : state) {
        controller.recomputeDisplayedProcesses();
        state.PauseTiming();
        dropped.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ProcessTableRequestOnMainThread)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
