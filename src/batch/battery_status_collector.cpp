/*
 * Runs ioreg, parses its property list and turns the first battery record into one sample. Control
 * passes from collectStatus, which throws on a failed run or an unusable list, to
 * sampleFromRecord, which accepts a record with absent keys and fills in defaults or leaves the
 * fields empty. The value readers return nullopt for a missing key or a kind they cannot convert,
 * and the fallbacks from one key to the next rest on that.
 */
#include "batch/battery_status_collector.h"

#include "core/decimal_integer.h"
#include "core/text.h"
#include "runtime/runtime_log.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace voltaro {

namespace {

constexpr std::string_view kBatteryStatusComponent = "BatteryStatus";
constexpr std::string_view kParseFailure = "Unable to parse AppleSmartBattery plist output.";

// A real's integer part, when it has one that fits.
std::optional<std::int64_t> truncatedInteger(double value) {
    // Casting a double outside the 64-bit range is undefined, so the limits sit just inside it,
    // and NaN and infinities go the same way. The cast cuts towards zero: 12.9 gives 12 and -12.9
    // gives -12.
    if (!std::isfinite(value) || value <= -9.2e18 || value >= 9.2e18) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// For the log line only. The format is passed at run time, so the compiler does not check it
// against T; a mismatch would throw when the line is logged.
template <typename T> std::string optionalText(const std::optional<T>& value, const char* format) {
    return value ? fmt::format(fmt::runtime(format), *value) : std::string("nil");
}

} // namespace

std::optional<std::int64_t> BatteryStatusCollector::intValue(std::string_view key,
                                                             const PropertyListValue& dictionary) {
    const PropertyListValue* value = dictionary.find(key);
    if (!value) {
        return std::nullopt;
    }
    switch (value->kind) {
    case PropertyListValue::Kind::integer:
        return value->integer;
    case PropertyListValue::Kind::real:
        return truncatedInteger(value->real);
    case PropertyListValue::Kind::boolean:
        return value->boolean ? 1 : 0;
    case PropertyListValue::Kind::string:
        return value->text.empty() ? std::nullopt : parseDecimalInteger(value->text);
    default:
        return std::nullopt;
    }
}

// Texts match without regard to case. An unknown word gives nullopt, not false, so that a caller
// can still try another key.
std::optional<bool> BatteryStatusCollector::boolValue(std::string_view key,
                                                      const PropertyListValue& dictionary) {
    const PropertyListValue* value = dictionary.find(key);
    if (!value) {
        return std::nullopt;
    }
    switch (value->kind) {
    case PropertyListValue::Kind::boolean:
        return value->boolean;
    case PropertyListValue::Kind::integer:
        return value->integer != 0;
    case PropertyListValue::Kind::real:
        return value->real != 0;
    case PropertyListValue::Kind::string: {
        const std::string lower = text::lowercased(value->text);
        if (lower == "1" || lower == "true" || lower == "yes") {
            return true;
        }
        if (lower == "0" || lower == "false" || lower == "no") {
            return false;
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// An empty text counts as absent, which lets the serial number fall through to its second key.
std::optional<std::string>
BatteryStatusCollector::stringValue(std::string_view key, const PropertyListValue& dictionary) {
    const PropertyListValue* value = dictionary.find(key);
    if (!value || value->kind != PropertyListValue::Kind::string || value->text.empty()) {
        return std::nullopt;
    }
    return value->text;
}

BatteryStatusSample BatteryStatusCollector::sampleFromRecord(const PropertyListValue& record) {
    const auto currentCapacity = intValue("CurrentCapacity", record);
    const auto maxCapacity = intValue("MaxCapacity", record);
    const auto voltage = intValue("Voltage", record);
    const bool isCharging = boolValue("IsCharging", record).value_or(false);
    // The second key is asked only when the first cannot be read; an explicit false stands. The
    // amperage below follows the same rule, so a reading of 0 stands too.
    auto external = boolValue("ExternalConnected", record);
    if (!external) {
        external = boolValue("ExternalChargeCapable", record);
    }
    const bool externalConnected = external.value_or(false);
    auto amperage = intValue("Amperage", record);
    if (!amperage) {
        amperage = intValue("InstantAmperage", record);
    }

    const double current = static_cast<double>(currentCapacity.value_or(0));
    double divisor = 1;
    // The divisor is never below 1, which rules out dividing by zero or by a negative capacity.
    // 4000 of 5000 gives 80 percent.
    if (maxCapacity) {
        divisor = *maxCapacity > 1 ? static_cast<double>(*maxCapacity) : 1.0;
    }
    double level = current / divisor * 100;
    if (level < 0) {
        level = 0;
    } else if (level > 100) {
        level = 100;
    }

    std::optional<double> remainingWh;
    // With the capacity in mAh and the voltage in mV, the product over a million is watt-hours:
    // 4000 at 12000 gives 48. A missing or non-positive reading leaves the field empty rather than
    // 0.
    if (voltage && currentCapacity && *currentCapacity >= 1 && *voltage >= 1) {
        remainingWh = current * static_cast<double>(*voltage) / 1'000'000;
    }

    std::optional<std::int64_t> minutesAsRead;
    // Order matters: while charging, the time to full is preferred and the time to empty is a
    // fallback. The first key that reads as an integer ends the search, even if its value is
    // dropped below.
    const std::vector<std::string_view> timeKeys =
        isCharging ? std::vector<std::string_view>{"AvgTimeToFull", "TimeToFull", "AvgTimeToEmpty",
                                                   "TimeRemaining"}
                   : std::vector<std::string_view>{"AvgTimeToEmpty", "TimeRemaining"};
    for (std::string_view key : timeKeys) {
        if ((minutesAsRead = intValue(key, record))) {
            break;
        }
    }
    std::optional<std::int64_t> minutes;
    // Values under 1, and 65534 and 65535, leave the sample's minutes empty. The value as read is
    // kept apart because the log line reports it.
    if (minutesAsRead && *minutesAsRead >= 1 && *minutesAsRead != 65534 &&
        *minutesAsRead != 65535) {
        minutes = minutesAsRead;
    }

    std::optional<double> dischargeWatts;
    // A negative amperage means the battery is draining. 12000 mV at -1500 mA gives 18 W. The sign
    // is turned after the conversion to double, where even the smallest 64-bit integer can be
    // negated without overflow.
    if (!isCharging && amperage && *amperage < 0) {
        dischargeWatts =
            static_cast<double>(voltage.value_or(0)) * -static_cast<double>(*amperage) / 1'000'000;
    }

    auto serial = stringValue("Serial", record);
    if (!serial) {
        serial = stringValue("BatterySerialNumber", record);
    }

    std::optional<std::int64_t> adapterWatts;
    std::optional<std::string> adapterName;
    // The adapter's figures sit in a nested dictionary, so the same readers are applied to it; any
    // other kind leaves both fields empty.
    if (const PropertyListValue* adapter = record.find("AdapterDetails");
        adapter && adapter->kind == PropertyListValue::Kind::dictionary) {
        adapterWatts = intValue("Watts", *adapter);
        adapterName = stringValue("Name", *adapter);
    }

    RuntimeLog::info(
        kBatteryStatusComponent,
        fmt::format("Battery status: level={:.1f}%, remainingWh={}, charging={}, external={}, "
                    "dischargeWatts={}, systemMinutes={}, cycleCount={}",
                    level, optionalText(remainingWh, "{:.2f}"), isCharging, externalConnected,
                    optionalText(dischargeWatts, "{:.2f}"), optionalText(minutesAsRead, "{}"),
                    optionalText(intValue("CycleCount", record), "{}")));

    BatteryStatusSample sample;
    sample.levelPercent = level;
    sample.remainingWh = remainingWh;
    sample.isCharging = isCharging;
    sample.externalPowerConnected = externalConnected;
    sample.systemTimeRemainingMinutes = minutes;
    sample.dischargeWatts = dischargeWatts;
    sample.cycleCount = intValue("CycleCount", record);
    sample.voltageMV = voltage;
    sample.amperageMa = amperage;
    sample.temperatureCentiC = intValue("Temperature", record);
    sample.designCapacityMah = intValue("DesignCapacity", record);
    sample.maxCapacityMah = intValue("AppleRawMaxCapacity", record);
    sample.currentCapacityMah = intValue("AppleRawCurrentCapacity", record);
    sample.nominalChargeCapacityMah = intValue("NominalChargeCapacity", record);
    sample.designCycleCount = intValue("DesignCycleCount9C", record);
    sample.serialNumber = serial;
    sample.deviceName = stringValue("DeviceName", record);
    sample.fullyCharged = boolValue("FullyCharged", record);
    sample.isACPowered = externalConnected;
    sample.adapterWatts = adapterWatts;
    sample.adapterName = adapterName;
    return sample;
}

BatteryStatusSample BatteryStatusCollector::collectStatus() const {
    RuntimeLog::info(kBatteryStatusComponent, "Collecting battery status from ioreg.");
    // The -a option makes ioreg print a property list, the form the parser below expects.
    const ShellResult result =
        shell_->run(std::string(ioregPath), {"-r", "-n", "AppleSmartBattery", "-a"});
    // Checked before parsing, so that a failed run reports its own result and not a parse error
    // about its output.
    if (result.status != 0) {
        throw ShellRunnerError::nonZeroExit(result);
    }
    const PropertyListValue root = parsePropertyList(result.stdout);
    if (root.kind != PropertyListValue::Kind::array || root.array.empty()) {
        throw ShellRunnerError::failedToLaunch(std::string(kParseFailure));
    }
    // Each element must be a dictionary although only the first is used: one stray element rejects
    // the whole list.
    for (const auto& element : root.array) {
        if (element.kind != PropertyListValue::Kind::dictionary) {
            throw ShellRunnerError::failedToLaunch(std::string(kParseFailure));
        }
    }
    return sampleFromRecord(root.array.front());
}

} // namespace voltaro
