/*
 * Pins down the wording of the details window: how figures are rounded, which unit or phrase is
 * chosen, and what is shown when a figure is missing. The functions under test take plain values
 * or a BatteryRuntimeInfo and return text, tones or rows, so no widget is needed. Most battery
 * tests start from battery() and set just the fields that matter to them. Tables hold the values
 * on either side of a limit, with the input or a case name printed on failure.
 */
#include "ui/charts/details_texts.h"
#include "ui/details/details_battery_texts.h"
#include "viewmodel/battery_runtime_info.h"

#include <gtest/gtest.h>

#include <limits>

namespace voltaro {
namespace {

using namespace DetailsTexts;
using namespace DetailsBatteryTexts;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Hours are not folded into days, so 1440 minutes read 24h 0m; below an hour the hour part is
// dropped, and negative minutes count as zero. For watts the unit is picked before rounding:
// 0.9996 is below 1, so it becomes 1000mW and not 1.0W, and 9.96 is below 10, so it keeps its
// decimal as 10.0W. Less than 0.01 W reads 0W.
TEST(DetailsTexts, DurationsAndCompactWatts) {
    const std::pair<std::int64_t, const char*> durations[] = {
        {60, "1h 0m"}, {61, "1h 1m"}, {135, "2h 15m"}, {1440, "24h 0m"},
        {59, "59m"},   {0, "0m"},     {-1, "0m"},      {-5, "0m"},
    };
    for (const auto& [minutes, text] : durations) {
        EXPECT_EQ(formatDuration(minutes), text) << minutes;
    }
    const std::pair<double, const char*> watts[] = {
        {0, "0W"},      {0.0099, "0W"},     {-3, "0W"},   {0.01, "10mW"},
        {0.5, "500mW"}, {0.9996, "1000mW"}, {1, "1.0W"},  {9.96, "10.0W"},
        {10, "10W"},    {123.4, "123W"},    {kNaN, "--"},
    };
    for (const auto& [value, text] : watts) {
        EXPECT_EQ(formatCompactWatts(value), text) << value;
    }
}

// Application values carry the unit directly after two decimals, the battery level has one
// decimal, and system power has a space before its unit. A NaN replaces the number but leaves the
// unit in place.
TEST(DetailsTexts, TooltipValuesHaveTheirFormats) {
    EXPECT_EQ(appTooltipValue(0.456, "Wh"), "0.46Wh");
    EXPECT_EQ(appTooltipValue(12, "W"), "12.00W");
    EXPECT_EQ(batteryLevelTooltipValue(57.26), "57.3%");
    EXPECT_EQ(batteryLevelTooltipValue(100), "100.0%");
    EXPECT_EQ(systemPowerTooltipValue(12.3), "12.30 W");
    EXPECT_EQ(systemPowerTooltipValue(0), "0.00 W");
    EXPECT_EQ(systemPowerTooltipValue(kNaN), "-- W");
}

TEST(DetailsTexts, ErrorBannerTitleNamesProcessActions) {
    // The title is found by matching the message's wording, so rewording a message can change its
    // title. Letter case does not matter for TERMINATE, but "termination" is no match, and neither
    // is a quit message with a typographic apostrophe. What matches no pattern falls back to the
    // collection title.
    const std::pair<const char*, const char*> cases[] = {
        {"Couldn't quit Firefox: no real process ID was available.", "Process Action Failed"},
        {"Failed to TERMINATE pid 12", "Process Action Failed"},
        {"termination pending", "Power Collection Failed"},
        {"Couldn\u2019t quit Firefox", "Power Collection Failed"},
        {"", "Power Collection Failed"},
        {"sensor read failed", "Power Collection Failed"},
        {"The battery history was damaged (disk I/O error).", "History Was Damaged"},
        {"The battery history cannot be kept: refusing /var/tmp/Voltaro: it belongs to another "
         "user.",
         "History Not Kept"},
    };
    for (const auto& [message, title] : cases) {
        EXPECT_EQ(errorBannerTitle(message), title) << message;
    }
}

// The common starting point: no charging, no external power and no minutes remaining, which reads
// as discharging without an estimate. The level of 57.9 is chosen because cutting it off gives 57
// while rounding would give 58.
BatteryRuntimeInfo battery() {
    BatteryRuntimeInfo info;
    info.levelPercent = 57.9;
    info.estimateSource = "system";
    return info;
}

// Four texts are checked together for each state, since they are meant to agree on which state
// applies.
TEST(DetailsBatteryTexts, HeroCardsFollowChargingThenExternalPowerThenDischarging) {
    struct Case {
        const char* name;
        std::optional<BatteryRuntimeInfo> info;
        const char *level, *status, *primary, *secondary;
    };
    // Charging is set together with external power, as when plugged in, so these cases show that
    // charging is asked first.
    auto charging = battery();
    charging.isCharging = true;
    charging.externalPowerConnected = true;
    auto chargingTimed = charging;
    chargingTimed.estimatedMinutesRemaining = 95;
    // Zero minutes while charging is treated like a missing estimate and does not read 0m.
    auto chargingZero = charging;
    chargingZero.estimatedMinutesRemaining = 0;
    // The 30 minutes are there to be ignored: on external power without charging, the card names
    // the supply instead of a time.
    auto ac = battery();
    ac.externalPowerConnected = true;
    ac.estimatedMinutesRemaining = 30;
    auto model = battery();
    model.estimatedMinutesRemaining = 59;
    model.estimateSource = "model";
    // The source is compared exactly, so "Model" with a capital does not count as modeled and
    // reads as a system estimate.
    auto upperModel = battery();
    upperModel.estimateSource = "Model";
    upperModel.estimatedMinutesRemaining = 59;
    auto full = battery();
    full.levelPercent = 100.0;
    auto low = battery();
    low.levelPercent = 0.4;
    const Case cases[] = {
        {"no battery", std::nullopt, "--", "Detecting...", "--", "detecting battery"},
        {"charging", charging, "57", "Charging", "Charging", "plugged in"},
        {"charging 95 min", chargingTimed, "57", "Charging", "1h 35m", "until full charge"},
        {"charging 0 min", chargingZero, "57", "Charging", "Charging", "plugged in"},
        {"AC", ac, "57", "AC Power", "AC", "external power"},
        {"model 59", model, "57", "Discharging", "59m", "modeled estimate"},
        // Without minutes nothing was estimated, whatever the source.
        {"system none", battery(), "57", "Discharging", "--", "not estimated"},
        {"case differs", upperModel, "57", "Discharging", "59m", "system estimate"},
        {"100", full, "100", "Discharging", "--", "not estimated"},
        {"0.4", low, "0", "Discharging", "--", "not estimated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(batteryLevelPrimary(c.info), c.level);
        EXPECT_EQ(batteryStatusText(c.info), c.status);
        EXPECT_EQ(timeRemainingPrimary(c.info), c.primary);
        EXPECT_EQ(timeRemainingSecondary(c.info), c.secondary);
    }
    // NaN needs a check of its own before the level is cut to a whole number, since converting NaN
    // to an integer is undefined in C++.
    auto broken = battery();
    broken.levelPercent = kNaN;
    EXPECT_EQ(batteryLevelPrimary(broken), "--");
}

// Present energy is charge times measured voltage: 4400 mAh x 12.6 V = 55.44 Wh, shown as 55.4.
// Without a stated design voltage, design energy uses the nominal voltage for the measured one and
// is rounded to whole watt-hours: 5100 mAh x 11.5 V = 58.65, so 59.0.
TEST(DetailsBatteryTexts, CapacityCardUsesMeasuredThenNominalVoltage) {
    auto info = battery();
    info.currentCapacityMah = 4400;
    info.designCapacityMah = 5100;
    info.voltageMV = 12600;
    auto figures = capacityFigures(info);
    ASSERT_TRUE(figures);
    EXPECT_EQ(fixed(figures->presentWh, 1), "55.4");
    EXPECT_EQ(fixed(figures->designWh, 1), "59.0");

    // 8000 mV maps to a nominal 7200 mV, and 5625 mAh x 7.2 V is exactly 40.5 Wh, the case that
    // tells the ways of rounding a half apart. A present capacity of 0 is a valid figure and gives
    // 0.0, unlike a missing one.
    info.designCapacityMah = 5625;
    info.voltageMV = 8000;
    EXPECT_EQ(fixed(capacityFigures(info)->designWh, 1), "41.0") << "40.5 rounds away from zero";
    info.currentCapacityMah = 0;
    EXPECT_EQ(fixed(capacityFigures(info)->presentWh, 1), "0.0");

    // A battery that states its design voltage: the design energy is the same at any present
    // voltage (a 4-cell 60 Wh battery from 14 to 17 V); so is the present energy, whose charge
    // is stated at that voltage too (as the reader of the power supplies gives it).
    info.designCapacityMah = 3896;
    // 3896 mAh x 15.4 V = 59.998 Wh, which rounds to 60, and 2000 mAh x 15.4 V = 30.8 Wh. The loop
    // varies the measured voltage, which must have no influence here.
    info.designVoltageMV = 15400;
    info.currentCapacityMah = 2000;
    for (const std::int64_t present : {10600, 11400, 12600, 14000, 16800}) {
        info.voltageMV = present;
        EXPECT_EQ(fixed(capacityFigures(info)->designWh, 1), "60.0") << present;
        EXPECT_EQ(fixed(capacityFigures(info)->presentWh, 1), "30.8") << present;
    }
    info.designVoltageMV.reset();

    // The pairs sit on both sides of the steps at 9000 and 13000 mV; each lower limit belongs to
    // the upper band.
    const std::pair<std::int64_t, std::int64_t> nominal[] = {
        {8999, 7200}, {9000, 11500}, {12999, 11500}, {13000, 13000}};
    for (const auto& [measured, expected] : nominal) {
        EXPECT_EQ(nominalVoltageMV(measured), expected) << measured;
    }
    // The unary plus turns each lambda into a plain function pointer, giving the braced list a
    // single element type. Any one of these inputs being zero or absent leaves no figures at all,
    // not a partial card.
    for (const auto mutate : {+[](BatteryRuntimeInfo& i) { i.voltageMV = 0; },
                              +[](BatteryRuntimeInfo& i) { i.designCapacityMah = 0; },
                              +[](BatteryRuntimeInfo& i) { i.currentCapacityMah.reset(); }}) {
        auto missing = info;
        mutate(missing);
        EXPECT_FALSE(capacityFigures(missing));
    }
    EXPECT_FALSE(capacityFigures(std::nullopt));
}

// 3499 of 5000 is 69.98 percent: the gauge cuts it to 69 while the row rounds it to 70.0%, so the
// two may differ by one. 5200 of 5000 is held at 100. A design capacity of 0 counts as unknown and
// is not divided by.
TEST(DetailsBatteryTexts, HealthPercentConditionAndGauge) {
    const struct {
        std::optional<std::int64_t> max, design;
        const char* gauge;
        const char* row;
        const char* condition;
        Tone tone;
    } cases[] = {
        {4500, 5000, "90", "90.0%", "Normal", Tone::green},
        {3499, 5000, "69", "70.0%", "Service Recommended", Tone::orange},
        {2900, 5000, "58", "58.0%", "Service Battery", Tone::red},
        {5200, 5000, "100", "100.0%", "Normal", Tone::green},
        {5200, 0, "--", "--", "Unknown", Tone::green},
        {std::nullopt, 5000, "--", "--", "Unknown", Tone::green},
    };
    for (const auto& c : cases) {
        auto info = battery();
        info.maxCapacityMah = c.max;
        info.designCapacityMah = c.design;
        SCOPED_TRACE(testing::PrintToString(c.max) + "/" + testing::PrintToString(c.design));
        EXPECT_EQ(gaugeCentreText(info), c.gauge);
        EXPECT_EQ(conditionLabel(info), c.condition);
        // Unknown health falls back to 100 here, which is why the cases without a percentage
        // expect green.
        EXPECT_EQ(healthTone(healthPercent(info).value_or(100)), c.tone);
        const auto rows = nerdRows(info, nullptr);
        EXPECT_EQ(rows[12], (std::pair<std::string, std::string>{"Battery Health", c.row}));
    }
    auto info = battery();
    info.maxCapacityMah = 5200;
    // The capacity line divides nothing, so it still prints a design capacity of 0; it needs the
    // maximum capacity to exist.
    info.designCapacityMah = 0;
    EXPECT_EQ(capacityLine(info), "5200 / 0 mAh");
    info.maxCapacityMah.reset();
    EXPECT_EQ(capacityLine(info), std::nullopt);
}

TEST(DetailsBatteryTexts, TemperatureBands) {
    const struct {
        std::int64_t centi;
        const char* text;
        const char* word;
        Tone tone;
    } cases[] = {
        {3500, "35.0\u00b0C", "Normal", Tone::green},
        {3550, "35.5\u00b0C", "Warm", Tone::orange},
        {4000, "40.0\u00b0C", "Warm", Tone::orange},
        {4001, "40.0\u00b0C", "Hot", Tone::red},
    };
    for (const auto& c : cases) {
        const double celsius = static_cast<double>(c.centi) / 100.0;
        EXPECT_EQ(temperatureText(celsius), c.text);
        EXPECT_EQ(temperatureWord(celsius), c.word);
        EXPECT_EQ(temperatureTone(celsius), c.tone);
    }
    auto info = battery();
    // 35.5 x 9 / 5 + 32 = 95.9 degrees Fahrenheit.
    info.temperatureCentiC = 3550;
    EXPECT_EQ(nerdRows(info, nullptr)[11].second, "35.5 \u00b0C  /  95.9 \u00b0F");
}

// Power is voltage times current: 12.6 V x -1.5 A = -18.9 W. The stat cell keeps the sign, while
// the row shows the magnitude. The rows are found by index from 0, so adding or moving a row in
// nerdRows shifts the expectations here.
TEST(DetailsBatteryTexts, StatCellsAndRowsShowSignsAndPlaceholders) {
    auto info = battery();
    info.voltageMV = 12600;
    info.amperageMa = -1500;
    auto cells = statCells(info);
    ASSERT_EQ(cells.size(), 5U);
    EXPECT_EQ(cells[0].value, "--");
    EXPECT_EQ(cells[1].value, "12.60 V");
    EXPECT_EQ(cells[2].value, "-18.9 W");
    EXPECT_EQ(cells[3].value, "-1.50 A");
    EXPECT_EQ(cells[4].value, "None");
    auto rows = nerdRows(info, nullptr);
    EXPECT_EQ(rows[8].second, "12.600 V");
    EXPECT_EQ(rows[9].second, "-1500 mA");
    EXPECT_EQ(rows[10].second, "18.90 W");

    // Zero current is a measured value and takes a plus sign. A missing current removes both power
    // and current, since power depends on it, but leaves the voltage in place.
    info.amperageMa = 0;
    EXPECT_EQ(statCells(info)[2].value, "+0.0 W");
    info.amperageMa.reset();
    cells = statCells(info);
    EXPECT_EQ(cells[2].value, "--");
    EXPECT_EQ(cells[3].value, "--");
    EXPECT_EQ(cells[1].value, "12.60 V");

    // The adapter cell shows the most exact thing known: None, then Connected, then the wattage
    // once there is one.
    info.externalPowerConnected = true;
    EXPECT_EQ(statCells(info)[4].value, "Connected");
    info.adapterWatts = 96;
    EXPECT_EQ(statCells(info)[4].value, "96W");

    // Rows 1 to 17 always; the adapter row with either figure; the pipeline rows with a read model.
    info.adapterWatts.reset();
    EXPECT_EQ(nerdRows(info, nullptr).size(), 17U);
    EXPECT_EQ(nerdRows(info, nullptr)[14].second, "--") << "fully charged unknown";
    // The name alone is enough to add the adapter row; with the wattage the two share that one
    // row.
    info.adapterName = "USB-C PD";
    EXPECT_EQ(nerdRows(info, nullptr).back().second, "USB-C PD");
    info.adapterWatts = 65;
    EXPECT_EQ(nerdRows(info, nullptr).back().second, "USB-C PD - 65W");
    // 17 fixed rows, one for the adapter and two for the pipeline make 20, so the pipeline rows
    // are at 18 and 19. Without the adapter row they would move up by one.
    DetailsPipelineOutput output;
    output.metrics.totalMs = 12.34;
    output.snapshotCount = 1440;
    rows = nerdRows(info, &output);
    ASSERT_EQ(rows.size(), 20U);
    EXPECT_EQ(rows[18], (std::pair<std::string, std::string>{"Pipeline Time", "12.3 ms"}));
    EXPECT_EQ(rows[19], (std::pair<std::string, std::string>{"Snapshots Processed", "1440"}));
}

} // namespace
} // namespace voltaro
