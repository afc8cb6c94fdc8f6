/*
 * Checks how the attribution engine divides a battery's total discharge between screen, USB,
 * processes and an unattributed rest. Processes with measured package power keep it, and what
 * remains after them and the screen and USB estimates is shared among the others by a weight of
 * their activity. A leftover or excess is then moved into the estimates up to a cap, the
 * constructor argument as a fraction of the total, and a remaining excess shrinks the rows. Hidden
 * drains are an overlay computed from the finished rows. A cap of 0 switches the moving off, which
 * keeps tests of the other steps simple.
 */
#include "batch/drain_attribution_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace voltaro {
namespace {

using Flags = std::vector<std::string>;

// Has no activity and no measurement, so its weight is 0.
ProcessSample sample(std::int64_t pid, std::string name) {
    ProcessSample s;
    s.pid = pid;
    s.name = std::move(name);
    return s;
}

// Measured process: it takes its watts directly and gets no part of the shared budget.
ProcessSample measured(std::int64_t pid, double packageW, bool gpuFallback = false) {
    ProcessSample s = sample(pid, "/bin/m" + std::to_string(pid));
    s.powermetricsPackageW = packageW;
    s.powermetricsGPUFallbackAllocated = gpuFallback;
    return s;
}

// Unmeasured process, whose watts come from the resource model.
ProcessSample busy(std::int64_t pid, double cpuPercent) {
    ProcessSample s = sample(pid, "/bin/r" + std::to_string(pid));
    s.cpuPercent = cpuPercent;
    return s;
}

// The timestamp is fixed so that tests can check it is carried over; hidden mappings and developer
// mode are left for the test to set.
AttributionInput input(double total, std::vector<ProcessSample> processes, double screen = 0,
                       double usb = 0) {
    AttributionInput in;
    in.timestamp = Date(1000);
    in.totalDischargeW = total;
    in.processes = std::move(processes);
    in.screenModelW = screen;
    in.usbModelW = usb;
    return in;
}

// Returns the first match, so with repeated pids later rows are out of its reach. The reference
// points into the snapshot, which must stay alive while it is used.
const ProcessDrain& row(const DrainSnapshot& s, std::int64_t pid) {
    for (const auto& r : s.processes) {
        if (r.pid == pid) {
            return r;
        }
    }
    throw std::runtime_error("no row for pid " + std::to_string(pid));
}

TEST(DrainAttributionEngine, NonPositiveTotalGivesEmptySnapshot) {
    // NaN compares false with everything, so a plain total <= 0 check would let it through; the
    // engine must catch it separately.
    for (double total : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
        for (bool developer : {false, true}) {
            AttributionInput in = input(total, {measured(1, 2), busy(2, 10)}, 1, 1);
            // Processes, estimates and a mapping are all supplied, so the empty result shows they
            // were dropped, not merely missing.
            in.hiddenMappings = {{HiddenDrainKind::dockerContainer, "c", {{1, 1.0}}}};
            in.developerMode = developer;
            const DrainSnapshot s = DrainAttributionEngine(0.1).attribute(in);
            EXPECT_EQ(s.timestamp, Date(1000));
            // Reported as 0 even when the input was negative or NaN.
            EXPECT_EQ(s.totalDischargeW, 0);
            EXPECT_TRUE(s.processes.empty());
            EXPECT_TRUE(s.hidden.empty());
            EXPECT_EQ(s.components.screenW, 0);
            EXPECT_EQ(s.unattributedW, 0);
            EXPECT_EQ(s.components.confidence,
                      developer ? std::optional<double>(0.0) : std::nullopt);
            EXPECT_FALSE(s.telemetry || s.powerContext || s.batteryStatus);
        }
    }
}

TEST(DrainAttributionEngine, ResourceModelSharesBudgetByWeight) {
    // 20 % CPU and no activity at all, budget 3 W (10 - 5 screen - 2 usb).
    const DrainSnapshot s =
        DrainAttributionEngine(0).attribute(input(10, {busy(1, 20), busy(2, 0)}, 5, 2));
    ASSERT_EQ(s.processes.size(), 2u);
    EXPECT_DOUBLE_EQ(row(s, 1).drainW, 3.0);
    // While there is a budget, an idle process still gets a row, with 0 W.
    EXPECT_EQ(row(s, 2).drainW, 0.0);
    EXPECT_EQ(row(s, 2).sourceFlags, Flags{"resource_model"});
    EXPECT_EQ(row(s, 2).energyShare, 0.0);
    // The share is of the full 10 W discharge, not of the 3 W budget: 3 / 10.
    EXPECT_DOUBLE_EQ(row(s, 1).energyShare, 0.3);
    EXPECT_EQ(s.processes[0].pid, 1);
    EXPECT_EQ(s.unattributedW, 0);
    EXPECT_FALSE(s.components.confidence);
}

TEST(DrainAttributionEngine, WeightsCombineAllFourTerms) {
    ProcessSample a = sample(1, "a");
    a.cpuPercent = 10;          // 6
    a.gpuTimeMs = 1000;         // 1.5
    a.diskReadBytes = 4e8;      // 1
    // Reads and writes are added before negatives are cut off. Limiting each to 0 on its own would
    // leave the full 4e8 and a disk term of 1 instead of 0.5.
    a.diskWriteBytes = -2e8;    // sum 2e8 -> 0.5
    a.networkSentBytes = 2.5e8; // 1
    a.networkRecvBytes = 0;
    EXPECT_DOUBLE_EQ(DrainAttributionEngine::resourceWeight(a), 6 + 1.5 + 0.5 + 1);
    ProcessSample b = sample(2, "b");
    // In this sample each term is negative or infinite and counts as 0, so bad counters can
    // neither lower the weight nor take over the split.
    b.cpuPercent = -50;
    b.diskReadBytes = -10;
    b.networkRecvBytes = std::numeric_limits<double>::infinity();
    EXPECT_EQ(DrainAttributionEngine::resourceWeight(b), 0);
}

// With a weight sum of 0 there is nothing to divide by, so the 9 W budget is split evenly. One
// weight above 0 is enough to end this, and idle processes then get 0 W.
TEST(DrainAttributionEngine, AllZeroWeightsSplitEqually) {
    const DrainSnapshot s = DrainAttributionEngine(0).attribute(
        input(9, {sample(1, "a"), sample(2, "b"), sample(3, "c")}));
    ASSERT_EQ(s.processes.size(), 3u);
    for (const auto& r : s.processes) {
        EXPECT_DOUBLE_EQ(r.drainW, 3.0);
    }
    // Equal rows keep input order.
    EXPECT_EQ(s.processes[0].pid, 1);
    EXPECT_EQ(s.processes[2].pid, 3);
}

TEST(DrainAttributionEngine, NonFiniteActivityCountsAsZeroInsteadOfForcingEqualSplit) {
    // A NaN added into the weight sum would make every share NaN. Counted as 0, both bad samples
    // leave the whole 4 W to process 1.
    ProcessSample bad = busy(2, std::numeric_limits<double>::quiet_NaN());
    ProcessSample inf = busy(3, std::numeric_limits<double>::infinity());
    const DrainSnapshot s = DrainAttributionEngine(0).attribute(input(4, {busy(1, 10), bad, inf}));
    EXPECT_DOUBLE_EQ(row(s, 1).drainW, 4.0);
    EXPECT_EQ(row(s, 2).drainW, 0.0);
    EXPECT_EQ(row(s, 3).drainW, 0.0);
}

// An infinite reading sends the process to the resource model, where it has no activity and gets 0
// W. The budget is therefore still the full 4 W, all of it for process 2.
TEST(DrainAttributionEngine, NonFiniteMeasuredPowerIsNotMeasured) {
    const DrainSnapshot s = DrainAttributionEngine(0).attribute(
        input(4, {measured(1, std::numeric_limits<double>::infinity()), busy(2, 5)}));
    EXPECT_EQ(row(s, 1).sourceFlags, Flags{"resource_model"});
    EXPECT_DOUBLE_EQ(row(s, 2).drainW, 4.0);
    EXPECT_TRUE(std::isfinite(s.unattributedW));
}

// The measured 2 W and 3 W leave 5 W for process 3, and rows are ordered by falling power. The
// fallback marker adds a second flag beside the package flag and does not change the watts.
TEST(DrainAttributionEngine, MeasuredRowsCarryPackagePowerAndFlags) {
    const DrainSnapshot s = DrainAttributionEngine(0).attribute(
        input(10, {measured(1, 2), measured(2, 3, true), busy(3, 5)}));
    EXPECT_EQ(row(s, 1).sourceFlags, Flags{"powermetrics_package"});
    EXPECT_EQ(row(s, 2).sourceFlags,
              (Flags{"powermetrics_package", "powermetrics_package_gpu_fallback"}));
    EXPECT_DOUBLE_EQ(row(s, 1).drainW, 2);
    EXPECT_DOUBLE_EQ(row(s, 2).drainW, 3);
    EXPECT_DOUBLE_EQ(row(s, 3).drainW, 5);
    EXPECT_EQ(s.processes[0].pid, 3);
    EXPECT_EQ(s.processes[1].pid, 2);
    EXPECT_FALSE(row(s, 1).displayName || row(s, 1).rawCPUPercent || row(s, 1).cpuAttributedW);
}

// 6 W measured plus 3 W screen and 1 W USB use up the total. Without a budget the unmeasured
// processes get no rows at all, unlike idle ones in a split, which get rows of 0 W.
TEST(DrainAttributionEngine, NoBudgetLeavesUnmeasuredSamplesWithoutRows) {
    const DrainSnapshot s = DrainAttributionEngine(0).attribute(
        input(10, {measured(1, 6), busy(2, 50), sample(3, "idle")}, 3, 1));
    ASSERT_EQ(s.processes.size(), 1u);
    EXPECT_EQ(s.processes[0].pid, 1);
}

// One engine run and its expected split. The pids in wantRows must be unique, because row() finds
// only the first.
struct ResidualCase {
    const char* name;
    double total;
    std::vector<ProcessSample> processes;
    double screen, usb, capFraction;
    double wantScreen, wantUSB, wantUnattributed;
    std::vector<std::pair<std::int64_t, double>> wantRows;
};

TEST(DrainAttributionEngine, ResidualMovesScreenAndUSBThenMeasuredRows) {
    // The residual is total minus measured rows, screen and USB, and the cap is capFraction times
    // the total. In "above cap" it is 10 - 4 - 3 = 3 W with a cap of 1 W, shared 2 to 1 by screen
    // and USB, leaving 2 W. In "screen then shrink" it is -2 W: the screen gives up the capped 1 W
    // and the row falls from 10 to 9. In the last case 8 W of estimates shrink by 5/8 to 3.75 and
    // 1.25.
    const std::vector<ResidualCase> cases = {
        // +0.3 W within the cap moves whole into screen and USB by their sizes.
        {"within cap", 10, {measured(1, 6.7)}, 2, 1, 0.1, 2.2, 1.1, 0, {{1, 6.7}}},
        // Nothing to move into: the residual stays unattributed.
        {"no components", 10, {measured(1, 6)}, 0, 0, 0.5, 0, 0, 4, {{1, 6}}},
        // Only the cap (1 W) moves; the rest is unattributed.
        {"above cap", 10, {measured(1, 4)}, 2, 1, 0.1, 2 + 2.0 / 3, 1 + 1.0 / 3, 2, {{1, 4}}},
        {"cap disabled", 10, {measured(1, 4)}, 2, 1, 0, 2, 1, 3, {{1, 4}}},
        // Measured above the total: the row shrinks to fit.
        {"shrink", 10, {measured(1, 12)}, 0, 0, 0.3, 0, 0, 0, {{1, 10}}},
        {"screen then shrink", 10, {measured(1, 10)}, 2, 0, 0.1, 1, 0, 0, {{1, 9}}},
        {"two shrink together",
         10,
         {measured(1, 8), measured(2, 4)},
         0,
         0,
         0,
         0,
         0,
         0,
         {{1, 8 * 10.0 / 12}, {2, 4 * 10.0 / 12}}},
        // The excess is larger than the measured sum: measured rows drop to 0 and the screen
        // comes down to the total.
        {"excess beyond measured", 10, {measured(1, 2)}, 12, 0, 0, 10, 0, 0, {{1, 0}}},
        // The estimates alone exceed the total: after the cap they shrink together to fit.
        {"screen above total", 5, {busy(1, 50)}, 8, 0, 0.1, 5, 0, 0, {}},
        {"screen and usb above total", 5, {}, 6, 2, 0, 3.75, 1.25, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DrainSnapshot s = DrainAttributionEngine(c.capFraction)
                                    .attribute(input(c.total, c.processes, c.screen, c.usb));
        EXPECT_NEAR(s.components.screenW, c.wantScreen, 1e-9);
        EXPECT_NEAR(s.components.usbW, c.wantUSB, 1e-9);
        EXPECT_NEAR(s.unattributedW, c.wantUnattributed, 1e-9);
        // The count also catches unexpected rows, such as one for the busy process that has no
        // budget.
        ASSERT_EQ(s.processes.size(), c.wantRows.size());
        for (const auto& [pid, watts] : c.wantRows) {
            EXPECT_NEAR(row(s, pid).drainW, watts, 1e-9) << pid;
            EXPECT_NEAR(row(s, pid).energyShare, watts / c.total, 1e-12);
        }
    }
}

TEST(DrainAttributionEngine, TinyComponentsDoNotLoseOrInventPower) {
    // screen + usb below 1 mW: the floor on the divisor keeps them from taking the whole
    // adjustment; only what they took leaves the residual.
    const DrainSnapshot up =
        DrainAttributionEngine(0.1).attribute(input(10, {measured(1, 5)}, 0.0005, 0));
    // The residual of 4.9995 W is above the 1 W cap. Only the sum is checked, so the test does not
    // depend on how much the screen takes.
    EXPECT_NEAR(up.processes[0].drainW + up.components.screenW + up.unattributedW, 10, 1e-9);
    // A negative adjustment larger than the components: they stop at 0 and the measured row
    // takes the rest of the cut.
    const DrainSnapshot down =
        DrainAttributionEngine(1.0).attribute(input(10, {measured(1, 10.5)}, 2, 0));
    EXPECT_EQ(down.components.screenW, 0);
    EXPECT_NEAR(down.processes[0].drainW, 10, 1e-9);
    EXPECT_EQ(down.unattributedW, 0);
}

TEST(DrainAttributionEngine, HiddenOverlayComesFromHostRows) {
    // Process 1 has two measured rows, 3 W together, and process 2 receives the remaining 7 W.
    AttributionInput in = input(10, {measured(1, 2), measured(1, 1), busy(2, 10)});
    // Each entry pairs a pid with the fraction of its power to count. The negative fraction adds
    // nothing; otherwise "half" would drop from 3.5 W to 0.5 W.
    in.hiddenMappings = {
        {HiddenDrainKind::dockerContainer, "none", {{99, 1.0}}},
        {HiddenDrainKind::cloudflaredTunnel, "half", {{2, 0.5}, {1, -1}}},
        {HiddenDrainKind::launchdService, "both", {{1, 1.0}}},
        {HiddenDrainKind::dockerContainer, "empty", {}},
    };
    const DrainSnapshot s = DrainAttributionEngine(0).attribute(in);
    ASSERT_EQ(s.hidden.size(), 4u);
    // Sorted by power, ties in mapping order.
    EXPECT_EQ(s.hidden[0].identifier, "half");
    EXPECT_DOUBLE_EQ(s.hidden[0].drainW, 3.5); // half of the 7 W resource row
    EXPECT_EQ(s.hidden[1].identifier, "both");
    EXPECT_DOUBLE_EQ(s.hidden[1].drainW, 3.0); // both rows of pid 1
    // A mapping whose pid has no row, or one with no pids, is still listed with 0 W.
    EXPECT_EQ(s.hidden[2].identifier, "none");
    EXPECT_EQ(s.hidden[2].drainW, 0);
    EXPECT_EQ(s.hidden[3].identifier, "empty");
    // The overlay is taken from nothing.
    EXPECT_DOUBLE_EQ(row(s, 2).drainW, 7);
    EXPECT_EQ(s.unattributedW, 0);
}

// With no process rows at all the mappings are left out, not listed with 0 W as they are when
// other rows exist.
TEST(DrainAttributionEngine, HiddenMappingsWithoutRowsGiveNoHiddenDrains) {
    AttributionInput in = input(10, {}, 1, 1);
    in.hiddenMappings = {{HiddenDrainKind::dockerContainer, "c", {{1, 1.0}}}};
    EXPECT_TRUE(DrainAttributionEngine(0).attribute(in).hidden.empty());
}

TEST(DrainAttributionEngine, DeveloperModeConfidence) {
    AttributionInput in = input(10, {measured(1, 3), measured(2, 2), busy(3, 1), busy(4, 1)});
    // Confidence is set only in developer mode, so without this line the dereference below would
    // read an empty optional.
    in.developerMode = true;
    // Half of the 10 W and two of the four rows are measured, and nothing is unattributed.
    EXPECT_NEAR(*DrainAttributionEngine(0).attribute(in).components.confidence, 0.75, 1e-12);
    // Everything unattributed and nothing measured: 0.35.
    AttributionInput idle = input(10, {});
    idle.developerMode = true;
    EXPECT_NEAR(*DrainAttributionEngine(0).attribute(idle).components.confidence, 0.35, 1e-12);
}

// The measured rows leave 2 W, which the two equally busy processes share as 1 W each. Processes 7
// and 8 therefore come first by power, and within each equal pair the input order holds.
TEST(DrainAttributionEngine, EqualRowsKeepMeasuredBeforeResourceOrder) {
    const DrainSnapshot s = DrainAttributionEngine(0).attribute(
        input(6, {busy(5, 10), measured(7, 2), busy(6, 10), measured(8, 2)}));
    std::vector<std::int64_t> order;
    for (const auto& r : s.processes) {
        order.push_back(r.pid);
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{7, 8, 5, 6}));
}

// Whenever measured power, screen and USB fit within the total, nothing exceeds the total and
// nothing is negative, whatever the activity of the other processes.
TEST(DrainAttributionEngine, RandomInputsNeverExceedTotal) {
    // The fixed seed draws the same inputs on each run with the same standard library, so the
    // round printed by a failure can be reached again.
    std::mt19937_64 rng(20261212);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 3000; ++round) {
        // Starts above 0 to stay clear of the empty snapshot given for totals that are not
        // positive.
        const double total = 0.01 + unit(rng) * 60;
        // A third of the rounds get estimates and measurements that do not fit the total.
        const double fitShare = unit(rng) < 0.66 ? unit(rng) : 1 + unit(rng) * 4;
        double screen = unit(rng) < 0.3 ? 0 : unit(rng) * total * fitShare * 0.4;
        double usb = unit(rng) < 0.5 ? 0 : unit(rng) * total * fitShare * 0.2;
        // Screen takes under 40 % and USB under 20 % of the scaled total, so room for measured
        // power remains. Each measurement is then deducted from it, which keeps their sum within
        // the scaled total.
        double room = total * fitShare - screen - usb;
        std::vector<ProcessSample> processes;
        const int count = static_cast<int>(unit(rng) * 12);
        for (int i = 0; i < count; ++i) {
            // Pids run from 1 to 9, so with ten or more processes some repeat.
            ProcessSample s = sample(i % 9 + 1, "p");
            if (unit(rng) < 0.4 && room > 0) {
                const double w = unit(rng) * room;
                s.powermetricsPackageW = w;
                room -= w;
                s.powermetricsGPUFallbackAllocated = unit(rng) < 0.5;
            }
            s.cpuPercent = unit(rng) < 0.2 ? -unit(rng) * 10 : unit(rng) * 300;
            s.gpuTimeMs = unit(rng) * 100;
            s.diskReadBytes = unit(rng) * 1e9;
            // The -2e9 outweighs the largest possible read count, making the disk sum negative.
            s.diskWriteBytes = unit(rng) < 0.1 ? -2e9 : unit(rng) * 1e9;
            s.networkSentBytes = unit(rng) < 0.05 ? std::nan("") : unit(rng) * 1e8;
            processes.push_back(s);
        }
        AttributionInput in = input(total, processes, screen, usb);
        in.developerMode = unit(rng) < 0.5;
        for (int i = 0; i < 3; ++i) {
            // Fractions run from -0.5 to 1.5, beyond the sensible range at both ends.
            in.hiddenMappings.push_back(
                {HiddenDrainKind::launchdService, "h", {{i + 1, unit(rng) * 2 - 0.5}}});
        }
        const DrainSnapshot s = DrainAttributionEngine(unit(rng) * 0.5).attribute(in);
        // Hidden drains stay out of the sum, as they repeat power already counted in the rows.
        double sum = s.components.screenW + s.components.usbW + s.unattributedW;
        for (const auto& r : s.processes) {
            ASSERT_GE(r.drainW, 0);
            ASSERT_GE(r.energyShare, 0);
            sum += r.drainW;
        }
        for (const auto& h : s.hidden) {
            ASSERT_GE(h.drainW, 0);
        }
        ASSERT_GE(s.components.screenW, 0);
        ASSERT_GE(s.components.usbW, 0);
        ASSERT_GE(s.unattributedW, 0);
        ASSERT_LE(sum, total * (1 + 1e-9)) << "round " << round;
        // The parts must add up to the total, not merely stay below it; the tolerance grows with
        // the total because rounding error does too.
        ASSERT_NEAR(sum, total, total * 1e-9) << "round " << round;
        if (s.components.confidence) {
            ASSERT_GE(*s.components.confidence, 0);
            ASSERT_LE(*s.components.confidence, 1);
        }
    }
}

} // namespace
} // namespace voltaro
