#include "daemon/battery_metrics_service.h"
#include "daemon/daemon_startup.h"
#include "ipc/listening_socket.h"
#include "ipc/peer_credentials.h"
#include "platform/energy_counters.h"
#include "platform/environment.h"
#include "platform/sysfs_root.h"
#include "runtime/app_configuration.h"
#include "runtime/runtime_log.h"

#include <cstdlib>
#include <exception>
#include <unistd.h>

// The privileged helper. systemd starts it as root on the first connection to its socket; it
// serves until systemd stops it.
int main() {
    using namespace voltaro;
    // Its log is the journal: it keeps no file in any user's folder.
    RuntimeLog::useServices(RuntimeLog::helperServices());

    // Process-lifetime objects, never released.
    static auto* service = new BatteryMetricsService();
    const std::string serviceName = AppConfiguration::daemonBundleIdentifier();

    UniqueFd listening;
    try {
        listening = helperListeningSocket(ProcessEnvironment::shared(), ::getpid(), serviceName);
    } catch (const std::exception& error) {
        RuntimeLog::error("Daemon", error.what());
        return EXIT_FAILURE;
    }
    // The activation variables describe this process only; commands it runs must not see them.
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");

    static const auto* authorizer = new ipc::AdministratorsAuthorizer();
    // Read as root, for administrators whose programs may not read them.
    static auto* energyCounters = new RaplEnergyCounters(sysfsRoot(ProcessEnvironment::shared()));
    static auto* server =
        startListener(*service, serviceName, std::move(listening), *authorizer, energyCounters)
            .release();
    server->wait();
    return EXIT_SUCCESS;
}
