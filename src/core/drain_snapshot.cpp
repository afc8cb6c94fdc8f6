/*
 * Converts drain snapshots and the records inside them to JSON and back, and gives hidden drain
 * kinds their text names. A snapshot is encoded from the outside in: its toJson calls the overload
 * for each nested record, and fromJson mirrors that through small helpers that put the key, and
 * for lists the index, in front of an error. Each record's pair of functions must agree on key
 * names and on which keys may be missing. Keys come out sorted, as nlohmann::json keeps them in a
 * sorted map, so the order of the assignments does not matter.
 */
#include "core/drain_snapshot.h"

#include <utility>

#include <fmt/format.h>

namespace voltaro {

std::string ProcessDrain::id() const {
    return fmt::format("{}-{}", pid, name);
}

// Matches by prefix, so a flag with anything after "powermetrics" counts as well; one match is
// enough. The comparison is case-sensitive.
bool ProcessDrain::hasPowermetricsSourceFlag() const {
    for (const auto& flag : sourceFlags) {
        if (std::string_view(flag).starts_with("powermetrics")) {
            return true;
        }
    }
    return false;
}

// These texts are used both as the JSON form of a kind and as the first part of HiddenDrain::id.
// Changing one makes JSON written with the old text fail to decode and changes the ids of such
// rows.
std::string_view rawValue(HiddenDrainKind kind) {
    switch (kind) {
    case HiddenDrainKind::dockerContainer:
        return "docker_container";
    case HiddenDrainKind::cloudflaredTunnel:
        return "cloudflared_tunnel";
    case HiddenDrainKind::launchdService:
        return "launchd_service";
    }
    // Reached only when kind holds a value that is none of the enumerators, for example after a
    // cast from an integer.
    return "";
}

// Finds the kind by comparing with rawValue of each listed kind, so the spellings live in one
// place. The match is exact and case-sensitive. A kind absent from allHiddenDrainKinds would
// encode but not decode.
std::optional<HiddenDrainKind> hiddenDrainKindFromRaw(std::string_view raw) {
    for (HiddenDrainKind kind : allHiddenDrainKinds()) {
        if (rawValue(kind) == raw) {
            return kind;
        }
    }
    return std::nullopt;
}

const std::array<HiddenDrainKind, 3>& allHiddenDrainKinds() {
    // Static storage keeps the returned reference valid after the call.
    static constexpr std::array<HiddenDrainKind, 3> kinds = {
        HiddenDrainKind::dockerContainer,
        HiddenDrainKind::cloudflaredTunnel,
        HiddenDrainKind::launchdService,
    };
    return kinds;
}

// A container with the identifier "web" gets "docker_container-web". The drain is not part of the
// id, so the id stays the same when the wattage changes.
std::string HiddenDrain::id() const {
    return fmt::format("{}-{}", rawValue(kind), identifier);
}

namespace {

using Json = nlohmann::json;

// Decodes every element of an array; a failing element names its position in the error.
template <typename T> std::vector<T> decodeList(const Json& array, std::string_view key) {
    std::vector<T> result;
    result.reserve(array.size());
    // Stops at the first element that fails and drops those already decoded, so a list is returned
    // complete or not at all. Order and duplicates are kept.
    for (std::size_t index = 0; index < array.size(); ++index) {
        try {
            result.push_back(fromJson<T>(array[index]));
        } catch (const JsonDecodingError& error) {
            // The index counts from zero: an error in the third process is prefixed with
            // "processes[2]: ".
            throw JsonDecodingError(fmt::format("{}[{}]: {}", key, index, error.what()));
        }
    }
    return result;
}

// Adds the key to the error text, because the nested decoder knows only its own fields and could
// not tell where in the snapshot it was called.
template <typename T> T decodeNested(const Json& object, std::string_view key) {
    try {
        return fromJson<T>(object);
    } catch (const JsonDecodingError& error) {
        throw JsonDecodingError(fmt::format("{}: {}", key, error.what()));
    }
}

template <typename T>
std::optional<T> decodeOptionalNested(const Json& object, std::string_view key) {
    // Only a value reported as absent gives nothing. One that is there but malformed throws from
    // decodeNested, so bad data is not mistaken for missing data.
    const Json* value = json::optionalValue(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return decodeNested<T>(*value, key);
}

// Lets a component's wattage be missing. The gap is filled with 0, so encoding the decoded record
// again writes an explicit 0 for it.
double wattsOrZero(const Json& object, std::string_view key) {
    return json::optionalDouble(object, key).value_or(0.0);
}

} // namespace

// A kind is a bare JSON string, not an object, and fromJson reads it back through the same table
// of texts.
nlohmann::json toJson(HiddenDrainKind kind) {
    return std::string(rawValue(kind));
}

// Plain fields are written each time, while an empty optional leaves its key out. The doubles go
// through the json helpers and not through plain assignment, as the library would accept a NaN and
// print it as null.
nlohmann::json toJson(const ProcessDrain& drain) {
    Json object = Json::object();
    object["pid"] = drain.pid;
    json::putOptional(object, "parentPID", drain.parentPID);
    object["name"] = drain.name;
    json::putOptional(object, "bundleID", drain.bundleID);
    json::putOptional(object, "displayName", drain.displayName);
    json::putOptional(object, "canonicalName", drain.canonicalName);
    json::putOptional(object, "processGroupKey", drain.processGroupKey);
    json::putDouble(object, "drainW", drain.drainW);
    json::putDouble(object, "energyShare", drain.energyShare);
    json::putOptionalDouble(object, "rawCPUPercent", drain.rawCPUPercent);
    json::putOptionalDouble(object, "cpuCapacityFraction", drain.cpuCapacityFraction);
    json::putOptionalDouble(object, "cpuAttributedW", drain.cpuAttributedW);
    json::putOptionalDouble(object, "ramAttributedW", drain.ramAttributedW);
    // Written with no condition, since decoding requires this array even for a row without flags.
    object["sourceFlags"] = drain.sourceFlags.values();
    json::putOptional(object, "startTimeTicks", drain.startTimeTicks);
    return object;
}

nlohmann::json toJson(const HiddenDrain& drain) {
    Json object = Json::object();
    object["kind"] = toJson(drain.kind);
    object["identifier"] = drain.identifier;
    json::putDouble(object, "drainW", drain.drainW);
    return object;
}

// The nine wattages are written even when they are 0, though decoding would accept their absence;
// only confidence can be left out.
nlohmann::json toJson(const ComponentDrain& drain) {
    Json object = Json::object();
    json::putDouble(object, "screenW", drain.screenW);
    json::putDouble(object, "usbW", drain.usbW);
    json::putDouble(object, "cpuW", drain.cpuW);
    json::putDouble(object, "gpuW", drain.gpuW);
    json::putDouble(object, "aneW", drain.aneW);
    json::putDouble(object, "dramW", drain.dramW);
    json::putDouble(object, "memoryFabricW", drain.memoryFabricW);
    json::putDouble(object, "ramW", drain.ramW);
    json::putDouble(object, "pciW", drain.pciW);
    json::putOptionalDouble(object, "confidence", drain.confidence);
    return object;
}

nlohmann::json toJson(const SourceTelemetry& telemetry) {
    // A braced list of pairs that each start with a string becomes a JSON object. The fields are
    // booleans and one integer, so no check for non-finite numbers is needed.
    return Json{
        {"powermetricsCommandOK", telemetry.powermetricsCommandOK},
        {"powermetricsParsedProcessCount", telemetry.powermetricsParsedProcessCount},
        {"powermetricsHasPackagePower", telemetry.powermetricsHasPackagePower},
        {"powermetricsHasSystemPower", telemetry.powermetricsHasSystemPower},
        {"usedEstimatedTotalPower", telemetry.usedEstimatedTotalPower},
        {"screenModelAvailable", telemetry.screenModelAvailable},
        {"usbModelAvailable", telemetry.usbModelAvailable},
    };
}

nlohmann::json toJson(const PowerUsageContext& context) {
    Json object = Json::object();
    object["onBatteryPower"] = context.onBatteryPower;
    json::putOptionalDouble(object, "batteryLevelPercent", context.batteryLevelPercent);
    return object;
}

// The level and the two power flags are written for each sample; the other readings appear only
// when the battery gave them. The decoder below splits required and optional keys in the same way.
nlohmann::json toJson(const BatteryStatusSample& sample) {
    Json object = Json::object();
    json::putDouble(object, "levelPercent", sample.levelPercent);
    json::putOptionalDouble(object, "remainingWh", sample.remainingWh);
    object["isCharging"] = sample.isCharging;
    object["externalPowerConnected"] = sample.externalPowerConnected;
    json::putOptional(object, "systemTimeRemainingMinutes", sample.systemTimeRemainingMinutes);
    json::putOptionalDouble(object, "dischargeWatts", sample.dischargeWatts);
    json::putOptional(object, "cycleCount", sample.cycleCount);
    json::putOptional(object, "voltageMV", sample.voltageMV);
    json::putOptional(object, "amperageMa", sample.amperageMa);
    json::putOptional(object, "temperatureCentiC", sample.temperatureCentiC);
    json::putOptional(object, "designCapacityMah", sample.designCapacityMah);
    json::putOptional(object, "maxCapacityMah", sample.maxCapacityMah);
    json::putOptional(object, "currentCapacityMah", sample.currentCapacityMah);
    json::putOptional(object, "nominalChargeCapacityMah", sample.nominalChargeCapacityMah);
    json::putOptional(object, "designCycleCount", sample.designCycleCount);
    json::putOptional(object, "serialNumber", sample.serialNumber);
    json::putOptional(object, "deviceName", sample.deviceName);
    json::putOptional(object, "fullyCharged", sample.fullyCharged);
    json::putOptional(object, "isACPowered", sample.isACPowered);
    json::putOptional(object, "adapterWatts", sample.adapterWatts);
    json::putOptional(object, "adapterName", sample.adapterName);
    json::putOptional(object, "designVoltageMV", sample.designVoltageMV);
    return object;
}

nlohmann::json toJson(const DrainSnapshot& snapshot) {
    Json object = Json::object();
    json::putDate(object, "timestamp", snapshot.timestamp);
    json::putDouble(object, "totalDischargeW", snapshot.totalDischargeW);
    // Started as an array so that a snapshot without processes gives [] and not null, which a
    // default Json would stay if nothing were pushed.
    Json processes = Json::array();
    for (const auto& process : snapshot.processes) {
        processes.push_back(toJson(process));
    }
    // Moved to spare a deep copy of the rows; processes must not be read after this.
    object["processes"] = std::move(processes);
    Json hidden = Json::array();
    for (const auto& drain : snapshot.hidden) {
        hidden.push_back(toJson(drain));
    }
    object["hidden"] = std::move(hidden);
    object["components"] = toJson(snapshot.components);
    json::putDouble(object, "unattributedW", snapshot.unattributedW);
    // An empty optional writes no key, which decodeOptionalNested reads back as empty, so the
    // round trip keeps "not sampled" apart from a record full of defaults.
    if (snapshot.telemetry) {
        object["telemetry"] = toJson(*snapshot.telemetry);
    }
    if (snapshot.powerContext) {
        object["powerContext"] = toJson(*snapshot.powerContext);
    }
    if (snapshot.batteryStatus) {
        object["batteryStatus"] = toJson(*snapshot.batteryStatus);
    }
    return object;
}

// An unknown text is an error and is not mapped to a default kind. Inside a snapshot it fails the
// whole decode, with the row's position put in front by decodeList.
template <> HiddenDrainKind fromJson<HiddenDrainKind>(const nlohmann::json& value) {
    const std::string raw = json::asString(value, "kind");
    if (const auto kind = hiddenDrainKindFromRaw(raw)) {
        return *kind;
    }
    throw JsonDecodingError(fmt::format("\"kind\" has the unknown value \"{}\"", raw));
}

template <> ProcessDrain fromJson<ProcessDrain>(const nlohmann::json& value) {
    // Checked before any key is looked up, so that a value of another type is reported under the
    // record's name.
    json::requireObject(value, "ProcessDrain");
    ProcessDrain drain;
    drain.pid = json::requiredInt64(value, "pid");
    drain.parentPID = json::optionalInt64(value, "parentPID");
    drain.name = json::requiredString(value, "name");
    drain.bundleID = json::optionalString(value, "bundleID");
    drain.displayName = json::optionalString(value, "displayName");
    drain.canonicalName = json::optionalString(value, "canonicalName");
    drain.processGroupKey = json::optionalString(value, "processGroupKey");
    drain.drainW = json::requiredDouble(value, "drainW");
    drain.energyShare = json::requiredDouble(value, "energyShare");
    drain.rawCPUPercent = json::optionalDouble(value, "rawCPUPercent");
    drain.cpuCapacityFraction = json::optionalDouble(value, "cpuCapacityFraction");
    drain.cpuAttributedW = json::optionalDouble(value, "cpuAttributedW");
    drain.ramAttributedW = json::optionalDouble(value, "ramAttributedW");
    const Json& flags = json::requiredArray(value, "sourceFlags");
    drain.sourceFlags.reserve(flags.size());
    for (std::size_t index = 0; index < flags.size(); ++index) {
        // The label carries the index, so a bad second flag is reported as "sourceFlags[1]".
        drain.sourceFlags.push_back(
            json::asString(flags[index], fmt::format("sourceFlags[{}]", index)));
    }
    // Read as unsigned 64-bit to match the field's type.
    drain.startTimeTicks = json::optionalUInt64(value, "startTimeTicks");
    return drain;
}

template <> HiddenDrain fromJson<HiddenDrain>(const nlohmann::json& value) {
    json::requireObject(value, "HiddenDrain");
    HiddenDrain drain;
    drain.kind = fromJson<HiddenDrainKind>(json::requiredValue(value, "kind"));
    drain.identifier = json::requiredString(value, "identifier");
    drain.drainW = json::requiredDouble(value, "drainW");
    return drain;
}

// More lenient than the other decoders: an empty object gives zero watts throughout and no
// confidence. The "components" key itself is still required by the snapshot.
template <> ComponentDrain fromJson<ComponentDrain>(const nlohmann::json& value) {
    json::requireObject(value, "ComponentDrain");
    ComponentDrain drain;
    drain.screenW = wattsOrZero(value, "screenW");
    drain.usbW = wattsOrZero(value, "usbW");
    drain.cpuW = wattsOrZero(value, "cpuW");
    drain.gpuW = wattsOrZero(value, "gpuW");
    drain.aneW = wattsOrZero(value, "aneW");
    drain.dramW = wattsOrZero(value, "dramW");
    drain.memoryFabricW = wattsOrZero(value, "memoryFabricW");
    drain.ramW = wattsOrZero(value, "ramW");
    drain.pciW = wattsOrZero(value, "pciW");
    drain.confidence = json::optionalDouble(value, "confidence");
    return drain;
}

// No field has a fallback here. A further field read with a required helper would make JSON
// written without it fail, and with it the snapshot around it.
template <> SourceTelemetry fromJson<SourceTelemetry>(const nlohmann::json& value) {
    json::requireObject(value, "SourceTelemetry");
    SourceTelemetry telemetry;
    telemetry.powermetricsCommandOK = json::requiredBool(value, "powermetricsCommandOK");
    telemetry.powermetricsParsedProcessCount =
        json::requiredInt64(value, "powermetricsParsedProcessCount");
    telemetry.powermetricsHasPackagePower =
        json::requiredBool(value, "powermetricsHasPackagePower");
    telemetry.powermetricsHasSystemPower = json::requiredBool(value, "powermetricsHasSystemPower");
    telemetry.usedEstimatedTotalPower = json::requiredBool(value, "usedEstimatedTotalPower");
    telemetry.screenModelAvailable = json::requiredBool(value, "screenModelAvailable");
    telemetry.usbModelAvailable = json::requiredBool(value, "usbModelAvailable");
    return telemetry;
}

template <> PowerUsageContext fromJson<PowerUsageContext>(const nlohmann::json& value) {
    json::requireObject(value, "PowerUsageContext");
    PowerUsageContext context;
    context.onBatteryPower = json::requiredBool(value, "onBatteryPower");
    context.batteryLevelPercent = json::optionalDouble(value, "batteryLevelPercent");
    return context;
}

// Only levelPercent, isCharging and externalPowerConnected must be present. The rest stay empty
// when missing, which keeps an unknown reading apart from a real 0, such as a cycle count of 0.
template <> BatteryStatusSample fromJson<BatteryStatusSample>(const nlohmann::json& value) {
    json::requireObject(value, "BatteryStatusSample");
    BatteryStatusSample sample;
    sample.levelPercent = json::requiredDouble(value, "levelPercent");
    sample.remainingWh = json::optionalDouble(value, "remainingWh");
    sample.isCharging = json::requiredBool(value, "isCharging");
    sample.externalPowerConnected = json::requiredBool(value, "externalPowerConnected");
    sample.systemTimeRemainingMinutes = json::optionalInt64(value, "systemTimeRemainingMinutes");
    sample.dischargeWatts = json::optionalDouble(value, "dischargeWatts");
    sample.cycleCount = json::optionalInt64(value, "cycleCount");
    sample.voltageMV = json::optionalInt64(value, "voltageMV");
    sample.amperageMa = json::optionalInt64(value, "amperageMa");
    sample.temperatureCentiC = json::optionalInt64(value, "temperatureCentiC");
    sample.designCapacityMah = json::optionalInt64(value, "designCapacityMah");
    sample.maxCapacityMah = json::optionalInt64(value, "maxCapacityMah");
    sample.currentCapacityMah = json::optionalInt64(value, "currentCapacityMah");
    sample.nominalChargeCapacityMah = json::optionalInt64(value, "nominalChargeCapacityMah");
    sample.designCycleCount = json::optionalInt64(value, "designCycleCount");
    sample.serialNumber = json::optionalString(value, "serialNumber");
    sample.deviceName = json::optionalString(value, "deviceName");
    sample.fullyCharged = json::optionalBool(value, "fullyCharged");
    sample.isACPowered = json::optionalBool(value, "isACPowered");
    sample.adapterWatts = json::optionalInt64(value, "adapterWatts");
    sample.adapterName = json::optionalString(value, "adapterName");
    sample.designVoltageMV = json::optionalInt64(value, "designVoltageMV");
    return sample;
}

// Fields are checked in the order written, and the first failure ends the decode, so an error
// names one problem even if there are several.
template <> DrainSnapshot fromJson<DrainSnapshot>(const nlohmann::json& value) {
    json::requireObject(value, "DrainSnapshot");
    DrainSnapshot snapshot;
    snapshot.timestamp = json::requiredDate(value, "timestamp");
    snapshot.totalDischargeW = json::requiredDouble(value, "totalDischargeW");
    snapshot.processes =
        decodeList<ProcessDrain>(json::requiredArray(value, "processes"), "processes");
    snapshot.hidden = decodeList<HiddenDrain>(json::requiredArray(value, "hidden"), "hidden");
    snapshot.components =
        decodeNested<ComponentDrain>(json::requiredValue(value, "components"), "components");
    snapshot.unattributedW = json::requiredDouble(value, "unattributedW");
    // These three records may be missing, but one that is present and malformed fails the whole
    // snapshot instead of being dropped.
    snapshot.telemetry = decodeOptionalNested<SourceTelemetry>(value, "telemetry");
    snapshot.powerContext = decodeOptionalNested<PowerUsageContext>(value, "powerContext");
    snapshot.batteryStatus = decodeOptionalNested<BatteryStatusSample>(value, "batteryStatus");
    return snapshot;
}

} // namespace voltaro
