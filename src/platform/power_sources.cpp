#include "platform/power_sources.h"

#include "platform/file_read.h"
#include "platform/held_files.h"
#include "platform/reading_bounds.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

// A small sysfs attribute without surrounding blanks; absent when it cannot be read or is empty.
std::optional<std::string> readAttribute(const std::string& path, HeldFiles& files) {
    auto text = files.readAttribute(path);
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

} // namespace

// Named so that SysfsPowerSources::Reading may hold supplies.
namespace power_sources_detail {

// Readings outside what a battery or an adapter can give, each told once for the life of the
// sources.
struct Rejections {
    std::set<std::string, std::less<>> told;
    std::vector<std::string> pending;

    void note(std::string key, std::string message) {
        if (told.insert(std::move(key)).second) {
            pending.push_back(std::move(message));
        }
    }
};

namespace {

namespace bounds = reading_bounds;

// The attributes that carry a reading, and the range a real battery or adapter gives them in
// sysfs units. Drivers disagree on the sign of the present power and current, so those are
// bounded in magnitude.
struct AttributeBound {
    std::string_view attribute;
    double low;
    double high;
    // The range as the log states it.
    std::string_view range;
};

// A figure in the millionths sysfs states it in.
constexpr double micro(double value) {
    return value * 1.0e6;
}

constexpr std::array<AttributeBound, 12> kAttributeBounds{{
    {"power_now", -micro(bounds::kBatteryW), micro(bounds::kBatteryW), "within ±1000 W"},
    {"current_now", -micro(bounds::kBatteryA), micro(bounds::kBatteryA), "within ±100 A"},
    {"voltage_now", 0.0, micro(bounds::kBatteryV), "0 to 100 V"},
    {"voltage_min_design", 0.0, micro(bounds::kBatteryV), "0 to 100 V"},
    {"energy_now", 0.0, micro(bounds::kBatteryWh), "0 to 10 kWh"},
    {"energy_full", 0.0, micro(bounds::kBatteryWh), "0 to 10 kWh"},
    {"energy_full_design", 0.0, micro(bounds::kBatteryWh), "0 to 10 kWh"},
    {"charge_now", 0.0, micro(bounds::kBatteryAh), "0 to 1000 Ah"},
    {"charge_full", 0.0, micro(bounds::kBatteryAh), "0 to 1000 Ah"},
    {"charge_full_design", 0.0, micro(bounds::kBatteryAh), "0 to 1000 Ah"},
    {"voltage_max", 0.0, micro(bounds::kBatteryV), "0 to 100 V"},
    {"current_max", 0.0, micro(bounds::kBatteryA), "0 to 100 A"},
}};

const AttributeBound* boundOf(std::string_view attribute) {
    for (const auto& bound : kAttributeBounds) {
        if (bound.attribute == attribute) {
            return &bound;
        }
    }
    return nullptr;
}

} // namespace

// One power supply as sysfs shows it: its folder name and the attributes the table reads. Each
// attribute is read once per call, so every key of one dictionary sees the same moment.
struct Supply {
    std::string name;
    fs::path path;
    Rejections* rejections = nullptr;
    HeldFiles* files = nullptr;
    mutable std::map<std::string, std::optional<std::string>, std::less<>> read_ = {};

    std::optional<std::string> text(std::string_view attribute) const {
        if (const auto it = read_.find(attribute); it != read_.end()) {
            return it->second;
        }
        // Joined as text: a path object would take apart and build again each of its parts.
        std::string file;
        file.reserve(path.native().size() + 1 + attribute.size());
        file.append(path.native()).append(1, '/').append(attribute);
        auto value = readAttribute(file, *files);
        read_.emplace(std::string(attribute), value);
        return value;
    }
    // An attribute as an integer; a reading outside what a real supply gives is not measured.
    std::optional<std::int64_t> integer(std::string_view attribute) const {
        const auto value = parseInteger(text(attribute));
        if (!value) {
            return std::nullopt;
        }
        const auto* bound = boundOf(attribute);
        const auto reading = static_cast<double>(*value);
        if (bound != nullptr && !(reading >= bound->low && reading <= bound->high)) {
            reject(attribute, std::string(attribute) + " reads " + std::to_string(*value) +
                                  ", outside " + std::string(bound->range));
            return std::nullopt;
        }
        return value;
    }
    // Tells once that a reading of this supply is not measured, and why.
    void reject(std::string_view what, const std::string& why) const {
        if (rejections != nullptr) {
            rejections->note(name + "/" + std::string(what), name + ": " + why + "; not measured");
        }
    }
    bool isSystemScope() const { return text("scope") != std::optional<std::string>("Device"); }
    bool isBattery() const {
        return text("type") == std::optional<std::string>("Battery") && isSystemScope() &&
               integer("present").value_or(1) != 0;
    }
    // A UPS powers the machine from outside like an adapter, but one offline is not a machine
    // on its own battery: it is not one of the machine's adapters.
    bool isAdapter() const {
        const auto type = text("type");
        return type && *type != "Battery" && *type != "UPS" && isSystemScope();
    }
    bool isOnline() const { return integer("online").value_or(0) == 1; }
};

} // namespace power_sources_detail

namespace {

using power_sources_detail::Supply;

// The supplies listed now. The files held for supplies no longer listed are let go, and those
// replaced since the last listing are opened again.
std::optional<std::vector<Supply>>
listSupplies(const fs::path& root, power_sources_detail::Rejections* rejections, HeldFiles& files) {
    std::vector<Supply> supplies;
    const bool listed = forEachFolderEntry(root.c_str(), [&](std::string_view name) {
        supplies.push_back({std::string(name), root / name, rejections, &files});
    });
    if (!listed) {
        files.refresh([](const std::string&) { return true; });
        return std::nullopt;
    }
    std::sort(supplies.begin(), supplies.end(),
              [](const Supply& a, const Supply& b) { return a.name < b.name; });
    files.refresh([&](const std::string& path) {
        return std::none_of(supplies.begin(), supplies.end(), [&](const Supply& supply) {
            const std::string& folder = supply.path.native();
            return path.size() > folder.size() && path.starts_with(folder) &&
                   path[folder.size()] == '/';
        });
    });
    return supplies;
}

// One battery's figures in common units. Drivers report either charge (µAh, with current_now in
// µA) or energy (µWh, with power_now in µW); where several batteries must add up, both kinds are
// turned into energy.
struct Battery {
    const Supply* supply;

    std::optional<std::string> status() const { return supply->text("status"); }
    std::optional<std::int64_t> integer(std::string_view attribute) const {
        return supply->integer(attribute);
    }
    // Some drivers report 0 for a voltage they do not know; no battery has it.
    std::optional<double> positive(std::string_view attribute) const {
        const auto value = integer(attribute);
        if (!value || *value <= 0) {
            return std::nullopt;
        }
        return static_cast<double>(*value);
    }
    std::optional<double> presentMicrovolts() const { return positive("voltage_now"); }
    // Capacities convert at the fixed design voltage: at the present one the same battery would
    // read a different mAh figure at every voltage. The present voltage stands in where the
    // driver does not state the design one.
    std::optional<double> designMicrovolts() const {
        if (const auto uv = positive("voltage_min_design")) {
            return uv;
        }
        return presentMicrovolts();
    }
    // The voltage the design capacity in mAh is stated at: the design voltage, or, for a battery
    // that reports its design energy without one, the present voltage it was converted at (so
    // that mAh × mV still gives that energy back). Absent for a charge-reporting battery
    // without a design voltage: its design energy is not known.
    std::optional<double> designCapacityMicrovolts() const {
        if (const auto uv = positive("voltage_min_design")) {
            return uv;
        }
        if (integer("charge_full_design")) {
            return std::nullopt;
        }
        return designMicrovolts();
    }
    // A capacity (full, full_design) or the present charge (now) in mAh: charge_<kind> µAh, or
    // energy_<kind> µWh at the design voltage.
    std::optional<double> capacityMah(std::string_view kind) const {
        if (const auto uah = integer(std::string("charge_").append(kind))) {
            return static_cast<double>(*uah) / 1000.0;
        }
        const auto uwh = integer(std::string("energy_").append(kind));
        const auto uv = designMicrovolts();
        if (!uwh || !uv) {
            return std::nullopt;
        }
        return static_cast<double>(*uwh) / *uv * 1000.0;
    }
    // The energy left in µWh: energy_now, or charge_now at the present voltage.
    std::optional<double> presentEnergyUwh() const {
        if (const auto uwh = integer("energy_now")) {
            return static_cast<double>(*uwh);
        }
        const auto uah = integer("charge_now");
        const auto uv = presentMicrovolts();
        if (!uah || !uv) {
            return std::nullopt;
        }
        return static_cast<double>(*uah) * *uv / 1.0e6;
    }
    // The magnitude of the current in mA at a present voltage `uv`: current_now, or power_now
    // where the driver reports power instead. Absent where it, or the power it stands for at
    // that voltage, is more than a battery gives.
    std::optional<double> currentMaAt(std::optional<double> uv) const {
        std::optional<double> ma;
        if (const auto ua = integer("current_now")) {
            ma = std::fabs(static_cast<double>(*ua)) / 1000.0;
            if (uv) {
                ma = *ma * presentMicrovolts().value_or(*uv) / *uv;
            }
        } else if (const auto uw = integer("power_now"); uw && uv) {
            ma = std::fabs(static_cast<double>(*uw)) / *uv * 1000.0;
        }
        if (!ma) {
            return std::nullopt;
        }
        const bool plausible = *ma <= reading_bounds::kBatteryA * 1000.0 &&
                               (!uv || *ma * *uv / 1.0e9 <= reading_bounds::kBatteryW);
        if (!plausible) {
            supply->reject("current", "the current comes to " + std::to_string(*ma / 1000.0) +
                                          " A, more than a battery gives");
            return std::nullopt;
        }
        return ma;
    }
    // The magnitude of the power in µW; absent where current × voltage is more than a battery
    // gives.
    std::optional<double> powerUw() const {
        if (const auto uw = integer("power_now")) {
            return std::fabs(static_cast<double>(*uw));
        }
        const auto ua = integer("current_now");
        const auto uv = presentMicrovolts();
        if (!ua || !uv) {
            return std::nullopt;
        }
        const double uw = std::fabs(static_cast<double>(*ua)) * *uv / 1.0e6;
        if (uw > reading_bounds::kBatteryW * 1.0e6) {
            // The same fault as the current's, told once.
            supply->reject("current", "current_now × voltage_now comes to " +
                                          std::to_string(uw / 1.0e6) +
                                          " W, more than a battery gives");
            return std::nullopt;
        }
        return uw;
    }
    // The energy of charge_<kind> or energy_<kind> in µWh, a charge taken at the one design
    // voltage whatever its kind, so that the present over the full one is the level.
    std::optional<double> levelUwh(std::string_view kind) const {
        if (const auto uwh = integer(std::string("energy_").append(kind))) {
            return static_cast<double>(*uwh);
        }
        const auto uah = integer(std::string("charge_").append(kind));
        const auto uv = designMicrovolts();
        if (!uah || !uv) {
            return std::nullopt;
        }
        return static_cast<double>(*uah) * *uv / 1.0e6;
    }
    // The present and the full energy in µWh; where the driver states only one of them, the
    // other follows from it and the level it states (`capacity` is the one over the other).
    std::optional<std::pair<double, double>> presentAndFullUwh() const {
        auto now = levelUwh("now");
        auto full = levelUwh("full");
        const auto percent = integer("capacity");
        if (percent && *percent > 0 && *percent <= 100) {
            if (now && !full) {
                full = *now * 100.0 / static_cast<double>(*percent);
            } else if (full && !now) {
                now = *full * static_cast<double>(*percent) / 100.0;
            }
        }
        if (!now || !full || !(*full > 0.0)) {
            return std::nullopt;
        }
        return std::pair(*now, *full);
    }
    // The level in percent: capacity, or the present charge over the full one (a ratio of two
    // charges takes no voltage), or the present energy over the full one.
    std::optional<double> levelPercent() const {
        if (const auto percent = integer("capacity")) {
            return static_cast<double>(*percent);
        }
        const auto chargeNow = integer("charge_now");
        const auto chargeFull = integer("charge_full");
        if (chargeNow && chargeFull && *chargeFull > 0) {
            return static_cast<double>(*chargeNow) / static_cast<double>(*chargeFull) * 100.0;
        }
        const auto energies = presentAndFullUwh();
        if (!energies) {
            return std::nullopt;
        }
        return energies->first / energies->second * 100.0;
    }
    std::optional<std::int64_t> minutesFrom(const char* attribute) const {
        const auto seconds = integer(attribute);
        if (!seconds) {
            return std::nullopt;
        }
        return *seconds / 60;
    }
};

// The machine's batteries, which the program shows as one: energies, charges and powers are
// summed and the level is their present energy over their full energy. The first battery (the one
// the service handle names) supplies the identity keys.
struct Batteries {
    std::vector<Battery> list;
    bool hasAdapter = false;
    bool adapterOnline = false;

    const Battery& first() const { return list.front(); }

    bool hasStatus() const {
        return std::any_of(list.begin(), list.end(),
                           [](const Battery& b) { return b.status().has_value(); });
    }
    bool anyStatus(std::string_view status) const {
        return std::any_of(list.begin(), list.end(), [&](const Battery& b) {
            return b.status() == std::optional<std::string>(status);
        });
    }
    // A battery that gives power runs the machine even with a charger online (one that
    // cannot keep up), as does a machine whose adapters are all offline.
    bool onBatteryPower() const {
        return anyStatus("Discharging") || (hasAdapter && !adapterOnline);
    }
    // Drivers disagree on the sign of current_now, so the direction comes from the status; an
    // unknown status counts as discharging only while no adapter is online.
    bool discharging(const Battery& battery) const {
        const auto s = battery.status();
        if (s == std::optional<std::string>("Discharging")) {
            return true;
        }
        if (s == std::optional<std::string>("Charging") ||
            s == std::optional<std::string>("Full")) {
            return false;
        }
        return hasAdapter && !adapterOnline;
    }

    // The sum of one figure over every battery; absent when a battery lacks it, since a sum
    // without it would be a wrong figure rather than a missing one.
    template <typename Figure> std::optional<double> sum(Figure figure) const {
        double total = 0.0;
        for (const auto& battery : list) {
            const std::optional<double> value = figure(battery);
            if (!value) {
                return std::nullopt;
            }
            total += *value;
        }
        return total;
    }
    template <typename Figure> std::optional<double> mean(Figure figure) const {
        double total = 0.0;
        int count = 0;
        for (const auto& battery : list) {
            if (const std::optional<double> value = figure(battery)) {
                total += *value;
                ++count;
            }
        }
        if (count == 0) {
            return std::nullopt;
        }
        return total / count;
    }

    std::optional<double> presentMicrovolts() const {
        return mean([](const Battery& b) { return b.presentMicrovolts(); });
    }

    // Several batteries: all their present energy over all their full energy.
    std::optional<double> levelPercent() const {
        if (list.size() == 1) {
            return first().levelPercent();
        }
        const auto now = sum([](const Battery& b) -> std::optional<double> {
            const auto energies = b.presentAndFullUwh();
            return energies ? std::optional<double>(energies->first) : std::nullopt;
        });
        const auto full = sum([](const Battery& b) -> std::optional<double> {
            const auto energies = b.presentAndFullUwh();
            return energies ? std::optional<double>(energies->second) : std::nullopt;
        });
        if (now && full && *full > 0.0) {
            return *now / *full * 100.0;
        }
        // Without the capacities every battery counts the same.
        if (!sum([](const Battery& b) { return b.levelPercent(); })) {
            return std::nullopt;
        }
        return mean([](const Battery& b) { return b.levelPercent(); });
    }

    // The design voltage of all batteries together: their design energy over their design
    // charge, in mV.
    std::optional<double> designMillivolts() const {
        const auto energy = sum([](const Battery& b) -> std::optional<double> {
            const auto mah = b.capacityMah("full_design");
            const auto uv = b.designCapacityMicrovolts();
            if (!mah || !uv) {
                return std::nullopt;
            }
            return *mah * *uv / 1000.0; // µWh
        });
        const auto charge = sum([](const Battery& b) { return b.capacityMah("full_design"); });
        if (!energy || !charge || !(*charge > 0.0)) {
            return std::nullopt;
        }
        return *energy / *charge;
    }

    // The present charge, stated as the full capacity is (charge_now, or energy_now at the
    // design voltage): at the present voltage it would read a few per cent off the level beside it.
    std::optional<double> chargeNowMah() const {
        return sum([](const Battery& b) { return b.capacityMah("now"); });
    }

    // The energy left in µWh: energy_now, or charge_now at the present voltage, the voltage the
    // present power of a charge-reporting battery is stated at, so that the one over the other is
    // the charge over the current.
    std::optional<double> presentEnergyUwh() const {
        return sum([](const Battery& b) { return b.presentEnergyUwh(); });
    }
    // The power in µW, negative while the batteries give more than they take; it needs no
    // present voltage where the driver reports power_now.
    std::optional<double> presentPowerUw() const {
        return sum([&](const Battery& b) -> std::optional<double> {
            const auto uw = b.powerUw();
            if (!uw) {
                return std::nullopt;
            }
            return discharging(b) ? -*uw : *uw;
        });
    }

    // Current in mA, negative while the batteries give more than they take.
    std::optional<double> amperageMa() const {
        const auto uv = presentMicrovolts();
        return sum([&](const Battery& b) -> std::optional<double> {
            const auto ma = b.currentMaAt(uv);
            if (!ma) {
                return std::nullopt;
            }
            return discharging(b) ? -*ma : *ma;
        });
    }

    // The driver's own estimate where one battery states it (ACPI batteries never do);
    // otherwise the present energy over the power drawn.
    std::optional<std::int64_t> minutesToEmpty() const {
        if (!anyStatus("Discharging")) {
            return std::nullopt;
        }
        if (list.size() == 1) {
            if (auto minutes = first().minutesFrom("time_to_empty_now")) {
                return minutes;
            }
        }
        const auto energy = presentEnergyUwh();
        const auto power = presentPowerUw();
        if (!energy || !power || !(*power < 0.0)) {
            return std::nullopt;
        }
        const double minutes = std::floor(*energy / -*power * 60.0);
        if (!(minutes >= 0.0 && minutes < 1.0e9)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(minutes);
    }
    // Only the driver knows how the charge will taper, and only for one battery.
    std::optional<std::int64_t> minutesToFull() const {
        if (list.size() != 1 || !anyStatus("Charging")) {
            return std::nullopt;
        }
        return first().minutesFrom("time_to_full_now");
    }
};

std::optional<PowerSourceValue> rounded(const std::optional<double>& value) {
    if (!value) {
        return std::nullopt;
    }
    if (const auto integer = roundedInteger(*value)) {
        return PowerSourceValue(*integer);
    }
    return std::nullopt;
}

using Producer = std::optional<PowerSourceValue> (*)(const Batteries&);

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

// The power-source description of the batteries.
//   "Is Charged"          every battery's status is "Full"
//   "Power Source State"  "Battery Power" while a battery discharges or when adapters exist and
//                         none is online, else "AC Power"
//   "Current Capacity"    capacity (percent); of several batteries, their present energy over
//                         their full energy; "Max Capacity" is then 100
//   "Time to Empty"       time_to_empty_now (s), else energy over power, in minutes, only while
//                         discharging
//   "Time to Full Charge" time_to_full_now (s) in minutes, only while charging
// The battery service's properties.
//   "AppleRawCurrentCapacity"  charge_now µAh, or energy_now µWh at voltage_min_design, in mAh
//   "AppleRawMaxCapacity"      charge_full, or energy_full at voltage_min_design, in mAh
//   "DesignCapacity"           charge_full_design / energy_full_design, likewise
//   "DesignVoltage"            voltage_min_design µV in mV (what DesignCapacity is stated at)
//   "Voltage"                  voltage_now µV in mV, absent unless positive
//   "Amperage"                 |current_now| µA (or power_now / voltage_now) in mA, negative
//                              while discharging
//   "PresentPower"             |power_now| µW (or |current_now| × voltage_now) in mW, negative
//                              while discharging
//   "PresentEnergy"            energy_now µWh (or charge_now × voltage_now) in mWh
//   "IsCharging"               a battery's status is "Charging" and none is "Discharging"
//   "CycleCount"               cycle_count
//   "Temperature"              temp (0.1 °C) in 0.01 °C
//   "Serial"                   serial_number
//   "DeviceName"               model_name
// The adapter's details: "Watts" from voltage_max × current_max, "Name" from model_name.
const std::array<KeyMapping, 6> kDescriptionKeys{{
    {"Is Charged",
     [](const Batteries& b) -> std::optional<PowerSourceValue> {
         if (!b.hasStatus()) {
             return std::nullopt;
         }
         return PowerSourceValue(std::all_of(b.list.begin(), b.list.end(), [](const Battery& x) {
             return x.status() == std::optional<std::string>("Full");
         }));
     }},
    {"Power Source State",
     [](const Batteries& b) -> std::optional<PowerSourceValue> {
         return PowerSourceValue(std::string(b.onBatteryPower() ? "Battery Power" : "AC Power"));
     }},
    {"Current Capacity", [](const Batteries& b) { return rounded(b.levelPercent()); }},
    {"Max Capacity",
     [](const Batteries& b) -> std::optional<PowerSourceValue> {
         if (!b.levelPercent()) {
             return std::nullopt;
         }
         return PowerSourceValue(std::int64_t{100});
     }},
    {"Time to Empty", [](const Batteries& b) { return wrap(b.minutesToEmpty()); }},
    {"Time to Full Charge", [](const Batteries& b) { return wrap(b.minutesToFull()); }},
}};

const std::array<KeyMapping, 13> kServiceKeys{{
    {"AppleRawCurrentCapacity", [](const Batteries& b) { return rounded(b.chargeNowMah()); }},
    {"AppleRawMaxCapacity",
     [](const Batteries& b) {
         return rounded(b.sum([](const Battery& x) { return x.capacityMah("full"); }));
     }},
    {"DesignCapacity",
     [](const Batteries& b) {
         return rounded(b.sum([](const Battery& x) { return x.capacityMah("full_design"); }));
     }},
    {"DesignVoltage", [](const Batteries& b) { return rounded(b.designMillivolts()); }},
    {"Voltage",
     [](const Batteries& b) {
         const auto uv = b.presentMicrovolts();
         return rounded(uv ? std::optional<double>(*uv / 1000.0) : std::nullopt);
     }},
    {"Amperage", [](const Batteries& b) { return rounded(b.amperageMa()); }},
    {"PresentPower",
     [](const Batteries& b) {
         const auto uw = b.presentPowerUw();
         return rounded(uw ? std::optional<double>(*uw / 1000.0) : std::nullopt);
     }},
    {"PresentEnergy",
     [](const Batteries& b) {
         const auto uwh = b.presentEnergyUwh();
         return rounded(uwh ? std::optional<double>(*uwh / 1000.0) : std::nullopt);
     }},
    {"IsCharging",
     [](const Batteries& b) -> std::optional<PowerSourceValue> {
         if (!b.hasStatus()) {
             return std::nullopt;
         }
         // One battery charging while another gives power is a machine on battery.
         return PowerSourceValue(b.anyStatus("Charging") && !b.anyStatus("Discharging"));
     }},
    {"CycleCount", [](const Batteries& b) { return wrap(b.first().integer("cycle_count")); }},
    {"Temperature",
     [](const Batteries& b) -> std::optional<PowerSourceValue> {
         const auto tenths = b.first().integer("temp");
         if (!tenths || *tenths > INT64_MAX / 10 || *tenths < INT64_MIN / 10) {
             return std::nullopt;
         }
         return PowerSourceValue(*tenths * 10);
     }},
    {"Serial", [](const Batteries& b) { return wrap(b.first().supply->text("serial_number")); }},
    {"DeviceName", [](const Batteries& b) { return wrap(b.first().supply->text("model_name")); }},
}};

template <std::size_t N>
void fill(PowerSourceDictionary& out, const std::array<KeyMapping, N>& table,
          const Batteries& batteries) {
    for (const auto& mapping : table) {
        if (auto value = mapping.produce(batteries)) {
            out.emplace(mapping.key, std::move(*value));
        }
    }
}

// The present batteries of the system, `first` (when given) leading.
Batteries batteriesOf(const std::vector<Supply>& supplies, const Supply* first = nullptr) {
    Batteries batteries;
    if (first != nullptr) {
        batteries.list.push_back({first});
    }
    for (const auto& supply : supplies) {
        if (supply.isBattery() && &supply != first) {
            batteries.list.push_back({&supply});
        }
        if (supply.isAdapter()) {
            batteries.hasAdapter = true;
            batteries.adapterOnline = batteries.adapterOnline || supply.isOnline();
        }
    }
    return batteries;
}

std::optional<std::int64_t> adapterWatts(const Supply& adapter) {
    const auto uv = adapter.integer("voltage_max");
    const auto ua = adapter.integer("current_max");
    if (!uv || !ua || *uv <= 0 || *ua <= 0) {
        return std::nullopt;
    }
    const double watts = static_cast<double>(*uv) * static_cast<double>(*ua) / 1.0e12;
    if (watts > reading_bounds::kAdapterW) {
        adapter.reject("rating", "voltage_max × current_max comes to " + std::to_string(watts) +
                                     " W, more than an adapter gives");
        return std::nullopt;
    }
    return roundedInteger(watts);
}

} // namespace

struct SysfsPowerSources::Reading {
    bool listed = false;
    std::optional<std::vector<Supply>> supplies;
};

struct SysfsPowerSources::Rejections : power_sources_detail::Rejections {};

namespace {

// The supplies as the open reading holds them (listed at its first use), else listed afresh
// into `fresh`.
const std::optional<std::vector<Supply>>& suppliesOf(SysfsPowerSources::Reading* reading,
                                                     const std::string& root,
                                                     std::optional<std::vector<Supply>>& fresh,
                                                     power_sources_detail::Rejections* rejections,
                                                     HeldFiles& files) {
    if (reading == nullptr) {
        fresh = listSupplies(root, rejections, files);
        return fresh;
    }
    if (!reading->listed) {
        reading->supplies = listSupplies(root, rejections, files);
        reading->listed = true;
    }
    return reading->supplies;
}

} // namespace

SysfsPowerSources::SysfsPowerSources(std::string sysRoot)
    : supplyRoot_((fs::path(std::move(sysRoot)) / "class" / "power_supply").string()),
      rejections_(std::make_unique<Rejections>()), files_(std::make_unique<HeldFiles>()) {}

std::vector<std::string> SysfsPowerSources::takeRejectedReadings() {
    return std::exchange(rejections_->pending, {});
}

SysfsPowerSources::~SysfsPowerSources() = default;

void SysfsPowerSources::beginReading() {
    reading_ = std::make_unique<Reading>();
}

void SysfsPowerSources::endReading() {
    reading_.reset();
}

std::optional<std::vector<PowerSourceDictionary>> SysfsPowerSources::powerSourceDescriptions() {
    std::optional<std::vector<Supply>> fresh;
    const auto& supplies =
        suppliesOf(reading_.get(), supplyRoot_, fresh, rejections_.get(), *files_);
    if (!supplies) {
        return std::nullopt;
    }
    std::vector<PowerSourceDictionary> descriptions;
    const auto batteries = batteriesOf(*supplies);
    if (!batteries.list.empty()) {
        PowerSourceDictionary description;
        fill(description, kDescriptionKeys, batteries);
        descriptions.push_back(std::move(description));
    }
    return descriptions;
}

std::optional<PowerSourceDictionary> SysfsPowerSources::externalPowerAdapterDetails() {
    std::optional<std::vector<Supply>> fresh;
    const auto& supplies =
        suppliesOf(reading_.get(), supplyRoot_, fresh, rejections_.get(), *files_);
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
    std::optional<std::vector<Supply>> fresh;
    const auto& supplies =
        suppliesOf(reading_.get(), supplyRoot_, fresh, rejections_.get(), *files_);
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
    std::optional<std::vector<Supply>> fresh;
    const auto& supplies =
        suppliesOf(reading_.get(), supplyRoot_, fresh, rejections_.get(), *files_);
    if (!supplies) {
        return properties;
    }
    const auto it = std::find_if(supplies->begin(), supplies->end(),
                                 [&](const Supply& s) { return s.name == service; });
    if (it == supplies->end() || !it->isBattery()) {
        return properties;
    }
    fill(properties, kServiceKeys, batteriesOf(*supplies, &*it));
    return properties;
}

} // namespace voltaro
