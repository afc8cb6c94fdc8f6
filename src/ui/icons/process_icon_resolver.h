#pragma once

#include "core/drain_snapshot.h"
#include "core/executors.h"

#include <QImage>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voltaro {

class Clock;
class ComponentProfiler;
class ProcessIconProvider;

// The runtime-log message of a slow icon load (above 15 ms), else nothing.
std::optional<std::string> slowIconResolveMessage(std::string_view displayName,
                                                  double milliseconds);

// Loads process icons off the GUI thread, at most three at a time, into the provider's image
// cache, and hands each back on the GUI thread. Requests start and finish on the GUI thread.
class ProcessIconResolver {
public:
    static constexpr std::size_t maxConcurrentLoads = 3;
    static constexpr double slowLoadThresholdMs = 15.0;

    struct Services {
        // Spans of loads and prewarms; none when null.
        ComponentProfiler* profiler = nullptr;
        // Writes an info line to the runtime log (component, message).
        std::function<void(std::string_view, std::string_view)> logInfo;
        // Times the loads; the system clock when null.
        const Clock* clock = nullptr;
    };

    ProcessIconResolver(ProcessIconProvider& provider, Services services);
    // Waits for the loads in flight; their results are no longer delivered.
    ~ProcessIconResolver();
    ProcessIconResolver(const ProcessIconResolver&) = delete;
    ProcessIconResolver& operator=(const ProcessIconResolver&) = delete;

    // The resolver of the program, on the shared provider; created on first use (GUI thread)
    // and never destroyed. Its workers stop when the application object goes away.
    static ProcessIconResolver& shared();

    // Finishes the loads already queued and takes no more: later requests get no icon. Loads
    // read the application's image plugins, so none may outlive the application object.
    void shutDown();

    // The icon of `process` at size × size. A cached icon is handed to `done` at once; otherwise
    // the load runs on a worker and `done` runs later on `context`'s thread, unless `context`
    // has been destroyed by then.
    void resolve(const ProcessDrain& process, double size, QObject* context,
                 std::function<void(const QImage&)> done,
                 std::optional<std::string> correlationID = std::nullopt,
                 std::optional<std::string> parentComponent = std::nullopt);

    // Loads, one after another, the icons of the first `limit` processes that are not cached,
    // then calls `done` on `context`'s thread.
    void prewarm(std::vector<ProcessDrain> processes, std::size_t limit, double size,
                 QObject* context, std::function<void()> done = {},
                 std::optional<std::string> correlationID = std::nullopt,
                 std::optional<std::string> parentComponent = std::nullopt);

    ProcessIconProvider& provider() { return provider_; }

private:
    QImage load(const ProcessDrain& process, double size, const std::string& correlationID,
                const std::optional<std::string>& parentComponent);

    void deliver(QPointer<QObject> context, std::function<void()> call);

    ProcessIconProvider& provider_;
    Services services_;
    std::unique_ptr<QObject> receiver_;
    std::unique_ptr<BackgroundExecutor> workers_;
};

} // namespace voltaro
