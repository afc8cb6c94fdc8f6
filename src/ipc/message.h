#pragma once

#include "platform/energy_counters.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The messages between the application and the helper: one JSON object per frame.
//   request  {"id": <unsigned integer>, "method": "ping" | "setLowPowerMode" | "terminateProcess"
//             | "readEnergyCounters", "enabled": <bool> (setLowPowerMode),
//             "pid": <32-bit integer>, "startTime": <unsigned integer> (terminateProcess)}
//   reply    {"id": <the request's id>, "ok": <bool>, "message": <string> | null,
//             "channels": [{"group", "name", "unit": <string> | null, "value": <integer>}, ...]
//             (readEnergyCounters, when it succeeded)}
namespace voltaro::ipc {

enum class Method { ping, setLowPowerMode, terminateProcess, readEnergyCounters };

// The wire name of a method ("ping", "setLowPowerMode", "terminateProcess",
// "readEnergyCounters").
std::string_view methodName(Method method);

struct Request {
    std::uint64_t id = 0;
    Method method = Method::ping;
    // Set for setLowPowerMode only.
    bool enabled = false;
    // Set for terminateProcess only: the process and its start time (clock ticks after boot),
    // which together name one process even after its pid is reused.
    std::int32_t pid = 0;
    std::uint64_t startTime = 0;

    bool operator==(const Request&) const = default;

    static Request ping(std::uint64_t id) { return Request{id, Method::ping, false, 0, 0}; }
    static Request setLowPowerMode(std::uint64_t id, bool enabled) {
        return Request{id, Method::setLowPowerMode, enabled, 0, 0};
    }
    static Request terminateProcess(std::uint64_t id, std::int32_t pid, std::uint64_t startTime) {
        return Request{id, Method::terminateProcess, false, pid, startTime};
    }
    static Request readEnergyCounters(std::uint64_t id) {
        return Request{id, Method::readEnergyCounters, false, 0, 0};
    }
};

struct Reply {
    std::uint64_t id = 0;
    bool ok = false;
    std::optional<std::string> message;
    // The energy counters read, for readEnergyCounters.
    std::optional<std::vector<EnergyChannelSample>> channels;

    bool operator==(const Reply&) const = default;
};

// A frame whose payload is not a well-formed message. what() says what was wrong.
class MessageFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string encodeRequest(const Request& request);
std::string encodeReply(const Reply& reply);

// Both throw MessageFormatError for anything but a JSON object of the documented shape: missing
// or mistyped members, an unknown method, an id or pid out of range. Unknown extra members are
// ignored.
Request decodeRequest(std::string_view payload);
Reply decodeReply(std::string_view payload);

} // namespace voltaro::ipc
