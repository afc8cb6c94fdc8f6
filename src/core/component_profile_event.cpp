/*
 * Turns one trace record into a JSON line and back, and works out from a record whether it held
 * the UI thread and under which label its cost is shown. The two JSON directions share their key
 * names but no code, so a field added to one has to be added to the other. Failures leave as
 * JsonEncodingError or JsonDecodingError; exceptions of the JSON library are caught and translated
 * where it is called directly.
 */
#include "core/component_profile_event.h"

#include <cmath>
#include <cstdint>
#include <string_view>

namespace voltaro {

bool ComponentProfileEvent::blocksUIThread() const {
    if (threadLabel == "main") {
        return true;
    }
    // Only the exact text "1" counts; a value such as "true" does not.
    const auto it = context.find("uiThread");
    return it != context.end() && it->second == "1";
}

std::string ComponentProfileEvent::functionCostLabel() const {
    if (!sourceFunction) {
        return component;
    }
    if (!sourceFileID) {
        return *sourceFunction;
    }
    // The last non-empty piece of the file id.
    std::string_view id = *sourceFileID;
    std::string_view leaf;
    // Searches from the end so that trailing slashes are skipped: "core/a.cpp/" first gives an
    // empty piece, is cut to "core/a.cpp", and then gives "a.cpp".
    while (!id.empty()) {
        const auto slash = id.find_last_of('/');
        const auto piece = slash == std::string_view::npos ? id : id.substr(slash + 1);
        if (!piece.empty()) {
            leaf = piece;
            break;
        }
        // An empty piece means that a slash was found, since id is not empty here, so slash is a
        // real index and each pass shortens id.
        id = id.substr(0, slash);
    }
    // An id that is empty or made only of slashes has no leaf and is shown whole: "//" gives
    // "[//]".
    if (leaf.empty()) {
        leaf = *sourceFileID;
    }
    return *sourceFunction + " [" + std::string(leaf) + "]";
}

std::string encodeTraceLine(const ComponentProfileEvent& event) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order of
    // the line; plain json would sort the keys.
    nlohmann::ordered_json object;
    object["schemaVersion"] = event.schemaVersion;
    object["processKind"] = rawValue(event.processKind);
    object["processName"] = event.processName;
    object["pid"] = event.pid;
    object["component"] = event.component;
    if (event.parentComponent) {
        object["parentComponent"] = *event.parentComponent;
    }
    object["correlationID"] = event.correlationID;
    // The library writes NaN and infinity as null without an error, so they must be caught before
    // the dump.
    if (!std::isfinite(event.startedAtUnixMs) || !std::isfinite(event.durationMs)) {
        throw JsonEncodingError("trace record holds a number JSON cannot express");
    }
    object["startedAtUnixMs"] = event.startedAtUnixMs;
    object["durationMs"] = event.durationMs;
    object["threadLabel"] = event.threadLabel;
    if (event.queueLabel) {
        object["queueLabel"] = *event.queueLabel;
    }
    if (event.sourceFileID) {
        object["sourceFileID"] = *event.sourceFileID;
    }
    if (event.sourceFunction) {
        object["sourceFunction"] = *event.sourceFunction;
    }
    if (event.sourceLine) {
        object["sourceLine"] = *event.sourceLine;
    }
    // Set even for an empty map, because fromJson requires the key to be there.
    object["context"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : event.context) {
        object["context"][key] = value;
    }
    // dump() throws when a string is not valid UTF-8.
    try {
        return object.dump();
    } catch (const nlohmann::json::exception& e) {
        throw JsonEncodingError(e.what());
    }
}

template <> ComponentProfileEvent fromJson<ComponentProfileEvent>(const nlohmann::json& object) {
    json::requireObject(object, "ComponentProfileEvent");
    ComponentProfileEvent event;
    event.schemaVersion = json::requiredInt64(object, "schemaVersion");
    try {
        event.processKind = json::requiredValue(object, "processKind").get<BenchmarkProcessKind>();
    } catch (const nlohmann::json::exception& e) {
        throw JsonDecodingError(e.what());
    }
    event.processName = json::requiredString(object, "processName");
    // Read at 64 bits and checked before narrowing; without the check 4294967297 would become pid
    // 1.
    const std::int64_t pid = json::requiredInt64(object, "pid");
    if (pid < INT32_MIN || pid > INT32_MAX) {
        throw JsonDecodingError("pid is out of the range of a 32-bit integer");
    }
    event.pid = static_cast<std::int32_t>(pid);
    event.component = json::requiredString(object, "component");
    event.parentComponent = json::optionalString(object, "parentComponent");
    event.correlationID = json::requiredString(object, "correlationID");
    event.startedAtUnixMs = json::requiredDouble(object, "startedAtUnixMs");
    event.durationMs = json::requiredDouble(object, "durationMs");
    event.threadLabel = json::requiredString(object, "threadLabel");
    event.queueLabel = json::optionalString(object, "queueLabel");
    event.sourceFileID = json::optionalString(object, "sourceFileID");
    event.sourceFunction = json::optionalString(object, "sourceFunction");
    event.sourceLine = json::optionalInt64(object, "sourceLine");
    const auto& context = json::requiredValue(object, "context");
    json::requireObject(context, "context");
    for (const auto& [key, value] : context.items()) {
        event.context.emplace(key, json::asString(value, "context value"));
    }
    return event;
}

} // namespace voltaro
