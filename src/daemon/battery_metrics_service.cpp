/*
 * Carries out the helper's requests: it answers pings, switches the platform profile and
 * terminates processes. A profile switch runs in a fixed order of existence check, write, read
 * back and compare, and the first step that fails is logged, sent as the reply and ends the
 * request. Termination is handed to the terminator together with a callback that vets the process
 * once it is held. The folders and the terminator come in through Dependencies, so the same code
 * can run against other roots.
 */
#include "daemon/battery_metrics_service.h"

#include "platform/environment.h"
#include "platform/sysfs_root.h"
#include "runtime/runtime_log.h"

#include <exception>
#include <fmt/format.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace voltaro {

namespace {

constexpr const char* kLogComponent = "Daemon";

} // namespace

BatteryMetricsService::BatteryMetricsService()
    : BatteryMetricsService(Dependencies{
          std::make_shared<DefaultProcessTerminator>(),
          "/proc",
          sysfsRoot(ProcessEnvironment::shared()),
      }) {}

// procRoot is needed twice: procRoot_ copies it and kernelThreads_, initialised last, moves it
// away. Members are initialised in the order the class declares them, so declaring kernelThreads_
// before procRoot_ would leave procRoot_ with a moved-from string.
BatteryMetricsService::BatteryMetricsService(Dependencies dependencies)
    : procRoot_(dependencies.procRoot), platformProfile_(std::move(dependencies.sysRoot)),
      processTerminator_(std::move(dependencies.terminator)),
      kernelThreads_(std::move(dependencies.procRoot)) {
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
    // Checked before the write so that a machine without profiles gets its own fixed message
    // instead of a write error.
    if (!platformProfile_.exists()) {
        const std::string message = kNoPlatformProfileMessage;
        RuntimeLog::error(kLogComponent, "setLowPowerMode failed: " + message);
        reply(false, message);
        return;
    }
    // Turning the mode off selects the balanced profile; the one in use before low power was
    // turned on is not remembered or restored.
    const std::string target =
        enabled ? platformProfile_.lowPowerProfile() : std::string(PlatformProfile::balancedName);
    // write returns a message on failure and nothing on success. The message is logged before it
    // is moved into the reply.
    if (auto failure = platformProfile_.write(target)) {
        RuntimeLog::error(kLogComponent, "setLowPowerMode failed: " + *failure);
        reply(false, std::move(*failure));
        return;
    }
    // The firmware may refuse a profile silently: only the profile read back tells.
    const auto current = platformProfile_.current();
    // The write has already gone through here, so this failed reply does not mean that the profile
    // is unchanged.
    if (!current) {
        const std::string message = "Unable to read the platform profile back.";
        RuntimeLog::error(kLogComponent, "setLowPowerMode command error: " + message);
        reply(false, message);
        return;
    }
    // Compares the kind of profile, not its name: with enabled false, any profile that is not low
    // power counts as success, even if it is not the balanced one.
    if (platformProfile_.isLowPower(*current) == enabled) {
        RuntimeLog::info(kLogComponent, "setLowPowerMode applied successfully.");
        reply(true, std::nullopt);
        return;
    }
    const std::string message =
        fmt::format("The platform profile switch completed but the profile remained {}", *current);
    RuntimeLog::error(kLogComponent, "setLowPowerMode verification failed: " + message);
    reply(false, message);
}

ProcessTerminationResult BatteryMetricsService::terminate(std::int32_t pid,
                                                          std::uint64_t startTime) const {
    // The terminator refuses pids below 1 and this process; init and kernel threads are refused
    // here, since root could otherwise signal them. The checks run once the terminator holds the
    // process, so a pid reused meanwhile is never judged as another process; the start time
    // tells whether the held process is still the one the user chose.
    if (pid == 1) {
        return ProcessTerminationResult::failure("Refusing to terminate the init process (1).");
    }
    // The callback below holds sameInstance by reference, so it must not be called after this
    // method returns.
    const auto sameInstance = sameProcessInstance(startTime, procRoot_);
    return processTerminator_->terminateVettedProcess(
        pid, [this, &sameInstance](std::int32_t held) -> std::optional<std::string> {
            // A returned text refuses the process and becomes the reason; an empty result lets the
            // termination go on. The kernel thread test comes first, so a kernel thread is
            // reported as one even when its start time does not match either.
            if (kernelThreads_.isKernelThread(held)) {
                return fmt::format("Refusing to terminate kernel thread {}.", held);
            }
            return sameInstance(held);
        });
}

void BatteryMetricsService::terminateProcess(std::int32_t pid, std::uint64_t startTime,
                                             ResultReply reply) {
    RuntimeLog::info(kLogComponent, fmt::format("terminateProcess request received: pid={}", pid));
    const ProcessTerminationResult result = terminate(pid, startTime);
    if (result.succeeded) {
        RuntimeLog::info(kLogComponent, fmt::format("terminateProcess succeeded for pid={}", pid));
    } else {
        // "unknown" stands in for a missing message in the log alone; the reply passes the message
        // on as it is, possibly empty.
        RuntimeLog::error(kLogComponent, fmt::format("terminateProcess failed for pid={}: {}", pid,
                                                     result.message.value_or("unknown")));
    }
    reply(result.succeeded, result.message);
}

} // namespace voltaro
