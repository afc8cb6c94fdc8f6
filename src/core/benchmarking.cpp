/*
 * Decides whether component profiling is switched on and converts the process kind to and from
 * text and JSON. Both isEnabled overloads look in the environment first and fall back to one
 * shared reading of the information dictionary; text from either source goes through
 * truthyFlagValue, so it is judged alike.
 */
#include "core/benchmarking.h"

#include "core/json_coding.h"
#include "core/text.h"

#include <fmt/format.h>

namespace voltaro {

// Whatever is not on the list is false, including "2" and "enabled"; " YES " is true after
// trimming and lower-casing.
bool truthyFlagValue(std::string_view value) {
    const std::string v = text::lowercased(text::trimmed(value));
    return v == "1" || v == "true" || v == "yes" || v == "y" || v == "on";
}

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

// A substring test, so "daemon" may stand anywhere in the name; a name without it counts as the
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
    const auto& raw = json.get_ref<const std::string&>();
    auto parsed = benchmarkProcessKindFromRawValue(raw);
    if (!parsed) {
        throw JsonDecodingError(fmt::format("processKind: unknown kind \"{}\"", raw));
    }
    // Reached only after a successful parse, so a throw leaves `kind` as it was.
    kind = *parsed;
}

namespace {

// A null pointer, a dictionary that is not an object and a missing key all mean off. The value's
// type matters: the number 2 is on, but the string "2" is off.
bool infoDecides(const nlohmann::json* infoDictionary) {
    if (infoDictionary == nullptr || !infoDictionary->is_object()) {
        return false;
    }
    const auto it = infoDictionary->find(std::string(BenchmarkFeature::flagKey));
    if (it == infoDictionary->end()) {
        return false;
    }
    if (it->is_boolean()) {
        return it->get<bool>();
    }
    if (it->is_string()) {
        return truthyFlagValue(it->get_ref<const std::string&>());
    }
    // Tested before the signed case because is_number_integer is also true for unsigned values;
    // each is thus read in its own type.
    if (it->is_number_unsigned()) {
        return it->get<std::uint64_t>() != 0;
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>() != 0;
    }
    if (it->is_number_float()) {
        return it->get<double>() != 0.0;
    }
    return false;
}

} // namespace

bool BenchmarkFeature::isEnabled(const std::map<std::string, std::string>& environment,
                                 const nlohmann::json* infoDictionary) {
    const auto it = environment.find(std::string(flagKey));
    if (it != environment.end()) {
        // Returns even when the value is false, so "0" in the environment overrides a true in the
        // dictionary.
        return truthyFlagValue(it->second);
    }
    return infoDecides(infoDictionary);
}

bool BenchmarkFeature::isEnabled(const Environment& environment,
                                 const nlohmann::json* infoDictionary) {
    if (auto value = environment.value(std::string(flagKey))) {
        return truthyFlagValue(*value);
    }
    return infoDecides(infoDictionary);
}

} // namespace voltaro
