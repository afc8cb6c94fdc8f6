/*
 * Translates requests and replies to and from their JSON text. Encoding writes just the members
 * that the method or result needs; decoding parses the payload once, then pulls out each member
 * through small helpers that check its type and range before converting it. A failed check throws
 * MessageFormatError, so callers get a complete message or none. The functions share no state.
 */
#include "ipc/message.h"

#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace voltaro::ipc {

namespace {

using nlohmann::json;

std::string dumped(const json& object) {
    // Reply texts come from command output and system errors; never let a stray byte throw here.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parsing runs without exceptions and yields a discarded value on bad input, so callers meet
// MessageFormatError rather than the JSON library's own parse errors.
json parsedObject(std::string_view payload) {
    json parsed = json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        throw MessageFormatError("payload is not valid JSON");
    }
    if (!parsed.is_object()) {
        throw MessageFormatError("payload is not a JSON object");
    }
    return parsed;
}

// The result refers into `object`, which must outlive it; the decoders keep the parsed object in a
// local for that reason.
const json& member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) {
        throw MessageFormatError(fmt::format("missing \"{}\"", key));
    }
    return *it;
}

std::uint64_t idMember(const json& object) {
    const json& id = member(object, "id");
    // The parser keeps every non-negative integer as unsigned, so this also rejects negatives
    // and fractions.
    if (!id.is_number_unsigned()) {
        throw MessageFormatError("\"id\" is not a non-negative integer");
    }
    return id.get<std::uint64_t>();
}

bool boolMember(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_boolean()) {
        throw MessageFormatError(fmt::format("\"{}\" is not a Boolean", key));
    }
    return value.get<bool>();
}

std::int32_t pidMember(const json& object) {
    const json& value = member(object, "pid");
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    // Unsigned must be tested first, because is_number_integer() is true for unsigned values as
    // well. 2147483647 is accepted and 2147483648 falls through to the range error. Negative pids
    // within 32 bits pass, so this checks only the type and width, not whether the pid names a
    // process.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(highest)) {
            return static_cast<std::int32_t>(v);
        }
    } else if (value.is_number_integer()) {
        // Just negative integers get here, so the lower bound is the one that matters: -2147483649
        // is refused.
        const auto v = value.get<std::int64_t>();
        if (v >= lowest && v <= highest) {
            return static_cast<std::int32_t>(v);
        }
    } else {
        throw MessageFormatError("\"pid\" is not an integer");
    }
    throw MessageFormatError("\"pid\" is out of range");
}

// A member that is a string, null or missing (both read as none).
std::optional<std::string> optionalText(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    // A wrong type is an error rather than none, so a number sent as text is not silently dropped.
    if (!it->is_string()) {
        throw MessageFormatError(fmt::format("\"{}\" is neither a string nor null", key));
    }
    return it->get<std::string>();
}

// One bad channel rejects the whole list; no partial reading is returned. An empty array is valid
// and gives an empty vector.
std::vector<EnergyChannelSample> channelsMember(const json& channels) {
    if (!channels.is_array()) {
        throw MessageFormatError("\"channels\" is not an array");
    }
    std::vector<EnergyChannelSample> samples;
    samples.reserve(channels.size());
    for (const json& channel : channels) {
        if (!channel.is_object()) {
            throw MessageFormatError("a channel is not an object");
        }
        // The value is required, while the three texts may be missing or null. The check below
        // matters because 9223372036854775808 parses as unsigned and would turn negative when read
        // as a signed 64-bit integer.
        const json& value = member(channel, "value");
        // Unsigned past the signed range is out of range too.
        if (!value.is_number_integer() ||
            (value.is_number_unsigned() &&
             value.get<std::uint64_t>() >
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
            throw MessageFormatError("a channel's \"value\" is not a 64-bit integer");
        }
        samples.push_back({optionalText(channel, "group"), optionalText(channel, "name"),
                           optionalText(channel, "unit"), value.get<std::int64_t>()});
    }
    return samples;
}

// Keeps none apart from empty text on the wire: none becomes null, an empty string stays "".
json optionalJson(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

} // namespace

// decodeRequest compares against these same names with its own literals, so a new or renamed
// method must be changed in both places, and in the switch of encodeRequest when it carries
// members.
std::string_view methodName(Method method) {
    switch (method) {
    case Method::ping:
        return "ping";
    case Method::setLowPowerMode:
        return "setLowPowerMode";
    case Method::terminateProcess:
        return "terminateProcess";
    case Method::readEnergyCounters:
        return "readEnergyCounters";
    }
    // Reached only for a value outside the enumeration, since each named method returns above.
    return "ping";
}

std::string encodeRequest(const Request& request) {
    json object = json::object();
    object["id"] = request.id;
    object["method"] = methodName(request.method);
    // Only the chosen method's members are written; a ping whose pid happens to be set still goes
    // out with just id and method.
    switch (request.method) {
    case Method::ping:
        break;
    case Method::setLowPowerMode:
        object["enabled"] = request.enabled;
        break;
    case Method::terminateProcess:
        object["pid"] = request.pid;
        object["startTime"] = request.startTime;
        break;
    case Method::readEnergyCounters:
        break;
    }
    return dumped(object);
}

std::string encodeReply(const Reply& reply) {
    json object = json::object();
    object["id"] = reply.id;
    object["ok"] = reply.ok;
    // Written even when there is no text, as null, whereas "channels" below is left out entirely
    // when absent. A present but empty list is sent as [], so the receiver can tell it from no
    // reading.
    object["message"] = optionalJson(reply.message);
    if (reply.channels) {
        json channels = json::array();
        for (const auto& channel : *reply.channels) {
            // Each inner pair starts with a string, which makes the JSON library build an object
            // from this list rather than an array of arrays.
            channels.push_back({{"group", optionalJson(channel.group)},
                                {"name", optionalJson(channel.name)},
                                {"unit", optionalJson(channel.unitLabel)},
                                {"value", channel.value}});
        }
        object["channels"] = std::move(channels);
    }
    return dumped(object);
}

Request decodeRequest(std::string_view payload) {
    const json object = parsedObject(payload);
    // Members that do not belong to the method keep their defaults, even if the sender included
    // them: a "pid" beside "ping" is not read.
    Request request;
    request.id = idMember(object);
    const json& method = member(object, "method");
    if (!method.is_string()) {
        throw MessageFormatError("\"method\" is not a string");
    }
    // A reference into `object`, which lives until the function returns, so the name is not
    // copied.
    const auto& name = method.get_ref<const std::string&>();
    if (name == "ping") {
        request.method = Method::ping;
    } else if (name == "setLowPowerMode") {
        request.method = Method::setLowPowerMode;
        request.enabled = boolMember(object, "enabled");
    } else if (name == "terminateProcess") {
        request.method = Method::terminateProcess;
        request.pid = pidMember(object);
        // Without it a pid reused meanwhile would be taken for the process the user chose.
        const json& startTime = member(object, "startTime");
        if (!startTime.is_number_unsigned()) {
            throw MessageFormatError("\"startTime\" is not a non-negative integer");
        }
        request.startTime = startTime.get<std::uint64_t>();
    } else if (name == "readEnergyCounters") {
        request.method = Method::readEnergyCounters;
    } else {
        throw MessageFormatError("unknown method");
    }
    return request;
}

Reply decodeReply(std::string_view payload) {
    const json object = parsedObject(payload);
    Reply reply;
    reply.id = idMember(object);
    reply.ok = boolMember(object, "ok");
    reply.message = optionalText(object, "message");
    // Only a missing member means no channels. An explicit null is passed on and rejected as not
    // an array, unlike a null "message".
    if (auto channels = object.find("channels"); channels != object.end()) {
        reply.channels = channelsMember(*channels);
    }
    return reply;
}

} // namespace voltaro::ipc
