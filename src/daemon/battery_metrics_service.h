#pragma once

#include "collectors/process_terminator.h"
#include "core/battery_metrics_protocol.h"
#include "daemon/kernel_thread_probe.h"
#include "ipc/server.h"
#include "platform/platform_profile.h"

#include <memory>
#include <string>

namespace voltaro {

// The privileged helper's one service: ping, the low-power mode through the platform profile, and
// process termination. It holds no mutable state; every operation replies exactly once, on the
// calling thread, and blocks while the switch or the terminator runs.
class BatteryMetricsService final : public BatteryMetricsXPCProtocol, public ipc::ListenerDelegate {
public:
    struct Dependencies {
        std::shared_ptr<const ProcessTerminating> terminator;
        std::string procRoot = "/proc";
        // Where the platform profile is read and written.
        std::string sysRoot = "/sys";
    };

    // The helper's own: the default terminator, /proc, and /sys or the folder VOLTARO_SYSFS_ROOT
    // names. It keeps and changes nothing in any user's data folder.
    BatteryMetricsService();
    // Logs that the service is ready.
    explicit BatteryMetricsService(Dependencies dependencies);

    bool shouldAcceptNewConnection(const ipc::PeerCredentials& peer) override;

    void ping(PingReply reply) override;
    void setLowPowerMode(bool enabled, ResultReply reply) override;
    void terminateProcess(std::int32_t pid, std::uint64_t startTime, ResultReply reply) override;

    // The reply to a machine without platform profiles.
    static constexpr const char* kNoPlatformProfileMessage =
        "This machine has no platform power profiles.";

private:
    ProcessTerminationResult terminate(std::int32_t pid, std::uint64_t startTime) const;

    std::string procRoot_;
    PlatformProfile platformProfile_;
    std::shared_ptr<const ProcessTerminating> processTerminator_;
    KernelThreadProbe kernelThreads_;
};

} // namespace voltaro
