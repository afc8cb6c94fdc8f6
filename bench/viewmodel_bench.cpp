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
#include "core/executors.h"
#include "platform/energy_counters.h"
#include "runtime/runtime_log.h"
#include "sampling/sampling_coordinator.h"
#include "sampling/shared_snapshot_history.h"
#include "sampling/snapshot_history_writer.h"
#include "support/quiet_profiler.h"
#include "viewmodel/battery_menu_view_model.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sys/resource.h>

namespace {

using namespace voltaro;
namespace fs = std::filesystem;

// The main thread of the benchmark: runs posted and due delayed tasks on the calling thread and
// sleeps while there are none.
class BlockingMainExecutor final : public MainExecutor {
public:
    using Clock = std::chrono::steady_clock;

    void post(Task task) override {
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(task));
        }
        wake_.notify_one();
    }
    DelayedTaskHandle postDelayed(std::chrono::nanoseconds delay, Task task) override {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(mutex_);
            delayed_.emplace(Clock::now() + delay, Delayed{std::move(task), cancelled});
        }
        wake_.notify_one();
        return DelayedTaskHandle(cancelled);
    }
    // Runs tasks until `done` holds after one of them.
    template <typename Predicate> void runUntil(Predicate done) {
        while (!done()) {
            next()();
        }
    }

private:
    struct Delayed {
        Task task;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    Task next() {
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto now = Clock::now();
            while (!delayed_.empty() && delayed_.begin()->first <= now) {
                auto node = delayed_.extract(delayed_.begin());
                if (!node.mapped().cancelled->load()) {
                    ready_.push_back(std::move(node.mapped().task));
                }
            }
            if (!ready_.empty()) {
                Task task = std::move(ready_.front());
                ready_.pop_front();
                return task;
            }
            if (delayed_.empty()) {
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, delayed_.begin()->first);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> ready_;
    std::multimap<Clock::time_point, Delayed> delayed_;
};

class NoHelper final : public SamplingCoordinatorXPCClient {
public:
    bool ping() override { return false; }
    bool setLowPowerMode(bool) override { return false; }
    ProcessTerminationResult terminateProcess(std::int32_t, std::uint64_t) override {
        return ProcessTerminationResult::failure("no helper");
    }
};

double seconds(clockid_t clock);

// The coordinator, with the CPU its samples cost on their thread added up.
class MeasuredSampling final : public LiveSampling {
public:
    explicit MeasuredSampling(std::shared_ptr<LiveSampling> inner) : inner_(std::move(inner)) {}
    SamplingOutput sample(bool forceImmediate) override {
        const double start = seconds(CLOCK_THREAD_CPUTIME_ID);
        auto output = inner_->sample(forceImmediate);
        sampleCPU += seconds(CLOCK_THREAD_CPUTIME_ID) - start;
        return output;
    }
    void start(const SamplingConfig& config) override { inner_->start(config); }
    void setAppleSiliconPollingInterval(double s) override {
        inner_->setAppleSiliconPollingInterval(s);
    }
    bool setLowPowerMode(bool enabled) override { return inner_->setLowPowerMode(enabled); }
    bool wakeDaemon() override { return inner_->wakeDaemon(); }
    ProcessTerminationResult terminateProcesses(const std::vector<std::int32_t>& pids) override {
        return inner_->terminateProcesses(pids);
    }
    std::atomic<double> sampleCPU{0.0};

private:
    std::shared_ptr<LiveSampling> inner_;
};

class NotInstalled final : public HelperInstalling {
public:
    MetricsDaemonInstallResult ensureRegistered() override {
        return {MetricsDaemonInstallState::notPackaged, "Not installed."};
    }
    std::optional<MetricsDaemonInstallResult> repairEnabledHelperRegistration() override {
        return std::nullopt;
    }
};

class NoLowPowerMode final : public LowPowerModeState {
public:
    bool isLowPowerModeEnabled() const override { return false; }
};

double seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double childCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The view model over this machine, started and past its first cycle.
struct LiveViewModel {
    LiveViewModel() {
        // Lines go nowhere: the benchmark must not write the shared runtime log.
        RuntimeLog::replaceServicesForTesting(RuntimeLogServices{});
        const char* base = std::getenv("VOLTARO_BENCH_DIR");
        folder = fs::path(base != nullptr ? base : "/tmp/voltaro-viewmodel-bench");
        fs::remove_all(folder);
        fs::create_directories(folder);
        const std::string database = (folder / "battery_history.sqlite").string();

        BatteryMenuViewModelDependencies deps;
        deps.mainExecutor = &main;
        deps.coordinatorQueue = std::make_shared<SerialWorkQueue>();
        deps.backgroundQueue = std::make_shared<PoolWorkQueue>(4);
        deps.clock = &SystemClock::shared();
        sampling = std::make_shared<MeasuredSampling>(
            std::make_shared<CoordinatorLiveSampling>(std::make_shared<SamplingCoordinator>(
                std::make_shared<NoHelper>(),
                SamplingCollectors::forLinux(std::make_unique<RaplEnergyCounters>()),
                std::make_shared<SnapshotHistoryWriter>(5.0, database))));
        deps.sampling = sampling;
        deps.sharedSnapshotHistory = std::make_shared<SharedSnapshotHistoryReading>(
            std::make_shared<SharedSnapshotHistory>(database));
        deps.daemonInstaller = std::make_shared<NotInstalled>();
        deps.frontendAggregationStore = std::make_shared<FrontendAggregationStore>();
        deps.componentProfiler = &profiler;
        deps.lowPowerModeState = std::make_shared<NoLowPowerMode>();
        deps.notificationCenter = &center;
        deps.appleSiliconPollingInterval = [] { return 1.0; };
        deps.jitterDraw = [] { return std::uint64_t{1} << 52; };
        deps.bundleIdentifierPrefix = "com.voltaro";
        deps.ownProcessID = 1;
        viewModel = BatteryMenuViewModel::create(std::move(deps));
        viewModel->start();
        waitForCycleEnd();
    }
    ~LiveViewModel() {
        viewModel.reset();
        fs::remove_all(folder);
        RuntimeLog::resetForTesting();
    }

    void waitForCycleEnd() {
        main.runUntil([this] { return viewModel->samplingInFlight(); });
        main.runUntil([this] { return !viewModel->samplingInFlight(); });
    }

    fs::path folder;
    BlockingMainExecutor main;
    NotificationCenter center;
    ComponentProfiler profiler{
        BenchmarkProcessKind::app,       "Voltaro", std::string("/nonexistent"), 3600.0, 24, false,
        testing::quietProfilerServices()};
    std::shared_ptr<MeasuredSampling> sampling;
    std::shared_ptr<BatteryMenuViewModel> viewModel;
};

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
