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

} // namespace
} // namespace voltaro
