/*
 * Sets up a hand-driven world around a battery menu view model, so that a test decides when each
 * task runs and what the layers below answer. Work waits on three manual executors, and both kinds
 * of time follow the main one's elapsed time. The fixture owns the executors, clock and fakes,
 * passes them to the view model as its dependencies, and collects what it asked of them. A test
 * scripts the fakes first, then makes and starts the view model, then drains or advances, and
 * reads the recorded calls last.
 */
#pragma once

#include "details/details_data_pipeline.h"
#include "runtime/runtime_log.h"
#include "support/quiet_profiler.h"
#include "viewmodel/battery_menu_view_model.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace voltaro::testing {

// Posts onto a manual executor, which the test drains.
class ManualWorkQueue final : public WorkQueue {
public:
    // Holds a reference, so the executor must outlive every queue made on it. A posted task is
    // handed on with its ownership and does not run inside post().
    explicit ManualWorkQueue(ManualExecutor& executor) : executor_(executor) {}
    void post(Task task) override { executor_.post(std::move(task)); }

private:
    ManualExecutor& executor_;
};

// Virtual time: the main executor's elapsed time on top of fixed starts. The wall clock can be
// set off by hand (a clock set back); steady time only moves forward.
class ExecutorClock final : public Clock {
public:
    explicit ExecutorClock(const ManualExecutor& main) : main_(main) {}
    Date now() const override {
        // Both terms are added to the fixed base: after 2.5 s of virtual time and shiftWall(-60),
        // the wall clock reads 57.5 s before base_.
        return base_.addingSeconds(elapsedSeconds() + wallOffsetSeconds_.load());
    }
    std::chrono::steady_clock::time_point steadyNow() const override {
        // Leaves out the wall offset, so shiftWall() cannot move steady time. Starting at 1000
        // hours leaves room to subtract long intervals without going below the zero time point.
        return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(main_.elapsed());
    }
    // Shifts add up: shiftWall(-60) followed by shiftWall(10) leaves the clock 50 s behind, not 10
    // s ahead.
    void shiftWall(double seconds) { wallOffsetSeconds_ = wallOffsetSeconds_.load() + seconds; }
    double elapsedSeconds() const { return std::chrono::duration<double>(main_.elapsed()).count(); }

private:
    const ManualExecutor& main_;
    Date base_{700000000.0};
    std::atomic<double> wallOffsetSeconds_{0.0};
};

// The share is taken against a fixed 10 W, not against the other processes: 2.5 W gives 0.25. The
// shares of a list therefore add up to 1 only when its drains add up to 10 W.
inline ProcessDrain process(std::int64_t pid, std::string name, double drainW,
                            std::optional<std::string> bundleID = std::nullopt) {
    ProcessDrain p;
    p.pid = pid;
    p.name = std::move(name);
    p.bundleID = std::move(bundleID);
    p.drainW = drainW;
    p.energyShare = drainW / 10.0;
    return p;
}

// The two flags are set independently, so a test can describe a battery on external power that is
// not charging. ViewModelTest::output() counts either flag as being on mains.
inline BatteryStatusSample battery(double level, bool charging, bool external) {
    BatteryStatusSample status;
    status.levelPercent = level;
    status.isCharging = charging;
    status.externalPowerConnected = external;
    return status;
}

// A coordinator that answers from a script. Thread-safe.
class FakeSampling final : public LiveSampling {
public:
    // Keeps a reference to the clock, which must outlive this object: sample() reads it for every
    // answer.
    explicit FakeSampling(const Clock& clock) : clock_(clock) {}

    // Each queued output answers one sample (its time set then); after the queue, the last repeats.
    void queueOutput(SamplingOutput output) {
        std::lock_guard lock(mutex_);
        outputs_.push_back(std::move(output));
    }
    SamplingOutput sample(bool forceImmediate) override {
        // The hook runs before the lock is taken, so it may call this object's own methods without
        // deadlocking. An output it queues can already answer the sample in progress. The hook
        // itself is not guarded by the mutex, so set it before any work runs.
        if (onSample) {
            onSample(); // on the worker: lets a test look at the state a sample meets
        }
        std::lock_guard lock(mutex_);
        sampleForces_.push_back(forceImmediate);
        // With A and B queued, four samples answer A, B, B, B. If nothing was ever queued, last_
        // is still a default output and that is what comes back.
        if (!outputs_.empty()) {
            last_ = std::move(outputs_.front());
            outputs_.pop_front();
        }
        // The time is set on a copy, so a repeated answer carries the time of its own sample and
        // not that of the first one.
        SamplingOutput output = last_;
        output.snapshot.timestamp = clock_.now();
        return output;
    }
    void start(const SamplingConfig& config) override {
        std::lock_guard lock(mutex_);
        configs_.push_back(config);
    }
    void setAppleSiliconPollingInterval(double seconds) override {
        std::lock_guard lock(mutex_);
        intervals_.push_back(seconds);
    }
    bool setLowPowerMode(bool enabled) override {
        std::lock_guard lock(mutex_);
        lowPowerRequests_.push_back(enabled);
        // The request is recorded whatever the answer. Without a scripted result the answer is
        // false, so a test that needs the switch to succeed must queue true first.
        return pop(lowPowerResults_, false);
    }
    bool wakeDaemon() override {
        std::lock_guard lock(mutex_);
        ++wakeCalls_;
        // Unlike the low-power request, an unscripted wake succeeds; queue false for a daemon that
        // does not answer.
        return pop(wakeResults_, true);
    }
    ProcessTerminationResult
    terminateProcesses(const std::vector<ProcessTerminationTarget>& targets) override {
        std::lock_guard lock(mutex_);
        // One call adds one entry to both records, so the same index in terminateRequests_ and
        // terminateTargets_ means the same call. The bare pids make for shorter expectations when
        // the start times don't matter.
        std::vector<std::int32_t> pids;
        for (const auto& target : targets) {
            pids.push_back(target.pid);
        }
        terminateRequests_.push_back(std::move(pids));
        terminateTargets_.push_back(targets);
        return terminateResult_;
    }

    std::function<void()> onSample;

    void queueLowPowerResult(bool result) {
        std::lock_guard lock(mutex_);
        lowPowerResults_.push_back(result);
    }
    void queueWakeResult(bool result) {
        std::lock_guard lock(mutex_);
        wakeResults_.push_back(result);
    }
    void setTerminateResult(ProcessTerminationResult result) {
        std::lock_guard lock(mutex_);
        terminateResult_ = std::move(result);
    }
    // This and the getters below return copies made under the lock, so a result does not change
    // when later samples or requests are recorded.
    std::vector<bool> sampleForces() const {
        std::lock_guard lock(mutex_);
        return sampleForces_;
    }
    std::vector<SamplingConfig> configs() const {
        std::lock_guard lock(mutex_);
        return configs_;
    }
    std::vector<double> intervals() const {
        std::lock_guard lock(mutex_);
        return intervals_;
    }
    std::vector<bool> lowPowerRequests() const {
        std::lock_guard lock(mutex_);
        return lowPowerRequests_;
    }
    int wakeCalls() const {
        std::lock_guard lock(mutex_);
        return wakeCalls_;
    }
    // The requests with the start time each target was named by.
    std::vector<std::vector<ProcessTerminationTarget>> terminateTargets() const {
        std::lock_guard lock(mutex_);
        return terminateTargets_;
    }
    std::vector<std::vector<std::int32_t>> terminateRequests() const {
        std::lock_guard lock(mutex_);
        return terminateRequests_;
    }

private:
    // Takes no lock itself: the caller must hold mutex_, which is not recursive. The fallback is
    // not stored, so a result queued later still takes effect.
    static bool pop(std::deque<bool>& queue, bool fallback) {
        if (queue.empty()) {
            return fallback;
        }
        const bool value = queue.front();
        queue.pop_front();
        return value;
    }

    const Clock& clock_;
    mutable std::mutex mutex_;
    std::deque<SamplingOutput> outputs_;
    SamplingOutput last_;
    std::vector<bool> sampleForces_;
    std::vector<SamplingConfig> configs_;
    std::vector<double> intervals_;
    std::deque<bool> lowPowerResults_;
    std::vector<bool> lowPowerRequests_;
    std::deque<bool> wakeResults_;
    int wakeCalls_ = 0;
    std::vector<std::vector<std::int32_t>> terminateRequests_;
    std::vector<std::vector<ProcessTerminationTarget>> terminateTargets_;
    // Termination succeeds with no message until setTerminateResult() is called. That result then
    // stays for all later calls; it is not used up like the queued ones.
    ProcessTerminationResult terminateResult_{true, std::nullopt};
};

// Snapshots as the history's compact page read gives them (each row's flags read with it).
inline AggregationPage aggregationPageOf(const std::vector<DrainSnapshot>& snapshots) {
    // The page is flat: processes and hidden entries of all snapshots lie in shared lists, and a
    // row finds its own by first index and count. Two snapshots with 2 and 3 processes get the
    // ranges (0, 2) and (2, 3).
    AggregationPage page;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const auto& s = snapshots[i];
        AggregationPage::Snapshot row;
        // Row ids count from 1, so the snapshot at index 0 gets id 1.
        row.id = static_cast<std::int64_t>(i) + 1;
        row.timestamp = s.timestamp;
        row.totalDischargeW = s.totalDischargeW;
        row.components = s.components;
        row.unattributedW = s.unattributedW;
        row.powerContext = s.powerContext;
        // The offsets must be read before this snapshot's entries are appended below; taken
        // afterwards they would point past them. An empty snapshot gets count 0 and an offset
        // where the next one's entries begin.
        row.firstProcess = static_cast<std::uint32_t>(page.processes.size());
        row.processCount = static_cast<std::uint32_t>(s.processes.size());
        row.firstHidden = static_cast<std::uint32_t>(page.hidden.size());
        row.hiddenCount = static_cast<std::uint32_t>(s.hidden.size());
        for (const auto& p : s.processes) {
            // Carries just the naming fields. The pid, parent, drain and share go into the process
            // entry below, and the rest keeps its defaults.
            ProcessDrain names;
            names.name = p.name;
            names.bundleID = p.bundleID;
            names.displayName = p.displayName;
            names.canonicalName = p.canonicalName;
            names.processGroupKey = p.processGroupKey;
            page.names.push_back(std::move(names));
            page.flagLists.push_back(p.sourceFlags);
            // The indexes are size() - 1 because the name and the flag list were pushed just
            // before. Equal names are not shared: each process adds one entry to each list, so
            // both indexes equal its own position in page.processes.
            page.processes.push_back(AggregationPage::Process{
                p.pid, p.parentPID, static_cast<std::uint32_t>(page.names.size() - 1), p.drainW,
                p.energyShare, static_cast<std::uint32_t>(page.flagLists.size() - 1)});
        }
        page.hidden.insert(page.hidden.end(), s.hidden.begin(), s.hidden.end());
        page.snapshots.push_back(row);
    }
    return page;
}

// Answers from public fields that the test fills. The methods lock mutex_, but direct access to a
// field does not, so touch the fields while no work is running, or lock mutex_ in the test.
class FakeHistory final : public SnapshotHistoryReading {
public:
    SnapshotHistoryReadModel fetchHistoryReadModel(std::int64_t limit) override {
        // Called before the lock is taken, so the hook may lock mutex_ and replace readModel, and
        // this same read then returns the new one.
        if (onFetchHistory) {
            onFetchHistory(); // on the worker, before the read answers
        }
        std::lock_guard lock(mutex_);
        ++readModelFetches;
        lastLimit = limit;
        return readModel;
    }
    std::vector<DrainSnapshot> fetchSnapshotsInWindow(double windowSeconds, std::int64_t maxRows,
                                                      std::optional<Date>) override {
        std::lock_guard lock(mutex_);
        lastWindowSeconds = windowSeconds;
        lastMaxRows = maxRows;
        // The empty check also protects window.back() below, which needs at least one row.
        if (!likeTheStore || window.empty()) {
            return window;
        }
        // The rows of the last `windowSeconds` before the newest one, every stride-th of them.
        const Date start = window.back().timestamp.addingSeconds(-windowSeconds);
        // The cut is measured back from the newest row, not from the clock, so `window` must be in
        // ascending order. A row exactly at the start is kept: with the newest at 100 s and a
        // window of 60 s, rows from 40 s on remain.
        std::vector<DrainSnapshot> inWindow;
        for (const auto& row : window) {
            if (!(row.timestamp < start)) {
                inWindow.push_back(row);
            }
        }
        const auto count = static_cast<std::int64_t>(inWindow.size());
        // Integer division, so maxRows is a target and not a cap: 10 rows with maxRows 4 give
        // stride 2 and 5 rows, at indexes 0, 2, 4, 6 and 8. The inner max prevents a division by
        // zero. The outer one keeps the stride at 1 when there are fewer rows than maxRows; a
        // stride of 0 would loop forever.
        const std::int64_t stride =
            std::max<std::int64_t>(1, count / std::max<std::int64_t>(1, maxRows));
        std::vector<DrainSnapshot> thinned;
        for (std::int64_t i = 0; i < count; i += stride) {
            thinned.push_back(inWindow[static_cast<std::size_t>(i)]);
        }
        return thinned;
    }
    std::vector<EstimateTrackingRow> fetchEstimateRows(std::int64_t limit) override {
        std::lock_guard lock(mutex_);
        ++estimateFetches;
        lastEstimateLimit = limit;
        return rows;
    }
    AggregationPage fetchAggregationPage(double windowSeconds, Date anchor) override {
        // A local list that hides the member `rows`, which holds estimate rows. Matching snapshots
        // are copied into it under the lock, and the page is then built from the copies with the
        // lock released.
        std::vector<DrainSnapshot> rows;
        {
            std::lock_guard lock(mutex_);
            // Measured from the caller's anchor, with both ends included: anchor 100 s and window
            // 60 s keep rows from 40 s to 100 s. Neither `likeTheStore` nor thinning plays a part
            // here.
            const Date start = anchor.addingSeconds(-windowSeconds);
            for (const auto& row : window) {
                if (!(row.timestamp < start) && !(anchor < row.timestamp)) {
                    rows.push_back(row);
                }
            }
        }
        return aggregationPageOf(rows);
    }
    std::vector<std::vector<std::string>>
    fetchSourceFlags(const std::vector<ProcessRowKey>& keys) override {
        // One empty flag list per key, so the answer has the same length as the request and can be
        // matched by position.
        return std::vector<std::vector<std::string>>(keys.size());
    }
    std::string databasePath() const override { return "/test/battery_history.sqlite"; }
    void releaseReadCaches() override {
        std::lock_guard lock(mutex_);
        ++cacheReleases;
    }

    std::function<void()> onFetchHistory;
    std::mutex mutex_;
    SnapshotHistoryReadModel readModel;
    // Ascending; read back whole unless `likeTheStore`, which cuts and thins it as the database's
    // window read does.
    std::vector<DrainSnapshot> window;
    bool likeTheStore = false;
    std::vector<EstimateTrackingRow> rows;
    int readModelFetches = 0;
    int estimateFetches = 0;
    int cacheReleases = 0;
    std::int64_t lastLimit = 0;
    std::int64_t lastEstimateLimit = 0;
    double lastWindowSeconds = 0;
    std::int64_t lastMaxRows = 0;
};

// `registration` answers every ensureRegistered() call unchanged, while `repairs` gives up one
// entry per repair call. The fields are public and filled by the test; the calls are counted even
// when there is nothing to answer.
class FakeInstaller final : public HelperInstalling {
public:
    MetricsDaemonInstallResult ensureRegistered() override {
        std::lock_guard lock(mutex_);
        ++ensureCalls;
        return registration;
    }
    std::optional<MetricsDaemonInstallResult> repairEnabledHelperRegistration() override {
        std::lock_guard lock(mutex_);
        ++repairCalls;
        // An exhausted queue and a queued nullopt look the same to the caller; repairCalls still
        // shows that the call was made.
        if (repairs.empty()) {
            return std::nullopt;
        }
        auto result = repairs.front();
        repairs.pop_front();
        return result;
    }

    std::string lastHelperErrorLine() override {
        std::lock_guard lock(mutex_);
        return errorLine;
    }

    std::mutex mutex_;
    // The helper's last logged error line.
    std::string errorLine;
    // The default is a helper that still needs approval, so a test that wants an enabled one must
    // set this before the view model asks.
    MetricsDaemonInstallResult registration{MetricsDaemonInstallState::requiresApproval,
                                            "Install the privileged helper as root."};
    std::deque<std::optional<MetricsDaemonInstallResult>> repairs;
    int ensureCalls = 0;
    int repairCalls = 0;
};

class FakeLowPowerModeState final : public LowPowerModeState {
public:
    // `enabled` is atomic and may be flipped while work runs; `profiles` is a plain bool, to be
    // set beforehand.
    bool isLowPowerModeEnabled() const override { return enabled.load(); }
    bool hasPlatformProfiles() const override { return profiles; }
    std::atomic<bool> enabled{false};
    bool profiles = true;
};

// Captures the runtime log's lines; broadcasts them to `center` as the program does. Named apart
// from the helper link's capture, which shares test programs with this one.
class ViewModelLogCapture {
public:
    // Replaces the runtime log's services through static functions, so two captures must not be
    // alive at once: the first one destroyed would reset the log for both. The center is held by
    // reference and must outlive the capture.
    explicit ViewModelLogCapture(NotificationCenter& center) {
        RuntimeLogServices services;
        // A fixed time, so that what the log derives from it is the same in every run.
        services.unixTime = [] { return 1700000000.0; };
        services.standardError = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            // Copies the text, since the view need not stay valid after the call.
            lines_.emplace_back(line);
        };
        services.postNotification = [&center](const std::string& line) {
            center.post(std::string(RuntimeLog::runtimeLogDidWrite),
                        {{std::string(RuntimeLog::lineUserInfoKey), line}});
        };
        RuntimeLog::replaceServicesForTesting(std::move(services));
    }
    // The installed services refer to this object and to the center, so they must be removed
    // before either is gone; a later log line would otherwise reach a destroyed capture.
    ~ViewModelLogCapture() { RuntimeLog::resetForTesting(); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that contain `fragment`.
    std::vector<std::string> matching(std::string_view fragment) const {
        std::vector<std::string> found;
        // lines() returns a copy and releases the lock before the search begins, so this method
        // must not lock again around it.
        for (const auto& line : lines()) {
            if (line.find(fragment) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A view model over fakes, driven by hand: nothing runs until the test drains or advances.
class ViewModelTest : public ::testing::Test {
protected:
    ViewModelTest()
        : profiler_(BenchmarkProcessKind::app, "Voltaro", std::string("/nonexistent/trace.jsonl"),
                    3600.0, 24, false, quietProfilerServices()),
          log_(center_) {}

    ~ViewModelTest() override {
        // The view model goes first, while the executors, clock and fakes it points to still
        // exist. Tasks it left queued then run in drain() and meet a destroyed view model, so
        // tests also exercise that order at their end.
        viewModel_.reset();
        drain();
    }

    // The executors, clock, profiler and center are passed as plain pointers that the fixture must
    // outlive; the fakes are shared. Shared pointers are read at this moment, so replacing
    // sampling_ or installer_ affects only a view model made afterwards. The lambdas read the
    // fixture's fields when called, so changes to those take effect on a running view model.
    BatteryMenuViewModelDependencies dependencies() {
        BatteryMenuViewModelDependencies deps;
        deps.mainExecutor = &main_;
        // Coordinator and background work get separate executors, so a test can run one and leave
        // the other waiting.
        deps.coordinatorQueue = std::make_shared<ManualWorkQueue>(coordinator_);
        deps.backgroundQueue = std::make_shared<ManualWorkQueue>(worker_);
        deps.clock = &clock_;
        deps.sampling = sampling_;
        deps.sharedSnapshotHistory = history_;
        deps.daemonInstaller = installer_;
        deps.frontendAggregationStore = store_;
        deps.componentProfiler = &profiler_;
        deps.lowPowerModeState = lowPower_;
        deps.notificationCenter = &center_;
        deps.appleSiliconPollingInterval = [this] { return pollingInterval_.load(); };
        deps.jitterDraw = [] { return std::uint64_t{1} << 52; }; // factor 1.0
        deps.bundleIdentifierPrefix = "com.voltaro";
        deps.ownProcessID = 777;
        deps.runningApplications = [this] { return runningApplications_; };
        deps.ownedByAnotherUser = [this](std::int32_t pid) {
            return otherUsersPIDs_.count(pid) != 0;
        };
        deps.openHelperApprovalSettings = [this] { ++approvalSettingsOpened_; };
        deps.helperServesUser = [this] { return helperServesUser_.load(); };
        deps.relaunchableExecutable = [this] { return relaunchable_; };
        deps.launchApplication = [this](const std::string& path) {
            // Recorded before the scripted answer is returned, so launched_ also holds the
            // attempts that a test made fail.
            launched_.push_back(path);
            return launchFailure_;
        };
        deps.terminateApplication = [this] { ++terminations_; };
        deps.rebuildDetails = [this](std::span<const DrainSnapshot> sourceRaw,
                                     std::span<const double> coveredSeconds,
                                     const DrainSnapshot& fallback, double windowSeconds,
                                     std::optional<std::int64_t> maxChartPoints) {
            // The spans only view the caller's memory, so their contents are copied for the test
            // to read later. assign() replaces the old contents: these fields describe the latest
            // rebuild, not all of them.
            rebuildInputs_.assign(sourceRaw.begin(), sourceRaw.end());
            rebuildCovered_.assign(coveredSeconds.begin(), coveredSeconds.end());
            lastMaxChartPoints_ = maxChartPoints;
            if (realPipeline_) {
                return DetailsDataPipeline::rebuild(sourceRaw, coveredSeconds, fallback,
                                                    windowSeconds, maxChartPoints);
            }
            // The short answer keeps the fallback and works out just the window start: a fallback
            // at 100 s with a 60 s window starts at 40 s. Inputs were recorded above, so they can
            // be checked in either mode.
            DetailsPipelineOutput output;
            output.rangeSnapshot = fallback;
            output.windowStart = fallback.timestamp.addingSeconds(-windowSeconds);
            return output;
        };
        return deps;
    }

    BatteryMenuViewModel& make() {
        // The new view model is created before the assignment releases the one held before. A
        // reference from an earlier make() or started() must not be used after this.
        viewModel_ = BatteryMenuViewModel::create(dependencies());
        return *viewModel_;
    }
    // Made, started and run until the first cycle has published and the start-up is done.
    BatteryMenuViewModel& started() {
        // Script the fakes before calling this: the drain below already takes the first sample and
        // uses up queued answers.
        make().start();
        drain();
        return *viewModel_;
    }

    // Runs every task that is due, on all three executors, until none is left.
    void drain() {
        for (;;) {
            // A pass may post work to an executor already visited, so only a pass that ran nothing
            // ends the loop. A worker task that posts to main needs three passes: one for the
            // worker, one for main, one that finds nothing. Time does not move here, so delayed
            // tasks wait for advance(), and a task that keeps reposting itself as due would keep
            // this from returning.
            std::size_t ran = main_.runPending();
            ran += coordinator_.runPending();
            ran += worker_.runPending();
            if (ran == 0) {
                return;
            }
        }
    }
    // Only the main thread: background work stays queued.
    void runMain() { main_.runPending(); }
    // Moves virtual time, draining everything at each step of 10 ms.
    void advance(double seconds) {
        // Small steps let a timer's background work finish and report back before the next timer
        // is due, which one big jump would not.
        const auto step = std::chrono::milliseconds(10);
        // Adding 0.5 rounds to the nearest step: 0.29 * 100 comes out just below 29 and would be
        // cut to 28. Anything under 5 ms rounds to no steps, and then not even a drain takes
        // place.
        const auto steps = static_cast<long>(seconds * 100.0 + 0.5);
        for (long i = 0; i < steps; ++i) {
            // Only the main executor's time is moved; clock_ follows because it reads that
            // executor.
            main_.advance(step);
            drain();
        }
    }

    SamplingOutput output(std::vector<ProcessDrain> processes, double totalW,
                          std::optional<BatteryStatusSample> batteryStatus = std::nullopt,
                          bool powermetricsAvailable = false) {
        // One flag sets the counter access, the estimate mark and the source of the total
        // together, so they cannot contradict each other. The timestamp is left out because
        // FakeSampling::sample() sets it.
        SamplingOutput out;
        out.snapshot.totalDischargeW = totalW;
        out.snapshot.processes = std::move(processes);
        out.snapshot.batteryStatus = std::move(batteryStatus);
        out.energyCounters =
            powermetricsAvailable ? EnergyCounterAccess::readable : EnergyCounterAccess::rootOnly;
        out.totalEstimated = !powermetricsAvailable;
        out.liveSurfaceState.currentSystemTotalW = totalW;
        out.machine.counters = out.energyCounters;
        out.machine.total = powermetricsAvailable ? TotalSource::discharge : TotalSource::none;
        // Reads the snapshot's copy, since the parameter has been moved from. No status means no
        // battery; battery(80, false, true) counts as on mains because either flag is enough; with
        // both false the battery is discharging.
        out.machine.battery = !out.snapshot.batteryStatus ? BatteryPresence::none
                              : out.snapshot.batteryStatus->isCharging ||
                                      out.snapshot.batteryStatus->externalPowerConnected
                                  ? BatteryPresence::onMains
                                  : BatteryPresence::discharging;
        return out;
    }

    BatteryMenuViewModel& vm() { return *viewModel_; }

    // The order of these members matters, as they are built from top to bottom and destroyed in
    // reverse: clock_ needs main_, log_ needs center_, and sampling_ needs clock_.
    ManualExecutor main_;
    ManualExecutor coordinator_;
    ManualExecutor worker_;
    ExecutorClock clock_{main_};
    NotificationCenter center_;
    ComponentProfiler profiler_;
    ViewModelLogCapture log_;
    std::shared_ptr<FakeSampling> sampling_ = std::make_shared<FakeSampling>(clock_);
    std::shared_ptr<FakeHistory> history_ = std::make_shared<FakeHistory>();
    std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
    std::shared_ptr<FrontendAggregationStore> store_ = std::make_shared<FrontendAggregationStore>();
    std::shared_ptr<FakeLowPowerModeState> lowPower_ = std::make_shared<FakeLowPowerModeState>();
    std::atomic<double> pollingInterval_{5.0};
    std::vector<RunningApplicationEntry> runningApplications_;
    // Processes of another user, which only the helper may end.
    std::set<std::int32_t> otherUsersPIDs_;
    int approvalSettingsOpened_ = 0;
    std::atomic<bool> helperServesUser_{true};
    std::optional<std::string> relaunchable_;
    std::optional<std::string> launchFailure_;
    std::vector<std::string> launched_;
    int terminations_ = 0;
    std::vector<DrainSnapshot> rebuildInputs_;
    std::vector<double> rebuildCovered_;
    // The details rebuild runs the real pipeline instead of answering an empty read model.
    bool realPipeline_ = false;
    std::optional<std::int64_t> lastMaxChartPoints_;
    // Declared last because it holds plain pointers to members above. Empty until make() runs, so
    // vm() must not be called before that.
    std::shared_ptr<BatteryMenuViewModel> viewModel_;
};

} // namespace voltaro::testing
