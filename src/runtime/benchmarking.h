#pragma once

#include "core/benchmark_process_kind.h"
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
// An information-dictionary flag: a Boolean itself, a string its truthiness, a number true when
// non-zero; absent (nullptr) or anything else false.
bool truthyInfoValue(const nlohmann::json* value);

// The kind of the running program.
BenchmarkProcessKind currentBenchmarkProcessKind();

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
    static bool isEnabled();
};

} // namespace voltaro
