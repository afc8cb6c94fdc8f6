#pragma once

// The view model as the application wires it, over this machine's collectors or over a
// generated machine (a scratch database, no helper), driven by a main thread of the benchmark's
// own. Shared by the view-model benchmarks.

#include "core/executors.h"
#include "platform/energy_counters.h"
#include "runtime/runtime_log.h"
#include "sampling/sampling_coordinator.h"
#include "sampling/shared_snapshot_history.h"
#include "sampling/snapshot_history_writer.h"
#include "support/quiet_profiler.h"
#include "viewmodel/battery_menu_view_model.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/resource.h>

namespace voltaro::bench {

namespace fs = std::filesystem;

// The main thread of the benchmark: runs posted and due delayed tasks on the calling thread and
// sleeps while there are none.
class BlockingMainExecutor final : public MainExecutor {
public:
    using Clock = std::chrono::steady_clock;

    // May be called from any thread. The lock is released before the notify, so the woken thread
    // does not at once block on the mutex.
    void post(Task task) override {
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(task));
        }
        wake_.notify_one();
    }
    DelayedTaskHandle postDelayed(std::chrono::nanoseconds delay, Task task) override {
        // The queued entry and the returned handle share this flag. An entry whose flag is set
        // stays in the map until it falls due, when next() drops it.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(mutex_);
            delayed_.emplace(Clock::now() + delay, Delayed{std::move(task), cancelled});
        }
        // A sleeping next() must wake even though nothing is ready yet, since the new deadline may
        // be earlier than the one it is waiting for.
        wake_.notify_one();
        return DelayedTaskHandle(cancelled);
    }
    // Runs tasks until `done` holds after one of them.
    template <typename Predicate> void runUntil(Predicate done) {
        // The condition is tested between tasks, and before the first, so nothing runs if it
        // already holds. A change made on another thread is noticed only once a task arrives to
        // end the sleep in next().
        while (!done()) {
            // next() has released the lock by the time it returns, so the task itself can post
            // more work without deadlock.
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
            // Due entries join the back of ready_ in deadline order, behind tasks already posted.
            // With deadlines at 4, 9 and 12 ms and the clock at 10, the first two move and the
            // third stays.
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
                // Both waits give up the mutex while asleep. Whatever ends them, the loop reads
                // the clock and both queues again, so a spurious wake-up does no harm.
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, delayed_.begin()->first);
            }
        }
    }

    // Guards ready_ and delayed_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> ready_;
    // Keyed by deadline, so begin() is the next to fall due; a multimap keeps tasks that share a
    // deadline, in the order they were added.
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

// Declared ahead of its definition because MeasuredSampling::sample calls it.
inline double seconds(clockid_t clock);

// The coordinator, with the CPU its samples cost on their thread added up.
class MeasuredSampling final : public LiveSampling {
public:
    explicit MeasuredSampling(std::shared_ptr<LiveSampling> inner) : inner_(std::move(inner)) {}
    SamplingOutput sample(bool forceImmediate) override {
        // This clock advances only for the calling thread, so time spent asleep and work done on
        // other threads or in child processes are left out of the difference.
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
    ProcessTerminationResult
    terminateProcesses(const std::vector<ProcessTerminationTarget>& targets) override {
        return inner_->terminateProcesses(targets);
    }
    // Grows from construction on, first cycle included, so a measurement is the difference of two
    // readings. Atomic because sampling may run on a different thread from the reader.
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

inline double seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Covers only children that have ended and been waited for. User and system time are summed by
// unit: 1 s 600000 µs plus 0 s 700000 µs gives 1 + 1.3 = 2.3, with no carry needed.
inline double childCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The view model over this machine, started and past its first cycle.
struct LiveViewModel {
    // Over `root` (a folder with proc/ and sys/) when given, else over this machine.
    explicit LiveViewModel(std::optional<fs::path> root = std::nullopt) {
        // Lines go nowhere: the benchmark must not write the shared runtime log.
        RuntimeLog::replaceServicesForTesting(RuntimeLogServices{});
        const char* base = std::getenv("VOLTARO_BENCH_DIR");
        // The subfolder keeps remove_all away from anything else in the folder the variable names.
        // Instances with the same base share it, so only one may live at a time.
        folder = fs::path(base != nullptr ? base : "/tmp/voltaro-viewmodel-bench") / "view-model";
        fs::remove_all(folder);
        fs::create_directories(folder);
        const std::string database = (folder / "battery_history.sqlite").string();

        BatteryMenuViewModelDependencies deps;
        // The executor, profiler and notification center are passed as plain pointers to members
        // of this struct, which keeps ownership of them.
        deps.mainExecutor = &main;
        deps.coordinatorQueue = std::make_shared<SerialWorkQueue>();
        deps.backgroundQueue = std::make_shared<PoolWorkQueue>(4);
        deps.clock = &SystemClock::shared();
        // Kept as a member too, so sampleCPU stays readable after deps has been moved away.
        sampling = std::make_shared<MeasuredSampling>(
            std::make_shared<CoordinatorLiveSampling>(std::make_shared<SamplingCoordinator>(
                std::make_shared<NoHelper>(),
                root ? SamplingCollectors::forLinux(
                           std::make_unique<RaplEnergyCounters>((*root / "sys").string()),
                           root->string())
                     : SamplingCollectors::forLinux(std::make_unique<RaplEnergyCounters>()),
                std::make_shared<SnapshotHistoryWriter>(5.0, database))));
        deps.sampling = sampling;
        // Reads the same database file that the coordinator's history writer was given.
        deps.sharedSnapshotHistory = std::make_shared<SharedSnapshotHistoryReading>(
            std::make_shared<SharedSnapshotHistory>(database));
        deps.daemonInstaller = std::make_shared<NotInstalled>();
        deps.frontendAggregationStore = std::make_shared<FrontendAggregationStore>();
        deps.componentProfiler = &profiler;
        deps.lowPowerModeState = std::make_shared<NoLowPowerMode>();
        deps.notificationCenter = &center;
        deps.appleSiliconPollingInterval = [] { return 1.0; };
        // A constant draw keeps the jitter input the same from run to run.
        deps.jitterDraw = [] { return std::uint64_t{1} << 52; };
        deps.bundleIdentifierPrefix = "com.voltaro";
        deps.ownProcessID = 1;
        viewModel = BatteryMenuViewModel::create(std::move(deps));
        viewModel->start();
        waitForCycleEnd();
    }
    ~LiveViewModel() {
        // Let go before the folder is deleted, as its history database lives there, and before the
        // log services are reset.
        viewModel.reset();
        fs::remove_all(folder);
        RuntimeLog::resetForTesting();
    }

    void waitForCycleEnd() {
        // Waiting first for a cycle to be in flight keeps an idle view model from passing as
        // finished. If one is already running, this returns at once and the next line waits for
        // that cycle's end.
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
    // Declared after the members it is given pointers to, so it is also destroyed before them if
    // the constructor throws.
    std::shared_ptr<BatteryMenuViewModel> viewModel;
};

} // namespace voltaro::bench
