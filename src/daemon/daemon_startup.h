#pragma once

#include "daemon/battery_metrics_service.h"
#include "ipc/peer_credentials.h"
#include "ipc/server.h"
#include "platform/energy_counters.h"
#include "platform/environment.h"
#include "platform/shared_file.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace voltaro {

// The socket the helper serves: the one systemd passed (LISTEN_PID/LISTEN_FDS), else its own,
// bound at "/run/" + service name + ".sock" and open to every local user (the peer check decides
// who is served). Throws ipc::ListeningSocketError.
UniqueFd helperListeningSocket(const Environment& environment, pid_t ownPid,
                               const std::string& serviceName);

// The listener part of start-up: logs "Starting listener for " + the service name, makes the
// service the delegate and exported object, and starts serving. `energyCounters`, when given,
// answers readEnergyCounters and must outlive the server.
std::unique_ptr<ipc::Server> startListener(BatteryMetricsService& service,
                                           const std::string& serviceName, UniqueFd listening,
                                           const ipc::PeerAuthorizer& authorizer,
                                           EnergyCounters* energyCounters = nullptr);

} // namespace voltaro
