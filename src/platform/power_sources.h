#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace voltaro {

class HeldFiles;

// A value of a power-source dictionary. The readers take each key only with the type they expect.
using PowerSourceValue = std::variant<bool, std::int64_t, double, std::string>;
using PowerSourceDictionary = std::map<std::string, PowerSourceValue, std::less<>>;

// The machine's power sources and its battery: the description of every internal power source
// ("Is Charged", "Power Source State", "Current Capacity", "Max Capacity", "Time to Empty",
// "Time to Full Charge"), the connected adapter's details ("Watts", "Name") and the properties of
// the battery service ("AppleRawCurrentCapacity", "Voltage", "Amperage", …).
class PowerSources {
public:
    virtual ~PowerSources() = default;
    // One description per internal power source, in a stable order; an empty list on a machine
    // without a battery, absent when the power-source information cannot be read at all.
    virtual std::optional<std::vector<PowerSourceDictionary>> powerSourceDescriptions() = 0;
    // The connected external adapter, or absent when none is connected.
    virtual std::optional<PowerSourceDictionary> externalPowerAdapterDetails() = 0;
    // The battery service as an opaque handle, or absent when the machine has none.
    virtual std::optional<std::string> findBatteryService() = 0;
    // The battery service's current properties; an empty dictionary when it cannot be read.
    virtual PowerSourceDictionary batteryServiceProperties(const std::string& service) = 0;

    // The calls between beginReading() and endReading() answer from one reading of the sources
    // (one sample's worth); outside, each call reads afresh.
    virtual void beginReading() {}
    virtual void endReading() {}

    // What was read since the last call that no battery or adapter can give (and so was taken
    // as not measured), each reading told once for the life of the sources.
    virtual std::vector<std::string> takeRejectedReadings() { return {}; }
};

// Holds a reading of the power sources open for its scope.
class PowerSourcesReading {
public:
    explicit PowerSourcesReading(PowerSources& sources) : sources_(sources) {
        sources_.beginReading();
    }
    ~PowerSourcesReading() { sources_.endReading(); }
    PowerSourcesReading(const PowerSourcesReading&) = delete;
    PowerSourcesReading& operator=(const PowerSourcesReading&) = delete;

private:
    PowerSources& sources_;
};

// /sys/class/power_supply under a given /sys root. Batteries are the supplies of type "Battery"
// that power the system (a peripheral's battery has the scope "Device") and are present;
// adapters are the other supplies of system scope ("Mains", "USB", …). A machine with several
// batteries has one power source: one description and one service whose figures cover them all.
// Every key is mapped from sysfs in one table in power_sources.cpp.
class SysfsPowerSources final : public PowerSources {
public:
    explicit SysfsPowerSources(std::string sysRoot = "/sys");

    std::optional<std::vector<PowerSourceDictionary>> powerSourceDescriptions() override;
    std::optional<PowerSourceDictionary> externalPowerAdapterDetails() override;
    // The first battery in name order, e.g. "BAT0"; its properties are those of all batteries
    // together, with the identity keys (serial, name, cycles, temperature) of this one.
    std::optional<std::string> findBatteryService() override;
    PowerSourceDictionary batteryServiceProperties(const std::string& service) override;
    // A reading lists the folder once and reads each supply's file once.
    void beginReading() override;
    void endReading() override;
    // A reading outside what a battery or adapter gives (bounds in platform/reading_bounds.h) is
    // absent from every key it feeds.
    std::vector<std::string> takeRejectedReadings() override;

    ~SysfsPowerSources() override;
    // The folder's listing as one reading holds it.
    struct Reading;
    struct Rejections;

private:
    std::string supplyRoot_;
    std::unique_ptr<Reading> reading_;
    std::unique_ptr<Rejections> rejections_;
    // Each supply's attributes, held open from reading to reading.
    std::unique_ptr<HeldFiles> files_;
};

} // namespace voltaro
