// The helper notice where the helper cannot run: it says why processes' power is "—" and why
// the helper does not help, and offers nothing to press.

#include "ui/components/helper_notice_texts.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

TEST(HelperNoticeTexts, WhereTheHelperCannotRunNothingIsPromised) {
    struct Case {
        HelperAvailability helper;
        EnergyCounterAccess counters;
        const char* why;
    } const cases[] = {
        {HelperAvailability::noSystemd, EnergyCounterAccess::rootOnly, "needs systemd"},
        {HelperAvailability::noSystemd, EnergyCounterAccess::absent, "needs systemd"},
        {HelperAvailability::notUsedHere, EnergyCounterAccess::rootOnly,
         "not used outside Voltaro's installed folder"},
    };
    for (const auto& c : cases) {
        MachineDescription machine;
        machine.battery = BatteryPresence::discharging;
        machine.total = TotalSource::discharge;
        machine.counters = c.counters;
        machine.helper = c.helper;
        const auto texts = helperNoticeTexts(false, machine);
        SCOPED_TRACE(texts.explanation);
        EXPECT_EQ(texts.button, "");
        EXPECT_NE(texts.explanation.find(c.why), std::string::npos);
        EXPECT_NE(texts.explanation.find("not each process's"), std::string::npos);
        for (const char* promise : {"Installed as root", "reads them", "An administrator can"}) {
            EXPECT_EQ(texts.explanation.find(promise), std::string::npos) << promise;
        }
    }
}

// Root reads the counters and ends any process itself: the helper adds only Low Power Mode, and
// nothing at all where there are no platform profiles.
TEST(HelperNoticeTexts, RootIsPromisedOnlyLowPowerMode) {
    MachineDescription machine;
    machine.battery = BatteryPresence::discharging;
    machine.total = TotalSource::discharge;
    machine.root = true;
    const auto texts = helperNoticeTexts(false, machine);
    SCOPED_TRACE(texts.explanation);
    EXPECT_NE(texts.explanation.find("adds Low Power Mode."), std::string::npos);
    EXPECT_EQ(texts.explanation.find("other users"), std::string::npos);
    EXPECT_TRUE(helperNoticeShown(true, machine));
    machine.platformProfile = false;
    EXPECT_FALSE(helperNoticeShown(true, machine));
}

// Where process power is not measured and installing the helper would not change that (root
// on a machine without counters, or a helper already installed), the notice still says why.
TEST(HelperNoticeTexts, WhereNothingTheHelperDoesWouldMeasureTheNoticeSaysWhy) {
    struct Case {
        const char* name;
        bool root;
        bool platformProfile;
        HelperAvailability helper;
    } const cases[] = {
        {"root without profiles", true, false, HelperAvailability::notInstalled},
        {"root with the helper installed", true, true, HelperAvailability::usable},
        {"a user with the helper installed", false, true, HelperAvailability::usable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineDescription machine;
        machine.battery = BatteryPresence::none;
        machine.total = TotalSource::none;
        machine.counters = EnergyCounterAccess::absent;
        machine.root = c.root;
        machine.platformProfile = c.platformProfile;
        machine.helper = c.helper;
        EXPECT_TRUE(helperNoticeShown(false, machine));
        const auto texts = helperNoticeTexts(false, machine);
        EXPECT_EQ(texts, (HelperNoticeTexts{"Power Not Measured",
                                            "There is no battery, so the total power is not "
                                            "measured; each process's power needs energy "
                                            "counters, and this machine has none.",
                                            ""}));
        // Once the counters are read, there is nothing to say.
        machine.counters = EnergyCounterAccess::readable;
        machine.total = TotalSource::countersEstimate;
        EXPECT_FALSE(helperNoticeShown(false, machine));
    }
}

// What is not measured is said for the battery as it is: one that discharges without a power
// figure is on battery, never "on external power", and the counters are never what the total
// waits for.
TEST(HelperNoticeTexts, EachBatteryStateIsSaidAsItIs) {
    struct Case {
        BatteryPresence battery;
        const char* said;
    } const cases[] = {
        {BatteryPresence::discharging,
         "On battery, but the battery gives no power figure, so the total power is not "
         "measured; "},
        {BatteryPresence::onMains,
         "On external power the battery does not measure the total power; "},
        {BatteryPresence::gone, "The battery was removed, so the total power is not measured; "},
        {BatteryPresence::none, "There is no battery, so the total power is not measured; "},
    };
    for (const auto& c : cases) {
        for (const auto counters : {EnergyCounterAccess::absent, EnergyCounterAccess::rootOnly}) {
            MachineDescription machine;
            machine.battery = c.battery;
            machine.total = TotalSource::none;
            machine.counters = counters;
            const std::string text = measuredWithoutHelper(machine);
            SCOPED_TRACE(text);
            EXPECT_EQ(text.rfind(c.said, 0), 0u);
            EXPECT_NE(text.find("each process's power needs"), std::string::npos);
            EXPECT_EQ(text.find("neither"), std::string::npos);
        }
    }
}

} // namespace
} // namespace voltaro
