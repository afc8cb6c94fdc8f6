/*
 * Defines the record of where power went at one moment: a total, rows for processes and for hidden
 * drains, a split by hardware component, and optional details of the sources, the power state and
 * the battery. The types are plain values that own their data, so copying a snapshot copies its
 * rows. DrainSnapshot holds the others, and the JSON functions declared at the end follow that
 * nesting. Watts are doubles, and an empty optional stands for a value that was not given, as
 * opposed to zero.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/date.h"
#include "core/json_coding.h"
#include "core/source_flags.h"

namespace voltaro {

// One process row. Two notions of sameness apply: id and hasSameID look only at pid and name, to
// follow a row from sample to sample, while == compares every field, including the wattages and
// the start ticks.
struct ProcessDrain {
    std::int64_t pid = 0;
    std::optional<std::int64_t> parentPID{};
    std::string name{};
    std::optional<std::string> bundleID{};
    std::optional<std::string> displayName{};
    std::optional<std::string> canonicalName{};
    std::optional<std::string> processGroupKey{};
    double drainW = 0.0;
    double energyShare = 0.0;
    // Empty differs from 0.0: the JSON leaves the key out, and == tells the two apart.
    std::optional<double> rawCPUPercent{};
    std::optional<double> cpuCapacityFraction{};
    std::optional<double> cpuAttributedW{};
    std::optional<double> ramAttributedW{};
    SourceFlags sourceFlags{};
    // The process's start in clock ticks after boot, as sampled with the row, so that ending it
    // never ends a later process that took its pid. Live rows only; never stored.
    std::optional<std::uint64_t> startTimeTicks{};

    // "<pid>-<name>": the row identity of lists, selections and dismissed rows.
    std::string id() const;
    // Whether `other` has this row's id, without making either (the pid's digits end at the
    // first '-', so pid and name decide the text).
    bool hasSameID(const ProcessDrain& other) const {
        return pid == other.pid && name == other.name;
    }
    bool hasPowermetricsSourceFlag() const;

    // Doubles are compared exactly, so a NaN in a row makes it unequal even to its own copy.
    friend bool operator==(const ProcessDrain&, const ProcessDrain&) = default;
};

// A new kind needs a case in rawValue and an entry in allHiddenDrainKinds, whose array size is
// part of its type. The JSON uses the texts and not the numbers, so reordering the enumerators
// leaves stored data readable.
enum class HiddenDrainKind {
    dockerContainer,
    cloudflaredTunnel,
    launchdService,
};

std::string_view rawValue(HiddenDrainKind kind);
// The inverse of rawValue; gives nothing for a text that matches no kind.
std::optional<HiddenDrainKind> hiddenDrainKindFromRaw(std::string_view raw);
const std::array<HiddenDrainKind, 3>& allHiddenDrainKinds();

struct HiddenDrain {
    HiddenDrainKind kind = HiddenDrainKind::dockerContainer;
    std::string identifier{};
    double drainW = 0.0;

    // "<kind raw value>-<identifier>".
    std::string id() const;

    friend bool operator==(const HiddenDrain&, const HiddenDrain&) = default;
};

// Watts by hardware component. A 0 can also mean that the decoded JSON lacked the key, so it does
// not prove that the component was measured.
struct ComponentDrain {
    double screenW = 0.0;
    double usbW = 0.0;
    double cpuW = 0.0;
    double gpuW = 0.0;
    double aneW = 0.0;
    double dramW = 0.0;
    double memoryFabricW = 0.0;
    double ramW = 0.0;
    double pciW = 0.0;
    std::optional<double> confidence{};

    double displayPlusUsbW() const { return screenW + usbW; }

    friend bool operator==(const ComponentDrain&, const ComponentDrain&) = default;
};

struct SourceTelemetry {
    bool powermetricsCommandOK = false;
    std::int64_t powermetricsParsedProcessCount = 0;
    bool powermetricsHasPackagePower = false;
    bool powermetricsHasSystemPower = false;
    bool usedEstimatedTotalPower = false;
    bool screenModelAvailable = false;
    bool usbModelAvailable = false;

    // Separate from the attribution check below: the command can succeed without a package power
    // figure, and then this is true and the other false.
    bool powermetricsAvailable() const { return powermetricsCommandOK; }
    bool powermetricsAttributionAvailable() const { return powermetricsHasPackagePower; }

    friend bool operator==(const SourceTelemetry&, const SourceTelemetry&) = default;
};

struct PowerUsageContext {
    bool onBatteryPower = false;
    std::optional<double> batteryLevelPercent{};

    friend bool operator==(const PowerUsageContext&, const PowerUsageContext&) = default;
};

struct BatteryStatusSample {
    double levelPercent = 0.0;
    std::optional<double> remainingWh{};
    bool isCharging = false;
    bool externalPowerConnected = false;
    std::optional<std::int64_t> systemTimeRemainingMinutes{};
    std::optional<double> dischargeWatts{};
    std::optional<std::int64_t> cycleCount{};
    std::optional<std::int64_t> voltageMV{};
    std::optional<std::int64_t> amperageMa{};
    std::optional<std::int64_t> temperatureCentiC{};
    // Together with designVoltageMV it gives the design energy: 5000 mAh at 11400 mV is 5000 ×
    // 11400 / 1,000,000 = 57 Wh.
    std::optional<std::int64_t> designCapacityMah{};
    std::optional<std::int64_t> maxCapacityMah{};
    std::optional<std::int64_t> currentCapacityMah{};
    std::optional<std::int64_t> nominalChargeCapacityMah{};
    std::optional<std::int64_t> designCycleCount{};
    std::optional<std::string> serialNumber{};
    std::optional<std::string> deviceName{};
    std::optional<bool> fullyCharged{};
    std::optional<bool> isACPowered{};
    std::optional<std::int64_t> adapterWatts{};
    std::optional<std::string> adapterName{};
    // The voltage the design capacity is stated at, so that design mAh × it is the design
    // energy; absent where the battery does not say.
    std::optional<std::int64_t> designVoltageMV{};

    friend bool operator==(const BatteryStatusSample&, const BatteryStatusSample&) = default;
};

// The fields are held as given. totalDischargeW is not recomputed from the rows, so changing a row
// leaves the total and unattributedW as they were.
struct DrainSnapshot {
    Date timestamp{};
    double totalDischargeW = 0.0;
    std::vector<ProcessDrain> processes{};
    std::vector<HiddenDrain> hidden{};
    ComponentDrain components{};
    double unattributedW = 0.0;
    std::optional<SourceTelemetry> telemetry{};
    std::optional<PowerUsageContext> powerContext{};
    std::optional<BatteryStatusSample> batteryStatus{};

    friend bool operator==(const DrainSnapshot&, const DrainSnapshot&) = default;
};

// JSON forms. Encoding throws JsonEncodingError for a NaN or infinite double; decoding throws
// JsonDecodingError and never yields a partly filled record.
nlohmann::json toJson(HiddenDrainKind kind);
nlohmann::json toJson(const ProcessDrain& drain);
nlohmann::json toJson(const HiddenDrain& drain);
nlohmann::json toJson(const ComponentDrain& drain);
nlohmann::json toJson(const SourceTelemetry& telemetry);
nlohmann::json toJson(const PowerUsageContext& context);
nlohmann::json toJson(const BatteryStatusSample& sample);
nlohmann::json toJson(const DrainSnapshot& snapshot);

// These specializations must be declared before code that calls fromJson for the types; a use that
// came first would instantiate the general template, which makes the program ill-formed.
template <> HiddenDrainKind fromJson<HiddenDrainKind>(const nlohmann::json& json);
template <> ProcessDrain fromJson<ProcessDrain>(const nlohmann::json& json);
template <> HiddenDrain fromJson<HiddenDrain>(const nlohmann::json& json);
template <> ComponentDrain fromJson<ComponentDrain>(const nlohmann::json& json);
template <> SourceTelemetry fromJson<SourceTelemetry>(const nlohmann::json& json);
template <> PowerUsageContext fromJson<PowerUsageContext>(const nlohmann::json& json);
template <> BatteryStatusSample fromJson<BatteryStatusSample>(const nlohmann::json& json);
template <> DrainSnapshot fromJson<DrainSnapshot>(const nlohmann::json& json);

} // namespace voltaro

// Hashes the enumerator's number, so equal kinds hash alike. Reordering the enumerators can change
// the result, which therefore suits containers in memory but not stored data.
template <> struct std::hash<voltaro::HiddenDrainKind> {
    std::size_t operator()(voltaro::HiddenDrainKind kind) const noexcept {
        return std::hash<int>{}(static_cast<int>(kind));
    }
};
