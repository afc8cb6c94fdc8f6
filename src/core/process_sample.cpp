/*
 * Converts process samples and hidden-workload mappings to JSON objects and back. Each toJson
 * overload writes the keys that the matching fromJson specialization reads, so a renamed key has
 * to change on both sides. Mappings nest: their shares go through the share converters and their
 * kind through the converters for HiddenDrainKind. Decoding first requires an object, then treats
 * identifying keys as required and lets most measurements fall back to a default.
 */
#include "core/process_sample.h"

#include <fmt/format.h>

namespace voltaro {
namespace {

using Json = nlohmann::json;

// Merges "no value" with zero, for measurements whose member is a plain double starting at 0.0.
// Use json::optionalDouble directly where a missing reading must stay distinguishable from a
// measured 0.
double doubleOrZero(const Json& object, std::string_view key) {
    return json::optionalDouble(object, key).value_or(0.0);
}

} // namespace

// startTimeTicks is left out on purpose, so a sample that had it set does not compare equal to its
// decoded copy: operator== covers that member too.
nlohmann::json toJson(const ProcessSample& sample) {
    Json object = Json::object();
    object["pid"] = sample.pid;
    json::putOptional(object, "parentPID", sample.parentPID);
    json::putOptional(object, "responsiblePID", sample.responsiblePID);
    object["name"] = sample.name;
    json::putOptional(object, "bundleID", sample.bundleID);
    json::putOptional(object, "displayName", sample.displayName);
    json::putOptional(object, "groupKey", sample.groupKey);
    json::putOptionalDouble(object, "powermetricsPackageW", sample.powermetricsPackageW);
    json::putOptionalDouble(object, "powermetricsCPUW", sample.powermetricsCPUW);
    json::putOptionalDouble(object, "powermetricsGPUW", sample.powermetricsGPUW);
    object["powermetricsGPUFallbackAllocated"] = sample.powermetricsGPUFallbackAllocated;
    object["residentMemoryBytes"] = sample.residentMemoryBytes;
    json::putDouble(object, "cpuPercent", sample.cpuPercent);
    object["cpuTimeDeltaNs"] = sample.cpuTimeDeltaNs;
    json::putDouble(object, "samplingIntervalMs", sample.samplingIntervalMs);
    json::putDouble(object, "gpuTimeMs", sample.gpuTimeMs);
    json::putDouble(object, "diskReadBytes", sample.diskReadBytes);
    json::putDouble(object, "diskWriteBytes", sample.diskWriteBytes);
    json::putDouble(object, "networkSentBytes", sample.networkSentBytes);
    json::putDouble(object, "networkRecvBytes", sample.networkRecvBytes);
    return object;
}

nlohmann::json toJson(const HiddenWorkloadHostShare& share) {
    Json object = Json::object();
    object["pid"] = share.pid;
    json::putDouble(object, "share", share.share);
    return object;
}

nlohmann::json toJson(const HiddenWorkloadMapping& mapping) {
    // The array is filled in hostShares order, and decoding reads it in the same order. Equality
    // of two mappings depends on that order, because it compares the vectors element by element.
    Json shares = Json::array();
    for (const auto& share : mapping.hostShares) {
        shares.push_back(toJson(share));
    }
    Json object = Json::object();
    object["kind"] = toJson(mapping.kind);
    object["identifier"] = mapping.identifier;
    // Moving avoids copying the whole array; shares is not used after this.
    object["hostShares"] = std::move(shares);
    return object;
}

// Only pid and name are required. Other keys either leave their optional empty or take the
// member's default, so a record holding just those two still decodes, with every counter at 0.
template <> ProcessSample fromJson<ProcessSample>(const nlohmann::json& value) {
    json::requireObject(value, "ProcessSample");
    ProcessSample sample;
    sample.pid = json::requiredInt64(value, "pid");
    sample.parentPID = json::optionalInt64(value, "parentPID");
    sample.responsiblePID = json::optionalInt64(value, "responsiblePID");
    sample.name = json::requiredString(value, "name");
    sample.bundleID = json::optionalString(value, "bundleID");
    sample.displayName = json::optionalString(value, "displayName");
    sample.groupKey = json::optionalString(value, "groupKey");
    // The three watt figures stay optional, so "not measured" is not turned into 0 W as it would
    // be through doubleOrZero.
    sample.powermetricsPackageW = json::optionalDouble(value, "powermetricsPackageW");
    sample.powermetricsCPUW = json::optionalDouble(value, "powermetricsCPUW");
    sample.powermetricsGPUW = json::optionalDouble(value, "powermetricsGPUW");
    sample.powermetricsGPUFallbackAllocated =
        json::optionalBool(value, "powermetricsGPUFallbackAllocated").value_or(false);
    sample.residentMemoryBytes = json::optionalUInt64(value, "residentMemoryBytes").value_or(0);
    sample.cpuPercent = doubleOrZero(value, "cpuPercent");
    sample.cpuTimeDeltaNs = json::optionalUInt64(value, "cpuTimeDeltaNs").value_or(0);
    sample.samplingIntervalMs = doubleOrZero(value, "samplingIntervalMs");
    sample.gpuTimeMs = doubleOrZero(value, "gpuTimeMs");
    sample.diskReadBytes = doubleOrZero(value, "diskReadBytes");
    sample.diskWriteBytes = doubleOrZero(value, "diskWriteBytes");
    sample.networkSentBytes = doubleOrZero(value, "networkSentBytes");
    sample.networkRecvBytes = doubleOrZero(value, "networkRecvBytes");
    return sample;
}

template <> HiddenWorkloadHostShare fromJson<HiddenWorkloadHostShare>(const nlohmann::json& value) {
    json::requireObject(value, "HiddenWorkloadHostShare");
    // The braces fill the members in declaration order, pid then share, so reordering the struct's
    // fields means reordering these lines.
    return HiddenWorkloadHostShare{
        json::requiredInt64(value, "pid"),
        json::requiredDouble(value, "share"),
    };
}

template <> HiddenWorkloadMapping fromJson<HiddenWorkloadMapping>(const nlohmann::json& value) {
    json::requireObject(value, "HiddenWorkloadMapping");
    HiddenWorkloadMapping mapping;
    mapping.kind = fromJson<HiddenDrainKind>(json::requiredValue(value, "kind"));
    mapping.identifier = json::requiredString(value, "identifier");
    const Json& shares = json::requiredArray(value, "hostShares");
    // The size is known up front, so one allocation holds all the shares.
    mapping.hostShares.reserve(shares.size());
    // The loop counts by index so that an error can say which entry failed: a bad third share is
    // reported as "hostShares[2]: " followed by the inner message. One bad share fails the whole
    // mapping; none is skipped.
    for (std::size_t index = 0; index < shares.size(); ++index) {
        try {
            mapping.hostShares.push_back(fromJson<HiddenWorkloadHostShare>(shares[index]));
        } catch (const JsonDecodingError& error) {
            throw JsonDecodingError(fmt::format("hostShares[{}]: {}", index, error.what()));
        }
    }
    return mapping;
}

} // namespace voltaro
