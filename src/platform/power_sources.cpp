#include "platform/power_sources.h"

#include "platform/file_read.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

// A small sysfs attribute without surrounding blanks; absent when it cannot be read or is empty.
std::optional<std::string> readAttribute(const fs::path& path) {
    auto text = readAttributeText(path.string());
    if (!text) {
        return std::nullopt;
    }
    const auto first = text->find_first_not_of(" \t\n\r");
    if (first == std::string::npos) {
        return std::nullopt;
    }
    text->erase(0, first);
    return text;
}

std::optional<std::int64_t> parseInteger(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Rounds a finite quotient to an integer; absent when it is not finite or out of range.
std::optional<std::int64_t> roundedInteger(double value) {
    if (!std::isfinite(value) || std::fabs(value) > 9.0e15) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::llround(value));
}

// One power supply as sysfs shows it: its folder name and the attributes the table reads. Each
// attribute is read once per call, so every key of one dictionary sees the same moment.
struct Supply {
    std::string name;
    fs::path path;
    mutable std::map<std::string, std::optional<std::string>, std::less<>> read_ = {};

    std::optional<std::string> text(std::string_view attribute) const {
        if (const auto it = read_.find(attribute); it != read_.end()) {
            return it->second;
        }
        auto value = readAttribute(path / attribute);
        read_.emplace(std::string(attribute), value);
        return value;
    }
    std::optional<std::int64_t> integer(std::string_view attribute) const {
        return parseInteger(text(attribute));
    }
    bool isSystemScope() const { return text("scope") != std::optional<std::string>("Device"); }
    bool isBattery() const {
        return text("type") == std::optional<std::string>("Battery") && isSystemScope() &&
               integer("present").value_or(1) != 0;
    }
    bool isAdapter() const {
        const auto type = text("type");
        return type && *type != "Battery" && isSystemScope();
    }
    bool isOnline() const { return integer("online").value_or(0) == 1; }
};

std::optional<std::vector<Supply>> listSupplies(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
        return std::nullopt;
    }
    std::vector<Supply> supplies;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        supplies.push_back({it->path().filename().string(), it->path()});
    }
    std::sort(supplies.begin(), supplies.end(),
              [](const Supply& a, const Supply& b) { return a.name < b.name; });
    return supplies;
}

// What a battery's keys depend on besides its own attributes.
struct BatteryContext {
    const Supply& battery;
    bool hasAdapter = false;
    bool adapterOnline = false;

    std::optional<std::string> status() const { return battery.text("status"); }

    bool onBatteryPower() const {
        if (hasAdapter) {
            return !adapterOnline;
        }
        return status() == std::optional<std::string>("Discharging");
    }
    // Drivers disagree on the sign of current_now, so the direction comes from the status; an
    // unknown status counts as discharging only while no adapter is online.
    bool discharging() const {
        const auto s = status();
        if (s == std::optional<std::string>("Discharging")) {
            return true;
        }
        if (s == std::optional<std::string>("Charging") ||
            s == std::optional<std::string>("Full")) {
            return false;
        }
        return hasAdapter && !adapterOnline;
    }
    // The voltage that turns energy into charge: the present one, else the design minimum.
    std::optional<std::int64_t> conversionMicrovolts() const {
        for (const char* attribute : {"voltage_now", "voltage_min_design"}) {
            const auto uv = battery.integer(attribute);
            if (uv && *uv > 0) {
                return uv;
            }
        }
        return std::nullopt;
    }
    // A capacity in mAh from charge_<kind> (µAh), or from energy_<kind> (µWh) at the present
    // voltage, so that mAh × mV gives back the reported energy.
    std::optional<std::int64_t> capacityMah(const char* kind) const {
        const std::string suffix(kind);
        if (const auto uah = battery.integer("charge_" + suffix)) {
            return roundedInteger(static_cast<double>(*uah) / 1000.0);
        }
        const auto uwh = battery.integer("energy_" + suffix);
        const auto uv = conversionMicrovolts();
        if (!uwh || !uv) {
            return std::nullopt;
        }
        return roundedInteger(static_cast<double>(*uwh) / static_cast<double>(*uv) * 1000.0);
    }
    // Current in mA, negative while discharging; from current_now, or from power_now and the
    // voltage where the driver reports power instead.
    std::optional<std::int64_t> amperageMa() const {
        std::optional<double> milliamps;
        if (const auto ua = battery.integer("current_now")) {
            milliamps = std::fabs(static_cast<double>(*ua)) / 1000.0;
        } else if (const auto uw = battery.integer("power_now")) {
            const auto uv = battery.integer("voltage_now");
            if (uv && *uv > 0) {
                milliamps = std::fabs(static_cast<double>(*uw)) / static_cast<double>(*uv) * 1000.0;
            }
        }
        if (!milliamps) {
            return std::nullopt;
        }
        return roundedInteger(discharging() ? -*milliamps : *milliamps);
    }
    std::optional<std::int64_t> minutesFrom(const char* attribute) const {
        const auto seconds = battery.integer(attribute);
        if (!seconds) {
            return std::nullopt;
        }
        return *seconds / 60;
    }
};

using Producer = std::optional<PowerSourceValue> (*)(const BatteryContext&);

template <typename T> std::optional<PowerSourceValue> wrap(const std::optional<T>& value) {
    if (!value) {
        return std::nullopt;
    }
    return PowerSourceValue(*value);
}

struct KeyMapping {
    const char* key;
    Producer produce;
};

// The power-source description of a battery.
//   "Is Charged"          status is "Full"
//   "Power Source State"  "AC Power" when an adapter is online, "Battery Power" when adapters
//                         exist and none is; without adapters, from the battery's status
//   "Current Capacity"    capacity (percent); "Max Capacity" is then 100
//   "Time to Empty"       time_to_empty_now (s) in minutes, only while discharging
//   "Time to Full Charge" time_to_full_now (s) in minutes, only while charging
// The battery service's properties.
//   "AppleRawCurrentCapacity"  charge_now µAh, or energy_now µWh at the voltage, in mAh
//   "AppleRawMaxCapacity"      charge_full / energy_full, in mAh
//   "DesignCapacity"           charge_full_design / energy_full_design, in mAh
//   "Voltage"                  voltage_now µV in mV, absent unless positive
//   "Amperage"                 |current_now| µA (or power_now / voltage_now) in mA, negative
//                              while discharging
//   "IsCharging"               status is "Charging"
//   "CycleCount"               cycle_count
//   "Temperature"              temp (0.1 °C) in 0.01 °C
//   "Serial"                   serial_number
//   "DeviceName"               model_name
// The adapter's details: "Watts" from voltage_max × current_max, "Name" from model_name.
const std::array<KeyMapping, 6> kDescriptionKeys{{
    {"Is Charged",
     [](const BatteryContext& c) -> std::optional<PowerSourceValue> {
         const auto s = c.status();
         if (!s) {
             return std::nullopt;
         }
         return PowerSourceValue(*s == "Full");
     }},
    {"Power Source State",
     [](const BatteryContext& c) -> std::optional<PowerSourceValue> {
         return PowerSourceValue(std::string(c.onBatteryPower() ? "Battery Power" : "AC Power"));
     }},
    {"Current Capacity",
     [](const BatteryContext& c) { return wrap(c.battery.integer("capacity")); }},
    {"Max Capacity",
     [](const BatteryContext& c) -> std::optional<PowerSourceValue> {
         if (!c.battery.integer("capacity")) {
             return std::nullopt;
         }
         return PowerSourceValue(std::int64_t{100});
     }},
    {"Time to Empty",
     [](const BatteryContext& c) -> std::optional<PowerSourceValue> {
         if (c.status() != std::optional<std::string>("Discharging")) {
             return std::nullopt;
         }
         return wrap(c.minutesFrom("time_to_empty_now"));
     }},
    {"Time to Full Charge",
     [](const BatteryContext& c) -> std::optional<PowerSourceValue> {
         if (c.status() != std::optional<std::string>("Charging")) {
             return std::nullopt;
         }
         return wrap(c.minutesFrom("time_to_full_now"));
     }},
}};

const std::array<KeyMapping, 10> kServiceKeys{{
    {"AppleRawCurrentCapacity", [](const BatteryContext& c) { return wrap(c.capacityMah("now")); }},
    {"AppleRawMaxCapacity", [](const BatteryContext& c) { return wrap(c.capacityMah("full")); }},
    {"DesignCapacity", [](const BatteryContext& c) { return wrap(c.capacityMah("full_design")); }},
    {"Voltage",
     [](const BatteryContext& c) -> std::optional<PowerSourceValue> {
         // Some drivers report 0 for a voltage they do not know; no battery has it.
         const auto uv = c.battery.integer("voltage_now");
         if (!uv || *uv <= 0) {
             return std::nullopt;
         }
         return wrap(roundedInteger(static_cast<double>(*uv) / 1000.0));
     }},
    {"Amperage", [](const BatteryContext& c) { return wrap(c.amperageMa()); }},
    {"IsCharging",
     [](const BatteryContext& c) -> std::optional<PowerSourceValue> {
         const auto s = c.status();
         if (!s) {
             return std::nullopt;
         }
         return PowerSourceValue(*s == "Charging");
     }},
    {"CycleCount", [](const BatteryContext& c) { return wrap(c.battery.integer("cycle_count")); }},
    {"Temperature",
     [](const BatteryContext& c) -> std::optional<PowerSourceValue> {
         const auto tenths = c.battery.integer("temp");
         if (!tenths || *tenths > INT64_MAX / 10 || *tenths < INT64_MIN / 10) {
             return std::nullopt;
         }
         return PowerSourceValue(*tenths * 10);
     }},
    {"Serial", [](const BatteryContext& c) { return wrap(c.battery.text("serial_number")); }},
    {"DeviceName", [](const BatteryContext& c) { return wrap(c.battery.text("model_name")); }},
}};

template <std::size_t N>
void fill(PowerSourceDictionary& out, const std::array<KeyMapping, N>& table,
          const BatteryContext& context) {
    for (const auto& mapping : table) {
        if (auto value = mapping.produce(context)) {
            out.emplace(mapping.key, std::move(*value));
        }
    }
}

BatteryContext contextFor(const Supply& battery, const std::vector<Supply>& supplies) {
    BatteryContext context{battery};
    for (const auto& supply : supplies) {
        if (supply.isAdapter()) {
            context.hasAdapter = true;
            context.adapterOnline = context.adapterOnline || supply.isOnline();
        }
    }
    return context;
}

std::optional<std::int64_t> adapterWatts(const Supply& adapter) {
    const auto uv = adapter.integer("voltage_max");
    const auto ua = adapter.integer("current_max");
    if (!uv || !ua || *uv <= 0 || *ua <= 0) {
        return std::nullopt;
    }
    return roundedInteger(static_cast<double>(*uv) * static_cast<double>(*ua) / 1.0e12);
}

} // namespace

SysfsPowerSources::SysfsPowerSources(std::string sysRoot)
    : supplyRoot_((fs::path(std::move(sysRoot)) / "class" / "power_supply").string()) {}

std::optional<std::vector<PowerSourceDictionary>> SysfsPowerSources::powerSourceDescriptions() {
    const auto supplies = listSupplies(supplyRoot_);
    if (!supplies) {
        return std::nullopt;
    }
    std::vector<PowerSourceDictionary> descriptions;
    for (const auto& supply : *supplies) {
        if (!supply.isBattery()) {
            continue;
        }
        const auto context = contextFor(supply, *supplies);
        PowerSourceDictionary description;
        fill(description, kDescriptionKeys, context);
        descriptions.push_back(std::move(description));
    }
    return descriptions;
}

std::optional<PowerSourceDictionary> SysfsPowerSources::externalPowerAdapterDetails() {
    const auto supplies = listSupplies(supplyRoot_);
    if (!supplies) {
        return std::nullopt;
    }
    // Several supplies may describe one connection (an ACPI "AC" beside a USB-C source); the
    // first online one that states its rating describes it best.
    const Supply* chosen = nullptr;
    for (const auto& supply : *supplies) {
        if (!supply.isAdapter() || !supply.isOnline()) {
            continue;
        }
        if (chosen == nullptr) {
            chosen = &supply;
        }
        if (adapterWatts(supply)) {
            chosen = &supply;
            break;
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    PowerSourceDictionary details;
    if (const auto watts = adapterWatts(*chosen)) {
        details.emplace("Watts", *watts);
    }
    if (auto name = chosen->text("model_name")) {
        details.emplace("Name", std::move(*name));
    }
    return details;
}

std::optional<std::string> SysfsPowerSources::findBatteryService() {
    const auto supplies = listSupplies(supplyRoot_);
    if (!supplies) {
        return std::nullopt;
    }
    for (const auto& supply : *supplies) {
        if (supply.isBattery()) {
            return supply.name;
        }
    }
    return std::nullopt;
}

PowerSourceDictionary SysfsPowerSources::batteryServiceProperties(const std::string& service) {
    PowerSourceDictionary properties;
    // The handle names one folder of the supply directory and nothing else.
    if (service.empty() || service == "." || service == ".." ||
        service.find('/') != std::string::npos) {
        return properties;
    }
    const auto supplies = listSupplies(supplyRoot_);
    if (!supplies) {
        return properties;
    }
    const auto it = std::find_if(supplies->begin(), supplies->end(),
                                 [&](const Supply& s) { return s.name == service; });
    if (it == supplies->end()) {
        return properties;
    }
    fill(properties, kServiceKeys, contextFor(*it, *supplies));
    return properties;
}

} // namespace voltaro
