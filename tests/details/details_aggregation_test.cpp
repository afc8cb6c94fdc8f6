// The live pipeline's naming decision and its walk over the window.

#include <gtest/gtest.h>

#include <cmath>

#include "details/details_pipeline_stages.h"
#include "details_test_support.h"

namespace voltaro {
namespace {

using namespace details_testing;
namespace stages = DetailsDataPipeline::stages;

// Checks against hand-worked figures how a window of power snapshots turns into energy totals,
// application groups, hidden-workload sums and battery levels, and how a process gets its name.
// The aggregation tests build snapshots, put their addresses into a window, let nameWindow choose
// the names and pass both to aggregate; the naming tests call the naming functions alone. Because
// the window holds pointers, the snapshot vector must stay alive and unresized until those calls
// are done. Expected energies are watts times seconds over 3600, often with a gap of 36 s, which
// is 0.01 h.
stages::SnapshotWindow windowOf(const std::vector<DrainSnapshot>& snapshots) {
    stages::SnapshotWindow window;
    for (const auto& s : snapshots) {
        window.push_back(&s);
    }
    return window;
}

// Names are chosen from the same window that is then walked. Callers often pass a braced list,
// whose temporary vector ends with their declaration, so whatever the assertions read later must
// be held by the result and not point back into the snapshots.
stages::AggregationResult aggregated(const std::vector<DrainSnapshot>& snapshots) {
    const auto window = windowOf(snapshots);
    return stages::aggregate(window, stages::nameWindow(window), 300);
}

// The start is positive infinity and the end lies below zero, so an empty window has an inverted
// range. Code that uses the bounds has to look at snapshotCount first.
TEST(DetailsAggregationTest, EmptyWindowGivesTheInitialResult) {
    const auto result = aggregated({});
    EXPECT_EQ(result.snapshotCount, 0);
    EXPECT_TRUE(std::isinf(result.windowStart.secondsSinceReferenceDate));
    EXPECT_GT(result.windowStart, Date(0));
    EXPECT_LT(result.windowEnd, Date(0));
    EXPECT_EQ(result.appWattsCount(), 0U);
}

TEST(DetailsAggregationTest, IntervalEnergyWorkedNumbers) {
    struct Case {
        const char* what;
        double gapSeconds;
        double firstTotal;
        double secondTotal;
        double totalWh;
        double sampleHours;
    };
    // Energy is the mean of the two totals times the gap, cut to 60 s: (5 + 7) / 2 = 6 W over 10 s
    // gives 0.0167 Wh. For -2 and 4 W the mean is 1 W; raising -2 to 0 beforehand would give 2 W
    // and double the energy. A negative mean adds no energy but its 10 s still count in
    // sampleHours, while a 0.4 s gap adds to neither.
    const Case cases[] = {
        {"10 s at 5 and 7 W", 10.0, 5.0, 7.0, 6.0 * 10.0 / 3600.0, 10.0 / 3600.0},
        {"120 s counts as 60 s", 120.0, 5.0, 7.0, 6.0 * 60.0 / 3600.0, 60.0 / 3600.0},
        {"0.4 s counts nothing", 0.4, 5.0, 7.0, 0.0, 0.0},
        {"the mean is clamped, not the ends", 3600.0 / 60.0, -2.0, 4.0, 1.0 / 60.0, 1.0 / 60.0},
        {"a negative mean counts 0", 10.0, -2.0, -4.0, 0.0, 10.0 / 3600.0},
    };
    for (const auto& c : cases) {
        const auto result = aggregated(
            {snapshot(100.0, c.firstTotal), snapshot(100.0 + c.gapSeconds, c.secondTotal)});
        EXPECT_NEAR(result.totalWh, c.totalWh, 1e-12) << c.what;
        EXPECT_NEAR(result.sampleHours, c.sampleHours, 1e-12) << c.what;
    }
}

TEST(DetailsAggregationTest, ShortGapIsMeasuredFromTheLaterSnapshot) {
    // 0 s, 0.4 s, 10.4 s: the second interval runs 10 s from the 0.4 s snapshot.
    const auto result = aggregated({snapshot(0.0, 6.0), snapshot(0.4, 6.0), snapshot(10.4, 6.0)});
    // Measuring from the 0 s snapshot instead would count 10.4 s and give 0.01733 Wh rather than
    // 0.01667.
    EXPECT_NEAR(result.totalWh, 6.0 * 10.0 / 3600.0, 1e-12);
}

TEST(DetailsAggregationTest, BatteryEnergyWhenEitherEndIsOnBattery) {
    // The whole interval counts as battery energy when its later end is on battery; it is not
    // split in half between the two power sources.
    const auto onlyLater = aggregated(
        {withBattery(snapshot(0.0, 6.0), false), withBattery(snapshot(10.0, 6.0), true)});
    EXPECT_NEAR(onlyLater.batteryWh, onlyLater.totalWh, 1e-15);
    // Without this the equality above would also hold if both figures were zero.
    EXPECT_GT(onlyLater.batteryWh, 0.0);
    const auto neither = aggregated({snapshot(0.0, 6.0), withBattery(snapshot(10.0, 6.0), false)});
    EXPECT_EQ(neither.batteryWh, 0.0);
}

TEST(DetailsAggregationTest, ComponentsProcessesAndTrackerIntegrate) {
    // The -5 W row counts as 0 in processWh, which leaves 1 + 3 = 4 W, and the tracker's own 1 W
    // is part of those 4 W as well as reported apart.
    auto a =
        snapshot(0.0, 10.0,
                 {process(1, "/Applications/Voltaro.app/Contents/MacOS/Voltaro", 1.0, "Voltaro"),
                  process(2, "mail", 3.0, "Mail"), process(3, "neg", -5.0, "Neg")});
    a.components = ComponentDrain{.screenW = 2.0,
                                  .usbW = 1.0,
                                  .cpuW = 4.0,
                                  .gpuW = 0.5,
                                  .aneW = 0.1,
                                  .dramW = 9.0,
                                  .memoryFabricW = 9.0,
                                  .ramW = 0.2,
                                  .pciW = 0.3};
    // Both ends carry the same watts, so each mean equals the reading and the expected energies
    // are simply watts times 0.01 h.
    auto b = a;
    b.timestamp = Date(36.0);
    const auto result = aggregated({a, b});
    const double hours = 36.0 / 3600.0;
    EXPECT_NEAR(result.processWh, 4.0 * hours, 1e-12);
    EXPECT_NEAR(result.trackerWh, 1.0 * hours, 1e-12);
    EXPECT_NEAR(result.screenWh, 2.0 * hours, 1e-12);
    EXPECT_NEAR(result.usbWh, 1.0 * hours, 1e-12);
    EXPECT_NEAR(result.cpuWh, 4.0 * hours, 1e-12);
    EXPECT_NEAR(result.pciWh, 0.3 * hours, 1e-12);
    // 11 W is what 10 - (1 + 3 - 5) gives: here the negative row keeps its sign, unlike in
    // processWh.
    EXPECT_NEAR(result.unattributedWh, 11.0 * hours, 1e-12);
    ASSERT_EQ(result.systemPowerRaw.size(), 2U);
    EXPECT_EQ(result.systemPowerRaw[0].processW, 4.0);
    // Screen and USB make up this sum, 2 + 1 W. The CPU's 4 W are integrated on their own and stay
    // out of it.
    EXPECT_EQ(result.systemPowerRaw[0].componentW, 3.0);
    EXPECT_EQ(result.systemPowerRaw[0].unattributedW, 11.0);
}

TEST(DetailsAggregationTest, GroupsAreDecidedOncePerExecutableName) {
    auto first = process(1, "helper", 1.0, "Alpha");
    auto second = process(2, "helper", 2.0, "Beta");
    second.bundleID = "com.example.beta";
    // "other" puts Beta into the window from the start, so the second "helper" row has a real
    // group it could wrongly join. The pid, the canonical name and the bundle ID all differ from
    // the first row; the shared executable name decides.
    const auto result = aggregated({snapshot(0.0, 5.0, {first, process(3, "other", 1.0, "Beta")}),
                                    snapshot(10.0, 5.0, {second})});
    // Groups are numbered in order of first appearance, Alpha 0 and Beta 1. appWattsStart[1] below
    // is the place in the flat appWatts list where the second snapshot's rows begin.
    ASSERT_EQ(result.appGroupNames, (std::vector<std::string>{"Alpha", "Beta"}));
    // The second snapshot's "helper" row lands in Alpha, whatever its own names say.
    EXPECT_EQ(result.appWatts[result.appWattsStart[1]].group, 0);
    ASSERT_EQ(result.appWhByIndex.size(), 2U);
    EXPECT_NEAR(result.appWhByIndex[0], (1.0 + 2.0) / 2.0 * 10.0 / 3600.0, 1e-12);
    // Beta has no row in the second snapshot and counts as 0 W there, so it still gains the mean
    // of 1 and 0 W for the interval.
    EXPECT_NEAR(result.appWhByIndex[1], 1.0 / 2.0 * 10.0 / 3600.0, 1e-12);
}

TEST(DetailsAggregationTest, RowsThatShareANameUnderDifferentKeysKeepTheirOwnEnergy) {
    // Two shells of two sessions, another user's copy, and a tool outside its application's
    // unit that carries the application's canonical name.
    const auto keyedRow = [](std::int64_t pid, std::string path, std::string display,
                             std::string canonical, std::string key, double watts) {
        auto row = process(pid, std::move(path), watts, std::move(canonical));
        row.displayName = std::move(display);
        // Each row gets a key, which is what makes the dereference in the loop below valid.
        row.processGroupKey = std::move(key);
        return row;
    };
    const std::vector<ProcessDrain> rows = {
        keyedRow(1, "/usr/bin/bash", "bash", "bash", "program:/usr/bin/bash\n1000\ns2", 2.0),
        keyedRow(2, "/usr/bin/bash", "bash", "bash", "program:/usr/bin/bash\n1000\ns3", 1.0),
        keyedRow(3, "/usr/bin/bash", "bash", "bash", "program:/usr/bin/bash\n1001\ns4", 0.5),
        keyedRow(4, "/usr/libexec/term", "Terminal", "Terminal", "application:org.Terminal", 3.0),
        keyedRow(5, "/usr/bin/vim", "vim", "Terminal", "program:/usr/bin/vim\n1000", 0.25),
    };
    // A group takes the row's display name, so the last row is "vim" although its canonical name
    // is "Terminal". The three bash rows agree in path and name, and their keys alone keep them
    // apart.
    const auto result = aggregated({snapshot(0.0, 10.0, rows), snapshot(36.0, 10.0, rows)});
    ASSERT_EQ(result.appGroupIdentities.size(), rows.size());
    ASSERT_EQ(result.appGroupNames,
              (std::vector<std::string>{"bash", "bash", "bash", "Terminal", "vim"}));
    // Index g can address rows and groups alike because no two rows merge and groups keep the
    // order of first appearance. At 0.01 h the first row's 2 W become 0.02 Wh.
    for (std::size_t g = 0; g < rows.size(); ++g) {
        SCOPED_TRACE(result.appGroupIdentities[g]);
        EXPECT_EQ(result.appGroupIdentities[g],
                  result.appGroupNames[g] + "\n" + *rows[g].processGroupKey);
        EXPECT_NEAR(result.appWhByIndex[g], rows[g].drainW * 36.0 / 3600.0, 1e-12);
    }
}

TEST(DetailsAggregationTest, HiddenWorkloadEnergyAndLatestRow) {
    // An appearing workload counts as 0 W at the earlier end, so "new" gets (0 + 2) / 2 = 1 W,
    // then (2 + 6) / 2 = 4 W. A vanished one gets no entry at all, where an application would
    // still gain half its last reading.
    const auto result = aggregated({
        withHidden(snapshot(0.0, 5.0), {docker("gone", 2.0)}),
        withHidden(snapshot(36.0, 5.0), {docker("new", 2.0)}),
        withHidden(snapshot(72.0, 5.0), {docker("new", 4.0), docker("new", 6.0)}),
    });
    // "gone" gains nothing for the interval after it vanished; "new" gains 1 W, then 4 W (its
    // second row in one snapshot overwrites the first).
    EXPECT_EQ(result.hiddenWhByID.count("docker_container-gone"), 0U);
    EXPECT_NEAR(result.hiddenWhByID.at("docker_container-new"), (1.0 + 4.0) * 0.01, 1e-12);
    EXPECT_EQ(result.latestHiddenByID.at("docker_container-new").drainW, 6.0);
    // The latest row outlives the workload: "gone" is absent from the last two snapshots and keeps
    // its 2 W.
    EXPECT_EQ(result.latestHiddenByID.at("docker_container-gone").drainW, 2.0);
}

TEST(DetailsAggregationTest, BatteryLevelsComeFromThePowerContext) {
    auto withStatusOnly = snapshot(0.0, 5.0);
    // A level held only in batteryStatus must not count: the window has four snapshots but three
    // levels, and the first level is 81, not 50.
    withStatusOnly.batteryStatus = BatteryStatusSample{.levelPercent = 50.0};
    const auto result = aggregated({
        withStatusOnly,
        withBattery(snapshot(99.999, 5.0), true, 81.0),
        withBattery(snapshot(100.0, 5.0), true, 80.0),
        withBattery(snapshot(1000.0, 5.0), true, 79.0),
    });
    ASSERT_EQ(result.batteryLevelRaw.size(), 3U);
    EXPECT_EQ(result.firstBatteryLevel->level, 81.0);
    EXPECT_EQ(result.lastBatteryLevel->level, 79.0);
    // Recent: at or after 1000 - 900 s.
    ASSERT_EQ(result.recentBatteryLevels.size(), 2U);
    EXPECT_EQ(result.recentBatteryLevels[0].timestamp, Date(100.0));
}

TEST(DetailsAggregationTest, StopEndsTheWalkEarly) {
    std::stop_source source;
    source.request_stop();
    const auto history = steadyHistory(10, 10.0, 1.0);
    const auto window = windowOf(history);
    // The token is already stopped when the walk begins. snapshotCount still gives the size of the
    // window, so it must not serve as the length of the per-snapshot lists, which may be shorter.
    const auto result =
        stages::aggregate(window, stages::nameWindow(window), 300, source.get_token());
    EXPECT_LT(result.systemPowerRaw.size(), history.size());
    EXPECT_EQ(result.snapshotCount, 10);
    EXPECT_LT(stages::nameWindow(window, source.get_token()).processW.size(), history.size());
}

TEST(DetailsNamingTest, StoredNamesDecideTheMode) {
    // A canonical name of spaces alone counts as missing.
    auto blank = process(1, "a", 1.0);
    blank.canonicalName = "   ";
    auto displayOnly = process(2, "b", 1.0);
    displayOnly.canonicalName.reset();
    displayOnly.displayName = "B";
    struct Case {
        const char* what;
        std::vector<DrainSnapshot> window;
        bool stored;
    };
    // One process without a usable name switches the whole window out of stored mode. In the blank
    // case it sits in the second snapshot behind a well-named one, so looking at the first
    // snapshot is not enough. A window without processes counts as stored.
    const Case cases[] = {
        {"no processes", {snapshot(0, 1.0)}, true},
        {"stored names", {snapshot(0, 1.0, {process(1, "a", 1.0, "A")})}, true},
        {"display name only", {snapshot(0, 1.0, {displayOnly})}, true},
        {"blank canonical, no display",
         {snapshot(0, 1.0, {process(3, "c", 1.0, "C")}), snapshot(1, 1.0, {blank})},
         false},
        {"no names", {snapshot(0, 1.0, {process(4, "d", 1.0)})}, false},
    };
    for (const auto& c : cases) {
        const auto named = stages::nameWindow(windowOf(c.window));
        EXPECT_EQ(named.stored, c.stored) << c.what;
        // The context is built only for a window that needs it.
        EXPECT_EQ(named.context.latestProcessByIdentity.empty(), c.stored) << c.what;
    }
}

TEST(DetailsNamingTest, CanonicalNameRules) {
    ProcessPresentationContext context;
    // The context is filled by hand with one entry per lookup: by pid and path together, by
    // lower-case executable leaf, and by pid and name joined with a hyphen.
    context.canonicalNameByIdentity.emplace(ProcessIdentity{7, "/opt/x/bin/tool"}, "From Identity");
    context.aliasByExecutableLeaf.emplace("leafy", "From Alias");
    context.displayNameByProcessID.emplace("9-runner", "From Process ID");

    auto trimmed = process(1, "a", 1.0);
    trimmed.canonicalName = "  Spaced  ";
    auto display = process(2, "b", 1.0);
    display.canonicalName.reset();
    display.displayName = " Shown ";
    struct Case {
        ProcessDrain process;
        std::string name;
    };
    // Stored names are trimmed before use. "/usr/local/bin/Leafy" finds its alias through its
    // lower-cased leaf, and a process that matches nothing is named by the last part of its path,
    // here "plain".
    const Case cases[] = {
        {trimmed, "Spaced"},
        {display, "Shown"},
        {process(7, "/opt/x/bin/tool", 1.0), "From Identity"},
        {process(8, "/usr/local/bin/Leafy", 1.0), "From Alias"},
        {process(9, "runner", 1.0), "From Process ID"},
        {process(10, "/usr/bin/plain", 1.0), "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stages::canonicalName(c.process, context), c.name) << c.process.name;
    }
}

} // namespace
} // namespace voltaro
