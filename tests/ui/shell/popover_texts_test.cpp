/*
 * Checks the popover's text functions against tables of inputs and exact strings, then the logic
 * that freezes the process list under the pointer, without building a widget. The text functions
 * are called directly, and their tables put values on both sides of each change of unit or
 * wording. The freeze tests share a fixture with a manual executor and a three-row list:
 * beginHover takes a copy, currentItems chooses between the copy and the live list, and endHover
 * starts a delay that the test advances by hand.
 */
#include "ui/components/popover_texts.h"
#include "ui/shell/top_process_hover_freeze.h"
#include "ui/support/ui_test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace voltaro {
namespace {

using namespace PopoverText;
// NaN fails every ordering comparison, so a bounds check alone can let it through; that is why it
// appears in the tables beside the infinities.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(PopoverTextTest, Durations) {
    // From 60 minutes on, the hour is written even with nothing left over, and hours never turn
    // into days: 1440 gives "24h 0m". Negative input gives "0m", down to the smallest 64-bit
    // value, which could not be negated without overflow.
    const std::pair<std::int64_t, const char*> cases[] = {
        {125, "2h 5m"},   {60, "1h 0m"},
        {59, "59m"},      {45, "45m"},
        {0, "0m"},        {-5, "0m"},
        {1440, "24h 0m"}, {std::numeric_limits<std::int64_t>::min(), "0m"},
    };
    for (const auto& [minutes, text] : cases) {
        EXPECT_EQ(formatDuration(minutes), text) << minutes;
    }
}

TEST(PopoverTextTest, NumberFormatsUseAPointAndNeverShowRawNonFiniteValues) {
    // Anything under 0.01 W, negative infinity included, reads "0W". The form is chosen before
    // rounding: 9.96 is below 10, keeps one decimal and becomes "10.0W", while 10 itself gives
    // "10W".
    const std::pair<double, const char*> compact[] = {
        {0.004, "0W"},  {0.0099, "0W"},  {-3, "0W"},     {-inf, "0W"},
        {0.01, "10mW"}, {0.25, "250mW"}, {4.56, "4.6W"}, {9.96, "10.0W"},
        {10, "10W"},    {12.4, "12W"},   {nan, "--W"},   {inf, "--W"},
    };
    for (const auto& [w, text] : compact) {
        EXPECT_EQ(formatCompactWatts(w), text) << w;
    }
    // Here the magnitude selects the unit, so -0.05 stays in milliwatts and -2 in watts. Exactly
    // 0.1 already takes the watt form.
    const std::pair<double, const char*> power[] = {
        {0.045, "45 mW"}, {-0.05, "-50 mW"}, {0.1, "0.10 W"}, {3.456, "3.46 W"},
        {-2, "-2.00 W"},  {nan, "-- W"},     {-inf, "-- W"},
    };
    for (const auto& [w, text] : power) {
        EXPECT_EQ(formatPower(w), text) << w;
    }
    // Unlike power, the signed value selects the unit: -1 is below 0.1 and is therefore written as
    // -1000.0 mWh.
    const std::pair<double, const char*> energy[] = {
        {0.0123, "12.3 mWh / hr"}, {0, "0.0 mWh / hr"},   {-1, "-1000.0 mWh / hr"},
        {0.1, "0.10 Wh / hr"},     {1.5, "1.50 Wh / hr"}, {nan, "-- Wh / hr"},
    };
    for (const auto& [wh, text] : energy) {
        EXPECT_EQ(formatHourlyEnergy(wh), text) << wh;
    }
    EXPECT_EQ(formatTotalWatts(12.345), "12.3");
    EXPECT_EQ(formatTotalWatts(nan), "--");
}

TEST(PopoverTextTest, LevelIsTruncatedAndNeverConvertsAnOutOfRangeValue) {
    // Truncation goes toward zero: -0.5 gives "0%" and -1.5 gives "-1%", where rounding down would
    // give -1 and -2. 9.3e18 lies just above the largest 64-bit integer, about 9.22e18, and
    // converting such a double is undefined in C++, so the range must be checked first.
    const std::pair<double, const char*> cases[] = {
        {19.9, "19%"}, {20, "20%"},  {100, "100%"}, {-0.5, "0%"},   {-1.5, "-1%"},
        {nan, "--%"},  {inf, "--%"}, {-inf, "--%"}, {1e300, "--%"}, {9.3e18, "--%"},
    };
    for (const auto& [level, text] : cases) {
        EXPECT_EQ(formatWholeLevel(level), text) << level;
    }
}

BatteryRuntimeInfo textsBattery(bool charging, bool external, std::optional<std::int64_t> minutes,
                                std::string source = "system") {
    BatteryRuntimeInfo info;
    info.levelPercent = 50;
    info.isCharging = charging;
    info.externalPowerConnected = external;
    info.estimatedMinutesRemaining = minutes;
    info.estimateSource = std::move(source);
    return info;
}

TEST(PopoverTextTest, TimeTileFollowsTheFirstMatchingRow) {
    // Charging is decided first, then external power, then the minutes. A connected adapter
    // without charging hides even a 300-minute estimate, and 0 minutes counts as no estimate. The
    // source is compared with its case: "Model" is not "model" and falls back to the system
    // wording.
    const struct {
        std::optional<BatteryRuntimeInfo> info;
        TimeTileTexts expected;
    } cases[] = {
        {std::nullopt, {"Time Remaining", "Calculating", "Detecting battery"}},
        {textsBattery(true, false, 0), {"Time to Full", "Charging", "Plugged in"}},
        {textsBattery(true, true, 95), {"Time to Full", "1h 35m", "Until full charge"}},
        {textsBattery(true, true, std::nullopt), {"Time to Full", "Charging", "Plugged in"}},
        {textsBattery(false, true, 300), {"Time Remaining", "AC Power", "External power"}},
        {textsBattery(false, false, 59, "model"), {"Time Remaining", "59m", "Modeled estimate"}},
        {textsBattery(false, false, 59, "Model"), {"Time Remaining", "59m", "System estimate"}},
        // Without minutes nothing was estimated, whatever the source.
        {textsBattery(false, false, 0, "model"), {"Time Remaining", "--", "Not estimated"}},
        {textsBattery(false, false, std::nullopt), {"Time Remaining", "--", "Not estimated"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timeTileTexts(c.info), c.expected) << c.expected.primary;
    }
    EXPECT_EQ(powerStateText(textsBattery(true, true, 1)), "Charging");
    EXPECT_EQ(powerStateText(textsBattery(false, true, 1)), "Power Adapter");
    EXPECT_EQ(powerStateText(textsBattery(false, false, 1)), "On Battery");
}

TEST(PopoverTextTest, HeaderGlyphIsTheColouredBatteryAlone) {
    EXPECT_FALSE(popoverBatteryOnlyIcon(std::nullopt, QPalette(), {}).has_value());
    const auto image = popoverBatteryOnlyIcon(textsBattery(false, false, 10), QPalette(), {});
    ASSERT_TRUE(image.has_value());
    // No watts block, no percentage: the battery is 28 + 1 points wide, and coloured.
    EXPECT_DOUBLE_EQ(image->pointSize().width(), 29);
    EXPECT_DOUBLE_EQ(image->pointSize().height(), 18);
    EXPECT_FALSE(image->isTemplate);
}

// The freeze ---------------------------------------------------------------------------------

PopoverTopProcessState item(std::int64_t pid, std::string name, double watts) {
    PopoverTopProcessState state;
    state.process = uitest::drain(pid, std::move(name), watts);
    return state;
}

// Reduces a list to its "pid-name" ids, so comparisons cover membership and order but not the
// watts.
std::vector<std::string> ids(const std::vector<PopoverTopProcessState>& items) {
    std::vector<std::string> result;
    for (const auto& i : items) {
        result.push_back(i.id());
    }
    return result;
}

// The executor is declared before the freeze that uses it, so it is built first and destroyed
// last.
struct HoverFreezeTest : ::testing::Test {
    ManualExecutor main;
    int changes = 0;
    TopProcessHoverFreeze freeze{main, [this] { ++changes; }};
    std::vector<PopoverTopProcessState> live{item(1, "a", 3), item(2, "b", 2), item(3, "c", 1)};
};

TEST_F(HoverFreezeTest, HoveringFreezesACopyUntilTheReleaseDelayPasses) {
    freeze.beginHover("1-a", live);
    const auto reordered = std::vector{item(2, "b", 5), item(1, "a", 4), item(3, "c", 1)};
    EXPECT_EQ(ids(freeze.currentItems(reordered)), ids(live));
    freeze.liveIdentitiesChanged(ids(reordered)); // keeps the hovered row: the freeze stays
    EXPECT_TRUE(freeze.isFrozen());

    freeze.endHover("1-a");
    EXPECT_TRUE(freeze.releasePending());
    // 119 + 1 ms pins the delay at exactly 120 ms: still frozen one step before, released on it.
    main.advance(std::chrono::milliseconds(119));
    EXPECT_TRUE(freeze.isFrozen());
    main.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(freeze.isFrozen());
    EXPECT_FALSE(freeze.hoveredID().has_value());
    EXPECT_EQ(ids(freeze.currentItems(reordered)), ids(reordered));
}

TEST_F(HoverFreezeTest, EnteringAgainWithinTheDelayKeepsTheSameSnapshot) {
    freeze.beginHover("1-a", live);
    freeze.endHover("1-a");
    main.advance(std::chrono::milliseconds(60));
    const auto changed = std::vector{item(9, "z", 9)};
    // Coming in halfway through the delay cancels the release. The list passed here lacks row
    // "2-b", yet the hover holds, because the copy taken first is kept.
    freeze.beginHover("2-b", changed); // the existing copy stays
    EXPECT_FALSE(freeze.releasePending());
    main.advance(std::chrono::seconds(1));
    EXPECT_TRUE(freeze.isFrozen());
    EXPECT_EQ(ids(freeze.currentItems(changed)), ids(live));
    EXPECT_EQ(freeze.hoveredID(), "2-b");
}

TEST_F(HoverFreezeTest, LeavingARowThatIsNotTheHoveredOneChangesNothing) {
    freeze.beginHover("1-a", live);
    freeze.beginHover("2-b", live);
    // A new row can be entered before the old one reports the leave. That late leave must not
    // start a release while the pointer rests on "2-b".
    freeze.endHover("1-a");
    EXPECT_FALSE(freeze.releasePending());
    main.advance(std::chrono::seconds(1));
    EXPECT_TRUE(freeze.isFrozen());
}

TEST_F(HoverFreezeTest, ALiveListWithoutTheHoveredRowReleasesAtOnce) {
    freeze.beginHover("1-a", live);
    freeze.endHover("1-a");
    // The hovered id is missing, so there is nothing left to hold still, and the freeze ends
    // without waiting out the delay already running.
    freeze.liveIdentitiesChanged({"2-b", "3-c"});
    EXPECT_FALSE(freeze.isFrozen());
    EXPECT_FALSE(freeze.releasePending());
    EXPECT_EQ(main.advance(std::chrono::seconds(1)), 0u); // the pending release was cancelled
}

TEST_F(HoverFreezeTest, APendingReleaseNeverRunsAfterTheFreezeIsGone) {
    // Held by pointer so that it can be destroyed while the executor lives on. A task left in the
    // queue would then call into a dead object; the count of 0 shows that none was left.
    auto owned = std::make_unique<TopProcessHoverFreeze>(main, [] {});
    owned->beginHover("1-a", live);
    owned->endHover("1-a");
    owned.reset();
    EXPECT_EQ(main.advance(std::chrono::seconds(1)), 0u);
}

} // namespace
} // namespace voltaro
