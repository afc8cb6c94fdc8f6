/*
 * Gets the helper's listening socket and turns it into a running server. The descriptor that the
 * first function returns is meant to be moved into the second, which hands it on to the server it
 * returns.
 */
#include "daemon/daemon_startup.h"

#include "ipc/listening_socket.h"
#include "runtime/runtime_log.h"

namespace voltaro {

namespace {

constexpr mode_t kSocketMode = 0666;

} // namespace

UniqueFd helperListeningSocket(const Environment& environment, pid_t ownPid,
                               const std::string& serviceName) {
    if (auto activated = ipc::activatedListeningSocket(environment, ownPid)) {
        return std::move(*activated);
    }
    // Reached only when no activated socket was found, so the service name and the mode play no
    // part for one that was passed in.
    return ipc::bindListeningSocket(ipc::socketPathForService(serviceName), kSocketMode);
}

std::unique_ptr<ipc::Server> startListener(BatteryMetricsService& service,
                                           const std::string& serviceName, UniqueFd listening,
                                           const ipc::PeerAuthorizer& authorizer,
                                           EnergyCounters* energyCounters) {
    auto server = std::make_unique<ipc::Server>(std::move(listening), service, service, authorizer,
                                                ipc::ServerLimits{}, energyCounters);
    RuntimeLog::info("Daemon", "Starting listener for " + serviceName);
    server->resume();
    return server;
}

} // namespace voltaro
