#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace voltaro {

// The helper's service: what the privileged helper serves and the application calls. Each
// operation answers through its reply callback exactly once per request.
class BatteryMetricsXPCProtocol {
public:
    using PingReply = std::function<void(bool)>;
    // Success, and an optional message (the failure's description, or a note).
    using ResultReply = std::function<void(bool, std::optional<std::string>)>;

    virtual ~BatteryMetricsXPCProtocol() = default;

    // Answers true when the helper is alive.
    virtual void ping(PingReply reply) = 0;
    // Switches the low-power mode to `enabled`.
    virtual void setLowPowerMode(bool enabled, ResultReply reply) = 0;
    // Terminates the process `pid` that started at `startTime` (clock ticks after boot, as the
    // process sampler reads it); a pid that now belongs to another process is refused.
    virtual void terminateProcess(std::int32_t pid, std::uint64_t startTime, ResultReply reply) = 0;
};

} // namespace voltaro
