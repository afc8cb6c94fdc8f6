// Interval energy of the engine's window and its incremental update.

#include <gtest/gtest.h>

#include "details/graph_build_engine.h"
#include "details_test_support.h"

namespace voltaro {
namespace {

using namespace details_testing;

// Prepares the snapshots one by one without normalization. No near-duplicates are folded and no
// window is cut, so equal and reversed times reach accumulateIntervals as written in the test.
std::vector<PreparedSnapshot> preparedAll(const Snapshots& snapshots) {
    std::vector<PreparedSnapshot> result;
    for (const auto& s : snapshots) {
        result.push_back(prepared(s));
    }
    return result;
}

TEST(AccumulateIntervalsTest, WorkedNumbers) {
    // Energy belongs to the gap between two snapshots, so one snapshot gives the default sums.
    EXPECT_EQ(GraphBuildEngine::accumulateIntervals(preparedAll({snapshot(0, 10)})),
              IntervalAccumulation{});

    // 90 s at a steady 10 W: one capped minute of energy, 90 s tracked.
    const auto steady =
        GraphBuildEngine::accumulateIntervals(preparedAll({snapshot(0, 10), snapshot(90, 10)}));
    // The 90 s gap is capped at 60 s for energy, giving 1/60 h and 10 W * 1/60 h. The tracked time
    // is not capped: 90 / 3600 = 0.025 h.
    EXPECT_NEAR(steady.sampleHours, 1.0 / 60.0, 1e-15);
    EXPECT_NEAR(steady.totalWh, 10.0 / 60.0, 1e-15);
    EXPECT_NEAR(steady.trackedHours, 0.025, 1e-15);

    // Equal or reversed times count nothing.
    EXPECT_EQ(GraphBuildEngine::accumulateIntervals(preparedAll({snapshot(5, 10), snapshot(5, 10)}))
                  .totalWh,
              0.0);
    // The gap is -4 s. Without the guard it would subtract energy and tracked time from the sums.
    const auto reversed =
        GraphBuildEngine::accumulateIntervals(preparedAll({snapshot(9, 10), snapshot(5, 10)}));
    EXPECT_EQ(reversed.totalWh, 0.0);
    EXPECT_EQ(reversed.trackedHours, 0.0);

    // A negative mean counts 0.
    auto negative = snapshot(0, 1);
    // Set directly, since the mean of the two ends has to be negative: (-3 + -3) / 2 = -3 W, which
    // is then counted as 0.
    negative.unattributedW = -3.0;
    auto negativeLater = negative;
    negativeLater.timestamp = Date(30);
    EXPECT_EQ(GraphBuildEngine::accumulateIntervals(preparedAll({negative, negativeLater}))
                  .unattributedWh,
              0.0);
}

TEST(AccumulateIntervalsTest, BatteryIntervals) {
    const auto none = snapshot(0, 36);
    struct Case {
        const char* what;
        DrainSnapshot previous;
        DrainSnapshot current;
        bool battery;
    };
    // An end without battery context does not stop the interval from counting when the other end
    // is on battery. A later end known to be off battery does.
    const Case cases[] = {
        {"on battery to no context", withBattery(snapshot(0, 36), true), snapshot(100, 36), true},
        {"no context to on battery", snapshot(0, 36), withBattery(snapshot(100, 36), true), true},
        {"on battery to off battery", withBattery(snapshot(0, 36), true),
         withBattery(snapshot(100, 36), false), false},
        {"neither", none, snapshot(100, 36), false},
    };
    for (const auto& c : cases) {
        const auto sums =
            GraphBuildEngine::accumulateIntervals(preparedAll({c.previous, c.current}));
        // The 100 s gap is capped at 60 s, so 36 W gives 36 / 60 = 0.6 Wh.
        EXPECT_NEAR(sums.batteryWh, c.battery ? 0.6 : 0.0, 1e-12) << c.what;
    }
}

TEST(AccumulateAverageEnergyTest, TrapezoidPerKeyAndTakingBack) {
    StringMap<double> into;
    const StringMap<double> previous{{"a", 2.0}};
    const StringMap<double> current{{"a", 4.0}, {"b", 1.0}};
    // A key missing on one side counts as 0 W there. For "a" this is (2 + 4) / 2 * 0.5 h = 1.5 Wh,
    // for "b" (0 + 1) / 2 * 0.5 h = 0.25 Wh.
    GraphBuildEngine::accumulateAverageEnergy(previous, current, 0.5, into);
    EXPECT_DOUBLE_EQ(into.at("a"), 1.5);
    EXPECT_DOUBLE_EQ(into.at("b"), 0.25);
    // Only in previous: half of it.
    GraphBuildEngine::accumulateAverageEnergy(current, StringMap<double>{}, 1.0, into);
    // The function adds to what is there: 1.5 + 4 / 2 * 1 h = 3.5.
    EXPECT_DOUBLE_EQ(into.at("a"), 3.5);
    // Zero hours changes nothing.
    into["tiny"] = 0.00001;
    GraphBuildEngine::accumulateAverageEnergy(previous, current, 0.0, into);
    // The tiny entry is neither removed nor rounded to 0. Small consumers rely on this, as their
    // energy per interval can be far below what is worth showing.
    EXPECT_EQ(into.at("tiny"), 0.00001);
}

TEST(AccumulateIntervalsTest, SmallConsumerAccumulatesOverManyIntervals) {
    // 0.2 W sampled every second: 0.2 / 3600 Wh per interval, summed over an hour.
    Snapshots history;
    // The bound is inclusive: 3601 snapshots make 3600 intervals of one second.
    for (int i = 0; i <= 3600; ++i) {
        history.push_back(snapshot(i, 5.0, {process(7, "/usr/bin/quiet", 0.2, "Quiet")}));
    }
    const auto sums = GraphBuildEngine::accumulateIntervals(preparedAll(history));
    // One interval adds about 0.000056 Wh. If such amounts were discarded interval by interval,
    // the sum would stay at 0 instead of reaching 0.2 Wh.
    EXPECT_NEAR(sums.processWhByIdentity.at(ProcessIdentity{7, "/usr/bin/quiet"}), 0.2, 0.002);
    EXPECT_NEAR(sums.appWhByName.at("Quiet"), 0.2, 0.002);
}

TEST(AccumulateIntervalsTest, CachedPassReusesOnlyAMatchingKey) {
    const auto history = GraphBuildEngine::normalizeAndPrepareSnapshots(
        GraphBuildRequestView(steadyHistory(4, 10.0, 3.6), snapshot(0, 0),
                              GraphPeriodSpec{"h", 3600, 10}),
        false, nullptr);
    GraphBuildCacheState cache;
    const auto first = GraphBuildEngine::accumulateIntervals(*history, &cache);
    // The length of the full source and the window start form the key under which the sums are
    // stored.
    EXPECT_EQ(cache.accumulationFullSourceCount, 4);
    EXPECT_EQ(cache.accumulationEffectiveStartIndex, 0);
    // A value that no real pass would give for this history. Getting it back shows that the second
    // call read the cache and did not compute.
    cache.accumulation->totalWh = 123.0;
    EXPECT_EQ(GraphBuildEngine::accumulateIntervals(*history, &cache).totalWh, 123.0);
    // The key no longer fits the history, so the altered sums are ignored and a full pass gives
    // the first result again.
    cache.accumulationEffectiveStartIndex = 1;
    EXPECT_EQ(GraphBuildEngine::accumulateIntervals(*history, &cache), first);

    std::stop_source source;
    source.request_stop();
    GraphBuildCacheState untouched;
    GraphBuildEngine::accumulateIntervals(*history, &untouched, source.get_token());
    // A stopped pass stores nothing. Partial sums under a valid key would be served as complete
    // ones by the next call.
    EXPECT_FALSE(untouched.accumulation);
}

// The incremental update equals a full pass over the new window.
class AccumulationUpdateTest : public ::testing::Test {
protected:
    // Prepares from scratch with a null cache, so the update under test works on the cache that
    // the test sets up itself.
    static std::shared_ptr<const PreparedHistory> prepare(const Snapshots& raw, double seconds) {
        return GraphBuildEngine::normalizeAndPrepareSnapshots(
            GraphBuildRequestView(raw, snapshot(0, 0), GraphPeriodSpec{"p", seconds, 10}), true,
            nullptr);
    }

    // The values depend on the index alone, so varied(8) equals the first eight snapshots of
    // varied(10). The update needs this: the next history must continue the previous one.
    static Snapshots varied(int count) {
        Snapshots raw;
        for (int i = 0; i < count; ++i) {
            // The watts, the battery state and the second process id change at different rhythms.
            // For example, i = 3 has 5 W on battery with process id 3, and i = 4 has 6 W off
            // battery with process id 2. Subtracting or adding the wrong interval therefore
            // changes the sums.
            raw.push_back(
                withHidden(withBattery(snapshot(i * 10.0, 5.0 + i % 3,
                                                {process(1, "/usr/bin/a", 1.0 + i % 2, "A"),
                                                 process(2 + i % 2, "/usr/bin/b", 0.5, "B")}),
                                       i % 4 != 0),
                           {docker("db", 0.1 * i)}));
        }
        return raw;
    }

    // Takes the updated sums as `a` and the full pass as `b`. The comparison is within a tolerance
    // because the update adds and subtracts while the full pass only adds, which rounds
    // differently.
    static void expectSameSums(const IntervalAccumulation& a, const IntervalAccumulation& b) {
        EXPECT_NEAR(a.totalWh, b.totalWh, 1e-12);
        EXPECT_NEAR(a.batteryWh, b.batteryWh, 1e-12);
        EXPECT_NEAR(a.processWh, b.processWh, 1e-12);
        EXPECT_NEAR(a.sampleHours, b.sampleHours, 1e-12);
        EXPECT_DOUBLE_EQ(a.trackedHours, b.trackedHours);
        for (const auto& [identity, wh] : b.processWhByIdentity) {
            const auto it = a.processWhByIdentity.find(identity);
            // A key absent from the updated sums counts as 0 Wh, so a missing entry passes only if
            // the full pass has next to nothing for it.
            EXPECT_NEAR(it == a.processWhByIdentity.end() ? 0.0 : it->second, wh, 1e-12);
        }
        // The update may leave entries of processes that left the window. They are accepted as
        // long as subtracting has brought them back to about 0.
        for (const auto& [identity, wh] : a.processWhByIdentity) {
            if (!b.processWhByIdentity.contains(identity)) {
                EXPECT_NEAR(wh, 0.0, 1e-12);
            }
        }
        for (const auto& [name, wh] : b.appWhByName) {
            EXPECT_NEAR(a.appWhByName.at(name), wh, 1e-12);
        }
    }
};

TEST_F(AccumulationUpdateTest, WindowMovesForward) {
    struct Case {
        const char* what;
        int before;
        int after;
        double seconds;
    };
    // Snapshots are 10 s apart. In the second case the window goes from index 1 (70 - 65 = 5 s) to
    // index 3 (90 - 65 = 25 s): the intervals 1-2 and 2-3 leave, 7-8 and 8-9 come in.
    const Case cases[] = {
        {"window start unchanged", 5, 8, 3600.0},
        {"window moves by two", 8, 10, 65.0},
        {"only the last previous snapshot stays", 8, 14, 55.0},
        {"window jumps past everything", 6, 20, 30.0},
    };
    for (const auto& c : cases) {
        const Snapshots all = varied(c.after);
        const Snapshots head(all.begin(), all.begin() + c.before);
        const auto previous = prepare(head, c.seconds);
        const auto next = prepare(all, c.seconds);
        GraphBuildCacheState cache;
        // Fills the cache and its key as well as returning the sums; the update below needs both.
        const auto previousSums = GraphBuildEngine::accumulateIntervals(*previous, &cache);
        // The first entry to be treated as new: the last one of the previous history, or the new
        // window start if that lies further on. Going from 8 to 10 snapshots with 65 s gives
        // max(7, 3) = 7; from 6 to 20 with 30 s it gives max(5, 16) = 16.
        const std::int64_t rebuildStart =
            std::max<std::int64_t>(c.before - 1, next->effectiveStartIndex);
        GraphBuildEngine::updateAccumulationCacheIfPossible(&cache, *previous, previousSums, *next,
                                                            rebuildStart);
        // expectSameSums has no case name of its own; the trace adds it to the failures reported
        // in this iteration.
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cache.accumulation);
        EXPECT_EQ(cache.accumulationFullSourceCount, c.after);
        EXPECT_EQ(cache.accumulationEffectiveStartIndex, next->effectiveStartIndex);
        // This overload takes the prepared entries without a cache, so the reference is a full
        // pass that cannot pick up the updated sums.
        expectSameSums(*cache.accumulation, GraphBuildEngine::accumulateIntervals(next->snapshots));
    }
}

TEST_F(AccumulationUpdateTest, MismatchedKeyLeavesTheCacheAlone) {
    const auto previous = prepare(varied(5), 3600.0);
    const auto next = prepare(varied(7), 3600.0);
    GraphBuildCacheState cache;
    const auto sums = GraphBuildEngine::accumulateIntervals(*previous, &cache);
    // The previous history has 5 snapshots, so 99 marks the cached sums as belonging to another
    // one.
    cache.accumulationFullSourceCount = 99;
    GraphBuildEngine::updateAccumulationCacheIfPossible(&cache, *previous, sums, *next, 4);
    // The update gives up without touching the key or the sums. Going on would add the new
    // intervals to sums of a different window and store them as valid.
    EXPECT_EQ(cache.accumulationFullSourceCount, 99);
    EXPECT_EQ(*cache.accumulation, sums);
}

} // namespace
} // namespace voltaro
