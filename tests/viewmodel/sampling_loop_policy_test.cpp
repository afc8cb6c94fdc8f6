/*
 * Pins the timing, snapshot choice and request bookkeeping of a sampling loop without running one.
 * Random draws and timestamps are passed in as plain numbers, so jitter and delays can be checked
 * exactly. The snapshot tests build their input with snapshotWith, where the process count decides
 * whether a snapshot is empty or populated. The RefreshState tests play the loop by hand:
 * requestRefresh starts it, later requests are only recorded, and nextCycle yields the follow-up
 * or ends the loop.
 */
#include "viewmodel/sampling_loop_policy.h"

#include <gtest/gtest.h>
#include <limits>

namespace voltaro {
namespace {

using namespace SamplingLoop;

TEST(SamplingLoopPolicyTest, JitterFactorCoversBothEnds) {
    EXPECT_DOUBLE_EQ(jitterFactor(0), 0.95);
    EXPECT_DOUBLE_EQ(jitterFactor(jitterDrawMaximum / 2), 1.0);
    EXPECT_DOUBLE_EQ(jitterFactor(jitterDrawMaximum), 1.05);
    // A draw above jitterDrawMaximum is held to the upper end, so a full 64-bit value cannot
    // stretch the factor beyond 1.05.
    EXPECT_DOUBLE_EQ(jitterFactor(std::numeric_limits<std::uint64_t>::max()), 1.05);
}

TEST(SamplingLoopPolicyTest, TickDelay) {
    struct Case {
        double interval;
        std::uint64_t draw;
        double expected;
    };
    // Jitter is applied before the limits: 0.3 s × 1.05 is 0.315 s, which is then raised to 0.35
    // s. NaN ends at the lower limit, infinity at the upper one.
    const Case cases[] = {
        {0.5, 0, 0.475},
        {0.5, jitterDrawMaximum, 0.525},
        {60.0, jitterDrawMaximum, 63.0},
        {1.0, 0, 0.95},
        {0.3, jitterDrawMaximum, 0.35}, // never below 0.35 s
        {0.0, 0, 0.35},
        {-5.0, 0, 0.35},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0.35},
        {std::numeric_limits<double>::infinity(), 0, longestTickDelaySeconds},
        {1e300, jitterDrawMaximum, longestTickDelaySeconds},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(tickDelaySeconds(c.interval, c.draw), c.expected) << c.interval;
    }
}

// Each row draws 2 W and the total is their sum, so three processes give 6 W and zero processes
// give an empty snapshot at 0 W.
DrainSnapshot snapshotWith(int processes, double seconds) {
    DrainSnapshot snapshot;
    snapshot.timestamp = Date(seconds);
    snapshot.totalDischargeW = processes * 2.0;
    for (int i = 0; i < processes; ++i) {
        ProcessDrain p;
        p.pid = 100 + i;
        p.name = "p" + std::to_string(i);
        p.drainW = 2.0;
        snapshot.processes.push_back(p);
    }
    return snapshot;
}

TEST(SamplingLoopPolicyTest, EmptyAttributionNeverReplacesAPopulatedOne) {
    const auto empty = snapshotWith(0, 10);
    const auto populated = snapshotWith(2, 5);
    const auto other = snapshotWith(1, 10);
    // Addresses are compared because the function returns a reference to one of its arguments, so
    // the chosen snapshot must outlive the result. The populated one wins here although its
    // timestamp, 5, is older than 10.
    EXPECT_EQ(&preferredVisibleAttributionSnapshot(empty, &populated), &populated);
    EXPECT_EQ(&preferredVisibleAttributionSnapshot(other, &populated), &other);
    EXPECT_EQ(&preferredVisibleAttributionSnapshot(empty, nullptr), &empty);
    const auto emptyToo = snapshotWith(0, 3);
    EXPECT_EQ(&preferredVisibleAttributionSnapshot(empty, &emptyToo), &empty);
}

TEST(SamplingLoopPolicyTest, StablePowerMergeKeepsTheSplitAndTakesTheReadings) {
    auto stable = snapshotWith(3, 5);
    stable.components.cpuW = 4.0;
    stable.unattributedW = 1.5;
    stable.batteryStatus = BatteryStatusSample{};
    stable.batteryStatus->levelPercent = 90;
    stable.hidden.push_back({HiddenDrainKind::dockerContainer, "db", 0.5});
    auto latest = snapshotWith(0, 9);
    // With no rows and almost no power, any split or total taken from this snapshot would differ
    // visibly from the 6 W stable one.
    latest.totalDischargeW = 0.05;
    latest.powerContext = PowerUsageContext{true, 89.0};
    latest.telemetry = SourceTelemetry{};

    auto merged = snapshotWithStablePowerDetails(stable, latest);
    EXPECT_EQ(merged.timestamp, latest.timestamp);
    EXPECT_EQ(merged.powerContext, latest.powerContext);
    EXPECT_EQ(merged.telemetry, latest.telemetry);
    EXPECT_EQ(merged.batteryStatus, stable.batteryStatus); // latest has none
    EXPECT_EQ(merged.totalDischargeW, stable.totalDischargeW);
    EXPECT_EQ(merged.processes, stable.processes);
    EXPECT_EQ(merged.hidden, stable.hidden);
    EXPECT_EQ(merged.components, stable.components);
    EXPECT_EQ(merged.unattributedW, stable.unattributedW);

    latest.batteryStatus = BatteryStatusSample{};
    latest.batteryStatus->levelPercent = 89;
    EXPECT_EQ(snapshotWithStablePowerDetails(stable, latest).batteryStatus, latest.batteryStatus);
}

TEST(SamplingLoopPolicyTest, RequestsDuringACycleFoldIntoOneFollowUp) {
    // Each row: requests made while a cycle runs ('r' plain, 'f' forced) and the follow-up.
    struct Case {
        const char* requests;
        std::optional<bool> followUp;
    };
    const Case cases[] = {
        {"", std::nullopt}, {"r", false},  {"rrr", false},
        {"f", true},        {"rfr", true}, {"ffff", true},
    };
    for (const auto& c : cases) {
        RefreshState state;
        // An idle state answers with the force flag it was given and is then in flight, so the
        // requests below meet a running cycle.
        ASSERT_EQ(state.requestRefresh(false), false);
        for (const char* r = c.requests; *r != 0; ++r) {
            if (*r == 'f') {
                EXPECT_TRUE(state.noteForcedRequest()); // recorded, so nothing is posted
            } else {
                EXPECT_FALSE(state.requestRefresh(false));
            }
        }
        // One forced request is enough to force the follow-up, and a plain one after it does not
        // undo that, as "rfr" shows.
        EXPECT_EQ(state.nextCycle(), c.followUp) << c.requests;
        if (c.followUp) {
            EXPECT_FALSE(state.nextCycle()); // exactly one follow-up
        }
        // The nextCycle call that finds nothing pending also clears the flag; if it stayed set, a
        // later request would be recorded with no loop left to serve it.
        EXPECT_FALSE(state.samplingInFlight);
    }
}

TEST(SamplingLoopPolicyTest, ManualRequestWhenIdleStartsAForcedLoop) {
    RefreshState state;
    EXPECT_EQ(state.requestRefresh(true), true);
    EXPECT_TRUE(state.samplingInFlight);
    EXPECT_TRUE(state.noteForcedRequest());
    EXPECT_TRUE(state.pendingRefresh);
    EXPECT_TRUE(state.pendingForceImmediate);
}

// Recording the request while idle would make it run twice: once through requestRefresh and again
// as the follow-up from nextCycle.
TEST(SamplingLoopPolicyTest, AForcedRequestWithNoLoopRunningIsLeftToThePostedRequest) {
    RefreshState state;
    EXPECT_FALSE(state.noteForcedRequest());
    EXPECT_FALSE(state.pendingRefresh);
    EXPECT_EQ(state.requestRefresh(true), true);
    EXPECT_EQ(state.nextCycle(), std::nullopt);
}

} // namespace
} // namespace voltaro
