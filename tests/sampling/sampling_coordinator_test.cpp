#include "sampling/coordinator_test_support.h"
#include "sampling/sampling_test_support.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace voltaro {
namespace {

using testing::CoordinatorRig;
using testing::LogCapture;

SamplingConfig configWith(SamplingMode mode, bool onBattery = true, bool developer = false) {
    return SamplingConfig(5, 30, developer, mode, 20, 8, 8, 30, 300, 300, onBattery);
}

TEST(SamplingCoordinatorTest, FirstAndForcedSamplesReadEverySource) {
    CoordinatorRig rig;
    rig.coordinator->sample(false);
    EXPECT_EQ(rig.counts.all(), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1}));
    rig.clock.advance(0.01);
    rig.coordinator->sample(true);
    EXPECT_EQ(rig.counts.all(), (std::vector<int>{2, 2, 2, 2, 2, 2, 2, 2}));
}

TEST(SamplingCoordinatorTest, CacheAgesFollowTheSamplingMode) {
    struct Case {
        SamplingMode mode;
        double gap;
        int fastReads;
    };
    for (const auto& c :
         {Case{SamplingMode::interactive, 0.3, 1}, Case{SamplingMode::interactive, 0.7, 2},
          Case{SamplingMode::burst, 0.7, 2}, Case{SamplingMode::background, 0.7, 1},
          Case{SamplingMode::background, 1.2, 2}}) {
        CoordinatorRig rig;
        rig.coordinator->start(configWith(c.mode));
        // Two forced samples fill every cache with a reading over a real interval.
        rig.coordinator->sample(true);
        rig.clock.advance(0.1);
        rig.coordinator->sample(true);
        const auto before = rig.counts.all();
        rig.clock.advance(c.gap);
        rig.coordinator->sample(false);
        rig.clock.advance(c.gap);
        rig.coordinator->sample(false);
        const auto after = rig.counts.all();
        const auto reads = [&](int index) { return after[index] - before[index]; };
        EXPECT_EQ(reads(0), c.fastReads) << rawValue(c.mode) << " " << c.gap;
        EXPECT_EQ(reads(3), c.fastReads) << rawValue(c.mode) << " " << c.gap;
        // Display, USB and hidden workloads are slower sources.
        EXPECT_EQ(reads(5), 0);
        EXPECT_EQ(reads(6), 0);
        EXPECT_EQ(reads(7), 0);
    }
}

TEST(SamplingCoordinatorTest, SlowSourcesAndPollingInterval) {
    CoordinatorRig rig;
    rig.coordinator->sample(true);
    rig.clock.advance(0.5);
    rig.coordinator->sample(true);
    const auto before = rig.counts.all();
    // Every 0.6 s for 6 s: energy and system total every 1 s, battery every 1 s, display and
    // USB every 5 s, hidden workloads not at all.
    for (int i = 0; i < 10; ++i) {
        rig.clock.advance(0.6);
        rig.coordinator->sample(false);
    }
    const auto after = rig.counts.all();
    EXPECT_EQ(after[1] - before[1], 5);
    EXPECT_EQ(after[2] - before[2], 5);
    EXPECT_EQ(after[4] - before[4], 5);
    EXPECT_EQ(after[5] - before[5], 1);
    EXPECT_EQ(after[6] - before[6], 1);
    EXPECT_EQ(after[7] - before[7], 0);

    for (const auto& [given, stored] : std::vector<std::pair<double, double>>{
             {0.2, 1.0}, {120.0, 60.0}, {7.5, 7.5}, {std::nan(""), 1.0}}) {
        rig.coordinator->setAppleSiliconPollingInterval(given);
        EXPECT_EQ(rig.coordinator->appleSiliconPollingInterval(), stored);
    }
}

TEST(SamplingCoordinatorTest, AReadoutWithoutGroupsIsNeverReused) {
    CoordinatorRig rig(true, {});
    rig.coordinator->start(configWith(SamplingMode::interactive));
    for (int i = 0; i < 3; ++i) {
        rig.coordinator->sample(false);
        rig.clock.advance(0.1);
    }
    EXPECT_EQ(rig.counts.processes, 3);
}

TEST(SamplingCoordinatorTest, OnMainsWithoutAPlatformCounterTheCountersAreAnEstimatedTotal) {
    CoordinatorRig rig;
    rig.coordinator->sample(true);
    rig.clock.advance(1.0);
    const auto output = rig.coordinator->sample(true);
    // 8 J of CPU and 1 J of DRAM over one second: the processor and memory only.
    EXPECT_DOUBLE_EQ(output.snapshot.totalDischargeW, 9.0);
    EXPECT_TRUE(output.totalEstimated);
    EXPECT_TRUE(output.powermetricsAvailable());
    EXPECT_EQ(output.snapshot.components.screenW, 0.0);
    EXPECT_EQ(output.snapshot.components.usbW, 0.0);
    EXPECT_EQ(output.liveSurfaceState.displayEstimateW, 2.0);
    EXPECT_EQ(output.liveSurfaceState.usbEstimateW, 0.5);
    // No controller total: the resolved total is shown.
    EXPECT_DOUBLE_EQ(output.liveSurfaceState.currentSystemTotalW, 9.0);
    ASSERT_TRUE(output.snapshot.telemetry);
    const auto& t = *output.snapshot.telemetry;
    EXPECT_TRUE(t.powermetricsCommandOK);
    EXPECT_EQ(t.powermetricsParsedProcessCount, 3);
    EXPECT_TRUE(t.powermetricsHasPackagePower);
    EXPECT_FALSE(t.powermetricsHasSystemPower);
    EXPECT_TRUE(t.usedEstimatedTotalPower);
    EXPECT_TRUE(t.screenModelAvailable && t.usbModelAvailable);
    EXPECT_TRUE(output.usedDaemonSnapshot);
    EXPECT_FALSE(output.helperXPCAvailable);
    EXPECT_EQ(output.collectionErrorMessage, std::nullopt);
    EXPECT_TRUE(output.screenModelAvailable && output.usbModelAvailable);

    // The busy worker draws the most, and its hidden container is an overlay of it.
    ASSERT_FALSE(output.snapshot.processes.empty());
    const auto& top = output.snapshot.processes.front();
    EXPECT_EQ(top.pid, 1001);
    EXPECT_GT(top.drainW, 0.0);
    ASSERT_EQ(output.snapshot.hidden.size(), 1u);
    EXPECT_DOUBLE_EQ(output.snapshot.hidden[0].drainW, top.drainW);
    // Rows are named, and name their process by the start it was sampled with (the fake table
    // starts each at 1000 + its pid).
    EXPECT_TRUE(top.displayName && top.canonicalName && top.processGroupKey);
    EXPECT_EQ(top.startTimeTicks, 2001u);
    ASSERT_FALSE(output.liveSurfaceState.topProcesses.empty());
    EXPECT_EQ(output.liveSurfaceState.timestamp, output.snapshot.timestamp);
}

TEST(SamplingCoordinatorTest, WithoutCountersTheTotalIsEstimatedFromDisplayAndUSB) {
    CoordinatorRig rig(false);
    const auto output = rig.coordinator->sample(true);
    EXPECT_TRUE(output.totalEstimated);
    EXPECT_FALSE(output.powermetricsAvailable());
    // The reason comes from the counters: none on this machine.
    EXPECT_EQ(output.energyCounters, EnergyCounterAccess::absent);
    EXPECT_DOUBLE_EQ(output.snapshot.totalDischargeW, 2.5);
    EXPECT_EQ(output.snapshot.components.screenW, 2.0);
    EXPECT_EQ(output.snapshot.components.usbW, 0.5);
    EXPECT_FALSE(output.snapshot.telemetry->powermetricsHasSystemPower);
    // Without counters no process is given power.
    for (const auto& p : output.snapshot.processes) {
        EXPECT_EQ(p.drainW, 0.0);
    }
}

TEST(SamplingCoordinatorTest, AMachineWithoutABatteryIsNotOnBattery) {
    // Whatever the configuration last said: a desktop must not be recorded on battery for ever.
    CoordinatorRig rig;
    rig.coordinator->start(configWith(SamplingMode::background, true));
    auto output = rig.coordinator->sample(true);
    ASSERT_TRUE(output.snapshot.powerContext);
    EXPECT_FALSE(output.snapshot.powerContext->onBatteryPower);
    EXPECT_EQ(output.snapshot.powerContext->batteryLevelPercent, std::nullopt);
    EXPECT_EQ(output.snapshot.batteryStatus, std::nullopt);
}

TEST(SamplingCoordinatorTest, DeveloperModeAddsConfidence) {
    CoordinatorRig rig;
    EXPECT_EQ(rig.coordinator->sample(true).snapshot.components.confidence, std::nullopt);
    rig.coordinator->start(configWith(SamplingMode::background, true, true));
    rig.clock.advance(1);
    const auto confidence = rig.coordinator->sample(true).snapshot.components.confidence;
    ASSERT_TRUE(confidence);
    EXPECT_GE(*confidence, 0.0);
    EXPECT_LE(*confidence, 1.0);
}

TEST(SamplingCoordinatorTest, KeepsTheNewest24SnapshotsForNaming) {
    CoordinatorRig rig;
    for (int i = 0; i < 25; ++i) {
        rig.coordinator->sample(false);
        rig.clock.advance(0.2);
    }
    const auto recent = rig.coordinator->recentPresentationSnapshots();
    ASSERT_EQ(recent.size(), 24u);
    // Unannotated, oldest first, the first sample dropped.
    EXPECT_LT(recent.front().timestamp, recent.back().timestamp);
    for (const auto& p : recent.back().processes) {
        EXPECT_EQ(p.displayName, std::nullopt);
    }
}

TEST(SamplingCoordinatorTest, HandsTheAnnotatedSnapshotToTheWriter) {
    testing::ScratchFolder folder;
    const std::string path = folder.file("history.sqlite");
    CoordinatorRig rig(true,
                       {{1001, {"/usr/bin/busy-worker", 500'000'000, 12'000'000}},
                        {1002, {"/usr/bin/editor", 100'000'000, 4'000'000}}},
                       path);
    rig.coordinator->sample(true);
    rig.clock.advance(1);
    const auto output = rig.coordinator->sample(true);
    rig.writer->waitUntilIdle();
    SQLiteSnapshotStore store(path, SQLiteSnapshotStore::Mode::readOnly);
    const auto stored = store.fetchLatest(10);
    // Both forced samples are stored, the first with its estimated total.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_DOUBLE_EQ(stored[0].totalDischargeW, output.snapshot.totalDischargeW);
    ASSERT_EQ(stored[0].processes.size(), output.snapshot.processes.size());
    EXPECT_EQ(stored[0].processes[0].canonicalName, output.snapshot.processes[0].canonicalName);
}

TEST(SamplingCoordinatorTest, ResolvesTheTotalDischarge) {
    SystemPowerSnapshot counters;
    counters.totalTrackedW = 1.0;
    struct Case {
        bool onBattery;
        std::optional<double> discharge;
        double display;
        double usb;
        double total;
        bool estimated;
    };
    for (const auto& c :
         {Case{true, 5.0, 2.0, 0.5, 5.0, false}, Case{true, 0.2, 2.0, 0.5, 3.5, true},
          Case{false, 5.0, 2.0, 0.5, 3.5, true}, Case{true, std::nullopt, 2.0, 0.5, 3.5, true},
          Case{true, 1.0, 2.0, 0.5, 3.5, false}, Case{true, std::nullopt, -2.0, -0.5, 1.0, true},
          Case{true, std::nullopt, std::nan(""), 0.0, 1.0, true}}) {
        const auto resolved = SamplingCoordinator::resolveTotalDischargeW(
            c.onBattery, c.discharge, counters, c.display, c.usb);
        EXPECT_DOUBLE_EQ(resolved.watts, c.total);
        EXPECT_EQ(resolved.estimated, c.estimated);
    }
    SystemPowerSnapshot negative;
    negative.totalTrackedW = -4.0;
    EXPECT_EQ(
        SamplingCoordinator::resolveTotalDischargeW(true, std::nullopt, negative, 1.0, 1.0).watts,
        0.0);
}

TEST(SamplingCoordinatorTest, TheCountersAreTheTotalOnlyWhenNothingBetterIsKnown) {
    // Readable counters of 5 W (processor and memory), with or without the platform counter.
    const auto counters = [](std::optional<double> systemW, double trackedW = 5.0) {
        SystemPowerSnapshot power;
        power.supported = true;
        power.intervalSeconds = 1.0;
        power.totalTrackedW = trackedW;
        power.systemW = systemW;
        return power;
    };
    struct Case {
        const char* name;
        bool onBattery;
        std::optional<double> discharge;
        SystemPowerSnapshot power;
        double total;
        bool estimated;
    };
    const Case cases[] = {
        {"battery above the counters", true, 9.87, counters(std::nullopt), 9.87, false},
        {"battery beside the platform counter", true, 9.87, counters(11.0), 9.87, false},
        {"counters above the battery", true, 4.0, counters(std::nullopt), 5.0, false},
        {"mains with the platform counter", false, 9.87, counters(12.5), 12.5, false},
        {"platform counter below the counters", false, std::nullopt, counters(3.0), 5.0, false},
        {"mains without the platform counter", false, std::nullopt, counters(std::nullopt), 5.0,
         true},
        {"battery at 0.2 W, platform counter", true, 0.2, counters(8.0), 8.0, false},
        {"battery at 0.2 W, counters only", true, 0.2, counters(std::nullopt), 5.0, true},
        // Display and USB figures are not added to readable counters.
        {"negative counters", true, 9.0, counters(std::nullopt, -4.0), 9.0, false},
        // A platform counter that reads nothing measured nothing: the counters' sum stays an
        // estimate.
        {"platform counter at 0", false, std::nullopt, counters(0.0), 5.0, true},
        {"platform counter not a number", false, std::nullopt, counters(std::nan("")), 5.0, true},
        {"platform counter below 0", false, std::nullopt, counters(-2.0), 5.0, true},
        // A discharge no computer draws is no total: the platform counter, else the counters'
        // estimate, stands.
        {"battery at 9 TW, platform counter", true, 9.2e12, counters(12.5), 12.5, false},
        {"battery at 9 TW, counters only", true, 9.2e12, counters(std::nullopt), 5.0, true},
        {"battery at infinity", true, HUGE_VAL, counters(std::nullopt), 5.0, true},
    };
    for (const auto& c : cases) {
        const auto resolved = SamplingCoordinator::resolveTotalDischargeW(c.onBattery, c.discharge,
                                                                          c.power, 1.0, 1.0);
        EXPECT_DOUBLE_EQ(resolved.watts, c.total) << c.name;
        EXPECT_EQ(resolved.estimated, c.estimated) << c.name;
    }
}

TEST(SamplingCoordinatorTest, CurrentSystemTotalPrefersTheControllersReading) {
    const auto stats = [](double instantaneous, double average) {
        return StatsSystemTotalSnapshot{instantaneous, average, 0.0, true};
    };
    EXPECT_EQ(SamplingCoordinator::currentSystemTotalW(stats(7.0, 5.0), 3.0), 7.0);
    EXPECT_EQ(SamplingCoordinator::currentSystemTotalW(stats(0.01, 5.0), 3.0), 5.0);
    EXPECT_EQ(SamplingCoordinator::currentSystemTotalW(stats(0.01, 0.01), 3.0), 3.0);
    EXPECT_EQ(SamplingCoordinator::currentSystemTotalW(stats(-1.0, std::nan("")), -3.0), 0.0);
}

// Processes the termination tests name; the fake table starts each at 1000 + its pid.
std::map<std::int64_t, testing::FakeProcessTable::Entry> terminationTargets() {
    std::map<std::int64_t, testing::FakeProcessTable::Entry> table;
    for (const std::int64_t pid : {7, 9, 12, 42}) {
        table[pid] = {"/usr/bin/target", 0, 1'000'000};
    }
    return table;
}

TEST(SamplingCoordinatorTest, TerminationTriesDirectlyThenThroughTheHelper) {
    LogCapture log;
    CoordinatorRig rig(true, terminationTargets());
    rig.terminator->succeeds = {7};
    rig.xpc->helperSucceeds = {42};
    const auto result = rig.coordinator->terminateProcesses({42, 7, 42, 0, -3});
    EXPECT_EQ(result, ProcessTerminationResult::success());
    EXPECT_EQ(rig.terminator->attempts, (std::vector<std::int32_t>{7, 42}));
    EXPECT_EQ(rig.xpc->helperAttempts, std::vector<std::int32_t>{42});
    // Each request names the process by its start time too, directly and through the helper.
    EXPECT_EQ(rig.terminator->startTimes, (std::vector<std::uint64_t>{1007, 1042}));
    EXPECT_EQ(rig.xpc->helperStartTimes, std::vector<std::uint64_t>{1042});
    EXPECT_EQ(log.count("[WARN] [TerminateProcess] Starting terminate request for pids=[7, 42]"),
              1u);
    EXPECT_EQ(log.count("[INFO] [TerminateProcess] Direct termination succeeded for pid=7 "
                        "message=none"),
              1u);
    EXPECT_EQ(log.count("[WARN] [TerminateProcess] Direct termination failed for pid=42: "
                        "Operation not permitted. Falling back to helper."),
              1u);
    EXPECT_EQ(log.count("[INFO] [TerminateProcess] Helper termination succeeded for pid=42 "
                        "message=none"),
              1u);
    EXPECT_EQ(log.count("[INFO] [TerminateProcess] Terminate request completed successfully for "
                        "pids=[7, 42]"),
              1u);
}

TEST(SamplingCoordinatorTest, TerminationFailures) {
    LogCapture log;
    CoordinatorRig rig(true, terminationTargets());
    for (const auto& pids : {std::vector<std::int32_t>{}, std::vector<std::int32_t>{0, -1}}) {
        EXPECT_EQ(rig.coordinator->terminateProcesses(pids),
                  ProcessTerminationResult::failure(
                      "No running process IDs were available to terminate."));
    }
    EXPECT_TRUE(rig.terminator->attempts.empty());
    EXPECT_EQ(log.count("[ERROR] [TerminateProcess] Rejecting terminate request because no "
                        "positive PIDs were supplied."),
              2u);

    rig.terminator->silentFailures = {9};
    rig.xpc->helperSilent = {9};
    const auto result = rig.coordinator->terminateProcesses({12, 9});
    EXPECT_EQ(result, ProcessTerminationResult::failure(
                          "pid 9: local termination failed. helper termination failed "
                          "pid 12: Operation not permitted. Not authorized."));
    EXPECT_EQ(log.count("[ERROR] [TerminateProcess] Helper termination failed for pid=9: "
                        "local=local termination failed helper=helper termination failed"),
              1u);
    EXPECT_EQ(log.count("[ERROR] [TerminateProcess] Terminate request failed for pids=[9, 12]: "
                        "pid 9: local termination failed. helper termination failed | pid 12: "
                        "Operation not permitted. Not authorized."),
              1u);
}

TEST(SamplingCoordinatorTest, TerminationNamesEachProcessByTheStartItsRowWasSampledWith) {
    LogCapture log;
    CoordinatorRig rig(true, terminationTargets());
    rig.terminator->succeeds = {7, 9, 12};
    rig.xpc->helperSucceeds = {42};
    // pid 7 was sampled at start 999 and has been reused since (the table says 1007); pid 9 was
    // sampled without a start; pid 42 is named twice, once with its start.
    const auto result =
        rig.coordinator->terminateProcessInstances(std::vector<ProcessTerminationTarget>{
            {42, std::nullopt}, {7, 999}, {9, std::nullopt}, {42, 1042}, {0, 5}});
    EXPECT_EQ(result, ProcessTerminationResult::success());
    EXPECT_EQ(rig.terminator->attempts, (std::vector<std::int32_t>{7, 9, 42}));
    EXPECT_EQ(rig.terminator->startTimes, (std::vector<std::uint64_t>{999, 1009, 1042}));
    EXPECT_EQ(rig.xpc->helperStartTimes, std::vector<std::uint64_t>{1042});
}

TEST(SamplingCoordinatorTest, AProcessWithoutAKnownStartTimeIsNeverSignalled) {
    LogCapture log;
    CoordinatorRig rig(true, terminationTargets());
    const auto result = rig.coordinator->terminateProcesses({55});
    EXPECT_EQ(result, ProcessTerminationResult::failure("pid 55: Unable to identify process 55."));
    EXPECT_TRUE(rig.terminator->attempts.empty());
    EXPECT_TRUE(rig.xpc->helperAttempts.empty());
}

TEST(SamplingCoordinatorTest, HelperOperationsPassThrough) {
    LogCapture log;
    CoordinatorRig rig;
    EXPECT_TRUE(rig.coordinator->wakeDaemon());
    EXPECT_EQ(log.count("[INFO] [SamplingCoordinator] Waking daemon via XPC ping."), 1u);
    EXPECT_EQ(log.count("[INFO] [SamplingCoordinator] Daemon ping succeeded."), 1u);
    rig.xpc->pingAnswer = false;
    EXPECT_FALSE(rig.coordinator->wakeDaemon());
    EXPECT_EQ(log.count("[WARN] [SamplingCoordinator] Daemon ping failed."), 1u);

    rig.xpc->lowPowerAnswer = false;
    EXPECT_FALSE(rig.coordinator->setLowPowerMode(true));
    EXPECT_EQ(rig.xpc->lowPowerRequests, std::vector<bool>{true});
}

} // namespace
} // namespace voltaro

namespace voltaro {
namespace {

using testing::CoordinatorRig;

std::unique_ptr<PowerSources> fixtureSupplies(const char* name) {
    return std::make_unique<SysfsPowerSources>(std::string(VOLTARO_FIXTURES_DIR) + "/sys/" + name);
}

// Two forced samples one second apart, the second over a full counter interval; both stored.
struct MachineRun {
    SamplingOutput output;
    std::vector<DrainSnapshot> stored;
};

MachineRun runMachine(const char* supplies, std::optional<std::int64_t> systemUJPerRead,
                      std::int64_t cpuUJPerRead = 4'000'000) {
    testing::ScratchFolder folder;
    const std::string path = folder.file("history.sqlite");
    CoordinatorRig rig(true,
                       {{1000, {"/usr/bin/idle-daemon", 0, 4'000'000}},
                        {1001, {"/usr/bin/busy-worker", 500'000'000, 12'000'000}},
                        {1002, {"/usr/bin/editor", 100'000'000, 4'000'000}}},
                       path, fixtureSupplies(supplies));
    // 4 J in the cores and 1 J in the memory per second: 5 W of counters.
    rig.energy->cpuUJPerRead = cpuUJPerRead;
    rig.energy->dramUJPerRead = 1'000'000;
    rig.energy->systemUJPerRead = systemUJPerRead;
    rig.coordinator->sample(true);
    rig.clock.advance(1.0);
    MachineRun run{rig.coordinator->sample(true), {}};
    rig.writer->waitUntilIdle();
    run.stored = SQLiteSnapshotStore(path, SQLiteSnapshotStore::Mode::readOnly).fetchLatest(10);
    return run;
}

// Rows, the components they do not carry and the remainder. The rows split the DRAM power
// among them by resident memory (marked "live_dram"), so it is not counted again as a component;
// the memory component is all DRAM here (no memory-fabric counter), and the history keeps only it.
double accountedW(const DrainSnapshot& snapshot) {
    double sum = snapshot.unattributedW;
    bool memoryCarried = false;
    for (const auto& process : snapshot.processes) {
        sum += process.drainW;
        const auto& flags = process.sourceFlags;
        memoryCarried =
            memoryCarried || std::find(flags.begin(), flags.end(), "live_dram") != flags.end();
    }
    const auto& c = snapshot.components;
    return sum + c.screenW + c.usbW + c.gpuW + c.aneW + c.pciW + (memoryCarried ? 0.0 : c.ramW);
}

TEST(SamplingCoordinatorMachineTotal, OnBatteryTheDischargeIsTheTotalAndTheCountersSplitTheirPart) {
    const auto run = runMachine("laptop-discharging", std::nullopt);
    const auto& snapshot = run.output.snapshot;
    // 11.82 V at 835 mA: the battery's 9.87 W, not the counters' 5 W.
    EXPECT_NEAR(snapshot.totalDischargeW, 9.87, 0.01);
    EXPECT_FALSE(run.output.totalEstimated);
    EXPECT_DOUBLE_EQ(run.output.liveSurfaceState.currentSystemTotalW, snapshot.totalDischargeW);
    ASSERT_TRUE(snapshot.powerContext);
    EXPECT_TRUE(snapshot.powerContext->onBatteryPower);
    // What the counters do not see is the remainder.
    EXPECT_GE(snapshot.unattributedW, snapshot.totalDischargeW - 5.0 - 1e-9);

    ASSERT_EQ(run.stored.size(), 2u);
    for (const auto& stored : run.stored) {
        SCOPED_TRACE(stored.timestamp.secondsSinceReferenceDate);
        EXPECT_NEAR(stored.totalDischargeW, 9.87, 0.01);
        EXPECT_NEAR(accountedW(stored), stored.totalDischargeW, 0.01 * stored.totalDischargeW);
        ASSERT_TRUE(stored.powerContext);
        EXPECT_TRUE(stored.powerContext->onBatteryPower);
    }
    // The newest stored snapshot has rows, every one with power of its own.
    ASSERT_FALSE(run.stored.front().processes.empty());
    for (const auto& process : run.stored.front().processes) {
        EXPECT_GT(process.drainW, 0.0) << process.name;
    }
}

TEST(SamplingCoordinatorMachineTotal, AnyDischargingBatteryIsOnBattery) {
    // Mains online, one battery charging and the other giving power.
    const auto run = runMachine("battery-two-one-charging", 14'250'000);
    ASSERT_TRUE(run.output.snapshot.powerContext);
    EXPECT_TRUE(run.output.snapshot.powerContext->onBatteryPower);
    ASSERT_FALSE(run.stored.empty());
    ASSERT_TRUE(run.stored.front().powerContext);
    EXPECT_TRUE(run.stored.front().powerContext->onBatteryPower);
}

TEST(SamplingCoordinatorMachineTotal, OnMainsThePlatformCounterIsTheTotal) {
    struct Case {
        const char* supplies;
        std::optional<std::int64_t> systemUJPerRead;
        double total;
        bool estimated;
    } cases[] = {
        {"laptop-on-mains", 14'250'000, 14.25, false},
        {"laptop-on-mains", std::nullopt, 5.0, true},
        {"desktop-mains", 31'500'000, 31.5, false},
        {"desktop-mains", std::nullopt, 5.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.supplies) + (c.systemUJPerRead ? " with psys" : " without"));
        const auto run = runMachine(c.supplies, c.systemUJPerRead);
        EXPECT_DOUBLE_EQ(run.output.snapshot.totalDischargeW, c.total);
        EXPECT_EQ(run.output.totalEstimated, c.estimated);
        EXPECT_DOUBLE_EQ(run.output.liveSurfaceState.currentSystemTotalW, c.total);
        ASSERT_EQ(run.stored.size(), 2u);
        EXPECT_DOUBLE_EQ(run.stored.front().totalDischargeW, c.total);
        EXPECT_NEAR(accountedW(run.stored.front()), c.total, 0.01 * c.total);
        for (const auto& stored : run.stored) {
            ASSERT_TRUE(stored.powerContext);
            EXPECT_FALSE(stored.powerContext->onBatteryPower);
        }
    }
}

// A reading no computer draws (a driver's unset register, a counter that jumped) is not the
// machine's total: it reaches neither the live figures nor the history, and it is told once.
TEST(SamplingCoordinatorMachineTotal, AReadingNoComputerDrawsIsNeitherShownNorStored) {
    struct Case {
        const char* what;
        const char* supplies;
        std::optional<std::int64_t> systemUJPerRead;
        std::int64_t cpuUJPerRead;
        // The total the machine is left with, and whether it is measured.
        double total;
        bool estimated;
        const char* told;
    } cases[] = {
        // power_now of 2^63-1 µW: on battery, yet no discharge is measured; the counters' 5 W
        // are the estimate.
        {"an unset power register", "laptop-absurd-power", std::nullopt, 4'000'000, 5.0, true,
         "[WARN] [DirectBatteryStatusReader] BAT0: power_now reads 9223372036854775807"},
        // A platform counter at 10 MW: the counters' sum stands, as without one.
        {"a platform counter jump", "desktop-mains", 10'000'000'000'000, 4'000'000, 5.0, true,
         "[WARN] [AppleSiliconPowerReader] The platform energy counter gave"},
        // The cores' counter at 10 MW: this interval measures nothing of the counters, as a
        // first reading does not; what is left is the rig's display and USB estimates.
        {"a core counter jump", "desktop-mains", 31'500'000, 10'000'000'000'000, 2.5, true,
         "[WARN] [AppleSiliconPowerReader] The CPU energy counter gave"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::LogCapture log;
        const auto run = runMachine(c.supplies, c.systemUJPerRead, c.cpuUJPerRead);
        const auto& snapshot = run.output.snapshot;
        EXPECT_NEAR(snapshot.totalDischargeW, c.total, 1e-6);
        EXPECT_EQ(run.output.totalEstimated, c.estimated);
        EXPECT_NEAR(run.output.liveSurfaceState.currentSystemTotalW, c.total, 1e-6);
        EXPECT_LT(snapshot.components.cpuW, 100.0);
        if (snapshot.batteryStatus) {
            EXPECT_EQ(snapshot.batteryStatus->dischargeWatts, std::nullopt);
            EXPECT_EQ(snapshot.batteryStatus->amperageMa, std::nullopt);
            EXPECT_EQ(snapshot.batteryStatus->systemTimeRemainingMinutes, std::nullopt);
        }
        for (const auto& stored : run.stored) {
            EXPECT_LT(stored.totalDischargeW, 100.0);
            EXPECT_LT(stored.components.cpuW, 100.0);
            for (const auto& process : stored.processes) {
                EXPECT_LT(process.drainW, 100.0) << process.name;
            }
            if (stored.batteryStatus) {
                EXPECT_EQ(stored.batteryStatus->dischargeWatts, std::nullopt);
                EXPECT_EQ(stored.batteryStatus->amperageMa, std::nullopt);
            }
        }
        std::size_t told = 0;
        for (const auto& line : log.lines()) {
            told += line.rfind(c.told, 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(told, 1u);
    }
}

} // namespace
} // namespace voltaro
