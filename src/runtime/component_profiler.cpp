/*
 * Times named pieces of work and writes them as JSON lines to a trace file. beginSpan notes the
 * start and endSpan works out the duration; endSpan and recordInstant both pass a finished event
 * to enqueue, which posts it to a writer thread. The buffer and the file are used on that thread
 * without a lock, while writerMutex_ guards the task queue and the stop flag. A batch is written
 * when the threshold is reached, when the timer fires or when flush asks for it. The destructor
 * flushes, then stops and joins the writer before it closes the file.
 */
#include "runtime/component_profiler.h"

#include <cerrno>
#include <cmath>
#include <map>
#include <unistd.h>

namespace voltaro {

// Keeps the last two parts of the path: "/src/runtime/a.cpp" gives "runtime/a.cpp", while
// "runtime/a.cpp" and "a.cpp" stay whole.
ProfilerCallSite ProfilerCallSite::from(const std::source_location& location) {
    // The library folder and the file name stand in for a module-qualified file id.
    std::string_view path = location.file_name();
    auto last = path.find_last_of('/');
    std::string_view fileID = path;
    if (last != std::string_view::npos) {
        // With the slash at index 0, last - 1 would wrap round to the greatest position, so that
        // case is taken out first.
        const auto previous = last > 0 ? path.find_last_of('/', last - 1) : std::string_view::npos;
        fileID = previous == std::string_view::npos ? path : path.substr(previous + 1);
    }
    return {std::string(fileID), location.function_name(),
            static_cast<std::int64_t>(location.line())};
}

// ---- Profiler ----

namespace {

bool usableInterval(double seconds) {
    // Longer than a year means "no timer"; also keeps the conversion to clock ticks in range.
    return std::isfinite(seconds) && seconds > 0 && seconds <= 366.0 * 24 * 3600;
}

} // namespace

// Neither the writer thread nor the file is started here; both wait for the first events. A
// service may be left empty, since each use tests it and falls back, for instance to pid 0 or
// "thread-0". A threshold below 1 becomes 1, which writes every event at once.
ComponentProfiler::ComponentProfiler(BenchmarkProcessKind kind, std::string processName,
                                     std::optional<std::string> outputPath,
                                     double flushIntervalSeconds, std::int64_t flushThreshold,
                                     std::optional<bool> enabledOverride,
                                     ComponentProfilerServices services)
    : kind_(kind), processName_(std::move(processName)),
      outputPath_(outputPath ? std::move(*outputPath)
                             : defaultTracePath(kind, ProcessEnvironment::shared(), ::geteuid())),
      flushIntervalSeconds_(flushIntervalSeconds),
      flushThreshold_(flushThreshold < 1 ? 1 : flushThreshold), enabledOverride_(enabledOverride),
      services_(std::move(services)),
      writerLabel_("VTR.component-profiler." + std::string(rawValue(kind))) {}

ComponentProfiler::~ComponentProfiler() {
    // Needed first because the writer ends without writing what is still buffered.
    flush();
    {
        std::lock_guard lock(writerMutex_);
        // Set under the mutex so that the writer cannot miss the wake-up between testing the flag
        // and going to sleep.
        stopping_ = true;
    }
    writerWake_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
    file_.reset();
}

void ComponentProfiler::resetOutputFile() {
    // Records the attempt, not its success, so a file that could not be opened is not tried again
    // at each flush.
    fileOpened_ = true;
    if (services_.openTraceFile) {
        file_ = services_.openTraceFile(outputPath_);
    }
}

// For a fixed path ending in "/trace.jsonl" and user 1000, the result is
// "/run/user/1000/trace.jsonl" when XDG_RUNTIME_DIR is "/run/user/1000/", and
// "/tmp/trace-1000.jsonl" when it is unset or relative.
std::string ComponentProfiler::defaultTracePath(BenchmarkProcessKind kind,
                                                const Environment& environment, uid_t uid) {
    const std::string_view fixed = componentProfilePath(kind);
    const std::string_view name = fixed.substr(fixed.rfind('/') + 1);
    if (auto runtimeDir = environment.value("XDG_RUNTIME_DIR");
        runtimeDir && runtimeDir->starts_with('/')) {
        while (runtimeDir->size() > 1 && runtimeDir->back() == '/') {
            runtimeDir->pop_back();
        }
        return *runtimeDir + "/" + std::string(name);
    }
    // No runtime folder (the helper under its service manager): a name of this user's own, so
    // another user's file never stands in the way.
    std::string stem(name.substr(0, name.rfind('.')));
    return "/tmp/" + stem + "-" + std::to_string(uid) + ".jsonl";
}

// The writer's loop takes queued tasks first, then looks at the stop flag, then waits. Because the
// queue is emptied before stopping_ is read, a task posted ahead of the stop still runs.
void ComponentProfiler::runWriter() {
    if (services_.setCurrentQueueLabel) {
        services_.setCurrentQueueLabel(writerLabel_);
    }
    using Clock = std::chrono::steady_clock;
    // Without a usable interval there is no timer, and events wait for the threshold or a flush.
    const bool timed = usableInterval(flushIntervalSeconds_);
    // The 1.0 keeps NaN and infinity out of the conversion; nextTick is then moved forward but not
    // waited on.
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(timed ? flushIntervalSeconds_ : 1.0));
    auto nextTick = Clock::now() + interval;

    std::unique_lock lock(writerMutex_);
    while (true) {
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // Released while the task runs, so that threads posting events do not wait for a file
            // write.
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        if (stopping_) {
            break;
        }
        // With nothing buffered there is nothing for the timer to write: sleep until a task.
        if (!timed || bufferedEvents_.empty()) {
            writerWake_.wait(lock);
            const auto now = Clock::now();
            // Skips deadlines that passed during the sleep but keeps the rhythm: with a period of
            // 2 s and a deadline at 2, waking at 7 moves it to 8.
            while (nextTick <= now) {
                nextTick += interval;
            }
            continue;
        }
        // A wake-up for a task or a stop goes round the loop instead, where those are handled
        // first.
        if (writerWake_.wait_until(lock, nextTick) == std::cv_status::timeout && tasks_.empty() &&
            !stopping_) {
            // Repeats at a fixed period from the first deadline.
            nextTick += interval;
            lock.unlock();
            flushBufferedEvents();
            lock.lock();
        }
    }
}

// Lets the recording methods ignore the profiler's own writer, and keeps flush from waiting for
// itself.
bool ComponentProfiler::isOnWriterThread() const {
    return std::this_thread::get_id() == writerID_.load();
}

// Queues a task for the writer thread; tasks run one at a time in the order they were posted.
void ComponentProfiler::post(std::function<void()> task) {
    {
        std::lock_guard lock(writerMutex_);
        tasks_.push_back(std::move(task));
        // The thread starts with the first record: while profiling is off it never runs.
        if (!writer_.joinable()) {
            writer_ = std::thread([this] { runWriter(); });
            // Stored before the mutex is released. The writer must take that mutex to fetch a
            // task, so each task already finds its own thread's id here.
            writerID_.store(writer_.get_id());
        }
    }
    writerWake_.notify_all();
}

bool ComponentProfiler::isEnabled() const {
    // The override wins in both directions; without it and without a feature service, profiling is
    // off.
    if (enabledOverride_) {
        return *enabledOverride_;
    }
    return services_.isFeatureEnabled && services_.isFeatureEnabled();
}

// The counter is raised under the lock, so concurrent callers get different numbers. With prefix
// "sample", pid 42 and the counter raised to 3, the id is "sample-42-3".
std::string ComponentProfiler::makeCorrelationID(std::string_view prefix) {
    std::uint64_t sequence;
    {
        std::lock_guard lock(stateLock_);
        sequence = ++sequence_;
    }
    const std::int32_t pid = services_.processID ? services_.processID() : 0;
    return std::string(prefix) + "-" + std::to_string(pid) + "-" + std::to_string(sequence);
}

// Later sources win: additional replaces base, and the UI mark replaces both. Off the UI thread
// the key is not removed, so a "uiThread" entry from the caller stays.
ProfileContext ComponentProfiler::normalizedContext(const ProfileContext& base,
                                                    const ProfileContext& additional,
                                                    bool isUIThread) {
    ProfileContext result = base;
    for (const auto& [key, value] : additional) {
        result.insert_or_assign(key, value);
    }
    if (isUIThread) {
        result.insert_or_assign("uiThread", "1");
    }
    return result;
}

std::optional<ComponentProfileSpan>
ComponentProfiler::beginSpan(std::string_view component, std::optional<std::string> parentComponent,
                             std::string correlationID, ProfileContext context,
                             std::source_location location) {
    // Events from the writer thread are refused so that writing the trace does not produce more
    // trace. endSpan accepts the empty result, so callers need no test of their own.
    if (!isEnabled() || isOnWriterThread()) {
        return std::nullopt;
    }
    const bool onMain = services_.isMainThread && services_.isMainThread();
    const auto site = ProfilerCallSite::from(location);
    ComponentProfileSpan span;
    span.component = std::string(component);
    span.parentComponent = std::move(parentComponent);
    span.correlationID = std::move(correlationID);
    // The Unix time only places the span on the calendar. The duration comes from the uptime
    // reading, because the system time can be set back or forward in between.
    span.startedAtUnixMs = services_.unixTimeMs ? services_.unixTimeMs() : 0.0;
    span.startedAtUptimeNanoseconds =
        services_.uptimeNanoseconds ? services_.uptimeNanoseconds() : 0;
    span.sourceFileID = site.fileID;
    span.sourceFunction = site.function;
    span.sourceLine = site.line;
    span.context = normalizedContext(context, {}, onMain);
    return span;
}

void ComponentProfiler::endSpan(const std::optional<ComponentProfileSpan>& span,
                                const ProfileContext& context) {
    if (!span) {
        return;
    }
    try {
        // Asked again because the switch may have gone off since beginSpan; the span is then
        // dropped.
        if (!isEnabled() || isOnWriterThread()) {
            return;
        }
        const std::uint64_t now = services_.uptimeNanoseconds ? services_.uptimeNanoseconds() : 0;
        // A reading earlier than the start gives 0, where the unsigned subtraction would wrap to a
        // huge duration.
        const std::uint64_t elapsed =
            now >= span->startedAtUptimeNanoseconds ? now - span->startedAtUptimeNanoseconds : 0;
        const auto ui = span->context.find("uiThread");
        // A span counts as UI work when its context was marked at the start or when it ends on the
        // main thread.
        const bool uiSpan = (ui != span->context.end() && ui->second == "1") ||
                            (services_.isMainThread && services_.isMainThread());

        ComponentProfileEvent event;
        event.processKind = kind_;
        event.processName = processName_;
        event.pid = services_.processID ? services_.processID() : 0;
        event.component = span->component;
        event.parentComponent = span->parentComponent;
        event.correlationID = span->correlationID;
        event.startedAtUnixMs = span->startedAtUnixMs;
        // Nanoseconds to milliseconds: 2500000 gives 2.5.
        event.durationMs = static_cast<double>(elapsed) / 1'000'000.0;
        // The labels describe the thread that ends the span, which for asynchronous work may not
        // be the one that began it.
        event.threadLabel = services_.threadLabel ? services_.threadLabel() : "thread-0";
        if (services_.queueLabel) {
            if (std::string label = services_.queueLabel(); !label.empty()) {
                event.queueLabel = std::move(label);
            }
        }
        event.sourceFileID = span->sourceFileID;
        event.sourceFunction = span->sourceFunction;
        event.sourceLine = span->sourceLine;
        event.context = normalizedContext(span->context, context, uiSpan);
        enqueue(std::move(event));
    } catch (...) {
        // Profiling never disturbs the measured work.
    }
}

// Records a moment with duration 0 through the same queue as spans. Trace lines follow the order
// of posting, so an instant inside a span comes before the span, which is posted when it ends.
void ComponentProfiler::recordInstant(std::string_view component,
                                      std::optional<std::string> parentComponent,
                                      std::string correlationID, ProfileContext context,
                                      std::source_location location) {
    if (!isEnabled() || isOnWriterThread()) {
        return;
    }
    const bool onMain = services_.isMainThread && services_.isMainThread();
    const auto site = ProfilerCallSite::from(location);
    ComponentProfileEvent event;
    event.processKind = kind_;
    event.processName = processName_;
    event.pid = services_.processID ? services_.processID() : 0;
    event.component = std::string(component);
    event.parentComponent = std::move(parentComponent);
    event.correlationID = std::move(correlationID);
    event.startedAtUnixMs = services_.unixTimeMs ? services_.unixTimeMs() : 0.0;
    event.durationMs = 0;
    event.threadLabel = services_.threadLabel ? services_.threadLabel() : "thread-0";
    if (services_.queueLabel) {
        if (std::string label = services_.queueLabel(); !label.empty()) {
            event.queueLabel = std::move(label);
        }
    }
    event.sourceFileID = site.fileID;
    event.sourceFunction = site.function;
    event.sourceLine = site.line;
    event.context = normalizedContext(context, {}, onMain);
    enqueue(std::move(event));
}

// The span ends at the first call of the completion, on whichever thread makes it. The completion
// keeps a plain pointer to this profiler, which must therefore outlive its use.
void ComponentProfiler::measureAsync(std::string_view component,
                                     std::optional<std::string> parentComponent,
                                     std::string correlationID, ProfileContext context,
                                     const std::function<void(AsyncCompletion)>& body,
                                     std::source_location location) {
    // Shared, like the flag below, because std::function copies its captures and each copy of
    // finish must see the same state.
    auto span = std::make_shared<std::optional<ComponentProfileSpan>>(
        beginSpan(component, std::move(parentComponent), std::move(correlationID),
                  std::move(context), location));
    auto done = std::make_shared<std::atomic<bool>>(false);
    AsyncCompletion finish = [this, span, done] {
        // exchange returns the old value, so when two threads race just one sees false and ends
        // the span.
        if (!done->exchange(true)) {
            endSpan(*span);
        }
    };
    try {
        body(finish);
    } catch (...) {
        // Ends the span before the exception goes on to the caller; if body had already called
        // finish, this does nothing.
        finish();
        throw;
    }
}

// Begins the span, runs the body and ends the span in tasks of the main executor, so the
// completion may be called from another thread. Both the executor and this profiler are captured
// without ownership and must outlive the work.
void ComponentProfiler::measureAsync(MainExecutor& main, std::string_view component,
                                     std::optional<std::string> parentComponent,
                                     std::string correlationID, ProfileContext context,
                                     std::function<void(AsyncCompletion)> body,
                                     std::source_location location) {
    // component is copied into a string because the caller's view may be gone when the task runs.
    // location travels along so that the trace names the caller's line.
    main.post([this, &main, component = std::string(component),
               parentComponent = std::move(parentComponent),
               correlationID = std::move(correlationID), context = std::move(context),
               body = std::move(body), location]() mutable {
        auto span = std::make_shared<std::optional<ComponentProfileSpan>>(
            beginSpan(component, std::move(parentComponent), std::move(correlationID),
                      std::move(context), location));
        auto done = std::make_shared<std::atomic<bool>>(false);
        AsyncCompletion finish = [this, &main, span, done] {
            if (!done->exchange(true)) {
                // The end time is read inside this task, so the duration includes its wait in the
                // executor's queue.
                main.post([this, span] { endSpan(*span); });
            }
        };
        try {
            body(finish);
        } catch (...) {
            // The body's failure has no caller to reach on the main executor; the span still
            // ends.
            finish();
        }
    });
}

void ComponentProfiler::enqueue(ComponentProfileEvent event) {
    post([this, event = std::move(event)]() mutable {
        bufferedEvents_.push_back(std::move(event));
        // Tested on the writer thread, so the measured thread pays for the post and not for the
        // file. With a threshold of 3, the third buffered event writes all three.
        if (static_cast<std::int64_t>(bufferedEvents_.size()) >= flushThreshold_) {
            flushBufferedEvents();
        }
    });
}

// Writes the buffer as one batch and empties it whatever the outcome: events are dropped when the
// file is not available or a write fails, so the buffer does not grow without end.
void ComponentProfiler::flushBufferedEvents() {
    if (bufferedEvents_.empty()) {
        return;
    }
    if (!fileOpened_) {
        resetOutputFile();
    }
    if (!file_) {
        bufferedEvents_.clear();
        return;
    }
    std::string bytes;
    for (const auto& event : bufferedEvents_) {
        try {
            // The line is complete before it is appended, so an event that fails to encode leaves
            // no partial text in the batch.
            bytes += encodeTraceLine(event);
            bytes += '\n';
        } catch (...) {
            // A record JSON cannot hold is left out; the rest of the batch is written.
        }
    }
    bufferedEvents_.clear();
    if (bytes.empty()) {
        return;
    }
    const int fd = file_->get();
    // Moves to the present end, so the batch lands after whatever the file holds now.
    if (::lseek(fd, 0, SEEK_END) < 0) {
        return;
    }
    // One write for the batch where the kernel takes it whole.
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A failure such as a full disk gives up the rest of this batch; the next one tries again.
        if (n <= 0) {
            return;
        }
        // A short write took only the front part, and the loop goes on with the remainder.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::fsync(fd);
}

// Waits until events posted before the call have been handled. Its task joins the end of the same
// queue, so those events are in the buffer before it writes.
void ComponentProfiler::flush() {
    if (isOnWriterThread()) {
        return;
    }
    {
        // Without a writer nothing was ever recorded, so nothing is buffered.
        std::lock_guard lock(writerMutex_);
        if (!writer_.joinable()) {
            return;
        }
    }
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    post([&] {
        flushBufferedEvents();
        {
            std::lock_guard lock(doneMutex);
            done = true;
        }
        doneWake.notify_all();
    });
    std::unique_lock lock(doneMutex);
    // The condition also covers a task that finished before this wait began.
    doneWake.wait(lock, [&] { return done; });
}

// ---- Registry ----

namespace detail {

ComponentProfiler&
sharedComponentProfiler(BenchmarkProcessKind kind,
                        std::unique_ptr<ComponentProfiler> (*make)(BenchmarkProcessKind)) {
    static std::mutex registryLock;
    // Registered profilers live until the process ends; they are never destroyed, so no
    // writer thread is torn down during static destruction.
    static auto* registry = new std::map<BenchmarkProcessKind, ComponentProfiler*>();
    // Held while make runs as well, so two first callers cannot build two profilers for one kind.
    // If make throws, nothing is registered and the next call tries again.
    std::lock_guard lock(registryLock);
    auto it = registry->find(kind);
    if (it != registry->end()) {
        return *it->second;
    }
    ComponentProfiler* profiler = make(kind).release();
    registry->emplace(kind, profiler);
    return *profiler;
}

} // namespace detail

// ---- Production wiring ----

ComponentProfilerServices ComponentProfiler::systemServices() {
    ComponentProfilerServices services;
    services.processID = [] { return process_identity::processID(); };
    services.isMainThread = [] { return process_identity::isMainThread(); };
    services.threadLabel = [] { return process_identity::threadLabel(); };
    services.queueLabel = [] { return process_identity::currentQueueLabel(); };
    services.setCurrentQueueLabel = [](const std::string& label) {
        process_identity::setCurrentQueueLabel(label);
    };
    services.isFeatureEnabled = [] { return BenchmarkFeature::isEnabled(); };
    services.unixTimeMs = [] {
        return std::chrono::duration<double, std::milli>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    services.uptimeNanoseconds = [] {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        return static_cast<std::uint64_t>(ns.count());
    };
    services.openTraceFile = [](const std::string& path) -> std::optional<UniqueFd> {
        // The trace sits in /tmp at a fixed name: never follow a link, only a regular file, and
        // only one we can keep private.
        const auto slash = path.find_last_of('/');
        // A slash at index 0 means the file sits directly under the root, where the folder part
        // would be an empty string.
        if (slash != std::string::npos && slash > 0) {
            ensureDirectory(path.substr(0, slash), 0700);
        }
        std::string error;
        // Opened without O_TRUNC: the contents must survive until the owner and mode checks below
        // have passed.
        auto fd = openSharedFile(path, O_WRONLY | O_CREAT, 0600, &error);
        // Root may open and change anyone's file, so ownership is checked, not left to fchmod.
        struct stat opened {};
        // Asks the descriptor and not the path, so the file judged is the one that was opened,
        // whatever the path names by now.
        if (fd && (::fstat(fd->get(), &opened) != 0 || opened.st_uid != ::geteuid())) {
            error = "refusing " + path + ": it belongs to another user";
            fd.reset();
        }
        if (fd && ::fchmod(fd->get(), 0600) != 0) {
            error = "refusing " + path + ": cannot make it private";
            fd.reset();
        }
        if (!fd) {
            struct stat st {};
            // Explains a refusal only when a link, a special file, another user's file or one with
            // several hard links stands at the path; other failures stay silent. lstat is used
            // because it looks at a link itself, not at its target.
            const bool planted =
                ::lstat(path.c_str(), &st) == 0 &&
                (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink > 1);
            if (planted) {
                writeAll(STDERR_FILENO, "component profiler: " + error + "\n");
            }
            return std::nullopt;
        }
        // Drops the lines of an earlier run, so each opening starts an empty trace.
        if (::ftruncate(fd->get(), 0) != 0 || ::lseek(fd->get(), 0, SEEK_END) < 0) {
            return std::nullopt;
        }
        return fd;
    };
    return services;
}

ComponentProfiler& ComponentProfiler::shared(BenchmarkProcessKind kind) {
    // The lambda captures nothing, as the plain function pointer requires. The first nullopt
    // selects the default trace path, the second leaves the decision to the feature switch.
    return detail::sharedComponentProfiler(kind, [](BenchmarkProcessKind k) {
        return std::make_unique<ComponentProfiler>(
            k, process_identity::processName(), std::nullopt, defaultFlushIntervalSeconds,
            defaultFlushThreshold, std::nullopt, systemServices());
    });
}

} // namespace voltaro
