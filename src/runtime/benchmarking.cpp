/*
 * Decides whether component profiling is on and which kind of process is running. A present
 * environment variable settles the switch even when its value is false; the information dictionary
 * is asked only when the variable is absent. The map and Environment overloads share
 * truthyFlagValue and infoDecides, so both give the same answer for the same input.
 */
#include "runtime/benchmarking.h"

#include "core/text.h"

namespace voltaro {

// " Yes " becomes "yes" and is true, while "2", "enabled" and an empty text are false. A JSON
// number 2 is true, though, because truthyInfoValue tests numbers against zero.
bool truthyFlagValue(std::string_view value) {
    const std::string v = text::lowercased(text::trimmed(value));
    return v == "1" || v == "true" || v == "yes" || v == "y" || v == "on";
}

bool truthyInfoValue(const nlohmann::json* value) {
    if (value == nullptr) {
        return false;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    if (value->is_string()) {
        return truthyFlagValue(value->get_ref<const std::string&>());
    }
    // Tested before the signed case because is_number_integer is also true for unsigned values;
    // this order reads each number in its stored type.
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>() != 0;
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>() != 0;
    }
    if (value->is_number_float()) {
        return value->get<double>() != 0.0;
    }
    return false;
}

namespace {

bool infoDecides(const nlohmann::json* infoDictionary) {
    if (infoDictionary == nullptr || !infoDictionary->is_object()) {
        return false;
    }
    const auto it = infoDictionary->find(std::string(BenchmarkFeature::flagKey));
    return it != infoDictionary->end() && truthyInfoValue(&*it);
}

} // namespace

bool BenchmarkFeature::isEnabled(const std::map<std::string, std::string>& environment,
                                 const nlohmann::json* infoDictionary) {
    const auto it = environment.find(std::string(flagKey));
    if (it != environment.end()) {
        // DEBUG_BENCHMARK=0 thus turns profiling off even where the bundle says true.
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

bool BenchmarkFeature::isEnabled() {
    return isEnabled(ProcessEnvironment::shared(), &FileBundleInfo::main().infoDictionary());
}

BenchmarkProcessKind currentBenchmarkProcessKind() {
    return benchmarkProcessKindForProcessName(process_identity::processName());
}

} // namespace voltaro
