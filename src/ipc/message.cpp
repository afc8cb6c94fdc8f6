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
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(highest)) {
            return static_cast<std::int32_t>(v);
        }
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= lowest && v <= highest) {
            return static_cast<std::int32_t>(v);
        }
    } else {
        throw MessageFormatError("\"pid\" is not an integer");
    }
    throw MessageFormatError("\"pid\" is out of range");
}

} // namespace

std::string_view methodName(Method method) {
    switch (method) {
    case Method::ping:
        return "ping";
    case Method::setLowPowerMode:
        return "setLowPowerMode";
    case Method::terminateProcess:
        return "terminateProcess";
    }
    return "ping";
}

std::string encodeRequest(const Request& request) {
    json object = json::object();
    object["id"] = request.id;
    object["method"] = methodName(request.method);
    switch (request.method) {
    case Method::ping:
        break;
    case Method::setLowPowerMode:
        object["enabled"] = request.enabled;
        break;
    case Method::terminateProcess:
        object["pid"] = request.pid;
        break;
    }
    return dumped(object);
}

std::string encodeReply(const Reply& reply) {
    json object = json::object();
    object["id"] = reply.id;
    object["ok"] = reply.ok;
    object["message"] = reply.message ? json(*reply.message) : json(nullptr);
    return dumped(object);
}

Request decodeRequest(std::string_view payload) {
    const json object = parsedObject(payload);
    Request request;
    request.id = idMember(object);
    const json& method = member(object, "method");
    if (!method.is_string()) {
        throw MessageFormatError("\"method\" is not a string");
    }
    const auto& name = method.get_ref<const std::string&>();
    if (name == "ping") {
        request.method = Method::ping;
    } else if (name == "setLowPowerMode") {
        request.method = Method::setLowPowerMode;
        request.enabled = boolMember(object, "enabled");
    } else if (name == "terminateProcess") {
        request.method = Method::terminateProcess;
        request.pid = pidMember(object);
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
    auto it = object.find("message");
    if (it != object.end() && !it->is_null()) {
        if (!it->is_string()) {
            throw MessageFormatError("\"message\" is neither a string nor null");
        }
        reply.message = it->get<std::string>();
    }
    return reply;
}

} // namespace voltaro::ipc
