#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace voltaro {

// The program a profiler belongs to; selects the profiler and its trace file.
enum class BenchmarkProcessKind { app, daemon };

// "app" or "daemon".
std::string_view rawValue(BenchmarkProcessKind kind);
// Exactly "app" or "daemon" (case-sensitive, untrimmed); anything else gives none.
std::optional<BenchmarkProcessKind> benchmarkProcessKindFromRawValue(std::string_view raw);
// "App" or "Daemon".
std::string_view displayName(BenchmarkProcessKind kind);
// The trace file of the kind under /tmp.
std::string_view componentProfilePath(BenchmarkProcessKind kind);
// `daemon` when the lower-cased name contains "daemon", else `app`.
BenchmarkProcessKind benchmarkProcessKindForProcessName(std::string_view processName);

// JSON form: the raw value as a bare string; any other value fails with JsonDecodingError.
void to_json(nlohmann::json& json, BenchmarkProcessKind kind);
void from_json(const nlohmann::json& json, BenchmarkProcessKind& kind);

} // namespace voltaro
