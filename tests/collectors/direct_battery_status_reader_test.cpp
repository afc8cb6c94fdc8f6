/*
 * Checks how battery readings are assembled from two kinds of source. The first tests hand the
 * reader dictionaries through a fake whose contents a test edits between readings, which pins down
 * key precedence, type conversion and rejected values. The others run the same reader over sysfs
 * trees, first comparing complete samples with fixtures, then removing or rewriting single
 * attributes in a copy. Expected samples leave unmeasured fields empty, so a figure that appears
 * without a source fails a test just like a wrong one.
 */
#include "collectors/direct_battery_status_reader.h"

#include "support/sys_tree_copy.h"

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {
namespace {

using Dict = PowerSourceDictionary;
using I = std::int64_t;
using S = std::string;

// Power sources given as dictionaries, as the operating system would report them.
struct PowerState {
    // One empty dictionary means that a power source exists but states nothing. An empty list or
    // nullopt means there is no source at all, which the reader answers with no sample.
    std::optional<std::vector<Dict>> descriptions = std::vector<Dict>{Dict{}};
    std::optional<Dict> adapter;
    std::optional<std::string> service = "battery";
    Dict properties;
    int serviceLookups = 0;
};

class FakePowerSources final : public PowerSources {
public:
    // Keeps a reference, so edits a test makes to the state show up in the next reading. The state
    // must outlive the reader that owns this object.
    explicit FakePowerSources(PowerState& state) : state_(state) {}
    std::optional<std::vector<Dict>> powerSourceDescriptions() override {
        return state_.descriptions;
    }
    std::optional<Dict> externalPowerAdapterDetails() override { return state_.adapter; }
    std::optional<std::string> findBatteryService() override {
        ++state_.serviceLookups;
        return state_.service;
    }
    Dict batteryServiceProperties(const std::string& service) override {
        // The reader has to hand back the very name the lookup returned. With no service set this
        // check would fail, so it also catches a request for properties without a battery service.
        EXPECT_EQ(std::optional(service), state_.service);
        return state_.properties;
    }

private:
    PowerState& state_;
};

class BatteryReader : public ::testing::Test {
protected:
    PowerState state_;

    // Builds a new reader for each call, so nothing a reader remembers, such as its service
    // lookup, carries over between the cases of a test.
    std::optional<BatteryStatusSample> read() {
        DirectBatteryStatusReader reader(std::make_unique<FakePowerSources>(state_));
        return reader.sample();
    }
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // and an empty sample returned, so the caller can go on without dereferencing nothing.
    BatteryStatusSample readSome() {
        const auto sample = read();
        EXPECT_TRUE(sample);
        return sample.value_or(BatteryStatusSample{});
    }
    // Gives access to the first dictionary for editing in place. It needs descriptions to hold at
    // least one, as the default state does.
    Dict& description() { return state_.descriptions->front(); }
};

TEST(ResolveLevelPercent, DisplayedCapacitiesFirstThenRawOnes) {
    using O = std::optional<I>;
    // A displayed value with a usable maximum is a ratio, capped at 100. Without a maximum it is
    // taken as a percentage itself, but only between 0 and 100: 80 stays 80, while 150 gives way
    // to the raw pair, 2500 / 5000 = 50 %. The raw value follows the same pattern, except that
    // nothing comes after it, so a raw 150 without a maximum ends at 0.
    struct Case {
        const char* name;
        O displayCurrent, displayMax, rawCurrent, rawMax;
        bool charged;
        double percent;
    } cases[] = {
        {"charged wins", 10, 100, 100, 5000, true, 100},
        {"displayed ratio", 80, 100, std::nullopt, std::nullopt, false, 80},
        {"displayed of 0 maximum", 80, 0, std::nullopt, std::nullopt, false, 80},
        {"displayed without maximum", 80, std::nullopt, std::nullopt, std::nullopt, false, 80},
        {"displayed ratio held at 100", 120, 100, std::nullopt, std::nullopt, false, 100},
        {"displayed 150 falls through", 150, std::nullopt, 2500, 5000, false, 50},
        {"negative displayed falls through", -1, 100, 2500, 5000, false, 50},
        {"raw ratio", std::nullopt, std::nullopt, 2500, 5000, false, 50},
        {"raw ratio held at 100", std::nullopt, std::nullopt, 6000, 5000, false, 100},
        {"raw 150 without maximum", std::nullopt, std::nullopt, 150, 0, false, 0},
        {"raw 40 without maximum", std::nullopt, std::nullopt, 40, std::nullopt, false, 40},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(DirectBatteryStatusReader::resolveLevelPercent(
                             c.displayCurrent, c.displayMax, c.rawCurrent, c.rawMax, c.charged),
                         c.percent)
            << c.name;
    }
}

TEST_F(BatteryReader, NoPowerSourceGivesNothing) {
    // An empty list and a failed query are different answers from the source, but both must lead
    // to no sample and not to a battery at 0 %.
    state_.descriptions = std::vector<Dict>{};
    EXPECT_EQ(read(), std::nullopt);
    state_.descriptions = std::nullopt;
    EXPECT_EQ(read(), std::nullopt);
}

TEST_F(BatteryReader, PowerSourceStateDecidesExternalPower) {
    // The dictionary has no state key here, and a missing state counts as external power.
    EXPECT_TRUE(readSome().externalPowerConnected);
    EXPECT_EQ(readSome().isACPowered, true);
    description()["Power Source State"] = S("Battery Power");
    EXPECT_FALSE(readSome().externalPowerConnected);
    EXPECT_EQ(readSome().isACPowered, false);
    description()["Power Source State"] = I{1}; // mistyped: absent, so AC
    EXPECT_TRUE(readSome().externalPowerConnected);
}

TEST_F(BatteryReader, EnergyFiguresNeedTheVoltage) {
    // Millivolts times milliamperes are divided by 1,000,000: 12000 * 1500 gives 18 W, and 12000
    // mV * 4000 mAh gives 48 Wh. Discharge needs a negative current and no charging flag, so zero
    // or positive current leaves the field empty and does not report 0 W.
    struct Case {
        const char* name;
        Dict properties;
        std::optional<double> dischargeW, remainingWh;
    } cases[] = {
        {"discharging", {{"Voltage", I{12000}}, {"Amperage", I{-1500}}}, 18.0, std::nullopt},
        {"no current", {{"Voltage", I{12000}}, {"Amperage", I{0}}}, std::nullopt, std::nullopt},
        {"charging current",
         {{"Voltage", I{12000}}, {"Amperage", I{800}}},
         std::nullopt,
         std::nullopt},
        {"flagged charging",
         {{"Voltage", I{12000}}, {"Amperage", I{-1500}}, {"IsCharging", true}},
         std::nullopt,
         std::nullopt},
        {"instant amperage stands in",
         {{"Voltage", I{12000}}, {"InstantAmperage", I{-500}}},
         6.0,
         std::nullopt},
        {"remaining",
         {{"Voltage", I{12000}}, {"AppleRawCurrentCapacity", I{4000}}},
         std::nullopt,
         48.0},
        {"nothing remaining",
         {{"Voltage", I{12000}}, {"AppleRawCurrentCapacity", I{0}}},
         std::nullopt,
         std::nullopt},
        {"no voltage",
         {{"Amperage", I{-1500}}, {"AppleRawCurrentCapacity", I{4000}}},
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        state_.properties = c.properties;
        const auto sample = readSome();
        EXPECT_EQ(sample.dischargeWatts, c.dischargeW) << c.name;
        EXPECT_EQ(sample.remainingWh, c.remainingWh) << c.name;
    }
}

TEST_F(BatteryReader, MinutesFromTimeToEmptyWithoutFallingBackOnBadValues) {
    // The time to full is consulted only if the time to empty is absent or not a number. A number
    // that is present but unusable, such as 0, -1 or 65535, gives no minutes, even though 40 is
    // available in the other key.
    struct Case {
        std::optional<PowerSourceValue> toEmpty;
        std::optional<PowerSourceValue> toFull;
        std::optional<I> minutes;
    } cases[] = {
        {I{95}, std::nullopt, 95},
        {I{65535}, I{40}, std::nullopt},
        {I{65534}, I{40}, std::nullopt},
        {I{0}, I{40}, std::nullopt},
        {I{-1}, I{40}, std::nullopt},
        {std::nullopt, I{40}, 40},
        {S("95"), I{40}, 40}, // mistyped: absent
    };
    for (const auto& c : cases) {
        // The dictionary outlives the loop pass, so keys of the previous case have to go first.
        description().clear();
        if (c.toEmpty) {
            description()["Time to Empty"] = *c.toEmpty;
        }
        if (c.toFull) {
            description()["Time to Full Charge"] = *c.toFull;
        }
        EXPECT_EQ(readSome().systemTimeRemainingMinutes, c.minutes);
    }
}

TEST_F(BatteryReader, AdapterDetailsOnlyWhenConnected) {
    auto sample = readSome();
    EXPECT_EQ(sample.adapterWatts, std::nullopt);
    EXPECT_EQ(sample.adapterName, std::nullopt);
    state_.adapter = Dict{{"Watts", I{96}}, {"Name", S("96W USB-C Power Adapter")}};
    sample = readSome();
    EXPECT_EQ(sample.adapterWatts, 96);
    EXPECT_EQ(sample.adapterName, "96W USB-C Power Adapter");
    // Text is not converted for adapter details. This differs from the registry properties, where
    // the text "412" is read as the number 412.
    state_.adapter = Dict{{"Watts", S("96")}};
    EXPECT_EQ(readSome().adapterWatts, std::nullopt);
}

TEST_F(BatteryReader, RegistryFallbacksAndValueTypes) {
    // The properties hold no raw capacity keys, so the plain ones supply the charge figures. The
    // level follows from them because the description states none: 3000 / 6000 is 50 %.
    state_.properties = {
        {"BatterySerialNumber", S("F8Y2")}, {"CurrentCapacity", I{3000}}, {"MaxCapacity", I{6000}}};
    auto sample = readSome();
    EXPECT_EQ(sample.serialNumber, "F8Y2");
    EXPECT_EQ(sample.currentCapacityMah, 3000);
    EXPECT_EQ(sample.maxCapacityMah, 6000);
    EXPECT_DOUBLE_EQ(sample.levelPercent, 50.0);

    // Text must be a whole integer with at most one sign: surrounding blanks, other characters, a
    // sign alone or a value too large for 64 bits make the field empty. A floating-point value
    // loses its fraction, 412.9 to 412, unless it lies outside the integer range, and a boolean is
    // not accepted as a count.
    struct Case {
        PowerSourceValue stored;
        std::optional<I> read;
    } cases[] = {
        {I{412}, 412},
        {S("412"), 412},
        {S("+412"), 412},
        {S("-3"), -3},
        {S(" 412"), std::nullopt},
        {S("412 "), std::nullopt},
        {S("4x"), std::nullopt},
        {S(""), std::nullopt},
        {S("+"), std::nullopt},
        {S("+-3"), std::nullopt},
        {S("99999999999999999999"), std::nullopt},
        {412.9, 412},
        {1e300, std::nullopt},
        {true, std::nullopt},
    };
    for (const auto& c : cases) {
        state_.properties = {{"CycleCount", c.stored}};
        EXPECT_EQ(readSome().cycleCount, c.read);
    }

    // For flags the rule is looser on numbers and stricter on text: a nonzero integer is true, but
    // the text "1" is not.
    const std::pair<PowerSourceValue, bool> flags[] = {
        {true, true}, {false, false}, {I{1}, true}, {I{0}, false}, {0.0, false}, {S("1"), false},
    };
    for (const auto& [stored, charging] : flags) {
        state_.properties = {{"IsCharging", stored}};
        EXPECT_EQ(readSome().isCharging, charging);
    }
}

TEST_F(BatteryReader, ServiceIsLookedUpOnceAndItsAbsenceLeavesRegistryFieldsEmpty) {
    state_.service = std::nullopt;
    // Keys with a space belong to the power source description; the similar ones without a space
    // belong to the battery service, which is missing here. The level therefore comes from 42 /
    // 100 alone.
    description() = {{"Current Capacity", I{42}}, {"Max Capacity", I{100}}};
    // One reader serves the whole loop, because the lookup count is about what a single reader
    // remembers. A lookup that found nothing is remembered too and not repeated.
    DirectBatteryStatusReader reader(std::make_unique<FakePowerSources>(state_));
    for (int i = 0; i < 3; ++i) {
        BatteryStatusSample expected;
        expected.levelPercent = 42;
        expected.externalPowerConnected = true;
        expected.fullyCharged = false;
        expected.isACPowered = true;
        EXPECT_EQ(reader.sample(), expected);
    }
    EXPECT_EQ(state_.serviceLookups, 1);
}

TEST(DirectBatteryStatusReaderOnSysfs, ReadsEachLaptopBattery) {
    const auto sys = std::filesystem::path(VOLTARO_FIXTURES_DIR) / "sys";
    // Sets the fields that the sysfs cases share. What is not assigned afterwards stays empty and
    // is compared as such.
    const auto make = [](double level, bool ac) {
        BatteryStatusSample s;
        s.levelPercent = level;
        s.externalPowerConnected = ac;
        s.isACPowered = ac;
        s.fullyCharged = false;
        return s;
    };
    BatteryStatusSample energy = make(65, false);
    // energy_now and power_now as they are.
    energy.remainingWh = 33.95;
    energy.dischargeWatts = 7.385;
    energy.cycleCount = 187;
    energy.voltageMV = 11874;
    // Current derived from power: 7.385 W / 11.874 V is 0.622 A, negative because the battery is
    // discharging.
    energy.amperageMa = -622;
    // 33.95 Wh / 7.385 W is 4.597 hours or 275.8 minutes, cut to whole minutes.
    energy.systemTimeRemainingMinutes = 275;
    energy.designCapacityMah = 4922;
    energy.designVoltageMV = 11580;
    energy.maxCapacityMah = 4476;
    // Charge figures are taken at the design voltage: 33.95 Wh / 11.58 V is 2932 mAh. The present
    // 11.874 V would give 2859 mAh and make the capacity drift with the voltage.
    energy.currentCapacityMah = 2932;
    energy.serialNumber = "2345";
    energy.deviceName = "5B10W13975";

    BatteryStatusSample charge = make(60, false);
    // The charge and the current at the one present voltage (15.912 V): their quotient is the
    // 98 minutes the charge over the current gives.
    charge.remainingWh = 32.651;
    charge.systemTimeRemainingMinutes = 98;
    // 1254 mA at 15.912 V is 19.953648 W, and 2052 mAh at the same voltage is 32.651424 Wh; both
    // are expected to three decimals.
    charge.dischargeWatts = 19.954;
    charge.cycleCount = 412;
    charge.voltageMV = 15912;
    charge.amperageMa = -1254;
    charge.temperatureCentiC = 3120;
    charge.designCapacityMah = 3950;
    charge.designVoltageMV = 15400;
    charge.maxCapacityMah = 3420;
    charge.currentCapacityMah = 2052;
    charge.serialNumber = "3867";
    charge.deviceName = "DELL 7FHHV1";

    // The discharge figure is left unset on purpose: current flows into the battery, so it must
    // not be reported as power drawn from it.
    BatteryStatusSample charging = make(62, true);
    charging.remainingWh = 36.37;
    charging.isCharging = true;
    charging.systemTimeRemainingMinutes = 49;
    charging.cycleCount = 88;
    charging.voltageMV = 12943;
    charging.amperageMa = 2103;
    charging.designCapacityMah = 4800;
    charging.designVoltageMV = 11520;
    charging.maxCapacityMah = 4480;
    charging.currentCapacityMah = 2810;
    charging.serialNumber = "1F2A";
    charging.deviceName = "L19M3PF4";

    // A full battery at rest has neither a current nor a time remaining, and both must come out
    // empty rather than 0.
    BatteryStatusSample full = make(100, true);
    full.remainingWh = 56.1;
    full.cycleCount = 31;
    full.voltageMV = 13130;
    full.designCapacityMah = 4935;
    full.designVoltageMV = 11550;
    full.maxCapacityMah = 4857;
    full.currentCapacityMah = 4857;
    full.serialNumber = "6041";
    full.deviceName = "5B10W51867";
    full.fullyCharged = true;
    full.adapterWatts = 65;

    // Two batteries read as one: about 30 % and 12 W, not the first battery's 95 % at rest.
    BatteryStatusSample two = make(30, false);
    two.remainingWh = 28.43;
    // The combined figures follow from each other: 28.43 Wh / 12 W is 2.369 hours, 142 whole
    // minutes, and 12 W at 11.75 V is the 1021 mA below.
    two.systemTimeRemainingMinutes = 142;
    two.dischargeWatts = 12.0;
    two.cycleCount = 140;
    two.voltageMV = 11750;
    two.amperageMa = -1021;
    two.designCapacityMah = 8765;
    // 96.05 Wh of design energy over 8765 mAh.
    two.designVoltageMV = 10958;
    two.maxCapacityMah = 8576;
    two.currentCapacityMah = 2511;
    two.serialNumber = "1234";
    two.deviceName = "01AV421";

    // A charger online that cannot keep up: the battery still gives 6 W, so the machine runs
    // on it and that discharge is its total.
    BatteryStatusSample behind = energy;
    behind.dischargeWatts = 6.0;
    behind.amperageMa = -505;
    behind.systemTimeRemainingMinutes = 339;

    // The names are directories below the fixture root. The desktop tree has no battery and must
    // give no sample at all.
    const std::pair<const char*, std::optional<BatteryStatusSample>> cases[] = {
        {"battery-discharging-on-mains", behind},
        {"battery-energy", energy},
        {"battery-charge", charge},
        {"battery-charging", charging},
        {"battery-full-usbc", full},
        {"battery-two", two},
        {"desktop-no-battery", std::nullopt},
    };
    for (const auto& [fixture, expected] : cases) {
        DirectBatteryStatusReader reader(
            std::make_unique<SysfsPowerSources>((sys / fixture).string()));
        EXPECT_EQ(reader.sample(), expected) << fixture;
    }
}

TEST(DirectBatteryStatusReaderOnSysfs, DesignCapacityDoesNotMoveWithThePresentVoltage) {
    // A 60 Wh battery read at three present voltages, with and without its design voltage: the
    // design charge at the design voltage is always 60 Wh, and health stays put.
    for (const bool statesDesignVoltage : {true, false}) {
        SCOPED_TRACE(statesDesignVoltage ? "design voltage" : "no design voltage");
        // Declared inside the outer loop, so the comparison between voltages starts afresh for the
        // passes without a design voltage.
        std::optional<std::int64_t> designMah;
        for (const char* volts : {"10600000", "11400000", "12600000"}) {
            SCOPED_TRACE(volts);
            // A new copy for each voltage keeps the rewritten and removed attributes of one pass
            // out of the next.
            testing::SysTreeCopy tree("laptop-discharging");
            tree.write("class/power_supply/BAT0/voltage_now", volts);
            if (!statesDesignVoltage) {
                std::filesystem::remove(tree.path("class/power_supply/BAT0/voltage_min_design"));
            }
            DirectBatteryStatusReader reader(std::make_unique<SysfsPowerSources>(tree.root()));
            const auto sample = reader.sample();
            // The optionals are checked before they are dereferenced below; a missing one ends the
            // test here.
            ASSERT_TRUE(sample && sample->designCapacityMah && sample->designVoltageMV &&
                        sample->maxCapacityMah);
            // Millivolts times milliampere-hours over 1,000,000 are watt-hours. Capacity is a
            // whole number of mAh, so the product is slightly off: 60 Wh at 11.4 V is 5263 mAh,
            // which multiplies back to 59.998 Wh. The tolerance covers that rounding.
            EXPECT_NEAR(static_cast<double>(*sample->designCapacityMah * *sample->designVoltageMV) /
                            1e6,
                        60.0, 0.01);
            EXPECT_NEAR(static_cast<double>(*sample->maxCapacityMah) /
                            static_cast<double>(*sample->designCapacityMah),
                        0.92, 0.001);
            if (statesDesignVoltage) {
                // On the first pass nothing is stored yet and the value is compared with itself;
                // later passes compare with the stored one. Without a design voltage only the
                // product and the ratio above are pinned down.
                EXPECT_EQ(*sample->designCapacityMah,
                          designMah.value_or(*sample->designCapacityMah));
                EXPECT_EQ(*sample->designVoltageMV, 11400);
                designMah = sample->designCapacityMah;
            }
        }
    }
}

// A battery that states only charges and no level: its level is the present charge over the full
// one, whatever the present voltage, and its time left is the charge over the current.
TEST(DirectBatteryStatusReaderOnSysfs, AChargeOnlyBatteryTakesNoVoltageIntoItsRatios) {
    struct Case {
        std::int64_t chargeNowUah;
        const char* voltageNowUv;
    } const cases[] = {
        {3500000, "14800000"},
        {3500000, "16600000"},
        {4550000, "14800000"},
        {4550000, "16600000"},
    };
    constexpr double kFullUah = 4600000;
    // This has to agree with the current in the copied fixture, because the test does not write
    // that attribute itself.
    constexpr double kCurrentUa = 1254000;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.chargeNowUah) + " uAh at " + c.voltageNowUv + " uV");
        testing::SysTreeCopy tree("battery-charge");
        // Removing the stated level and remaining time forces the reader to work both out from
        // charge and current.
        for (const char* attribute : {"capacity", "time_to_empty_now"}) {
            std::filesystem::remove(tree.path(std::string("class/power_supply/BAT1/") + attribute));
        }
        tree.write("class/power_supply/BAT1/charge_full", "4600000");
        tree.write("class/power_supply/BAT1/charge_now", std::to_string(c.chargeNowUah));
        tree.write("class/power_supply/BAT1/voltage_now", c.voltageNowUv);
        DirectBatteryStatusReader reader(std::make_unique<SysfsPowerSources>(tree.root()));
        const auto sample = reader.sample();
        ASSERT_TRUE(sample && sample->remainingWh && sample->dischargeWatts &&
                    sample->systemTimeRemainingMinutes);
        const double charge = static_cast<double>(c.chargeNowUah);
        // 3,500,000 of 4,600,000 is 76.09 %. Half a point of tolerance accepts a level rounded to
        // a whole percent.
        EXPECT_NEAR(sample->levelPercent, charge / kFullUah * 100.0, 0.5);
        const double hours = charge / kCurrentUa;
        // Energy and power are both taken at the present voltage, so it cancels in the quotient
        // and leaves charge over current. The margin is 1/600 hour, a tenth of a minute, for the
        // rounding of the two figures.
        EXPECT_NEAR(*sample->remainingWh / *sample->dischargeWatts, hours, 1.0 / 600.0);
        // Minutes are cut, not rounded: 4,550,000 / 1,254,000 is 3.628 hours or 217.7 minutes,
        // which must read as 217.
        EXPECT_EQ(*sample->systemTimeRemainingMinutes,
                  static_cast<std::int64_t>(std::floor(hours * 60.0)));
    }
}

// The battery's power stands as far as the driver gives it: power_now without a present voltage,
// and none at all while it discharges, which is still on battery.
TEST(DirectBatteryStatusReaderOnSysfs, ThePowerStandsWithoutAVoltageAndIsNeverExternalPower) {
    // Without a voltage the power still gives the time: 38.64 Wh / 9.87 W is 3.915 hours, 234
    // whole minutes. Without a power figure both fields are empty, even where the voltage is still
    // there.
    struct Case {
        const char* what;
        std::vector<const char*> removed;
        std::optional<double> dischargeW;
        std::optional<std::int64_t> minutes;
    } const cases[] = {
        {"no present voltage", {"voltage_now"}, 9.87, 234},
        {"no power figure", {"power_now"}, std::nullopt, std::nullopt},
        {"neither", {"power_now", "voltage_now"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::SysTreeCopy tree("laptop-discharging");
        for (const char* attribute : c.removed) {
            std::filesystem::remove(tree.path(std::string("class/power_supply/BAT0/") + attribute));
        }
        DirectBatteryStatusReader reader(std::make_unique<SysfsPowerSources>(tree.root()));
        const auto sample = reader.sample();
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->dischargeWatts, c.dischargeW);
        EXPECT_EQ(sample->remainingWh, std::optional<double>(38.64));
        EXPECT_EQ(sample->systemTimeRemainingMinutes, c.minutes);
        EXPECT_EQ(sample->levelPercent, 70.0);
        // A missing discharge figure must not be taken for mains power; the battery state alone
        // keeps these flags false.
        EXPECT_FALSE(sample->externalPowerConnected);
        EXPECT_EQ(sample->isACPowered, std::optional<bool>(false));
        EXPECT_FALSE(sample->isCharging);
    }
}

// A battery attribute that cannot be read (a FIFO in its place, as a hung driver would hold the
// reader) gives that figure as not measured at once, and the next reading, once it reads again,
// has it back.
TEST(DirectBatteryStatusReaderOnSysfs,
     AnAttributeThatCannotBeReadIsNotMeasuredAndTheNextReadGoesOn) {
    struct Case {
        const char* attribute;
        // A plain function pointer suffices because the lambdas below capture nothing.
        bool (*measured)(const BatteryStatusSample&);
    } cases[] = {
        {"power_now", [](const BatteryStatusSample& s) { return s.dischargeWatts.has_value(); }},
        {"cycle_count", [](const BatteryStatusSample& s) { return s.cycleCount.has_value(); }},
        {"voltage_now", [](const BatteryStatusSample& s) { return s.voltageMV.has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        testing::SysTreeCopy tree("laptop-discharging");
        const std::string attribute =
            tree.path(std::string("class/power_supply/BAT0/") + c.attribute);
        // The original text is saved before the file is removed, so that the last step can restore
        // exactly the same value.
        const std::string text =
            tree.firstLine(std::string("class/power_supply/BAT0/") + c.attribute);
        // The same reader makes the readings before, during and after the failure, so anything it
        // wrongly kept from one would show in the next.
        DirectBatteryStatusReader reader(std::make_unique<SysfsPowerSources>(tree.root()));
        const auto whole = reader.sample();
        ASSERT_TRUE(whole && c.measured(*whole));

        std::filesystem::remove(attribute);
        // Opening a FIFO for reading normally waits until someone opens it for writing, which is
        // how an attribute that never answers is imitated.
        ASSERT_EQ(::mkfifo(attribute.c_str(), 0600), 0);
        // Read on another thread, so that a reader that hangs becomes a failed test after the time
        // limit and does not block the whole run.
        auto reading = std::async(std::launch::async, [&reader] { return reader.sample(); });
        if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // A reader held in the open: a writer lets it go, so the test can end.
            const int writer = ::open(attribute.c_str(), O_WRONLY | O_NONBLOCK);
            // A non-blocking open for writing fails when no one has the FIFO open for reading, so
            // there may be no descriptor to close.
            if (writer >= 0) {
                ::close(writer);
            }
            ADD_FAILURE() << "the reading waited on the FIFO";
        }
        // This waits for the thread to finish, so the FIFO must have been released before, as the
        // branch above does.
        const auto blocked = reading.get();
        ASSERT_TRUE(blocked.has_value());
        EXPECT_FALSE(c.measured(*blocked));
        // The failure stays confined to the figure it belongs to: the sample still exists and its
        // level is unchanged.
        EXPECT_EQ(blocked->levelPercent, whole->levelPercent);

        // The FIFO has to go before the text is written back; otherwise the write would go into
        // the pipe and not into a regular file.
        std::filesystem::remove(attribute);
        tree.write(std::string("class/power_supply/BAT0/") + c.attribute, text);
        // The complete sample must match the first one, so neither the empty figure nor anything
        // derived from it lingers.
        EXPECT_EQ(reader.sample(), whole);
    }
}

} // namespace
} // namespace voltaro
