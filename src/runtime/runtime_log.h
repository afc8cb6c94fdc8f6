#pragma once

#include "core/date.h"
#include "platform/bundle_info.h"
#include "platform/environment.h"
#include "platform/notification_center.h"
#include "platform/shared_data_folder.h"
#include "platform/shared_file.h"
#include "platform/system_log.h"
#include "runtime/app_configuration.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace voltaro {

// A lower rank is more severe.
enum class RuntimeLogLevel { error, warn, info };

// "error", "warn" or "info".
std::string_view rawValue(RuntimeLogLevel level);
// Exactly "error", "warn" or "info" (case-sensitive, untrimmed); anything else gives none.
std::optional<RuntimeLogLevel> runtimeLogLevelFromRawValue(std::string_view raw);
int rank(RuntimeLogLevel level);
// Warnings go to the system log as errors, like errors.
SystemLogType systemLogType(RuntimeLogLevel level);

// Everything the runtime log reaches outside itself. The program uses
// RuntimeLog::systemServices(); tests hand in their own.
struct RuntimeLogServices {
    // Read once for the level and at every line for the kill switch; nullptr reads as empty.
    const Environment* environment = nullptr;
    // The program's bundle, for its information keys; nullptr when it has none.
    const BundleInfo* bundle = nullptr;
    // Seconds since 1970.
    std::function<double()> unixTime;
    std::function<void(std::string_view line)> standardError;
    SystemLog* systemLog = nullptr;
    // The system-log subsystem: the bundle-identifier prefix followed by ".runtime".
    std::string subsystem;
    std::string sharedLogPath;
    // Appends one whole line to the shared log file.
    std::function<void(std::string_view line)> appendToSharedFile;
    // Posts the line-written notification with the line.
    std::function<void(const std::string& line)> postNotification;
};

// The engine behind RuntimeLog: one minimum level and broadcast switch over one set of services.
// The level state is made on first use, reading the environment and bundle then.
class RuntimeLogWriter {
public:
    explicit RuntimeLogWriter(RuntimeLogServices services);
    RuntimeLogWriter(const RuntimeLogWriter&) = delete;
    RuntimeLogWriter& operator=(const RuntimeLogWriter&) = delete;

    // Never throws and never reports a failure of a sink.
    void write(RuntimeLogLevel level, std::string_view component,
               std::string_view message) noexcept;
    // The same with the message made only when the line is written.
    void write(RuntimeLogLevel level, std::string_view component,
               const std::function<std::string()>& makeMessage) noexcept;
    void setMinimumLevel(RuntimeLogLevel level);
    void setNotificationBroadcastEnabled(bool enabled);
    void configure(std::optional<RuntimeLogLevel> minLevel,
                   std::optional<bool> notificationsEnabled);
    RuntimeLogLevel minimumLevel();
    bool notificationsEnabled();
    const std::string& sharedLogPath() const { return services_.sharedLogPath; }

    // "[1700000000.123] [WARN] [component] message\n"
    static std::string formatLine(double unixSeconds, RuntimeLogLevel level,
                                  std::string_view component, std::string_view message);
    // The component trimmed, "General" when blank, spaces replaced by "_".
    static std::string systemLogCategory(std::string_view component);
    // VTR_LOG_LEVEL from the environment, then the bundle, then VTR_LOG_VERBOSE "1", then warn.
    static RuntimeLogLevel defaultLevel(const Environment* environment, const BundleInfo* bundle);
    // VTR_LOG_DISABLED: a present environment value decides alone; else the bundle's value.
    static bool isDisabled(const Environment* environment, const BundleInfo* bundle);

private:
    struct State {
        RuntimeLogLevel minimumLevel;
        bool notificationsEnabled = false;
    };
    // Creates the state on first use. Call with mutex_ held.
    State& stateLocked();
    // The state to write with, when a line of `level` is written now.
    std::optional<State> stateIfWritten(RuntimeLogLevel level);
    void writeLine(const State& state, RuntimeLogLevel level, std::string_view component,
                   std::string_view message);

    RuntimeLogServices services_;
    std::mutex mutex_;
    std::optional<State> state_;
};

namespace detail {
// The process-wide writer, made from `makeServices` on first use or after a reset.
std::shared_ptr<RuntimeLogWriter> runtimeLogWriter(RuntimeLogServices (*makeServices)());
void replaceRuntimeLogWriter(std::shared_ptr<RuntimeLogWriter> writer);
} // namespace detail

// The one log of both programs: each accepted line goes to standard error, the system log (the
// message alone), the application's "runtime.log" file in the user's data folder and, while
// broadcasting is on, the "RuntimeLogDidWrite" notification. May be called from any thread.
class RuntimeLog {
public:
    RuntimeLog() = delete;

    static constexpr std::string_view runtimeLogDidWrite = "RuntimeLogDidWrite";
    static constexpr std::string_view lineUserInfoKey = "line";
    static constexpr std::string_view sharedLogFileName = "runtime.log";

    static void info(std::string_view component, std::string_view message) {
        writer()->write(RuntimeLogLevel::info, component, message);
    }
    // For lines written every cycle: the message is made only when the line will be written.
    template <typename MakeMessage>
    requires std::is_invocable_r_v<std::string, MakeMessage>
    static void info(std::string_view component, MakeMessage&& makeMessage) {
        writer()->write(RuntimeLogLevel::info, component,
                        std::function<std::string()>(std::forward<MakeMessage>(makeMessage)));
    }
    static void warn(std::string_view component, std::string_view message) {
        writer()->write(RuntimeLogLevel::warn, component, message);
    }
    static void error(std::string_view component, std::string_view message) {
        writer()->write(RuntimeLogLevel::error, component, message);
    }
    static void setMinimumLevel(RuntimeLogLevel level) { writer()->setMinimumLevel(level); }
    static void setNotificationBroadcastEnabled(bool enabled) {
        writer()->setNotificationBroadcastEnabled(enabled);
    }
    static void configure(std::optional<RuntimeLogLevel> minLevel,
                          std::optional<bool> notificationsEnabled) {
        writer()->configure(minLevel, notificationsEnabled);
    }
    static std::string sharedLogPath() { return writer()->sharedLogPath(); }

    // The running program's services: the process environment, its bundle, syslog, the user's
    // data folder (none without a home) and the default notification centre.
    static RuntimeLogServices systemServices();
    // The helper's: the same without a file. It runs as root for every user, and its standard
    // error is the journal, which rotates and caps what it keeps.
    static RuntimeLogServices helperServices();
    // Programs: log through `services` from now on (the helper, before its first line).
    static void useServices(RuntimeLogServices services) {
        detail::replaceRuntimeLogWriter(std::make_shared<RuntimeLogWriter>(std::move(services)));
    }

    // Appends lines to "runtime.log" (0600) in `folder`, creating the folder first; skips the
    // line when that fails. A link or other non-file planted in the file's place is refused and
    // reported once on standard error.
    static std::function<void(std::string_view)> sharedFileAppender(SharedDataFolder folder);

    // Tests: start over with fresh state over `services`.
    static void replaceServicesForTesting(RuntimeLogServices services) {
        detail::replaceRuntimeLogWriter(std::make_shared<RuntimeLogWriter>(std::move(services)));
    }
    // Tests: drop the state; the next call starts over with the system's services.
    static void resetForTesting() { detail::replaceRuntimeLogWriter(nullptr); }

private:
    static std::shared_ptr<RuntimeLogWriter> writer() {
        return detail::runtimeLogWriter(&RuntimeLog::systemServices);
    }
};

} // namespace voltaro
