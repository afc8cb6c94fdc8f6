/*
 * Builds one battery sample per call by merging up to three property dictionaries: the first power
 * source's description, the battery service's properties and the external adapter's details. The
 * small helpers turn loosely typed dictionary values into optionals, so a missing key or an
 * unusable type becomes an absent field instead of an error. sample() reads everything under one
 * lock, picks between preferred and fallback keys, then derives the level, energy and discharge
 * power from what it found. The battery service is looked up once in the constructor and reused by
 * later calls.
 */
#include "collectors/direct_battery_status_reader.h"

#include "runtime/runtime_log.h"

#include <charconv>
#include <cmath>

namespace voltaro {
namespace {

// Matches only the exact stored type and converts nothing: an integer 1 read as a Boolean is
// absent. Use intValue or boolValue where a source may store the same property in different types.
template <typename T>
std::optional<T> typed(const PowerSourceDictionary& dictionary, std::string_view key) {
    const auto it = dictionary.find(key);
    if (it == dictionary.end()) {
        return std::nullopt;
    }
    if (const T* value = std::get_if<T>(&it->second)) {
        return *value;
    }
    return std::nullopt;
}

// std::from_chars accepts a leading minus but no plus, so the plus is stripped first. The check
// after it stops "+-5" from then being read as -5.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    if (text.empty() || (text.front() == '-' && text.size() == 1)) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse has to consume the whole text, so "42" gives 42 while "42 mAh" is absent, as is a
    // number outside the 64-bit range.
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Callers pass a maximum of at least 1, which keeps the division defined. The clamp matters when
// the charge exceeds the stated maximum: 5200 of 5000 is 104 percent and comes back as 100.
double percentOf(std::int64_t current, std::int64_t maximum) {
    const double percent = static_cast<double>(current) / static_cast<double>(maximum) * 100.0;
    return percent < 0.0 ? 0.0 : (percent > 100.0 ? 100.0 : percent);
}

// Zero, negative numbers and the two excluded values are not taken as a duration, so the caller
// drops them.
bool isValidMinutes(std::int64_t minutes) {
    return minutes >= 1 && minutes != 65535 && minutes != 65534;
}

} // namespace

DirectBatteryStatusReader::DirectBatteryStatusReader()
    : DirectBatteryStatusReader(std::make_unique<SysfsPowerSources>()) {}

DirectBatteryStatusReader::DirectBatteryStatusReader(std::unique_ptr<PowerSources> powerSources)
    : powerSources_(std::move(powerSources)) {
    // A null source is accepted: the service stays absent and sample() returns nothing.
    if (powerSources_) {
        service_ = powerSources_->findBatteryService();
    }
}

std::optional<std::int64_t>
DirectBatteryStatusReader::intValue(const PowerSourceDictionary& properties, std::string_view key) {
    const auto it = properties.find(key);
    if (it == properties.end()) {
        return std::nullopt;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&it->second)) {
        return *integer;
    }
    if (const auto* number = std::get_if<double>(&it->second)) {
        // Only a value that fits: converting anything else is undefined.
        if (std::isfinite(*number) && *number > -9.2e18 && *number < 9.2e18) {
            return static_cast<std::int64_t>(*number);
        }
        return std::nullopt;
    }
    if (const auto* text = std::get_if<std::string>(&it->second)) {
        return parseDecimal(*text);
    }
    // Remaining types, a Boolean among them, are not numbers here and give an absent value.
    return std::nullopt;
}

std::optional<bool> DirectBatteryStatusReader::boolValue(const PowerSourceDictionary& properties,
                                                         std::string_view key) {
    const auto it = properties.find(key);
    if (it == properties.end()) {
        return std::nullopt;
    }
    if (const auto* flag = std::get_if<bool>(&it->second)) {
        return *flag;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&it->second)) {
        return *integer != 0;
    }
    if (const auto* number = std::get_if<double>(&it->second)) {
        return *number != 0.0;
    }
    return std::nullopt;
}

std::optional<std::string>
DirectBatteryStatusReader::stringValue(const PowerSourceDictionary& properties,
                                       std::string_view key) {
    return typed<std::string>(properties, key);
}

double
DirectBatteryStatusReader::resolveLevelPercent(std::optional<std::int64_t> displayCurrentCapacity,
                                               std::optional<std::int64_t> displayMaxCapacity,
                                               std::optional<std::int64_t> rawCurrentCapacityMah,
                                               std::optional<std::int64_t> rawMaxCapacityMah,
                                               bool isCharged) {
    // A charged battery is 100 whatever the capacities say, so this check has to come first.
    if (isCharged) {
        return 100.0;
    }
    // With both display values the level is their ratio: 4000 of 5000 gives 80. Without a usable
    // maximum, a current value from 0 to 100 is taken as a percentage already, so 85 stays 85.
    // Everything else, such as a negative current, falls through to the raw capacities.
    if (displayCurrentCapacity) {
        const std::int64_t current = *displayCurrentCapacity;
        if (displayMaxCapacity && *displayMaxCapacity >= 1 && current >= 0) {
            return percentOf(current, *displayMaxCapacity);
        }
        if (current >= 0 && current <= 100) {
            return static_cast<double>(current);
        }
    }
    // Zero also stands for an unknown level, so a caller cannot tell it from an empty battery.
    if (!rawCurrentCapacityMah) {
        return 0.0;
    }
    if (rawMaxCapacityMah && *rawMaxCapacityMah >= 1) {
        return percentOf(*rawCurrentCapacityMah, *rawMaxCapacityMah);
    }
    const std::int64_t raw = *rawCurrentCapacityMah;
    return raw >= 0 && raw <= 100 ? static_cast<double>(raw) : 0.0;
}

std::optional<BatteryStatusSample> DirectBatteryStatusReader::sample() {
    std::lock_guard guard(lock_);
    if (!powerSources_) {
        return std::nullopt;
    }
    // One reading of the sources serves the description, the service and the adapter.
    PowerSourcesReading reading(*powerSources_);
    // What the sources did not take as measured is told once, whatever this reading gives.
    struct TellRejected {
        // The destructor does the logging, so every return below, including the early one without
        // descriptions, still reports the rejected readings. Being declared last, this object is
        // destroyed first, while the reading and the lock are still held.
        PowerSources& sources;
        ~TellRejected() {
            for (const auto& message : sources.takeRejectedReadings()) {
                RuntimeLog::warn("DirectBatteryStatusReader", message);
            }
        }
    } tellRejected{*powerSources_};
    const auto descriptions = powerSources_->powerSourceDescriptions();
    if (!descriptions || descriptions->empty()) {
        return std::nullopt;
    }
    const PowerSourceDictionary& description = descriptions->front();
    // Without a battery service the properties are empty, and the sample is still built from the
    // description alone.
    const PowerSourceDictionary properties =
        service_ ? powerSources_->batteryServiceProperties(*service_) : PowerSourceDictionary{};

    const bool isCharged = typed<bool>(description, "Is Charged").value_or(false);
    // A missing state counts as external power.
    const bool onBattery =
        typed<std::string>(description, "Power Source State").value_or("AC Power") ==
        "Battery Power";

    // Current and maximum fall back to their second key independently of each other.
    auto rawCurrent = intValue(properties, "AppleRawCurrentCapacity");
    if (!rawCurrent) {
        rawCurrent = intValue(properties, "CurrentCapacity");
    }
    auto rawMax = intValue(properties, "AppleRawMaxCapacity");
    if (!rawMax) {
        rawMax = intValue(properties, "MaxCapacity");
    }
    const auto displayCurrent = typed<std::int64_t>(description, "Current Capacity");
    const auto displayMax = typed<std::int64_t>(description, "Max Capacity");
    const double level =
        resolveLevelPercent(displayCurrent, displayMax, rawCurrent, rawMax, isCharged);

    const auto voltage = intValue(properties, "Voltage");
    auto amperage = intValue(properties, "Amperage");
    if (!amperage) {
        amperage = intValue(properties, "InstantAmperage");
    }
    // This stays optional on purpose: the discharge checks below test for "not true", so an
    // unknown charging state still allows a discharge figure.
    const auto charging = boolValue(properties, "IsCharging");
    const auto cycleCount = intValue(properties, "CycleCount");

    std::optional<double> remainingWh;
    std::optional<double> dischargeWatts;
    // Where the sources state the energy left and the present power, those stand, with or
    // without a present voltage, and both at one voltage: the one over the other is the time
    // left that the charge over the current gives. Otherwise they come from the charge and the
    // current at the present voltage.
    const auto presentEnergy = intValue(properties, "PresentEnergy");
    const auto presentPower = intValue(properties, "PresentPower");
    if (presentEnergy) {
        // A stated energy below 1 leaves the remaining energy absent; the charge-based calculation
        // is used only when the key itself is missing.
        if (*presentEnergy >= 1) {
            remainingWh = static_cast<double>(*presentEnergy) / 1000.0;
        }
    } else if (voltage && rawCurrent && *rawCurrent >= 1) {
        // mAh × mV gives µWh.
        remainingWh = static_cast<double>(*rawCurrent) * static_cast<double>(*voltage) / 1000000.0;
    }
    if (presentPower) {
        // Negative power means the battery is being drained, and the result is a positive number
        // of watts: -8500 gives 8.5.
        if (*presentPower < 0 && charging != true) {
            dischargeWatts = -static_cast<double>(*presentPower) / 1000.0;
        }
    } else if (voltage && amperage && *amperage < 0 && charging != true) {
        // mV × mA gives µW: 11400 mV at -1500 mA is 17.1 W.
        dischargeWatts =
            static_cast<double>(*voltage) * -static_cast<double>(*amperage) / 1000000.0;
    }

    // The choice between the two times depends on presence alone; validity is checked afterwards,
    // on whichever was picked.
    std::optional<std::int64_t> minutes = typed<std::int64_t>(description, "Time to Empty");
    if (!minutes) {
        minutes = typed<std::int64_t>(description, "Time to Full Charge");
    }
    if (minutes && !isValidMinutes(*minutes)) {
        minutes.reset();
    }

    std::optional<std::int64_t> adapterWatts;
    std::optional<std::string> adapterName;
    if (const auto adapter = powerSources_->externalPowerAdapterDetails()) {
        adapterWatts = typed<std::int64_t>(*adapter, "Watts");
        adapterName = typed<std::string>(*adapter, "Name");
    }

    auto serial = stringValue(properties, "Serial");
    if (!serial) {
        serial = stringValue(properties, "BatterySerialNumber");
    }

    BatteryStatusSample sample;
    sample.levelPercent = level;
    sample.remainingWh = remainingWh;
    // An unknown charging state is reported as not charging.
    sample.isCharging = charging == true;
    sample.externalPowerConnected = !onBattery;
    sample.systemTimeRemainingMinutes = minutes;
    sample.dischargeWatts = dischargeWatts;
    sample.cycleCount = cycleCount;
    sample.voltageMV = voltage;
    sample.amperageMa = amperage;
    sample.temperatureCentiC = intValue(properties, "Temperature");
    sample.designCapacityMah = intValue(properties, "DesignCapacity");
    sample.designVoltageMV = intValue(properties, "DesignVoltage");
    sample.maxCapacityMah = rawMax;
    sample.currentCapacityMah = rawCurrent;
    sample.nominalChargeCapacityMah = intValue(properties, "NominalChargeCapacity");
    sample.designCycleCount = intValue(properties, "DesignCycleCount9C");
    sample.serialNumber = serial;
    sample.deviceName = stringValue(properties, "DeviceName");
    sample.fullyCharged = isCharged;
    sample.isACPowered = !onBattery;
    sample.adapterWatts = adapterWatts;
    sample.adapterName = adapterName;
    return sample;
}

} // namespace voltaro
