#include "platform/power_sources.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

const fs::path kPowerSupplyFixtures = fs::path(VOLTARO_FIXTURES_DIR) / "sys";

using Dict = PowerSourceDictionary;
using I = std::int64_t;
using S = std::string;

SysfsPowerSources sources(const char* fixture) {
    return SysfsPowerSources((kPowerSupplyFixtures / fixture).string());
}

struct Scenario {
    const char* fixture;
    std::vector<Dict> descriptions;
    std::optional<Dict> adapter;
    std::optional<std::string> service;
    Dict properties;
};

TEST(SysfsPowerSources, MapsEachLaptopBatteryOntoTheKeys) {
    const Scenario scenarios[] = {
        // energy_* in µWh: the present energy and the capacities in mAh at the design voltage
        // (2932 of 4476 mAh is the 65 % beside them); power_now gives the current and, with no
        // time_to_empty_now as on
        // every ACPI battery, the time to empty (33.95 Wh at 7.385 W).
        {"battery-energy",
         {Dict{{"Is Charged", false},
               {"Power Source State", S("Battery Power")},
               {"Current Capacity", I{65}},
               {"Max Capacity", I{100}},
               {"Time to Empty", I{275}}}},
         std::nullopt,
         "BAT0",
         Dict{{"AppleRawCurrentCapacity", I{2932}},
              {"AppleRawMaxCapacity", I{4476}},
              {"DesignCapacity", I{4922}},
              {"DesignVoltage", I{11580}},
              {"Voltage", I{11874}},
              {"Amperage", I{-622}},
              {"PresentPower", I{-7385}},
              {"PresentEnergy", I{33950}},
              {"IsCharging", false},
              {"CycleCount", I{187}},
              {"Serial", S("2345")},
              {"DeviceName", S("5B10W13975")}}},
        // charge_* only, no power_now, a driver that reports a negative current while discharging.
        {"battery-charge",
         {Dict{{"Is Charged", false},
               {"Power Source State", S("Battery Power")},
               {"Current Capacity", I{60}},
               {"Max Capacity", I{100}},
               {"Time to Empty", I{98}}}},
         std::nullopt,
         "BAT1",
         Dict{{"AppleRawCurrentCapacity", I{2052}},
              {"AppleRawMaxCapacity", I{3420}},
              {"DesignCapacity", I{3950}},
              {"DesignVoltage", I{15400}},
              {"Voltage", I{15912}},
              {"Amperage", I{-1254}},
              // 1.254 A and 2052 mAh at the present 15.912 V.
              {"PresentPower", I{-19954}},
              {"PresentEnergy", I{32651}},
              {"IsCharging", false},
              {"CycleCount", I{412}},
              {"Temperature", I{3120}},
              {"Serial", S("3867")},
              {"DeviceName", S("DELL 7FHHV1")}}},
        // Charging on AC: a positive current and the time to full.
        {"battery-charging",
         {Dict{{"Is Charged", false},
               {"Power Source State", S("AC Power")},
               {"Current Capacity", I{62}},
               {"Max Capacity", I{100}},
               {"Time to Full Charge", I{49}}}},
         Dict{},
         "BAT0",
         Dict{{"AppleRawCurrentCapacity", I{2810}},
              {"AppleRawMaxCapacity", I{4480}},
              {"DesignCapacity", I{4800}},
              {"DesignVoltage", I{11520}},
              {"Voltage", I{12943}},
              {"Amperage", I{2103}},
              {"PresentPower", I{27219}},
              {"PresentEnergy", I{36370}},
              {"IsCharging", true},
              {"CycleCount", I{88}},
              {"Serial", S("1F2A")},
              {"DeviceName", S("L19M3PF4")}}},
        // Full on a 65 W USB-C adapter, with neither power_now nor current_now.
        {"battery-full-usbc",
         {Dict{{"Is Charged", true},
               {"Power Source State", S("AC Power")},
               {"Current Capacity", I{100}},
               {"Max Capacity", I{100}}}},
         Dict{{"Watts", I{65}}},
         "BAT0",
         Dict{{"AppleRawCurrentCapacity", I{4857}},
              {"AppleRawMaxCapacity", I{4857}},
              {"DesignCapacity", I{4935}},
              {"DesignVoltage", I{11550}},
              {"Voltage", I{13130}},
              {"PresentEnergy", I{56100}},
              {"IsCharging", false},
              {"CycleCount", I{31}},
              {"Serial", S("6041")},
              {"DeviceName", S("5B10W51867")}}},
        // Two batteries are one: BAT0 idle at 22.8 of 24 Wh, BAT1 at 5.63 of 70 Wh drawing 12 W.
        // The level is weighted by full energy, the charges are summed at each one's design
        // voltage, the currents at the mean present voltage (11.75 V), the time to empty is 28.43
        // Wh over 12 W; the identity keys
        // are the first battery's.
        {"battery-two",
         {Dict{{"Is Charged", false},
               {"Power Source State", S("Battery Power")},
               {"Current Capacity", I{30}},
               {"Max Capacity", I{100}},
               {"Time to Empty", I{142}}}},
         std::nullopt,
         "BAT0",
         Dict{{"AppleRawCurrentCapacity", I{2511}},
              {"AppleRawMaxCapacity", I{8576}},
              {"DesignCapacity", I{8765}},
              // 96.05 Wh of design energy over 8765 mAh.
              {"DesignVoltage", I{10958}},
              {"Voltage", I{11750}},
              {"Amperage", I{-1021}},
              {"PresentPower", I{-12000}},
              {"PresentEnergy", I{28430}},
              {"IsCharging", false},
              {"CycleCount", I{140}},
              {"Serial", S("1234")},
              {"DeviceName", S("01AV421")}}},
        // A charger that cannot keep up: online, yet the battery gives 6 W. The machine runs
        // on its battery.
        {"battery-discharging-on-mains",
         {Dict{{"Is Charged", false},
               {"Power Source State", S("Battery Power")},
               {"Current Capacity", I{65}},
               {"Max Capacity", I{100}},
               {"Time to Empty", I{339}}}},
         Dict{},
         "BAT0",
         Dict{{"AppleRawCurrentCapacity", I{2932}},
              {"AppleRawMaxCapacity", I{4476}},
              {"DesignCapacity", I{4922}},
              {"DesignVoltage", I{11580}},
              {"Voltage", I{11874}},
              {"Amperage", I{-505}},
              {"PresentPower", I{-6000}},
              {"PresentEnergy", I{33950}},
              {"IsCharging", false},
              {"CycleCount", I{187}},
              {"Serial", S("2345")},
              {"DeviceName", S("5B10W13975")}}},
        // A mouse battery is not a power source of the machine.
        {"desktop-no-battery", {}, std::nullopt, std::nullopt, Dict{}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.fixture);
        auto power = sources(s.fixture);
        EXPECT_EQ(power.powerSourceDescriptions(), s.descriptions);
        EXPECT_EQ(power.externalPowerAdapterDetails(), s.adapter);
        const auto service = power.findBatteryService();
        EXPECT_EQ(service, s.service);
        if (service) {
            EXPECT_EQ(power.batteryServiceProperties(*service), s.properties);
        }
    }
}

class SupplyTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "voltaro-psu-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(root_); }
    void copy(const char* fixture) {
        fs::copy(kPowerSupplyFixtures / fixture, root_, fs::copy_options::recursive);
    }
    void set(const std::string& supply, const std::string& attribute, const std::string& value) {
        const fs::path dir = root_ / "class" / "power_supply" / supply;
        fs::create_directories(dir);
        std::ofstream(dir / attribute) << value << '\n';
    }
    void remove(const std::string& supply, const std::string& attribute) {
        fs::remove(root_ / "class" / "power_supply" / supply / attribute);
    }
    SysfsPowerSources power() const { return SysfsPowerSources(root_.string()); }

    fs::path root_;
};

TEST_F(SupplyTree, DirectionOfTheCurrentFollowsTheStatus) {
    copy("battery-charge");
    struct Case {
        const char* status;
        const char* adapterOnline;
        std::int64_t amperage;
    } cases[] = {
        {"Discharging", "0", -1254}, {"Charging", "1", 1254}, {"Full", "1", 1254},
        {"Not charging", "1", 1254}, {"Unknown", "0", -1254}, {"Unknown", "1", 1254},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " / adapter " + c.adapterOnline);
        set("BAT1", "status", c.status);
        set("ACAD", "online", c.adapterOnline);
        for (const char* current : {"-1254000", "1254000"}) {
            set("BAT1", "current_now", current);
            const auto properties = power().batteryServiceProperties("BAT1");
            ASSERT_TRUE(properties.contains("Amperage"));
            EXPECT_EQ(std::get<std::int64_t>(properties.at("Amperage")), c.amperage);
        }
    }
}

// A UPS is not one of the machine's adapters: one that runs on its own battery (offline) does not
// put a machine with a full battery on battery, and it never stands for the adapter.
TEST_F(SupplyTree, AnOfflineUpsIsNotAMachineOnBattery) {
    copy("battery-full-usbc");
    for (const char* adapter :
         {"AC", "ucsi-source-psy-USBC000:001", "ucsi-source-psy-USBC000:002"}) {
        fs::remove_all(root_ / "class" / "power_supply" / adapter);
    }
    set("BAT0", "status", "Full");
    set("ups0", "type", "UPS");
    set("ups0", "online", "0");
    const auto description = power().powerSourceDescriptions()->at(0);
    EXPECT_EQ(description.at("Power Source State"), PowerSourceValue(S("AC Power")));
    EXPECT_EQ(power().externalPowerAdapterDetails(), std::nullopt);
    set("ups0", "online", "1");
    EXPECT_EQ(power().externalPowerAdapterDetails(), std::nullopt);
    // A mains supply offline still is.
    set("AC", "type", "Mains");
    set("AC", "online", "0");
    EXPECT_EQ(power().powerSourceDescriptions()->at(0).at("Power Source State"),
              PowerSourceValue(S("Battery Power")));
}

// One reading answers every call from one listing and one read of each file: what changes
// meanwhile shows in the next reading, and the reading's answers equal fresh ones of its moment.
TEST_F(SupplyTree, AReadingAnswersEveryCallFromOneReadOfTheFolder) {
    copy("battery-energy");
    auto sources = power();
    const auto freshDescriptions = sources.powerSourceDescriptions();
    const auto freshProperties = sources.batteryServiceProperties("BAT0");
    const auto freshAdapter = sources.externalPowerAdapterDetails();
    {
        PowerSourcesReading reading(sources);
        EXPECT_EQ(sources.powerSourceDescriptions(), freshDescriptions);
        set("BAT0", "energy_now", "10000000");
        set("AC", "online", "1");
        set("BAT1", "type", "Battery");
        EXPECT_EQ(sources.batteryServiceProperties("BAT0"), freshProperties);
        EXPECT_EQ(sources.externalPowerAdapterDetails(), freshAdapter);
        EXPECT_EQ(sources.powerSourceDescriptions(), freshDescriptions);
    }
    PowerSourcesReading next(sources);
    EXPECT_NE(sources.batteryServiceProperties("BAT0"), freshProperties);
    EXPECT_NE(sources.externalPowerAdapterDetails(), freshAdapter);
}

TEST_F(SupplyTree, ASupplyThatLeavesAndComesBackIsReadAsItIsNow) {
    copy("battery-energy");
    auto sources = power();
    set("AC", "online", "1");
    set("AC", "model_name", "First");
    ASSERT_TRUE(sources.externalPowerAdapterDetails().has_value());
    EXPECT_EQ(std::get<std::string>(sources.externalPowerAdapterDetails()->at("Name")), "First");

    fs::remove_all(root_ / "class" / "power_supply" / "AC");
    EXPECT_EQ(sources.externalPowerAdapterDetails(), std::nullopt);

    // Another adapter under the same name.
    set("AC", "type", "Mains");
    set("AC", "online", "1");
    set("AC", "model_name", "Second");
    ASSERT_TRUE(sources.externalPowerAdapterDetails().has_value());
    EXPECT_EQ(std::get<std::string>(sources.externalPowerAdapterDetails()->at("Name")), "Second");

    // A battery attribute replaced whole, as a script plays a laptop.
    const fs::path level = root_ / "class" / "power_supply" / "BAT0" / "capacity";
    const auto before = sources.powerSourceDescriptions();
    std::ofstream(level.string() + ".tmp") << "3\n";
    fs::rename(level.string() + ".tmp", level);
    const auto after = sources.powerSourceDescriptions();
    ASSERT_TRUE(after && after->size() == 1);
    EXPECT_EQ(std::get<std::int64_t>(after->front().at("Current Capacity")), 3);
    EXPECT_NE(after, before);
}

TEST_F(SupplyTree, PowerStateWithoutAdapterFollowsTheBattery) {
    copy("battery-energy");
    fs::remove_all(root_ / "class" / "power_supply" / "AC");
    const auto state = [&] {
        return std::get<std::string>(
            power().powerSourceDescriptions()->at(0).at("Power Source State"));
    };
    EXPECT_EQ(state(), "Battery Power");
    set("BAT0", "status", "Not charging");
    EXPECT_EQ(state(), "AC Power");
}

TEST(SysfsPowerSources, OneBatteryDischargingIsOnBatteryWhileAnotherCharges) {
    // Mains online, BAT0 charging, BAT1 giving 12 W.
    auto power = sources("battery-two-one-charging");
    EXPECT_EQ(power.powerSourceDescriptions()->at(0).at("Power Source State"),
              PowerSourceValue(S("Battery Power")));
    EXPECT_EQ(power.batteryServiceProperties("BAT0").at("IsCharging"), PowerSourceValue(false));
}

TEST_F(SupplyTree, TimesOnlyInTheirDirection) {
    copy("battery-charge");
    set("BAT1", "time_to_full_now", "1200");
    auto description = power().powerSourceDescriptions()->at(0);
    EXPECT_EQ(description.count("Time to Empty"), 1u);
    EXPECT_EQ(description.count("Time to Full Charge"), 0u);
    set("BAT1", "status", "Charging");
    description = power().powerSourceDescriptions()->at(0);
    EXPECT_EQ(description.count("Time to Empty"), 0u);
    EXPECT_EQ(description.at("Time to Full Charge"), PowerSourceValue(std::int64_t{20}));
}

TEST_F(SupplyTree, CapacitiesInEnergyDoNotDriftWithTheVoltage) {
    copy("battery-energy");
    // The same 57 Wh battery at three voltages: its capacities and its present charge stay, and
    // the present charge over the full one is the level shown beside them.
    for (const char* voltage : {"11874000", "11800000", "10600000"}) {
        SCOPED_TRACE(voltage);
        set("BAT0", "voltage_now", voltage);
        const auto properties = power().batteryServiceProperties("BAT0");
        EXPECT_EQ(properties.at("DesignCapacity"), PowerSourceValue(std::int64_t{4922}));
        EXPECT_EQ(properties.at("AppleRawMaxCapacity"), PowerSourceValue(std::int64_t{4476}));
        EXPECT_EQ(properties.at("AppleRawCurrentCapacity"), PowerSourceValue(std::int64_t{2932}));
        const auto level =
            std::get<std::int64_t>(power().powerSourceDescriptions()->at(0).at("Current Capacity"));
        // The driver's whole percent of 33.95 of 51.83 Wh (65.5 %).
        EXPECT_NEAR(2932.0 * 100.0 / 4476.0, static_cast<double>(level), 1.0);
    }
}

TEST_F(SupplyTree, TimeToEmptyFromTheDriverOrFromEnergyAndPower) {
    copy("battery-charge");
    const auto minutes = [&]() -> std::optional<PowerSourceValue> {
        const auto description = power().powerSourceDescriptions()->at(0);
        const auto it = description.find("Time to Empty");
        if (it == description.end()) {
            return std::nullopt;
        }
        return it->second;
    };
    // The driver's estimate wins where it gives one.
    EXPECT_EQ(minutes(), PowerSourceValue(std::int64_t{98}));
    // Charge over current: 2.052 Ah at 1.254 A.
    remove("BAT1", "time_to_empty_now");
    EXPECT_EQ(minutes(), PowerSourceValue(std::int64_t{98}));
    // Nothing drawn, no present voltage to turn charge into energy, or not discharging: no time.
    set("BAT1", "current_now", "0");
    EXPECT_EQ(minutes(), std::nullopt);
    set("BAT1", "current_now", "-1254000");
    set("BAT1", "voltage_now", "0");
    EXPECT_EQ(minutes(), std::nullopt);
    set("BAT1", "voltage_now", "15912000");
    set("BAT1", "status", "Not charging");
    EXPECT_EQ(minutes(), std::nullopt);
}

TEST_F(SupplyTree, SeveralBatteriesHaveTheLevelOfTheirEnergyWhereverItIsKnown) {
    struct Case {
        const char* what;
        const char* fixture;
        std::vector<const char*> removedFromBAT1;
        std::int64_t level;
    } cases[] = {
        // 22.8 + 5.63 of 24 + 70 Wh.
        {"both state their energies", "battery-two", {}, 30},
        // BAT1's 8 % of its full energy is its 5.63 Wh: 28.43 of 94.4 Wh.
        {"one without energy_full", "battery-two", {"energy_full"}, 30},
        // 38 of 50 Wh and 7.2 Wh at 72 % (10 Wh): 45.2 of 60 Wh, where the mean of the two
        // levels is 74.
        {"one without energy_full, close levels", "battery-two-one-without-full", {}, 75},
        // Nothing but the levels: each battery counts the same, (95 + 8) / 2.
        {"levels only", "battery-two", {"energy_full", "energy_now"}, 52},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "class");
        copy(c.fixture);
        for (const char* attribute : c.removedFromBAT1) {
            remove("BAT1", attribute);
        }
        const auto description = power().powerSourceDescriptions()->at(0);
        EXPECT_EQ(description.at("Current Capacity"), PowerSourceValue(c.level));
    }
    // A sum without BAT1's capacity would be a wrong figure.
    EXPECT_EQ(power().batteryServiceProperties("BAT0").count("AppleRawMaxCapacity"), 0u);
    // An absent second battery leaves the first alone.
    set("BAT1", "present", "0");
    EXPECT_EQ(power().powerSourceDescriptions()->at(0).at("Current Capacity"),
              PowerSourceValue(std::int64_t{95}));
    EXPECT_EQ(power().batteryServiceProperties("BAT0").at("AppleRawMaxCapacity"),
              PowerSourceValue(std::int64_t{2094}));
}

// A driver's reading that no battery or adapter can give is not measured: every key it feeds is
// absent (never a figure made from it), and it is told once.
TEST_F(SupplyTree, AReadingNoBatteryGivesIsNotMeasuredAndToldOnce) {
    struct Case {
        const char* what;
        const char* fixture;
        const char* supply;
        const char* attribute;
        const char* value;
        // Keys of the battery service, then of the description, that the reading feeds.
        std::vector<const char*> properties;
        std::vector<const char*> description;
    } cases[] = {
        {"an unset power register",
         "laptop-discharging",
         "BAT0",
         "power_now",
         "9223372036854775807",
         {"Amperage", "PresentPower"},
         {"Time to Empty"}},
        {"a negative unset power register",
         "laptop-discharging",
         "BAT0",
         "power_now",
         "-9223372036854775807",
         {"Amperage", "PresentPower"},
         {"Time to Empty"}},
        {"kilovolts",
         "laptop-discharging",
         "BAT0",
         "voltage_now",
         "2000000000",
         {"Voltage", "Amperage"},
         {}},
        {"a negative present energy",
         "laptop-discharging",
         "BAT0",
         "energy_now",
         "-5",
         {"AppleRawCurrentCapacity", "PresentEnergy"},
         {"Time to Empty"}},
        {"megawatt-hours",
         "laptop-discharging",
         "BAT0",
         "energy_full",
         "9000000000000",
         {"AppleRawMaxCapacity"},
         {}},
        {"an unset current register",
         "battery-charge",
         "BAT1",
         "current_now",
         "-9223372036854775807",
         {"Amperage", "PresentPower"},
         {}},
        // 90 A is a current some cells give, but not at 15.9 V from a laptop: 1.4 kW.
        {"90 A at 15.9 V",
         "battery-charge",
         "BAT1",
         "current_now",
         "-90000000",
         {"Amperage", "PresentPower"},
         {}},
        // 60 A at 20 V.
        {"a 1.2 kW adapter",
         "battery-full-usbc",
         "ucsi-source-psy-USBC000:001",
         "current_max",
         "60000000",
         {"Watts"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "class");
        copy(c.fixture);
        auto sources = power();
        const auto service = sources.findBatteryService();
        ASSERT_TRUE(service);
        const auto keys = [&] {
            auto keys = sources.batteryServiceProperties(*service);
            const auto descriptions = sources.powerSourceDescriptions();
            keys.insert(descriptions->at(0).begin(), descriptions->at(0).end());
            if (const auto adapter = sources.externalPowerAdapterDetails()) {
                keys.insert(adapter->begin(), adapter->end());
            }
            return keys;
        };
        // Every key is there while the driver reads true.
        const auto before = keys();
        for (const char* key : c.properties) {
            ASSERT_EQ(before.count(key), 1u) << key;
        }
        for (const char* key : c.description) {
            ASSERT_EQ(before.count(key), 1u) << key;
        }
        EXPECT_TRUE(sources.takeRejectedReadings().empty());

        set(c.supply, c.attribute, c.value);
        for (int read = 0; read < 3; ++read) {
            const auto after = keys();
            for (const char* key : c.properties) {
                EXPECT_EQ(after.count(key), 0u) << key;
            }
            for (const char* key : c.description) {
                EXPECT_EQ(after.count(key), 0u) << key;
            }
            // What the reading does not feed stays.
            for (const auto& [key, value] : before) {
                const bool fed = std::any_of(c.properties.begin(), c.properties.end(),
                                             [&](const char* k) { return key == k; }) ||
                                 std::any_of(c.description.begin(), c.description.end(),
                                             [&](const char* k) { return key == k; });
                if (!fed) {
                    EXPECT_EQ(after.count(key), 1u) << key;
                }
            }
        }
        const auto told = sources.takeRejectedReadings();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told.front().find(c.supply), std::string::npos) << told.front();
        EXPECT_TRUE(sources.takeRejectedReadings().empty());
    }
}

TEST_F(SupplyTree, EnergyWithoutAnyVoltageGivesNoCapacities) {
    copy("battery-energy");
    remove("BAT0", "voltage_now");
    auto properties = power().batteryServiceProperties("BAT0");
    EXPECT_EQ(properties.at("AppleRawMaxCapacity"), PowerSourceValue(std::int64_t{4476}));
    EXPECT_EQ(properties.count("Voltage"), 0u);
    EXPECT_EQ(properties.count("Amperage"), 0u);
    remove("BAT0", "voltage_min_design");
    properties = power().batteryServiceProperties("BAT0");
    EXPECT_EQ(properties.count("AppleRawCurrentCapacity"), 0u);
    EXPECT_EQ(properties.count("AppleRawMaxCapacity"), 0u);
    EXPECT_EQ(properties.count("DesignVoltage"), 0u);
    EXPECT_EQ(properties.count("DesignCapacity"), 0u);
}

TEST_F(SupplyTree, AbsentOrEmptyBatteryBayIsNoPowerSource) {
    copy("battery-charging");
    set("BAT0", "present", "0");
    EXPECT_EQ(power().powerSourceDescriptions(), std::vector<Dict>{});
    EXPECT_EQ(power().findBatteryService(), std::nullopt);
}

TEST_F(SupplyTree, ServiceHandleNamesOnlyASupplyFolder) {
    copy("battery-charging");
    for (const char* handle : {"", ".", "..", "../power_supply/BAT0", "BAT9", "AC"}) {
        EXPECT_EQ(power().batteryServiceProperties(handle), Dict{}) << handle;
    }
}

TEST_F(SupplyTree, UnparsableOrUnknownAttributesAreAbsent) {
    copy("battery-charge");
    set("BAT1", "cycle_count", "many");
    set("BAT1", "temp", "");
    set("BAT1", "serial_number", "   ");
    set("BAT1", "voltage_now", "0");
    const auto properties = power().batteryServiceProperties("BAT1");
    EXPECT_EQ(properties.count("CycleCount"), 0u);
    EXPECT_EQ(properties.count("Temperature"), 0u);
    EXPECT_EQ(properties.count("Serial"), 0u);
    // A voltage of 0 would read as 0 Wh remaining and 0 W drawn.
    EXPECT_EQ(properties.count("Voltage"), 0u);
}

TEST(SysfsPowerSourcesMissing, NoSupplyFolderMeansNoInformation) {
    SysfsPowerSources power("/nonexistent-root");
    EXPECT_EQ(power.powerSourceDescriptions(), std::nullopt);
    EXPECT_EQ(power.externalPowerAdapterDetails(), std::nullopt);
    EXPECT_EQ(power.findBatteryService(), std::nullopt);
}

} // namespace
} // namespace voltaro
