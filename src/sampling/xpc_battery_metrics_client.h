#pragma once

#include "ipc/client_connection.h"
#include "platform/environment.h"
#include "sampling/sampling_coordinator_xpc_client.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace voltaro {

// The application's link to the privileged helper over its Unix socket. One connection, made at
// the first call and made anew after a call failed with a connection error. Each call ends
// exactly once: with the helper's reply, with a connection error, or when the time-out passes
// ("VTR_XPC_TIMEOUT_SEC" seconds, read at every call; default 25, at least 1). A reply that
// comes later is ignored. Thread-safe; several calls may wait at once; no lock is held while a
// call waits.
class XPCBatteryMetricsClient final : public SamplingCoordinatorXPCClient {
public:
    static constexpr double defaultTimeoutSeconds = 25.0;

    // Connects to the helper's socket of `machServiceName` (ipc::socketPathForService), or to
    // `socketPath` when one is given. `environment` must outlive the client.
    explicit XPCBatteryMetricsClient(std::string machServiceName, std::string socketPath = {},
                                     const Environment& environment = ProcessEnvironment::shared());
    ~XPCBatteryMetricsClient() override;
    XPCBatteryMetricsClient(const XPCBatteryMetricsClient&) = delete;
    XPCBatteryMetricsClient& operator=(const XPCBatteryMetricsClient&) = delete;

    bool ping() override;
    bool setLowPowerMode(bool enabled) override;
    ProcessTerminationResult terminateProcess(std::int32_t pid, std::uint64_t startTime) override;

    const std::string& machServiceName() const { return machServiceName_; }
    // The time-out of a call starting now.
    double xpcTimeoutSeconds() const;
    // The value of "VTR_XPC_TIMEOUT_SEC" as a time-out: a whole-text decimal number v gives
    // max(v, 1) (NaN gives 1); anything else, absent included, gives 25.
    static double timeoutSeconds(const std::optional<std::string>& variable);
    // The shortest round-trip text of a time-out with at least one decimal ("25.0").
    static std::string formatSeconds(double seconds);

private:
    struct State;
    template <typename Result> struct CallSpec;
    template <typename Result> Result call(const CallSpec<Result>& spec);

    std::shared_ptr<ipc::ClientConnection> ensureConnection();
    void destroyRetired();

    const std::string machServiceName_;
    const std::string socketPath_;
    const Environment& environment_;
    std::shared_ptr<State> state_;
};

} // namespace voltaro
