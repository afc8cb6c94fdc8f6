/*
 * Runs a real ComponentProfiler with fixed answers for process, thread, queue and time, so a test
 * sees just the spans its own code records. The constructor makes a temporary directory and builds
 * the profiler on the lambdas from services(). Code under test records through context(), and
 * events() reads the spans back from the trace file. The clock lambda keeps a raw pointer to the
 * capture, so the profiler must not be used through a context once the capture is gone.
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/graph_types.h"
#include "runtime/component_profiler.h"

namespace voltaro::details_testing {

// A profiler that records into a private temporary trace, and the spans it recorded.
class ProfilerCapture {
public:
    // `onClockRead` runs whenever the profiler reads its monotonic clock: at the start and at
    // the end of every span.
    explicit ProfilerCapture(std::function<void()> onClockRead = {})
        : onClockRead_(std::move(onClockRead)) {
        // mkdtemp replaces the trailing X characters in place, which is why the pattern is a
        // writable local string and is copied to dir_ afterwards.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "voltaro-details-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            dir_ = pattern;
        }
        const std::string trace = (dir_ / "trace.jsonl").string();
        profiler_ = std::make_shared<ComponentProfiler>(BenchmarkProcessKind::app, "Voltaro", trace,
                                                        3600.0, 1000, true, services());
    }
    ~ProfilerCapture() {
        // Gives up this reference to the profiler before the directory holding its trace is
        // deleted.
        profiler_.reset();
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing it out of the
        // destructor.
        std::filesystem::remove_all(dir_, ignored);
    }
    // A copy would share a profiler whose clock calls the first object's hook, and both
    // destructors would remove the same directory.
    ProfilerCapture(const ProfilerCapture&) = delete;
    ProfilerCapture& operator=(const ProfilerCapture&) = delete;

    GraphProfilingContext context() const {
        return GraphProfilingContext{profiler_, "details-test-1", std::string("app.details")};
    }

    // Every span written so far, in order.
    std::vector<ComponentProfileEvent> events() {
        // Pushes pending spans to the file first. Reading then starts at the top, so a second call
        // returns the earlier spans again.
        profiler_->flush();
        std::vector<ComponentProfileEvent> result;
        std::ifstream in(dir_ / "trace.jsonl");
        for (std::string line; std::getline(in, line);) {
            result.push_back(fromJson<ComponentProfileEvent>(nlohmann::json::parse(line)));
        }
        return result;
    }

private:
    ComponentProfilerServices services() {
        ComponentProfilerServices s;
        s.processID = [] { return 4242; };
        s.isMainThread = [] { return false; };
        s.threadLabel = [] { return std::string("thread-1"); };
        s.queueLabel = [] { return std::string(); };
        s.setCurrentQueueLabel = [](const std::string&) {};
        s.isFeatureEnabled = [] { return true; };
        s.unixTimeMs = [] { return 1'700'000'000'000.0; };
        // The time never advances; a test that needs something to happen during a span uses the
        // hook.
        s.uptimeNanoseconds = [this] {
            // Calling an empty std::function would throw, and the hook is empty by default.
            if (onClockRead_) {
                onClockRead_();
            }
            return std::uint64_t{5'000'000'000};
        };
        s.openTraceFile = [](const std::string& path) -> std::optional<UniqueFd> {
            // O_TRUNC means that opening the same path again discards the spans already written.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) {
                return std::nullopt;
            }
            return UniqueFd(fd);
        };
        return s;
    }

    std::function<void()> onClockRead_;
    std::filesystem::path dir_;
    std::shared_ptr<ComponentProfiler> profiler_;
};

} // namespace voltaro::details_testing
