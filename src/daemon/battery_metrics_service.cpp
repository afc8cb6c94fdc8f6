#include "daemon/battery_metrics_service.h"

#include "core/text.h"
#include "runtime/runtime_log.h"
#include "store/sqlite_snapshot_store_location.h"

#include <exception>
#include <fmt/format.h>
#include <string_view>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <vector>

namespace voltaro {

namespace {

constexpr const char* kLogComponent = "Daemon";

// The code point starting at `at` and its length in bytes; U+FFFD for an ill-formed sequence.
UChar32 codePointAt(std::string_view text, std::size_t at, std::size_t& length) {
    int32_t offset = static_cast<int32_t>(at);
    UChar32 c = 0;
    U8_NEXT(text.data(), offset, static_cast<int32_t>(text.size()), c);
    length = static_cast<std::size_t>(offset) - at;
    return c < 0 ? 0xFFFD : c;
}

// The last piece of `text` split at Unicode white space, empty pieces dropped.
std::string_view lastWord(std::string_view text) {
    std::string_view last;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 1;
        const UChar32 c = codePointAt(text, at, length);
        if (u_isUWhiteSpace(c)) {
            if (at > start) {
                last = text.substr(start, at - start);
            }
            at += length;
            start = at;
        } else {
            at += length;
        }
    }
    if (at > start) {
        last = text.substr(start, at - start);
    }
    return last;
}

std::vector<std::string> switchArguments(bool enabled) {
    return {"-a", "lowpowermode", enabled ? "1" : "0"};
}

} // namespace

BatteryMetricsService::BatteryMetricsService()
    : BatteryMetricsService(Dependencies{
          std::make_shared<DefaultShellRunner>(),
          std::make_shared<DefaultProcessTerminator>(),
          SQLiteSnapshotStoreLocation::sharedSnapshotDatabaseURL(),
          SQLiteSnapshotStoreLocation::sharedDirectoryPath(),
          "/proc",
      }) {}

BatteryMetricsService::BatteryMetricsService(Dependencies dependencies)
    : runner_(std::move(dependencies.runner)),
      processTerminator_(std::move(dependencies.terminator)),
      kernelThreads_(std::move(dependencies.procRoot)) {
    // Both programs use the shared database: the helper, as root, opens it up to every local
    // user. The routine never follows a link and ignores every failure.
    SQLiteSnapshotStoreLocation::ensureSharedPermissions(dependencies.databasePath,
                                                         dependencies.sharedDirectory);
    RuntimeLog::info(kLogComponent, "BatteryMetricsService initialized.");
}

bool BatteryMetricsService::shouldAcceptNewConnection(const ipc::PeerCredentials&) {
    RuntimeLog::info(kLogComponent, "Accepted XPC connection.");
    return true;
}

void BatteryMetricsService::ping(PingReply reply) {
    RuntimeLog::info(kLogComponent, "ping received.");
    reply(true);
}

void BatteryMetricsService::setLowPowerMode(bool enabled, ResultReply reply) {
    RuntimeLog::info(kLogComponent, fmt::format("setLowPowerMode request received: enabled={}",
                                                enabled ? "true" : "false"));
    std::string message;
    try {
        const ShellResult result = runner_->run(kPmsetPath, switchArguments(enabled));
        if (result.status != 0) {
            const auto lines = text::nonEmptyLines(result.stderr);
            message = lines.empty() ? fmt::format("pmset returned status {}", result.status)
                                    : std::string(lines.front());
            RuntimeLog::error(kLogComponent, "setLowPowerMode failed: " + message);
            reply(false, message);
            return;
        }
        const bool current = currentLowPowerModeEnabled();
        if (current == enabled) {
            RuntimeLog::info(kLogComponent, "setLowPowerMode applied successfully.");
            reply(true, std::nullopt);
            return;
        }
        message = fmt::format("pmset completed but lowpowermode remained {}", current ? "1" : "0");
        RuntimeLog::error(kLogComponent, "setLowPowerMode verification failed: " + message);
        reply(false, message);
        return;
    } catch (const std::exception& error) {
        // ShellRunnerError's text is its description; anything else unexpected is told the same
        // way.
        message = error.what();
    }
    RuntimeLog::error(kLogComponent, "setLowPowerMode command error: " + message);
    reply(false, message);
}

bool BatteryMetricsService::currentLowPowerModeEnabled() const {
    const ShellResult result = runner_->run(kPmsetPath, {"-g"});
    if (result.status != 0) {
        throw ShellRunnerError::nonZeroExit(result);
    }
    for (const auto line : text::nonEmptyLines(result.stdout)) {
        const std::string normalized = text::lowercased(text::trimmed(line));
        if (!text::startsWith(normalized, "lowpowermode")) {
            continue;
        }
        const std::string_view value = lastWord(normalized);
        if (value == "1") {
            return true;
        }
        if (value == "0") {
            return false;
        }
    }
    throw ShellRunnerError::failedToLaunch(
        "Unable to determine lowpowermode state from pmset output.");
}

ProcessTerminationResult BatteryMetricsService::terminate(std::int32_t pid) const {
    // The terminator refuses pids below 1 and this process; init and kernel threads are refused
    // here, since root could otherwise signal them. The kernel-thread check runs once the
    // terminator holds the process, so a pid reused meanwhile is never judged as another process.
    if (pid == 1) {
        return ProcessTerminationResult::failure("Refusing to terminate the init process (1).");
    }
    return processTerminator_->terminateVettedProcess(
        pid, [this](std::int32_t held) -> std::optional<std::string> {
            if (kernelThreads_.isKernelThread(held)) {
                return fmt::format("Refusing to terminate kernel thread {}.", held);
            }
            return std::nullopt;
        });
}

void BatteryMetricsService::terminateProcess(std::int32_t pid, ResultReply reply) {
    RuntimeLog::info(kLogComponent, fmt::format("terminateProcess request received: pid={}", pid));
    const ProcessTerminationResult result = terminate(pid);
    if (result.succeeded) {
        RuntimeLog::info(kLogComponent, fmt::format("terminateProcess succeeded for pid={}", pid));
    } else {
        RuntimeLog::error(kLogComponent, fmt::format("terminateProcess failed for pid={}: {}", pid,
                                                     result.message.value_or("unknown")));
    }
    reply(result.succeeded, result.message);
}

} // namespace voltaro
