#pragma once

#include "core/clock.h"
#include "core/executors.h"
#include "detailswindow/details_window_controller.h"
#include "runtime/component_profiler.h"
#include "viewmodel/view_model_test_support.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace voltaro::testing {

// Background work that runs only when the test says, in any order it likes.
class ManualBackground {
public:
    // The returned function holds a pointer to this object and must not outlive it. It only
    // queues, so a task never runs inside the call that hands it over.
    std::function<void(Task)> runner() {
        return [this](Task task) { tasks_.push_back(std::move(task)); };
    }
    std::size_t size() const { return tasks_.size(); }
    // Runs the task at `index` of those waiting.
    void run(std::size_t index) {
        // The task leaves the queue before it runs, since it may add tasks of its own. The later
        // ones move down by one index; an index out of range throws.
        auto task = std::move(tasks_.at(index));
        tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(index));
        task();
    }
    void runAll() {
        // Oldest first, including tasks that are queued while this runs.
        while (!tasks_.empty()) {
            run(0);
        }
    }

private:
    std::deque<Task> tasks_;
};

// The view model's side, recorded; read-model loads wait until the test completes them, or
// complete after a fixed time on the main executor when `loadSeconds` is set.
class FakeDetailsServices final : public DetailsWindowServices {
public:
    // One request, found by its index in `loads`. Entries are never removed here, so an index
    // stays valid for the whole test.
    struct Load {
        GraphPeriodSpec period;
        std::function<void(DetailsPipelineOutput)> completion;
        std::chrono::nanoseconds startedAt{};
        bool completed = false;
    };

    explicit FakeDetailsServices(ManualExecutor& main) : main_(main) {}

    void loadDetailsReadModel(const GraphPeriodSpec& period,
                              std::function<void(DetailsPipelineOutput)> completion) override {
        loads.push_back(Load{period, std::move(completion), main_.elapsed()});
        // Read at each request, so a test can change the duration between loads without touching
        // those already scheduled.
        if (loadSeconds) {
            // The callback keeps the index and not a reference, because a later load may
            // reallocate the vector.
            const auto index = loads.size() - 1;
            main_.postDelayed(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::duration<double>(*loadSeconds)),
                              [this, index] { complete(index); });
        }
    }
    void setSamplingActivity(std::optional<bool> popoverVisible,
                             std::optional<bool> detailsVisible) override {
        activity.emplace_back(popoverVisible, detailsVisible);
    }
    std::shared_ptr<const std::vector<DrainSnapshot>> recentPresentationSnapshots() const override {
        return recent;
    }
    void terminateShownRow(const ProcessDrain& row, const std::vector<ProcessDrain>& subprocesses,
                           const std::optional<std::string>& shownNow) override {
        terminated.emplace_back(row, subprocesses);
        // Filled together with `terminated`, so the same index in both belongs to the same
        // request.
        shownAtRequest.push_back(shownNow);
    }
    std::set<std::string> terminatingProcessRowIDs() const override { return terminating; }
    void openHelperApprovalSettings() override { ++approvalRequests; }
    void restartApplication() override { ++restarts; }

    // The output a load hands back: it names its period and its place among the loads.
    static DetailsPipelineOutput outputFor(const GraphPeriodSpec& period, std::size_t index) {
        DetailsPipelineOutput output;
        // Numbered from 1: index 0 gives 1 and a window end of 1000, index 3 gives 4 and 1003. The
        // start lies one period before the end.
        output.snapshotCount = static_cast<std::int64_t>(index) + 1;
        output.windowEnd = Date(1000.0 + static_cast<double>(index));
        output.windowStart = output.windowEnd.addingSeconds(-period.seconds);
        return output;
    }
    void complete(std::size_t index) { complete(index, outputFor(loads.at(index).period, index)); }
    void complete(std::size_t index, DetailsPipelineOutput output) {
        auto& load = loads.at(index);
        // Marked first, so whatever runs inside the callback already sees this load as finished.
        load.completed = true;
        load.completion(std::move(output));
    }
    std::vector<double> loadStartSeconds() const {
        std::vector<double> starts;
        for (const auto& load : loads) {
            starts.push_back(std::chrono::duration<double>(load.startedAt).count());
        }
        return starts;
    }

    std::vector<Load> loads;
    // Each pair holds the popover's visibility and then the window's; an empty half means that the
    // call did not state it.
    std::vector<std::pair<std::optional<bool>, std::optional<bool>>> activity;
    std::shared_ptr<const std::vector<DrainSnapshot>> recent;
    std::vector<std::pair<ProcessDrain, std::vector<ProcessDrain>>> terminated;
    // What the window's row of that id showed when each request was made.
    std::vector<std::optional<std::string>> shownAtRequest;
    std::set<std::string> terminating;
    int approvalRequests = 0;
    int restarts = 0;
    // Empty leaves each load open until complete() is called; a value, zero included, completes it
    // through the main executor.
    std::optional<double> loadSeconds;

private:
    ManualExecutor& main_;
};

// A profiler writing to a private temporary trace, on or off; the test thread is its main thread.
class TestProfiler {
public:
    explicit TestProfiler(bool enabled) {
        std::string folder =
            (std::filesystem::temp_directory_path() / "voltaro-details-XXXXXX").string();
        // mkdtemp writes the unique name over the X characters in place, so `folder` must be a
        // mutable string. It is taken over only on success.
        if (::mkdtemp(folder.data()) != nullptr) {
            folder_ = folder;
        }
        ComponentProfilerServices services;
        const auto mainThread = std::this_thread::get_id();
        services.processID = [] { return 4242; };
        // The thread that constructs this object counts as the main one.
        services.isMainThread = [mainThread] { return std::this_thread::get_id() == mainThread; };
        services.threadLabel = [] { return std::string("main"); };
        services.queueLabel = [] { return std::string(); };
        services.setCurrentQueueLabel = [](const std::string&) {};
        services.isFeatureEnabled = [enabled] { return enabled; };
        // Both clocks stand still, so times in the trace do not depend on the machine.
        services.unixTimeMs = [] { return 1'700'000'000'000.0; };
        services.uptimeNanoseconds = [] { return std::uint64_t{5'000'000'000}; };
        services.openTraceFile = [](const std::string& path) -> std::optional<UniqueFd> {
            // Each opening truncates the file, which only its owner can read or write.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) {
                return std::nullopt;
            }
            return UniqueFd(fd);
        };
        // The trace path is built from `folder_`, which therefore has to be set by now.
        profiler_ =
            std::make_unique<ComponentProfiler>(BenchmarkProcessKind::app, "Voltaro", tracePath(),
                                                3600, 100000, enabled, std::move(services));
    }
    ~TestProfiler() {
        // The profiler goes before its folder, so it writes nothing there after the removal. The
        // error code overload keeps a failed removal from throwing out of the destructor.
        profiler_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TestProfiler(const TestProfiler&) = delete;
    TestProfiler& operator=(const TestProfiler&) = delete;

    ComponentProfiler& profiler() { return *profiler_; }
    std::vector<ComponentProfileEvent> events() {
        // Flushed first, so that events still held in memory reach the file. Every call reads the
        // whole trace, so counts run from the start of the test.
        profiler_->flush();
        std::vector<ComponentProfileEvent> result;
        std::ifstream in(tracePath());
        for (std::string line; std::getline(in, line);) {
            result.push_back(fromJson<ComponentProfileEvent>(nlohmann::json::parse(line)));
        }
        return result;
    }
    std::vector<ComponentProfileEvent> events(std::string_view component) {
        std::vector<ComponentProfileEvent> found;
        for (auto& event : events()) {
            if (event.component == component) {
                // Moving is fine because events() returned a fresh list that nobody else holds.
                found.push_back(std::move(event));
            }
        }
        return found;
    }

private:
    std::string tracePath() const { return (folder_ / "trace.jsonl").string(); }
    std::filesystem::path folder_;
    std::unique_ptr<ComponentProfiler> profiler_;
};

} // namespace voltaro::testing
