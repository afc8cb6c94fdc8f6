/*
 * Turns each privileged helper operation into a blocking call over one shared connection that is
 * opened on first use. A public method describes its operation in a CallSpec: the request, the
 * reply handling and the result for each kind of failure. call() sends it and sleeps on a
 * ContinuationResolver, which a reply, a connection error or the time-out fills, so failures come
 * back as ordinary results. State is shared with the error handlers because they may still run
 * after the call, or the client, has ended. A connection that reports an error is moved to State's
 * retired list, and the next call or the destructor destroys it.
 */
#include "sampling/xpc_battery_metrics_client.h"

#include "ipc/listening_socket.h"
#include "runtime/runtime_log.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

namespace voltaro {
namespace {

constexpr std::string_view kClientComponent = "XPCClient";
// Longer waits than this are waits without a deadline (an "inf" time-out never fires).
constexpr double kLongestDeadlineSeconds = 1e9;

} // namespace

// Named so that the members of XPCBatteryMetricsClient may hold one.
namespace xpc_client_detail {

// Finishes one call exactly once: the reply, a connection error and the time-out race, and the
// first to arrive wins. Only the winner's log line is written, before the caller wakes.
template <typename Result> class ContinuationResolver {
public:
    // Returns false and leaves the stored value alone when another outcome came first. The log
    // callback runs with the mutex held, so it must not call back into this resolver.
    bool resume(Result value, const std::function<void()>& logIfFirst = {}) {
        {
            std::lock_guard lock(mutex_);
            if (value_) {
                return false;
            }
            value_ = std::move(value);
            if (logIfFirst) {
                logIfFirst();
            }
        }
        // Notified after the lock is released, so the woken caller does not at once block on the
        // mutex again.
        resumed_.notify_all();
        return true;
    }

    // The value, or none when `seconds` passed first.
    std::optional<Result> waitFor(double seconds) {
        std::unique_lock lock(mutex_);
        // An infinite wait cannot be converted to a clock's integer ticks, so it takes the branch
        // without a deadline. The limit itself is 1e18 ns, which still fits a signed 64-bit count.
        if (seconds > kLongestDeadlineSeconds) {
            // The predicate covers a value that arrived before the wait began, as well as spurious
            // wake-ups.
            resumed_.wait(lock, [&] { return value_.has_value(); });
        } else {
            resumed_.wait_for(lock, std::chrono::duration<double>(seconds),
                              [&] { return value_.has_value(); });
        }
        // Returns a copy and keeps the original, so call() can ask again after its time-out.
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable resumed_;
    std::optional<Result> value_;
};

} // namespace xpc_client_detail

using xpc_client_detail::ContinuationResolver;

// The connection and its retired predecessors, both guarded by the mutex. Error handlers own a
// share of it, so one that fires late never touches the client itself.
struct XPCBatteryMetricsClient::State {
    std::mutex mutex;
    std::shared_ptr<ipc::ClientConnection> connection;
    // Dropped connections, destroyed later on a caller's thread: a connection cannot be ended
    // from its own reader thread, where errors are reported.
    std::vector<std::shared_ptr<ipc::ClientConnection>> retired;

    // Drops `used` if it is still the current connection, so the next call connects afresh.
    void drop(const std::weak_ptr<ipc::ClientConnection>& used) {
        std::lock_guard lock(mutex);
        // A late error from an older connection must not discard its replacement: if A fails again
        // after B was opened, A differs from B (or has expired) and B stays.
        if (connection && connection == used.lock()) {
            // Cleared first, so that a connection already given up no longer logs an interruption.
            connection->setInterruptionHandler(nullptr);
            retired.push_back(std::move(connection));
            connection.reset();
        }
    }
};

// What call() needs to know about one operation. The public methods fill it by position, so the
// order of the fields matters: the two Result values have the same type, and swapping them would
// still compile.
template <typename Result> struct XPCBatteryMetricsClient::CallSpec {
    // "ping", "setLowPowerMode", "terminateProcess".
    std::string name;
    std::string requestLine;
    Result noProxyValue;
    Result timeoutValue;
    // Sends the request; the callback gets the reply's value and logs the reply line.
    std::function<void(BatteryMetricsXPCProtocol&, std::shared_ptr<ContinuationResolver<Result>>)>
        send;
    // These two turn the connection's error description into the operation's own failure result.
    std::function<Result(const std::string&)> errorValue;
    std::function<Result(const std::string&)> errorValueAfterReconnect;
};

// Opens no connection; the first call does. An empty socket path is derived from the service name,
// read from the member because the parameter has already been moved from, so machServiceName_ must
// be declared before socketPath_.
XPCBatteryMetricsClient::XPCBatteryMetricsClient(std::string machServiceName,
                                                 std::string socketPath,
                                                 const Environment& environment)
    : machServiceName_(std::move(machServiceName)),
      socketPath_(socketPath.empty() ? ipc::socketPathForService(machServiceName_)
                                     : std::move(socketPath)),
      environment_(environment), state_(std::make_shared<State>()) {}

// Takes the connections out under the lock but destroys them after releasing it, because an error
// handler running at that moment needs the same mutex in drop().
XPCBatteryMetricsClient::~XPCBatteryMetricsClient() {
    std::vector<std::shared_ptr<ipc::ClientConnection>> connections;
    {
        std::lock_guard lock(state_->mutex);
        connections = std::move(state_->retired);
        if (state_->connection) {
            connections.push_back(std::move(state_->connection));
        }
    }
    connections.clear();
}

// Unset, empty or not wholly numeric text gives the default: "12s" stops at the "s" and is
// rejected. Anything else is raised to at least 1 s.
double XPCBatteryMetricsClient::timeoutSeconds(const std::optional<std::string>& variable) {
    if (!variable || variable->empty()) {
        return defaultTimeoutSeconds;
    }
    const std::string& text = *variable;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars accepts a leading minus but no plus, so one plus is skipped by hand. A lone
    // "+" then leaves nothing to parse and gives the default.
    if (*first == '+') {
        ++first;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (end != last || first == last) {
        return defaultTimeoutSeconds;
    }
    // std::from_chars leaves value untouched when out of range, so it is set here: "1e999" becomes
    // infinity, while "1e-999" and "-1e999" become 0 and end up as 1 s.
    if (error == std::errc::result_out_of_range) {
        // Too large a magnitude waits for ever; too small a one is below the floor anyway.
        const bool tiny =
            text.find("e-") != std::string::npos || text.find("E-") != std::string::npos;
        value = tiny || text.front() == '-' ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (error != std::errc()) {
        return defaultTimeoutSeconds;
    }
    // Written so that NaN, for which the comparison is false, also gives 1 s. 0.2 gives 1 and 45
    // stays 45.
    return value >= 1.0 ? value : 1.0;
}

// Keeps a decimal point on whole numbers: 20 is shown as "20.0", 2.5 stays "2.5", and "inf" gets
// no suffix.
std::string XPCBatteryMetricsClient::formatSeconds(double seconds) {
    std::string text = fmt::format("{}", seconds);
    if (std::isfinite(seconds) && text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

double XPCBatteryMetricsClient::xpcTimeoutSeconds() const {
    return timeoutSeconds(environment_.value("VTR_XPC_TIMEOUT_SEC"));
}

// The lock is held while connecting, so callers arriving together share one connection. The
// returned pointer keeps it alive for the caller even if another call's error drops it meanwhile.
std::shared_ptr<ipc::ClientConnection> XPCBatteryMetricsClient::ensureConnection() {
    std::lock_guard lock(state_->mutex);
    if (!state_->connection) {
        RuntimeLog::info(kClientComponent, "Creating XPC connection to " + machServiceName_ + ".");
        auto connection = std::make_shared<ipc::ClientConnection>(socketPath_);
        // Only logs. Replacing a failed connection is left to the error handler made in call().
        connection->setInterruptionHandler(
            [] { RuntimeLog::warn(kClientComponent, "XPC connection interrupted."); });
        RuntimeLog::info(kClientComponent, "XPC connection resumed.");
        state_->connection = std::move(connection);
    }
    return state_->connection;
}

// Swaps the list out and destroys it without the lock, for the same reason as the destructor. A
// retired connection still used by another call lives until that call lets go of it.
void XPCBatteryMetricsClient::destroyRetired() {
    std::vector<std::shared_ptr<ipc::ClientConnection>> retired;
    {
        std::lock_guard lock(state_->mutex);
        retired.swap(state_->retired);
    }
    retired.clear();
}

template <typename Result> Result XPCBatteryMetricsClient::call(const CallSpec<Result>& spec) {
    destroyRetired();
    auto connection = ensureConnection();
    RuntimeLog::info(kClientComponent, spec.requestLine);
    const double timeout = xpcTimeoutSeconds();
    auto resolver = std::make_shared<ContinuationResolver<Result>>();

    // The error handler of a proxy: drops the connection (even after the call ended) and fails
    // the call when it is first.
    auto errorHandler = [this, &spec, resolver](std::weak_ptr<ipc::ClientConnection> used,
                                                bool afterReconnect) {
        const std::string prefix =
            "XPC " + spec.name + (afterReconnect ? " error after reconnect: " : " error: ");
        auto valueOf = afterReconnect ? spec.errorValueAfterReconnect : spec.errorValue;
        // Captures copies only: spec lives on the stack of the public method and may be gone when
        // a late error arrives. The connection is held weakly, so the handler does not keep it
        // alive.
        return [state = state_, used = std::move(used), resolver, prefix,
                valueOf = std::move(valueOf)](const std::string& description) {
            // Dropped before the caller is woken, so that a call made right after the failure
            // already gets a new connection.
            state->drop(used);
            resolver->resume(valueOf(description),
                             [&] { RuntimeLog::error(kClientComponent, prefix + description); });
        };
    };

    std::unique_ptr<ipc::RemoteBatteryMetrics> proxy;
    if (connection) {
        proxy = std::make_unique<ipc::RemoteBatteryMetrics>(*connection,
                                                            errorHandler(connection, false));
    }
    if (!proxy) {
        state_->drop(connection);
        connection = ensureConnection();
        if (connection) {
            proxy = std::make_unique<ipc::RemoteBatteryMetrics>(*connection,
                                                                errorHandler(connection, true));
        }
        if (!proxy) {
            RuntimeLog::error(kClientComponent,
                              "Unable to create XPC proxy for " + spec.name + ".");
            return spec.noProxyValue;
        }
    }
    spec.send(*proxy, resolver);

    // The time-out counts from here; time spent connecting or sending is not included.
    if (auto value = resolver->waitFor(timeout)) {
        return *value;
    }
    // Does nothing, and logs nothing, if a reply or error got in first. The connection is kept
    // after a time-out, and a late reply finds the resolver filled and is ignored.
    resolver->resume(spec.timeoutValue, [&] {
        RuntimeLog::warn(kClientComponent,
                         spec.name + " timed out after " + formatSeconds(timeout) + "s.");
    });
    // A reply or error may have won the race at the last moment.
    return *resolver->waitFor(0.0);
}

// False covers a negative reply, a connection error and a time-out alike; only the log tells them
// apart.
bool XPCBatteryMetricsClient::ping() {
    CallSpec<bool> spec{
        "ping",
        "Pinging daemon.",
        false,
        false,
        [](BatteryMetricsXPCProtocol& proxy, std::shared_ptr<ContinuationResolver<bool>> resolver) {
            proxy.ping([resolver](bool ok) {
                resolver->resume(ok, [&] {
                    RuntimeLog::info(kClientComponent, std::string("ping reply received: ok=") +
                                                           (ok ? "true" : "false"));
                });
            });
        },
        [](const std::string&) { return false; },
        [](const std::string&) { return false; },
    };
    return call(spec);
}

// The helper's reason for a refusal goes to the log, not to the caller. False after a time-out
// does not prove that nothing changed, since the request had already been sent.
bool XPCBatteryMetricsClient::setLowPowerMode(bool enabled) {
    CallSpec<bool> spec{
        "setLowPowerMode",
        std::string("Requesting helper low-power toggle: enabled=") + (enabled ? "true" : "false"),
        false,
        false,
        [enabled](BatteryMetricsXPCProtocol& proxy,
                  std::shared_ptr<ContinuationResolver<bool>> resolver) {
            proxy.setLowPowerMode(enabled, [resolver](bool ok, std::optional<std::string> message) {
                resolver->resume(ok, [&] {
                    if (ok) {
                        RuntimeLog::info(kClientComponent,
                                         "setLowPowerMode reply received: ok=true");
                    } else {
                        RuntimeLog::error(kClientComponent, "setLowPowerMode rejected: " +
                                                                message.value_or("unknown"));
                    }
                });
            });
        },
        [](const std::string&) { return false; },
        [](const std::string&) { return false; },
    };
    return call(spec);
}

// Unlike the other operations, each failure carries a sentence saying what went wrong. After a
// time-out the helper may still carry out the request.
ProcessTerminationResult XPCBatteryMetricsClient::terminateProcess(std::int32_t pid,
                                                                   std::uint64_t startTime) {
    const std::string pidText = std::to_string(pid);
    CallSpec<ProcessTerminationResult> spec{
        "terminateProcess",
        "Requesting helper process termination: pid=" + pidText,
        ProcessTerminationResult::failure("Unable to connect to the privileged helper."),
        ProcessTerminationResult::failure("Timed out waiting for the privileged helper."),
        [pid, startTime,
         pidText](BatteryMetricsXPCProtocol& proxy,
                  std::shared_ptr<ContinuationResolver<ProcessTerminationResult>> resolver) {
            proxy.terminateProcess(
                pid, startTime, [resolver, pidText](bool ok, std::optional<std::string> message) {
                    // The message is copied, not moved, because the log callback below reads it
                    // after result has been handed over.
                    ProcessTerminationResult result{ok, message};
                    if (!ok && !message) {
                        result.message = "Unknown helper error.";
                    }
                    resolver->resume(std::move(result), [&] {
                        if (ok) {
                            RuntimeLog::info(kClientComponent,
                                             "terminateProcess reply received: pid=" + pidText);
                        } else {
                            RuntimeLog::error(kClientComponent,
                                              "terminateProcess rejected for pid=" + pidText +
                                                  ": " + message.value_or("unknown"));
                        }
                    });
                });
        },
        [](const std::string& description) {
            return ProcessTerminationResult::failure("XPC error: " + description);
        },
        [](const std::string& description) {
            return ProcessTerminationResult::failure("XPC error after reconnect: " + description);
        },
    };
    return call(spec);
}

} // namespace voltaro
