#pragma once

#include "core/benchmark_process_kind.h"
#include "core/json_coding.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace voltaro {

using ProfileContext = std::map<std::string, std::string>;

// One finished span (or instant) as the trace holds it: one JSON object per line.
struct ComponentProfileEvent {
    static constexpr std::int64_t currentSchemaVersion = 2;

    std::int64_t schemaVersion = currentSchemaVersion;
    BenchmarkProcessKind processKind = BenchmarkProcessKind::app;
    std::string processName;
    std::int32_t pid = 0;
    std::string component;
    std::optional<std::string> parentComponent;
    std::string correlationID;
    // Wall-clock start, milliseconds since 1970.
    double startedAtUnixMs = 0;
    // Monotonic duration; 0 for an instant.
    double durationMs = 0;
    // "main", or "thread-" and the system thread id.
    std::string threadLabel;
    std::optional<std::string> queueLabel;
    std::optional<std::string> sourceFileID;
    std::optional<std::string> sourceFunction;
    std::optional<std::int64_t> sourceLine;
    ProfileContext context;

    // On the main thread, or marked "uiThread" = "1".
    bool blocksUIThread() const;
    // The function, with the file's leaf name in brackets when both are known; else the
    // function alone; else the span name.
    std::string functionCostLabel() const;

    friend bool operator==(const ComponentProfileEvent&, const ComponentProfileEvent&) = default;
};

// The compact JSON line without its line feed, keys in field order, absent optionals left out.
// Throws JsonEncodingError for a non-finite number or text that is not UTF-8.
std::string encodeTraceLine(const ComponentProfileEvent& event);
// Throws JsonDecodingError when a required field is missing or of the wrong type, or the kind is
// unknown. The schema version is read, not checked.
template <> ComponentProfileEvent fromJson<ComponentProfileEvent>(const nlohmann::json& json);

} // namespace voltaro
