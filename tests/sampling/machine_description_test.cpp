// What one reading decides the machine measures: each machine shape walked through the sampling
// from its power supplies and counters, and a battery that leaves while running.

#include "coordinator_test_support.h"
#include "platform/power_sources.h"
#include "sampling/machine_description.h"
#include "sampling_test_support.h"
#include "store/sqlite_snapshot_store.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

using testing::CoordinatorRig;

std::string fixtureRoot(const char* name) {
    return std::string(VOLTARO_FIXTURES_DIR) + "/sys/" + name;
}

// The second of two forced samples a second apart, over a full counter interval.
SamplingOutput secondSample(CoordinatorRig& rig) {
    rig.coordinator->sample(true);
    rig.clock.advance(1.0);
    return rig.coordinator->sample(true);
}

TEST(MachineDescription, EachMachineShapeIsDescribedByWhatMeasuresIt) {
    struct Case {
        const char* name;
        // Power supplies (a fixture) or none at all.
        const char* supplies;
        bool counters;
        std::optional<std::int64_t> psysUJPerRead;
        std::int64_t dramUJPerRead;
        BatteryPresence battery;
        TotalSource total;
        // Derived from the above: whether "Other" (the whole less the counters' parts) is known.
        bool remainder;
    };
    const Case cases[] = {
        {"laptop discharging with counters", "laptop-discharging", true, std::nullopt, 1'000'000,
         BatteryPresence::discharging, TotalSource::discharge, true},
        {"laptop discharging without counters", "laptop-discharging", false, std::nullopt, 0,
         BatteryPresence::discharging, TotalSource::discharge, false},
        {"laptop on mains without counters", "laptop-on-mains", false, std::nullopt, 0,
         BatteryPresence::onMains, TotalSource::none, false},
        {"laptop charging without counters", "battery-charging", false, std::nullopt, 0,
         BatteryPresence::onMains, TotalSource::none, false},
        {"laptop charging with counters", "battery-charging", true, std::nullopt, 1'000'000,
         BatteryPresence::onMains, TotalSource::countersEstimate, false},
        {"laptop on mains with psys", "laptop-on-mains", true, 14'250'000, 1'000'000,
         BatteryPresence::onMains, TotalSource::platformCounter, true},
        {"desktop with counters, no psys", "desktop-mains", true, std::nullopt, 1'000'000,
         BatteryPresence::none, TotalSource::countersEstimate, false},
        {"desktop with counters and psys", "desktop-mains", true, 31'500'000, 1'000'000,
         BatteryPresence::none, TotalSource::platformCounter, true},
        {"desktop with counters without a memory zone", "desktop-mains", true, std::nullopt, 0,
         BatteryPresence::none, TotalSource::countersEstimate, false},
        {"desktop without counters", nullptr, false, std::nullopt, 0, BatteryPresence::none,
         TotalSource::none, false},
        // A discharge no computer draws measures nothing: the counters stand in, as an estimate.
        {"laptop with an absurd discharge", "laptop-absurd-power", true, std::nullopt, 1'000'000,
         BatteryPresence::discharging, TotalSource::countersEstimate, false},
        {"laptop with an absurd discharge, no counters", "laptop-absurd-power", false, std::nullopt,
         0, BatteryPresence::discharging, TotalSource::none, false},
        {"two batteries, one without its full energy", "battery-two-one-without-full", true,
         std::nullopt, 1'000'000, BatteryPresence::discharging, TotalSource::discharge, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorRig rig(c.counters, {{1000, {"/usr/bin/editor", 100'000'000, 4'000'000}}}, {},
                           c.supplies ? std::make_unique<SysfsPowerSources>(fixtureRoot(c.supplies))
                                      : nullptr);
        // A reader without counters lets them go at once.
        if (c.counters) {
            rig.energy->systemUJPerRead = c.psysUJPerRead;
            rig.energy->dramUJPerRead = c.dramUJPerRead;
        }
        const auto machine = secondSample(rig).machine;
        EXPECT_EQ(machine.battery, c.battery);
        EXPECT_EQ(machine.total, c.total);
        EXPECT_EQ(machine.counters,
                  c.counters ? EnergyCounterAccess::readable : EnergyCounterAccess::absent);
        EXPECT_EQ(machine.memoryZone, c.counters && c.dramUJPerRead > 0);
        EXPECT_EQ(machine.remainderMeasured(), c.remainder);
        // Some figure stands for the machine's power unless nothing at all measures it.
        EXPECT_EQ(machine.totalMeasured(), c.total != TotalSource::none);
    }
}

// A battery that leaves (a bay emptied, a driver removed) is gone at the next read: the reading
// carries nothing of it, and the history goes on as for a machine without one.
TEST(MachineDescription, ABatteryThatLeavesIsGoneAtTheNextRead) {
    testing::ScratchFolder folder;
    const std::string sys = folder.file("sys");
    std::filesystem::copy(fixtureRoot("laptop-discharging"), sys,
                          std::filesystem::copy_options::recursive);
    const std::string database = folder.file("history.sqlite");
    CoordinatorRig rig(true, {{1000, {"/usr/bin/editor", 100'000'000, 4'000'000}}}, database,
                       std::make_unique<SysfsPowerSources>(sys));
    auto before = secondSample(rig);
    EXPECT_EQ(before.machine.battery, BatteryPresence::discharging);
    ASSERT_TRUE(before.snapshot.batteryStatus);

    std::filesystem::remove_all(sys + "/class/power_supply/BAT0");
    rig.clock.advance(10.0);
    const auto after = rig.coordinator->sample(true);
    EXPECT_EQ(after.machine.battery, BatteryPresence::gone);
    EXPECT_FALSE(after.machine.hasBattery());
    EXPECT_FALSE(after.snapshot.batteryStatus);
    ASSERT_TRUE(after.snapshot.powerContext);
    EXPECT_FALSE(after.snapshot.powerContext->onBatteryPower);
    EXPECT_EQ(after.snapshot.powerContext->batteryLevelPercent, std::nullopt);
    // The counters are all that measure it now: their estimate, stored as such.
    EXPECT_EQ(after.machine.total, TotalSource::countersEstimate);
    rig.writer->waitUntilIdle();
    const auto stored =
        SQLiteSnapshotStore(database, SQLiteSnapshotStore::Mode::readOnly).fetchLatest(1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().timestamp, after.snapshot.timestamp);
    EXPECT_FALSE(stored.front().batteryStatus);
}

// Before the first cycle the start lines look at the machine themselves, deciding as a cycle
// does from the same supplies, counters and profiles.
TEST(MachineDescription, ALookBeforeTheFirstCycleDecidesAsACycleDoes) {
    struct Case {
        const char* fixture;
        BatteryPresence battery;
        TotalSource total;
        EnergyCounterAccess counters;
        bool platformProfile;
        bool memoryZone = false;
        bool graphicsZone = false;
    } const cases[] = {
        {"laptop-discharging", BatteryPresence::discharging, TotalSource::discharge,
         EnergyCounterAccess::absent, false},
        {"laptop-on-mains", BatteryPresence::onMains, TotalSource::none,
         EnergyCounterAccess::absent, false},
        // A mouse's battery is not the machine's.
        {"desktop-no-battery", BatteryPresence::none, TotalSource::none,
         EnergyCounterAccess::absent, false},
        // Readable counters with a platform zone measure the whole machine; without one, they
        // are the estimate, named for whether they count the memory.
        {"rapl-laptop", BatteryPresence::none, TotalSource::platformCounter,
         EnergyCounterAccess::readable, false, true, true},
        {"rapl-desktop", BatteryPresence::none, TotalSource::countersEstimate,
         EnergyCounterAccess::readable, false, true, true},
        {"rapl-server", BatteryPresence::none, TotalSource::countersEstimate,
         EnergyCounterAccess::readable, false, true, false},
        {"rapl-amd-desktop", BatteryPresence::none, TotalSource::countersEstimate,
         EnergyCounterAccess::readable, false, false, false},
        {"platform-profile", BatteryPresence::none, TotalSource::none, EnergyCounterAccess::absent,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto machine = lookAtMachine(fixtureRoot(c.fixture));
        EXPECT_EQ(machine.battery, c.battery);
        EXPECT_EQ(machine.total, c.total);
        EXPECT_EQ(machine.counters, c.counters);
        EXPECT_EQ(machine.platformProfile, c.platformProfile);
        EXPECT_EQ(machine.memoryMeasured(), c.memoryZone);
        EXPECT_EQ(machine.graphicsMeasured(), c.graphicsZone);
    }
}

// The first cause nothing after it could mend is the one given.
TEST(MachineDescription, TheHelperIsUnavailableForItsFirstCause) {
    struct Case {
        bool packaged, systemd, administrator, installed;
        HelperAvailability expected;
    };
    const Case cases[] = {
        {false, false, false, false, HelperAvailability::notUsedHere},
        {true, false, true, true, HelperAvailability::noSystemd},
        {true, false, false, false, HelperAvailability::noSystemd},
        {true, true, false, true, HelperAvailability::notAdministrator},
        {true, true, true, false, HelperAvailability::notInstalled},
        {true, true, true, true, HelperAvailability::usable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helperAvailability(c.packaged, c.systemd, c.administrator, c.installed),
                  c.expected);
    }
    // Counters only root may read are the helper's to read only where it can run.
    MachineDescription machine;
    machine.counters = EnergyCounterAccess::rootOnly;
    machine.helper = HelperAvailability::noSystemd;
    EXPECT_FALSE(machine.helperWouldReadCounters());
    machine.helper = HelperAvailability::notAdministrator;
    EXPECT_TRUE(machine.helperWouldReadCounters());
}

} // namespace
} // namespace voltaro
