/*
 * Checks the text and the bar geometry that show power. Formatting is tested around its unit
 * thresholds and with values that are not finite, and the words around the total are tested for
 * each kind of source. The bar tests follow a value in two steps: it becomes a fraction of a
 * scale, then a width that never drops below a stub.
 */
#include "ui/components/power_text.h"
#include "ui/components/share_bar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace voltaro {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PowerText, FormatWhFollowsItsThresholdsOnTheUnroundedValue) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1, "1.00 Wh"},     {12.345, "12.35 Wh"}, {0.9999, "999.9 mWh"}, {0.99999, "1000.0 mWh"},
        {0.5, "500.0 mWh"}, {0.001, "1.0 mWh"},   {0.0009, "0 Wh"},      {0.0005, "0 Wh"},
        {0, "0 Wh"},        {-3, "0 Wh"},         {kNaN, "0 Wh"},        {-kInf, "0 Wh"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatWh(c.value), c.text) << c.value;
    }
}

TEST(PowerText, WattsHaveTwoDecimalsAndNoRawNonFiniteText) {
    EXPECT_EQ(formatWatts(0.004), "0.00 W");
    EXPECT_EQ(formatWatts(3.14159), "3.14 W");
    EXPECT_EQ(formatWatts(kNaN), "-- W");
    EXPECT_EQ(formatWatts(kInf), "-- W");
    EXPECT_EQ(formatLevelPercent(50), "50%");
    // Levels outside 0 to 100 are printed as they are; only a NaN is replaced by dashes.
    EXPECT_EQ(formatLevelPercent(120), "120%");
    EXPECT_EQ(formatLevelPercent(-3), "-3%");
    EXPECT_EQ(formatLevelPercent(kNaN), "--%");
}

// The words around the total name what measures it: the counters' estimate counts the memory
// only where a memory zone is read, and a battery that discharges without a power figure is
// never on external power.
TEST(PowerText, TotalWordsFollowWhatMeasuresTheTotal) {
    struct Case {
        const char* name;
        TotalSource total;
        bool memory;
        BatteryPresence battery;
        const char* title;
        const char* label;
        const char* caption;
        const char* inToolTip;
    } const cases[] = {
        {"discharge", TotalSource::discharge, true, BatteryPresence::discharging, "Discharge",
         "Total", "Current system total", ""},
        {"psys", TotalSource::platformCounter, false, BatteryPresence::none, "System Power",
         "Total", "Current system total", ""},
        {"estimate with memory", TotalSource::countersEstimate, true, BatteryPresence::none,
         "CPU + Memory", "CPU + Memory", "processor and memory only",
         "it counts the processor and memory only"},
        {"estimate without memory", TotalSource::countersEstimate, false, BatteryPresence::none,
         "CPU", "CPU", "processor only", "it counts the processor only, not the memory"},
        {"nothing, discharging without a figure", TotalSource::none, false,
         BatteryPresence::discharging, "System Power", "Total", "system total not measured",
         "Not measured: the battery gives no power figure, and this machine has no energy "
         "counters."},
        {"nothing, on mains", TotalSource::none, false, BatteryPresence::onMains, "System Power",
         "Total", "system total not measured",
         "Not measured: on external power the battery does not measure the machine's power"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineDescription machine;
        machine.total = c.total;
        machine.battery = c.battery;
        machine.memoryZone = c.memory;
        // Counters are absent exactly when nothing measures the total, which the expected tool tip
        // for a battery without a power figure relies on.
        machine.counters = c.total == TotalSource::none ? EnergyCounterAccess::absent
                                                        : EnergyCounterAccess::readable;
        const TotalTexts texts = totalTexts(machine);
        EXPECT_EQ(texts.title, c.title);
        EXPECT_EQ(texts.label, c.label);
        EXPECT_EQ(texts.caption, c.caption);
        // find() locates an empty string in any text, so a case without a tool tip needs an exact
        // comparison.
        if (*c.inToolTip == '\0') {
            EXPECT_EQ(texts.toolTip, "");
        } else {
            EXPECT_NE(texts.toolTip.find(c.inToolTip), std::string::npos) << texts.toolTip;
        }
    }
}

// 8 of 4 is capped at 1, while -1 of 4 stays -0.25: only the upper end is limited. A zero,
// negative, NaN or infinite maximum gives 0.
TEST(ShareBar, FractionsCapAtOneAndFallBackToZeroWithoutAScale) {
    const struct {
        double value, maximum, fraction;
    } cases[] = {
        {2, 4, 0.5}, {8, 4, 1}, {1, 0, 0}, {1, -2, 0}, {1, kNaN, 0}, {-1, 4, -0.25}, {4, kInf, 0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(shareFraction(c.value, c.maximum), c.fraction)
            << c.value << " / " << c.maximum;
    }
    // Unlike shareFraction, this one also turns a negative or NaN value into 0.
    EXPECT_DOUBLE_EQ(energyShareFraction(-5, 10), 0);
    EXPECT_DOUBLE_EQ(energyShareFraction(kNaN, 10), 0);
    EXPECT_DOUBLE_EQ(energyShareFraction(5, 10), 0.5);
    // A NaN value passes through, so callers of shareFraction must cope with it; the width
    // function does so below.
    EXPECT_TRUE(std::isnan(shareFraction(kNaN, 4)));
}

// Half of 200 is 100, but zero, negative and NaN fractions all give the stub width passed as the
// third argument.
TEST(ShareBar, FillIsAtLeastTheStub) {
    EXPECT_DOUBLE_EQ(shareBarFillWidth(200, 0.5, 3), 100);
    EXPECT_DOUBLE_EQ(shareBarFillWidth(200, 0, 3), 3);
    EXPECT_DOUBLE_EQ(shareBarFillWidth(200, -0.25, 3), 3);
    EXPECT_DOUBLE_EQ(shareBarFillWidth(200, kNaN, 2), 2);
    EXPECT_DOUBLE_EQ(shareBarFillWidth(200, 1, 3), 200);
}

} // namespace
} // namespace voltaro
