#pragma once

#include "collectors/process_terminator.h"
#include "collectors/shell_runner.h"
#include "core/battery_metrics_protocol.h"
#include "daemon/kernel_thread_probe.h"
#include "ipc/server.h"

#include <memory>
#include <string>

namespace voltaro {

// The privileged helper's one service: ping, the low-power mode through pmset, and process
// termination. It holds no mutable state; every operation replies exactly once, on the calling
// thread, and blocks while its command or the terminator runs.
class BatteryMetricsService final : public BatteryMetricsXPCProtocol, public ipc::ListenerDelegate {
public:
    struct Dependencies {
        std::shared_ptr<const ShellRunning> runner;
        std::shared_ptr<const ProcessTerminating> terminator;
        // The shared snapshot database and the shared folder that must contain it.
        std::string databasePath;
        std::string sharedDirectory;
        std::string procRoot = "/proc";
    };

    // The helper's own: the default runner and terminator, the shared database, /proc.
    BatteryMetricsService();
    // Widens the shared database's permissions, then logs that the service is ready.
    explicit BatteryMetricsService(Dependencies dependencies);

    bool shouldAcceptNewConnection(const ipc::PeerCredentials& peer) override;

    void ping(PingReply reply) override;
    void setLowPowerMode(bool enabled, ResultReply reply) override;
    void terminateProcess(std::int32_t pid, ResultReply reply) override;

    static constexpr const char* kPmsetPath = "/usr/bin/pmset";

private:
    // The state pmset reports now. Throws ShellRunnerError.
    bool currentLowPowerModeEnabled() const;
    ProcessTerminationResult terminate(std::int32_t pid) const;

    std::shared_ptr<const ShellRunning> runner_;
    std::shared_ptr<const ProcessTerminating> processTerminator_;
    KernelThreadProbe kernelThreads_;
};

} // namespace voltaro
