/*
 * Moves icon loading off the GUI thread and brings the results back to it. A request not answered
 * from the provider's cache becomes a work item on the executor; there load() fetches and times
 * the icon, and deliver() queues the callback to the receiver object. A prewarm is a single work
 * item that walks its list. Work items use the resolver through a plain pointer, so the executor
 * must go before the rest of the resolver. Once shutDown has run, only cached icons are still
 * answered.
 */
#include "ui/icons/process_icon_resolver.h"

#include "core/benchmark_component.h"
#include "core/clock.h"
#include "core/number_format.h"
#include "naming/process_display.h"
#include "runtime/component_profiler.h"
#include "runtime/runtime_log.h"
#include "ui/icons/process_icon_provider.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <utility>

namespace voltaro {
std::optional<std::string> slowIconResolveMessage(std::string_view displayName,
                                                  double milliseconds) {
    // A time exactly at the threshold gives no message, and neither does NaN, because the test is
    // negated.
    if (!(milliseconds > ProcessIconResolver::slowLoadThresholdMs)) {
        return std::nullopt;
    }
    return "Icon resolve " + std::string(displayName) + " " + numfmt::fixed(milliseconds, 1) + "ms";
}

// The receiver belongs to the thread that runs this constructor, and callbacks run on that thread.
// The resolver must therefore be created on the GUI thread.
ProcessIconResolver::ProcessIconResolver(ProcessIconProvider& provider, Services services)
    : provider_(provider), services_(std::move(services)), receiver_(std::make_unique<QObject>()),
      workers_(std::make_unique<BackgroundExecutor>(maxConcurrentLoads)) {
    if (services_.clock == nullptr) {
        services_.clock = &SystemClock::shared();
    }
}

ProcessIconResolver::~ProcessIconResolver() {
    // Reset by hand so that the executor goes while the receiver and services used by its work
    // items still exist.
    workers_.reset();
}

// Leaves a null pointer, which resolve and prewarm test before they post work. Calling it again
// changes nothing.
void ProcessIconResolver::shutDown() {
    workers_.reset();
}

// Queues a call that runs later from the event loop, even when made on the GUI thread itself. A
// null context looks the same as a destroyed one, so a caller that passes none gets no call.
void ProcessIconResolver::deliver(QPointer<QObject> context, std::function<void()> call) {
    if (!call) {
        return;
    }
    // Through the resolver's own receiver, which lives on the GUI thread: the context is
    // looked at only there, where it cannot be destroyed under our feet.
    QMetaObject::invokeMethod(
        receiver_.get(),
        [context = std::move(context), call = std::move(call)] {
            if (!context.isNull()) {
                call();
            }
        },
        Qt::QueuedConnection);
}

// The first use creates the receiver and so must be on the GUI thread. The null clock in the
// services is replaced by the system clock in the constructor.
ProcessIconResolver& ProcessIconResolver::shared() {
    static auto* resolver = [] {
        auto* made = new ProcessIconResolver(
            ProcessIconProvider::shared(),
            Services{&ComponentProfiler::shared(BenchmarkProcessKind::app),
                     [](std::string_view component, std::string_view message) {
                         RuntimeLog::info(component, message);
                     },
                     nullptr});
        // Run from the application object's destructor, while its image plugins still work.
        if (QCoreApplication::instance() != nullptr) {
            qAddPostRoutine([] { ProcessIconResolver::shared().shutDown(); });
        }
        return made;
    }();
    return *resolver;
}

// Runs on a worker. Measures the provider's whole lookup, reports it to the profiler if there is
// one, and logs it when it is slow.
QImage ProcessIconResolver::load(const ProcessDrain& process, double size,
                                 const std::string& correlationID,
                                 const std::optional<std::string>& parentComponent) {
    // Another request may have loaded this icon while this one waited for a worker.
    if (auto cached = provider_.cachedIcon(process, size)) {
        return *cached;
    }
    const std::string displayName = processDisplayName(process);
    std::optional<ComponentProfileSpan> span;
    if (services_.profiler != nullptr) {
        span = services_.profiler->beginSpan(BenchmarkComponent::appDetailsIconResolve,
                                             parentComponent, correlationID,
                                             {{"process", displayName}});
    }
    const auto start = services_.clock->steadyNow();
    QImage image = provider_.icon(process, size);
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(services_.clock->steadyNow() - start).count();
    if (services_.profiler != nullptr) {
        services_.profiler->endSpan(span, {{"durationMs", numfmt::fixed(elapsedMs, 1)}});
    }
    if (auto message = slowIconResolveMessage(displayName, elapsedMs);
        message && services_.logInfo) {
        services_.logInfo("DetailsPerf", *message);
    }
    return image;
}

// A cached icon is passed to the callback at once, on the calling thread, before this function
// returns and without looking at the context. Otherwise the callback comes later through
// deliver(), so callers must cope with both orders.
void ProcessIconResolver::resolve(const ProcessDrain& process, double size, QObject* context,
                                  std::function<void(const QImage&)> done,
                                  std::optional<std::string> correlationID,
                                  std::optional<std::string> parentComponent) {
    if (auto cached = provider_.cachedIcon(process, size)) {
        if (done) {
            done(*cached);
        }
        return;
    }
    std::string id = correlationID                   ? std::move(*correlationID)
                     : services_.profiler != nullptr ? services_.profiler->makeCorrelationID("icon")
                                                     : std::string("icon");
    // After shutDown the request is dropped and the callback is not called.
    if (!workers_) {
        return;
    }
    QPointer<QObject> guard(context);
    // The lambda is mutable so that the guard and callback can be moved on to deliver(). Without a
    // callback the load still runs and fills the cache.
    workers_->post([this, process, size, guard, done = std::move(done), id = std::move(id),
                    parent = std::move(parentComponent)]() mutable {
        QImage image = load(process, size, id, parent);
        if (done) {
            deliver(std::move(guard),
                    [done = std::move(done), image = std::move(image)] { done(image); });
        }
    });
}

// Loads the first icons of the list in the background and then calls back once, even if all were
// cached or the list was empty.
void ProcessIconResolver::prewarm(std::vector<ProcessDrain> processes, std::size_t limit,
                                  double size, QObject* context, std::function<void()> done,
                                  std::optional<std::string> correlationID,
                                  std::optional<std::string> parentComponent) {
    // Tested before the span is opened, since only the work item closes it.
    if (!workers_) {
        return;
    }
    const std::size_t count = std::min(processes.size(), limit);
    // Trims the list to what will be visited: 50 processes with a limit of 20 leave 20, which is
    // also the number the span reports.
    processes.resize(count);
    std::string id = correlationID ? std::move(*correlationID)
                     : services_.profiler != nullptr
                         ? services_.profiler->makeCorrelationID("prewarm")
                         : std::string("prewarm");
    std::optional<ComponentProfileSpan> span;
    if (services_.profiler != nullptr) {
        span = services_.profiler->beginSpan(BenchmarkComponent::appDetailsIconPrewarm,
                                             parentComponent, id,
                                             {{"requested", std::to_string(count)}});
    }
    QPointer<QObject> guard(context);
    // One work item walks the list, so the loads of one prewarm run one at a time.
    workers_->post([this, processes = std::move(processes), size, guard, done = std::move(done),
                    id = std::move(id), span = std::move(span)]() mutable {
        // The loads name the prewarm as their parent and share its correlation id, which ties
        // their spans to this one.
        const std::optional<std::string> parent(BenchmarkComponent::appDetailsIconPrewarm);
        for (const auto& process : processes) {
            if (!provider_.cachedIcon(process, size)) {
                load(process, size, id, parent);
            }
        }
        if (services_.profiler != nullptr) {
            services_.profiler->endSpan(span);
        }
        // An empty callback is allowed here, because deliver() returns early for it.
        deliver(std::move(guard), std::move(done));
    });
}

} // namespace voltaro
