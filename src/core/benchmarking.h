#pragma once

#include "platform/bundle_info.h"
#include "platform/environment.h"
#include "platform/process_identity.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace voltaro {

// Trimmed and lower-cased, one of "1", "true", "yes", "y", "on". Shared by the profiling switch
// and the runtime log's kill switch.
bool truthyFlagValue(std::string_view value);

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
// The kind of the running program.
inline BenchmarkProcessKind currentBenchmarkProcessKind() {
    return benchmarkProcessKindForProcessName(process_identity::processName());
}

// JSON form: the raw value as a bare string; any other value fails with JsonDecodingError.
void to_json(nlohmann::json& json, BenchmarkProcessKind kind);
void from_json(const nlohmann::json& json, BenchmarkProcessKind& kind);

// The developer switch for component profiling: "DEBUG_BENCHMARK" in the environment, else the
// same key in the bundle's information dictionary; off by default. Nothing is cached.
struct BenchmarkFeature {
    BenchmarkFeature() = delete;

    static constexpr std::string_view flagKey = "DEBUG_BENCHMARK";

    // A present environment value decides alone (truthiness); else the dictionary's value by
    // type: a Boolean itself, a string its truthiness, a number true when non-zero, others false.
    static bool isEnabled(const std::map<std::string, std::string>& environment,
                          const nlohmann::json* infoDictionary);
    // The same rule, looking the one key up in `environment`.
    static bool isEnabled(const Environment& environment, const nlohmann::json* infoDictionary);
    // This process: its environment and its bundle, read afresh.
    static bool isEnabled() {
        return isEnabled(ProcessEnvironment::shared(), &FileBundleInfo::main().infoDictionary());
    }
};

} // namespace voltaro
