/*
 * Checks the pure functions that turn window rows and the newest snapshot into the details view's
 * data, with no database involved. Helpers build processes and rows, which go into the builders,
 * and the expected energies can be worked out by hand. Energy is the average of two neighbouring
 * samples times the time between them, with a gap counted as at most 60 s. The grouped, hidden and
 * app series tests build on that rule, so a change to it shows up in several tests at once. The
 * remaining tests cover labels, representatives, synthetic pids, battery rate, component averages
 * and float conversion.
 */
#include "store/details_read_model_builders.h"

#include "naming/process_attribution_presentation_service.h"
#include "store_test_support.h"

#include <cmath>
#include <gtest/gtest.h>

namespace voltaro {
namespace {

using namespace details_builders;
using testing::process;
using testing::snapshotAt;

// Sets the group key after process() has built the value. Without a canonical name the key itself
// is stored as the name, which the name lookup treats as a label that adds nothing.
ProcessDrain member(std::int64_t pid, std::string name, double drainW, std::string key,
                    std::optional<std::string> canonical = std::nullopt) {
    ProcessDrain p = process(pid, std::move(name), drainW);
    p.processGroupKey = key;
    p.canonicalName = canonical.value_or(key);
    return p;
}

// The key fills both string fields, so these rows carry no label beyond the key.
GroupedProcessWindowRow groupRow(double t, std::string key, double watts) {
    return GroupedProcessWindowRow{t, key, key, watts};
}

// The id must equal the one the builder forms for a HiddenDrain of the same kind and identifier.
// Otherwise window energy and the newest workloads would end up under different entries.
GroupedHiddenWindowRow hiddenRow(double t, std::string identifier, double watts) {
    return GroupedHiddenWindowRow{t, "docker_container-" + identifier,
                                  HiddenDrainKind::dockerContainer, identifier, watts};
}

TEST(IntegrateGroupedWattsTest, TrapezoidsPerKeyCappedAtSixtySeconds) {
    struct Case {
        std::string name;
        std::vector<WattSample> samples;
        std::map<std::string, double> expected;
    };
    // The plain case is (10 + 20) / 2 = 15 W for 30 s, so 450 / 3600 = 0.125 Wh. Over 600 s the
    // same 15 W counts for 60 s and gives 0.25 Wh. In the replacement case 10 W must displace 100
    // W at time 0, since summing both would average 65 W instead of 15 W.
    const std::vector<Case> cases = {
        {"30 s", {{0, "A", 10}, {30, "A", 20}}, {{"A", 0.125}}},
        {"600 s counts 60 s", {{0, "A", 10}, {600, "A", 20}}, {{"A", 0.25}}},
        {"missing at the earlier end counts 0 W",
         {{0, "A", 10}, {30, "A", 10}, {30, "B", 20}},
         {{"A", 30.0 / 3600 * 10}, {"B", 30.0 / 3600 * 10}}},
        {"negative average adds 0 but creates the entry",
         {{0, "A", -10}, {30, "A", 2}},
         {{"A", 0.0}}},
        {"NaN average adds 0", {{0, "A", std::nan("")}, {30, "A", 2}}, {{"A", 0.0}}},
        {"one timestamp gives nothing", {{5, "A", 10}, {5, "B", 3}}, {}},
        {"a later sample at the same time replaces",
         {{0, "A", 100}, {0, "A", 10}, {30, "A", 20}},
         {{"A", 0.125}}},
        {"no samples", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = integrateGroupedWatts(c.samples);
        // Comparing sizes catches surplus keys. It also separates a key with 0 Wh, which has an
        // entry, from a single timestamp, which yields an empty map.
        ASSERT_EQ(result.size(), c.expected.size());
        for (const auto& [key, wh] : c.expected) {
            ASSERT_TRUE(result.contains(key)) << key;
            EXPECT_NEAR(result.at(key), wh, 1e-12) << key;
        }
    }
}

TEST(LatestCanonicalNameLookupTest, FirstLabelWinsUnlessItOnlyRepeatsTheKey) {
    // "CHROME" differs from the key "chrome" in case alone, so it counts as a repeat and gives way
    // to the later "Google Chrome". The reversed order checks that such a repeat does not
    // overwrite a real label.
    const auto keyFirst = latestCanonicalNameLookup(
        {member(1, "a", 1, "chrome", "CHROME"), member(2, "b", 1, "chrome", "Google Chrome")});
    EXPECT_EQ(keyFirst.at("chrome"), "Google Chrome");
    const auto keyLast = latestCanonicalNameLookup(
        {member(2, "b", 1, "chrome", "Google Chrome"), member(1, "a", 1, "chrome", "Chrome")});
    EXPECT_EQ(keyLast.at("chrome"), "Google Chrome");
    const auto twoNames = latestCanonicalNameLookup(
        {member(1, "a", 1, "k", "First"), member(2, "b", 1, "k", "Second")});
    EXPECT_EQ(twoNames.at("k"), "First");
}

TEST(GroupedRepresentativeTest, ScoreThenDrainThenLowestPid) {
    // The path inside an app bundle outranks the bare helper name, so pid 40 wins with 0.1 W
    // against 9 W. Drain matters when the scores are equal.
    ProcessDrain bundled = member(40, "/Applications/Editor.app/Contents/MacOS/Editor", 0.1, "e");
    ProcessDrain bare = member(30, "editor-helper", 9.0, "e");
    EXPECT_EQ(groupedRepresentative({bare, bundled}, "e")->pid, 40);

    // Score and drain are equal here, so the lower pid decides, whatever the input order.
    ProcessDrain high = member(50, "x", 2.0, "x");
    ProcessDrain low = member(20, "y", 2.0, "x");
    EXPECT_EQ(groupedRepresentative({high, low}, "x")->pid, 20);
    // NaN must lose to 2 W even though pid 10 is lower. A plain comparison with NaN is false both
    // ways, which would make the two look tied and let the pid decide.
    ProcessDrain nan = member(10, "z", std::nan(""), "x");
    EXPECT_EQ(groupedRepresentative({high, nan}, "x")->pid, 50);
    EXPECT_EQ(groupedRepresentative({high}, "x")->pid, 50);
    EXPECT_FALSE(groupedRepresentative({}, "x"));
}

TEST(SyntheticPidTest, MatchesTheNamingFunctionAndStaysBelowRealPids) {
    // FNV-1a 64 from the published offset basis: 14695981039346656037 mod 2e9 = 1346656037.
    EXPECT_EQ(ProcessAttributionPresentationService::stableSyntheticPID(""), -1347656037);
    for (const std::string key : {"", "a", "Google Chrome", "kernel_task", "日本語"}) {
        const auto pid = ProcessAttributionPresentationService::stableSyntheticPID(key);
        // The hash remainder lies between 0 and 1999999999. Adding 1000000 and negating gives this
        // range, which still fits a signed 32-bit integer and cannot meet a positive pid.
        EXPECT_LE(pid, -1000000) << key;
        EXPECT_GE(pid, -2000999999) << key;
    }
}

TEST(BuildGroupedProcessDataTest, GroupsOfTheNewestSnapshotWithWindowEnergy) {
    // Group A has drains of 2 W and -1 W and is expected to total 2 W, so a negative member counts
    // as 0 instead of lowering its group.
    DrainSnapshot latest =
        snapshotAt(1030, 10,
                   {member(1, "a1", 2.0, "A", "Alpha"), member(2, "a2", -1.0, "A", "Alpha"),
                    member(3, "b", 1.0, "B"), member(4, "c", 5.0, "C")});
    // The overlapping, unsorted flags show that the group row holds the sorted union without
    // duplicates: a, m, z.
    latest.processes[0].sourceFlags = {"z", "m"};
    latest.processes[1].sourceFlags = {"m", "a"};
    // "Old" occurs in the window but not in the newest snapshot. It keeps its energy in the map
    // yet forms no group, and "C" is the opposite case.
    const std::vector<GroupedProcessWindowRow> rows = {
        groupRow(1000, "A", 10), groupRow(1000, "B", 10), groupRow(1000, "Old", 40),
        groupRow(1030, "A", 20), groupRow(1030, "B", 10),
    };
    const auto data = buildGroupedProcessData(latest, rows);

    // A: 0.125 Wh, B: 30 s of 10 W, Old: 30 s of 20 W (absent at the later end).
    EXPECT_NEAR(data.groupedWhByKey.at("Old"), 30.0 / 3600 * 20, 1e-12);
    ASSERT_EQ(data.processGroups.size(), 3U);
    const auto& old = data.groupedWhByKey;
    // Shares are taken of the whole window's energy, including "Old": 0.125 + 0.0833 + 0.1667 =
    // 0.375 Wh, so A's share is one third. The shares of the listed groups therefore need not add
    // up to 1.
    const double total = old.at("A") + old.at("B") + old.at("Old");

    const ProcessGroup& a = data.processGroups[0];
    EXPECT_EQ(a.canonicalName, "Alpha");
    EXPECT_EQ(a.id(), "alpha");
    EXPECT_DOUBLE_EQ(a.totalDrainW, 2.0);
    EXPECT_NEAR(a.totalEnergyWh, 0.125, 1e-12);
    // One synthetic row for the whole group comes first, followed by the two real members in
    // descending drain. Code that sums over this list would count the group twice.
    ASSERT_EQ(a.processes.size(), 3U);
    const ProcessDrain& head = a.processes[0];
    EXPECT_EQ(head.pid, ProcessAttributionPresentationService::stableSyntheticPID("A"));
    EXPECT_FALSE(head.parentPID);
    EXPECT_EQ(head.processGroupKey, "A");
    EXPECT_EQ(head.displayName, "Alpha");
    EXPECT_NEAR(head.energyShare, 0.125 / total, 1e-12);
    EXPECT_EQ(head.sourceFlags, (std::vector<std::string>{"a", "m", "z"}));
    EXPECT_EQ(a.processes[1].pid, 1);
    EXPECT_EQ(a.processes[2].pid, 2);

    EXPECT_EQ(data.processGroups[1].canonicalName, "B");
    // C has no window energy: last, still listed.
    EXPECT_EQ(data.processGroups[2].canonicalName, "C");
    EXPECT_EQ(data.processGroups[2].totalEnergyWh, 0.0);
}

// With zero energy on both sides, the current drain decides and L at 3 W precedes S at 1 W. The
// share must be set to 0 explicitly, because 0 / 0 would give NaN.
TEST(BuildGroupedProcessDataTest, EqualEnergyOrdersByDrainAndNoEnergyGivesZeroShares) {
    DrainSnapshot latest =
        snapshotAt(1000, 10, {member(1, "small", 1.0, "S"), member(2, "large", 3.0, "L")});
    // All rows at one time: no energy anywhere.
    const auto data =
        buildGroupedProcessData(latest, {groupRow(1000, "S", 1), groupRow(1000, "L", 3)});
    ASSERT_EQ(data.processGroups.size(), 2U);
    EXPECT_EQ(data.processGroups[0].canonicalName, "L");
    for (const auto& group : data.processGroups) {
        EXPECT_EQ(group.totalEnergyWh, 0.0);
        EXPECT_EQ(group.processes.front().energyShare, 0.0);
    }
    EXPECT_TRUE(buildGroupedProcessData(snapshotAt(1000, 1), {}).processGroups.empty());
}

TEST(BuildHiddenDataTest, NewestWorkloadsListedWindowWorkloadsTotalled) {
    // "web" appears twice on purpose. Both entries stay in the list, sorted as 2.0, 1.0 and 0.5 W,
    // but they share one id in the totals.
    const std::vector<HiddenDrain> latest = {
        HiddenDrain{HiddenDrainKind::dockerContainer, "web", 0.5},
        HiddenDrain{HiddenDrainKind::dockerContainer, "db", 2.0},
        HiddenDrain{HiddenDrainKind::dockerContainer, "web", 1.0},
    };
    const auto model = buildHiddenData(
        latest, {hiddenRow(1000, "old", 4), hiddenRow(1030, "old", 4), hiddenRow(1030, "web", 2)});
    ASSERT_EQ(model.hiddenDrains.size(), 3U);
    EXPECT_EQ(model.hiddenDrains[0].identifier, "db");
    EXPECT_EQ(model.hiddenDrains[1].drainW, 1.0);
    // The ids are those of the window and the newest list together. "web" is absent at 1000, so it
    // averages 1 W over the 30 s, and "db" has no window rows and still gets an entry of 0.
    EXPECT_EQ(model.hiddenTotalWhByID.size(), 3U);
    EXPECT_NEAR(model.hiddenTotalWhByID.at("docker_container-old"), 4.0 * 30 / 3600, 1e-12);
    EXPECT_NEAR(model.hiddenTotalWhByID.at("docker_container-web"), 1.0 * 30 / 3600, 1e-12);
    EXPECT_EQ(model.hiddenTotalWhByID.at("docker_container-db"), 0.0);
}

TEST(BuildAppSeriesTest, TopKeysByEnergyWithOnePointPerTimestamp) {
    DrainSnapshot latest = snapshotAt(1060, 10, {member(1, "a", 1, "a", "Alpha")});
    std::vector<GroupedProcessWindowRow> rows;
    // Over 60 s the keys reach 300 (a), 60 (b), 120 (c), 120 (d) and 180 (e) watt-seconds. c has 4
    // W but misses the middle sample, so it ties with d and is expected to take the third place.
    const std::vector<std::pair<std::string, double>> watts = {
        {"a", 5}, {"b", 1}, {"c", 4}, {"d", 2}, {"e", 3}};
    for (const auto& [key, w] : watts) {
        rows.push_back(groupRow(1000, key, w));
        if (key != "c") {
            rows.push_back(groupRow(1030, key, w));
        }
        rows.push_back(groupRow(1060, key, w));
    }
    // A limit of zero or less gives empty series instead of being raised to one.
    EXPECT_TRUE(buildAppSeries(latest, rows, 1000, 0).appPowerSeries.empty());
    EXPECT_TRUE(buildAppSeries(latest, rows, 1000, -2).appEnergySeries.empty());

    const auto model = buildAppSeries(latest, rows, 1000, 3);
    ASSERT_EQ(model.appPowerSeries.size(), 3U);
    ASSERT_EQ(model.appEnergySeries.size(), 3U);
    EXPECT_EQ(model.appPowerSeries[0].label, "Alpha");
    EXPECT_EQ(model.appPowerSeries[0].id(), "alpha");
    EXPECT_EQ(model.appPowerSeries[1].label, "e"); // absent from the newest: the key itself
    EXPECT_EQ(model.appPowerSeries[2].label, "c"); // 4 W with a gap: 2 x 15 s of 2 W...
    // The missing sample at 1030 becomes a point at 0 W, so every line has the same timestamps.
    // Offsets are seconds from the window start passed in, here 1060 - 1000 = 60.
    const auto& c = model.appPowerSeries[2].points;
    ASSERT_EQ(c.size(), 3U);
    EXPECT_EQ(c[1].y, 0.0F);
    EXPECT_EQ(c[2].xOffset, 60.0F);
    EXPECT_EQ(c[2].timestamp, Date::fromUnixSeconds(1060));
    // The energy line is a running sum that starts at 0. Each 30 s step averages 4 W and 0 W to 2
    // W, so two steps end at 0.0333 Wh.
    const auto& energy = model.appEnergySeries[2].points;
    EXPECT_FLOAT_EQ(energy.back().y, static_cast<float>(2 * (30.0 / 3600) * 2));
    EXPECT_EQ(energy.front().y, 0.0F);
    // No energy at all: no series.
    EXPECT_TRUE(buildAppSeries(latest, {groupRow(1000, "a", 3)}, 1000, 3).appPowerSeries.empty());
}

TEST(BatteryDrainRateTest, RecentLevelsPerHour) {
    // The x offset stays 0 in every point, so the rate has to come from the timestamps.
    const auto point = [](double t, float y) {
        return ChartPoint{Date::fromUnixSeconds(t), 0.0F, y};
    };
    struct Case {
        std::string name;
        std::vector<ChartPoint> points;
        std::optional<double> expected;
    };
    // The rate is the level change per hour, negative while discharging. With the newest point at
    // 1900, the point at 1000 is exactly 900 s old and still counts: -1 / 0.25 h = -4. With the
    // newest at 1500, nothing else is recent enough, so the whole line is used: -10 % in 1500 s is
    // -24 per hour.
    const std::vector<Case> cases = {
        {"half an hour", {point(0, 80), point(1800, 79)}, -2.0},
        {"too short", {point(0, 80), point(30, 79)}, std::nullopt},
        {"one point", {point(0, 80)}, std::nullopt},
        {"only the last 900 s",
         {point(0, 90), point(1000, 80), point(1900, 79)},
         -1.0 / (900.0 / 3600)},
        {"single recent point falls back to all",
         {point(0, 90), point(500, 85), point(1500, 80)},
         -10.0 / (1500.0 / 3600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rate = calculateBatteryDrainRate(c.points);
        ASSERT_EQ(rate.has_value(), c.expected.has_value());
        if (rate) {
            EXPECT_NEAR(*rate, *c.expected, 1e-9);
        }
    }
}

TEST(ComponentAveragesTest, WindowEnergyOrTheSnapshotsOwnValues) {
    DetailsWindowSummaryRow summary;
    // 5 Wh over 0.5 sampled hours is 10 W. The snapshot's 99 W must not show through when the
    // window has sampled time.
    summary.sampleHours = 0.5;
    summary.totalWh = 5;
    summary.pciWh = 1;
    const auto fromWindow = buildComponentAverages(summary, snapshotAt(0, 99));
    EXPECT_EQ(fromWindow.totalW, 10);
    EXPECT_EQ(fromWindow.pciW, 2);

    // With no sampled hours the snapshot's values are used. Negative or NaN parts become 0, and
    // the processes add up to 2 + 0 + 0 W, while the total keeps its -3 unchanged.
    DrainSnapshot s =
        snapshotAt(0, -3, {process(1, "a", 2), process(2, "b", -1), process(3, "c", std::nan(""))});
    s.components.screenW = -2;
    s.components.gpuW = std::nan("");
    s.components.cpuW = 1.5;
    s.unattributedW = -0.5;
    const auto fromSnapshot = buildComponentAverages(DetailsWindowSummaryRow{}, s);
    EXPECT_EQ(fromSnapshot.totalW, -3);
    EXPECT_EQ(fromSnapshot.processW, 2);
    EXPECT_EQ(fromSnapshot.screenW, 0);
    EXPECT_EQ(fromSnapshot.gpuW, 0);
    EXPECT_EQ(fromSnapshot.cpuW, 1.5);
    EXPECT_EQ(fromSnapshot.unattributedW, 0);
}

// Converting a double outside float's range is undefined behaviour in C++, so the infinities need
// a deliberate step and not a bare cast. NaN passes through as NaN.
TEST(ChartFloatTest, OutOfRangeBecomesInfinity) {
    EXPECT_EQ(chartFloat(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(chartFloat(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(chartFloat(std::nan(""))));
    EXPECT_EQ(chartFloat(1.5), 1.5F);
}

} // namespace
} // namespace voltaro
