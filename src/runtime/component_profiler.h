#pragma once

#include "core/component_profile_event.h"
#include "core/executors.h"
#include "core/json_coding.h"
#include "platform/environment.h"
#include "platform/process_identity.h"
#include "platform/shared_file.h"
#include "runtime/benchmarking.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace voltaro {

// An open span, handed back by beginSpan and passed to endSpan.
struct ComponentProfileSpan {
    std::string component;
    std::optional<std::string> parentComponent;
    std::string correlationID;
    double startedAtUnixMs = 0;
    // Monotonic clock at the start, nanoseconds.
    std::uint64_t startedAtUptimeNanoseconds = 0;
    std::optional<std::string> sourceFileID;
    std::optional<std::string> sourceFunction;
    std::optional<std::int64_t> sourceLine;
    ProfileContext context;

    friend bool operator==(const ComponentProfileSpan&, const ComponentProfileSpan&) = default;
};

// Where a span was opened: the library folder and file ("core/foo.cpp"), function, line.
struct ProfilerCallSite {
    std::string fileID;
    std::string function;
    std::int64_t line = 0;

    static ProfilerCallSite from(const std::source_location& location);
};

// What the profiler reads from the process; the program uses systemServices(), tests their own.
struct ComponentProfilerServices {
    std::function<std::int32_t()> processID;
    std::function<bool()> isMainThread;
    // "main" or "thread-<id>".
    std::function<std::string()> threadLabel;
    // The label of the work queue the caller runs on; empty when none.
    std::function<std::string()> queueLabel;
    // Labels the calling thread's queue (the writer thread labels itself).
    std::function<void(const std::string& label)> setCurrentQueueLabel;
    // The profiling switch, read whenever there is no override.
    std::function<bool()> isFeatureEnabled;
    std::function<double()> unixTimeMs;
    std::function<std::uint64_t()> uptimeNanoseconds;
    // Opens the trace for writing, emptied; nothing when that fails or is refused.
    std::function<std::optional<UniqueFd>(const std::string& path)> openTraceFile;
};

// A span profiler for developers. With profiling on, every finished span becomes one trace
// record, written in batches by the profiler's own writer thread, which starts with the first
// record and sleeps while nothing is buffered; with it off nothing is recorded and no thread
// runs, but correlation ids are still made and measured work still runs. The trace file is
// created (or emptied) only when the first record is written, so with profiling off nothing
// on disk is touched. Thread-safe.
class ComponentProfiler final {
public:
    static constexpr double defaultFlushIntervalSeconds = 1.0;
    static constexpr std::int64_t defaultFlushThreshold = 24;

    ComponentProfiler(BenchmarkProcessKind kind, std::string processName,
                      std::optional<std::string> outputPath, double flushIntervalSeconds,
                      std::int64_t flushThreshold, std::optional<bool> enabledOverride,
                      ComponentProfilerServices services);
    ~ComponentProfiler();
    ComponentProfiler(const ComponentProfiler&) = delete;
    ComponentProfiler& operator=(const ComponentProfiler&) = delete;

    // The profiler of a kind, created on first use with the running program's name and the
    // kind's trace path; never destroyed.
    static ComponentProfiler& shared(BenchmarkProcessKind kind);
    // The profiler of the running program's kind.
    static ComponentProfiler& current() { return shared(currentBenchmarkProcessKind()); }
    static ComponentProfilerServices systemServices();
    // Where a kind's trace goes by default: the user's runtime folder ($XDG_RUNTIME_DIR), else a
    // per-user name in /tmp; the file is private either way.
    static std::string defaultTracePath(BenchmarkProcessKind kind, const Environment& environment,
                                        uid_t uid);

    BenchmarkProcessKind kind() const { return kind_; }
    const std::string& processName() const { return processName_; }
    bool isEnabled() const;
    const std::string& traceFilePath() const { return outputPath_; }
    // The writer thread's label, "VTR.component-profiler." and the kind.
    const std::string& writerQueueLabel() const { return writerLabel_; }

    // prefix-pid-sequence; the sequence counts every id this profiler made, from 1.
    std::string makeCorrelationID(std::string_view prefix);

    // Nothing when profiling is off or the caller is the writer thread.
    std::optional<ComponentProfileSpan>
    beginSpan(std::string_view component, std::optional<std::string> parentComponent,
              std::string correlationID, ProfileContext context = {},
              std::source_location location = std::source_location::current());
    // Records the span with `context` added (replacing same keys). A span ended after profiling
    // was switched off, or on the writer thread, is dropped.
    void endSpan(const std::optional<ComponentProfileSpan>& span,
                 const ProfileContext& context = {});

    // Runs `body` inside a span; the span ends also when the body throws, and the exception
    // passes through unchanged.
    template <typename Body>
    auto measure(std::string_view component, std::optional<std::string> parentComponent,
                 std::string correlationID, ProfileContext context, Body&& body,
                 std::source_location location = std::source_location::current())
        -> decltype(body());

    // For synchronous calls from the interface: the record always carries "syncCall" = "1" and
    // "uiThread" = "1".
    template <typename Body>
    auto measureSyncCall(std::string_view component, std::optional<std::string> parentComponent,
                         std::string correlationID, ProfileContext context, Body&& body,
                         std::source_location location = std::source_location::current())
        -> decltype(body());

    // Runs `body`, which calls the completion it is given when its asynchronous work ends
    // (successfully or not); the span ends then. Only the first call of the completion counts.
    using AsyncCompletion = std::function<void()>;
    void measureAsync(std::string_view component, std::optional<std::string> parentComponent,
                      std::string correlationID, ProfileContext context,
                      const std::function<void(AsyncCompletion)>& body,
                      std::source_location location = std::source_location::current());
    // The same with the span begun and ended on the main executor.
    void measureAsync(MainExecutor& main, std::string_view component,
                      std::optional<std::string> parentComponent, std::string correlationID,
                      ProfileContext context, std::function<void(AsyncCompletion)> body,
                      std::source_location location = std::source_location::current());

    // A record of duration 0, now.
    void recordInstant(std::string_view component, std::optional<std::string> parentComponent,
                       std::string correlationID, ProfileContext context = {},
                       std::source_location location = std::source_location::current());

    // Writes what is buffered and waits for it; does nothing on the writer thread.
    void flush();

    // The base with the additions laid over it; with the flag set, "uiThread" becomes "1".
    static ProfileContext normalizedContext(const ProfileContext& base,
                                            const ProfileContext& additional, bool isUIThread);

private:
    bool isOnWriterThread() const;
    void post(std::function<void()> task);
    void enqueue(ComponentProfileEvent event);
    void flushBufferedEvents();
    void resetOutputFile();
    void runWriter();

    const BenchmarkProcessKind kind_;
    const std::string processName_;
    const std::string outputPath_;
    const double flushIntervalSeconds_;
    const std::int64_t flushThreshold_;
    const std::optional<bool> enabledOverride_;
    const ComponentProfilerServices services_;
    const std::string writerLabel_;

    std::mutex stateLock_;
    std::uint64_t sequence_ = 0;

    // Writer thread state, guarded by writerMutex_ for the queue and the thread, which starts
    // with the first record; the buffer and the file are touched only on the writer thread.
    std::mutex writerMutex_;
    std::condition_variable writerWake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread writer_;
    std::atomic<std::thread::id> writerID_;
    std::optional<UniqueFd> file_;
    bool fileOpened_ = false;
    std::vector<ComponentProfileEvent> bufferedEvents_;
};

namespace detail {
// The registry behind ComponentProfiler::shared: the profiler of `kind`, made by `make` on first
// use, under the registry's lock.
ComponentProfiler&
sharedComponentProfiler(BenchmarkProcessKind kind,
                        std::unique_ptr<ComponentProfiler> (*make)(BenchmarkProcessKind));

// Ends a span once, whichever way the measured body leaves.
class SpanGuard {
public:
    SpanGuard(ComponentProfiler& profiler, std::optional<ComponentProfileSpan> span,
              ProfileContext endContext)
        : profiler_(profiler), span_(std::move(span)), endContext_(std::move(endContext)) {}
    ~SpanGuard() { profiler_.endSpan(span_, endContext_); }
    SpanGuard(const SpanGuard&) = delete;
    SpanGuard& operator=(const SpanGuard&) = delete;

private:
    ComponentProfiler& profiler_;
    std::optional<ComponentProfileSpan> span_;
    ProfileContext endContext_;
};
} // namespace detail

template <typename Body>
auto ComponentProfiler::measure(std::string_view component,
                                std::optional<std::string> parentComponent,
                                std::string correlationID, ProfileContext context, Body&& body,
                                std::source_location location) -> decltype(body()) {
    detail::SpanGuard guard(*this,
                            beginSpan(component, std::move(parentComponent),
                                      std::move(correlationID), std::move(context), location),
                            {});
    return std::forward<Body>(body)();
}

template <typename Body>
auto ComponentProfiler::measureSyncCall(std::string_view component,
                                        std::optional<std::string> parentComponent,
                                        std::string correlationID, ProfileContext context,
                                        Body&& body, std::source_location location)
    -> decltype(body()) {
    // The caller's own values win at the start; the end always sets both.
    context.try_emplace("syncCall", "1");
    context.try_emplace("uiThread", "1");
    detail::SpanGuard guard(*this,
                            beginSpan(component, std::move(parentComponent),
                                      std::move(correlationID), std::move(context), location),
                            {{"syncCall", "1"}, {"uiThread", "1"}});
    return std::forward<Body>(body)();
}

} // namespace voltaro
