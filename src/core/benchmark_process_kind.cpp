/*
 * Converts the process kind to and from its text and JSON forms and derives the trace path and
 * display name from it. Parsing is strict, while guessing from a process name falls back to app,
 * and the JSON functions build on the raw-value pair so that what to_json writes, from_json
 * accepts.
 */
#include "core/benchmark_process_kind.h"

#include "core/json_coding.h"
#include "core/text.h"

#include <fmt/format.h>

namespace voltaro {

std::string_view rawValue(BenchmarkProcessKind kind) {
    return kind == BenchmarkProcessKind::daemon ? "daemon" : "app";
}

std::optional<BenchmarkProcessKind> benchmarkProcessKindFromRawValue(std::string_view raw) {
    if (raw == "app") {
        return BenchmarkProcessKind::app;
    }
    if (raw == "daemon") {
        return BenchmarkProcessKind::daemon;
    }
    return std::nullopt;
}

std::string_view displayName(BenchmarkProcessKind kind) {
    return kind == BenchmarkProcessKind::daemon ? "Daemon" : "App";
}

std::string_view componentProfilePath(BenchmarkProcessKind kind) {
    return kind == BenchmarkProcessKind::daemon ? "/tmp/vtr-component-profile-daemon.jsonl"
                                                : "/tmp/vtr-component-profile-app.jsonl";
}

// Lower-casing comes first so that capitals do not matter: "MyDaemon" gives daemon, "Viewer" gives
// app.
BenchmarkProcessKind benchmarkProcessKindForProcessName(std::string_view processName) {
    return text::lowercased(processName).find("daemon") != std::string::npos
               ? BenchmarkProcessKind::daemon
               : BenchmarkProcessKind::app;
}

void to_json(nlohmann::json& json, BenchmarkProcessKind kind) {
    json = rawValue(kind);
}

void from_json(const nlohmann::json& json, BenchmarkProcessKind& kind) {
    if (!json.is_string()) {
        throw JsonDecodingError("processKind: expected a string");
    }
    // The string check above must come first, since get_ref throws the JSON library's own error on
    // a type mismatch.
    const auto& raw = json.get_ref<const std::string&>();
    auto parsed = benchmarkProcessKindFromRawValue(raw);
    if (!parsed) {
        throw JsonDecodingError(fmt::format("processKind: unknown kind \"{}\"", raw));
    }
    // Assigned last, so a failed decode leaves the caller's value unchanged.
    kind = *parsed;
}

} // namespace voltaro
