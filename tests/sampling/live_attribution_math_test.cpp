#include "sampling/live_attribution_math.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace voltaro {
namespace {

using LiveAttributionMath::Inputs;

ProcessSample sample(std::int64_t pid, double cpuPercent, std::uint64_t residentBytes = 0,
                     std::uint64_t cpuTimeDeltaNs = 0) {
    ProcessSample s;
    s.pid = pid;
    s.name = "proc" + std::to_string(pid);
    s.cpuPercent = cpuPercent;
    s.residentMemoryBytes = residentBytes;
    s.cpuTimeDeltaNs = cpuTimeDeltaNs;
    return s;
}

const ProcessDrain* row(const DrainSnapshot& snapshot, std::int64_t pid) {
    for (const auto& r : snapshot.processes) {
        if (r.pid == pid) {
            return &r;
        }
    }
    return nullptr;
}

// `samples` must outlive the inputs, which only view them.
Inputs baseInputs(const std::vector<ProcessSample>& samples) {
    Inputs in;
    in.timestamp = Date(1000.0);
    in.totalDischargeW = 20.0;
    in.processes = samples;
    in.cpuPackageW = 8.0;
    in.systemCPUBusyFraction = 0.5;
    in.logicalCPUCount = 8;
    in.sampleIntervalSeconds = 1.0;
    return in;
}

TEST(LiveAttributionMathTest, CPUFractionsFromCapacityPercentOrTime) {
    struct Case {
        const char* name;
        double busy;
        std::int64_t cpus;
        std::vector<ProcessSample> samples;
        std::int64_t pid;
        double expectedFraction;
    };
    const std::vector<Case> cases{
        // 8 CPUs half busy: 400 % capacity, so 100 % is a quarter of the package.
        {"capacity", 0.5, 8, {sample(1, 100.0), sample(2, 50.0)}, 1, 0.25},
        // No busy capacity: shares of the summed percentages.
        {"sum of percent", 0.0, 8, {sample(1, 30.0), sample(2, 10.0)}, 1, 0.75},
        // 0 % but CPU time: time over the available time (0.5 × 1 s × 8 CPUs = 4e9 ns).
        {"cpu time", 0.5, 8, {sample(1, 0.0, 0, 1'000'000'000), sample(2, 10.0)}, 1, 0.25},
        // A count below 1 is one CPU; a busy fraction above 1 is 1.
        {"count and busy clamped", 1.7, 0, {sample(1, 50.0)}, 1, 0.5},
        {"negative count", 1.0, -4, {sample(1, 25.0)}, 1, 0.25},
        // Negative busy is 0: capacity 0, share of summed percent.
        {"negative busy", -0.2, 4, {sample(1, 10.0), sample(2, 30.0)}, 1, 0.25},
        // NaN busy counts as fully busy.
        {"nan busy", std::nan(""), 2, {sample(1, 100.0)}, 1, 0.5},
        // A percentage above the capacity is held to the whole package.
        {"held to 1", 0.1, 1, {sample(1, 90.0)}, 1, 1.0},
    };
    for (const auto& c : cases) {
        auto in = baseInputs(c.samples);
        in.systemCPUBusyFraction = c.busy;
        in.logicalCPUCount = c.cpus;
        in.cpuPackageW = 100.0;
        const auto snapshot = LiveAttributionMath::buildSnapshot(in);
        const auto* r = row(snapshot, c.pid);
        ASSERT_NE(r, nullptr) << c.name;
        ASSERT_TRUE(r->cpuCapacityFraction) << c.name;
        EXPECT_DOUBLE_EQ(*r->cpuCapacityFraction, c.expectedFraction) << c.name;
        EXPECT_DOUBLE_EQ(*r->cpuAttributedW, c.expectedFraction * 100.0) << c.name;
    }
}

TEST(LiveAttributionMathTest, MemoryPartsAndFlags) {
    std::vector<ProcessSample> samples{sample(1, 100.0, 3'000), sample(2, 0.0, 1'000),
                                       sample(3, 0.0, 0)};
    samples[0].responsiblePID = 77;
    samples[1].responsiblePID = 2;
    samples[0].startTimeTicks = 4242;
    auto in = baseInputs(samples);
    in.dramW = 2.0;
    const auto snapshot = LiveAttributionMath::buildSnapshot(in);

    const auto* first = row(snapshot, 1);
    ASSERT_NE(first, nullptr);
    // The row names its process as sampled, for a Quit on it.
    EXPECT_EQ(first->startTimeTicks, 4242u);
    EXPECT_DOUBLE_EQ(*first->ramAttributedW, 1.5);
    EXPECT_DOUBLE_EQ(first->drainW, 2.0 + 1.5);
    EXPECT_EQ(first->sourceFlags, (std::vector<std::string>{"live_cpu_package", "live_dram",
                                                            "responsibility_grouped"}));
    EXPECT_EQ(first->rawCPUPercent, 100.0);

    const auto* second = row(snapshot, 2);
    ASSERT_NE(second, nullptr);
    EXPECT_DOUBLE_EQ(second->drainW, 0.5);
    EXPECT_EQ(second->sourceFlags, std::vector<std::string>{"live_dram"});
    EXPECT_EQ(second->cpuAttributedW, std::nullopt);
    EXPECT_EQ(second->cpuCapacityFraction, std::nullopt);
    EXPECT_EQ(second->rawCPUPercent, std::nullopt);

    // Neither CPU nor memory: no row at all.
    EXPECT_EQ(row(snapshot, 3), nullptr);

    // The DRAM power the rows carry is not subtracted again with the memory component: of
    // ramW = DRAM 2 W + fabric 0.5 W only the fabric is left for the remainder.
    in.ramW = 2.5;
    in.memoryFabricW = 0.5;
    const auto withMemory = LiveAttributionMath::buildSnapshot(in);
    EXPECT_DOUBLE_EQ(withMemory.unattributedW, 20.0 - (2.0 + 1.5 + 0.5) - 0.5);

    // Without DRAM power, or with every size 0, nothing is attributed to memory.
    in.dramW = 0.0;
    for (const auto& r : LiveAttributionMath::buildSnapshot(in).processes) {
        EXPECT_EQ(r.ramAttributedW, std::nullopt);
        EXPECT_EQ(std::count(r.sourceFlags.begin(), r.sourceFlags.end(), "live_dram"), 0);
    }
}

TEST(LiveAttributionMathTest, ResidentSizesSaturateInsteadOfWrapping) {
    const auto huge = std::numeric_limits<std::uint64_t>::max() - 10;
    const std::vector<ProcessSample> samples{sample(1, 0.0, huge), sample(2, 0.0, huge)};
    auto in = baseInputs(samples);
    in.dramW = 4.0;
    const auto snapshot = LiveAttributionMath::buildSnapshot(in);
    ASSERT_EQ(snapshot.processes.size(), 2u);
    for (const auto& r : snapshot.processes) {
        // Each share is about one, never a wrapped giant.
        EXPECT_NEAR(r.drainW, 4.0, 1e-9);
    }
}

TEST(LiveAttributionMathTest, CPUPartsAboveThePackageAreScaledDown) {
    // Rows asking for 6 + 6 = 12 W of an 8 W package get 2/3 each; exactly 8 W is kept.
    const std::vector<ProcessSample> samples{sample(1, 60.0, 1'000), sample(2, 60.0, 1'000)};
    auto in = baseInputs(samples);
    in.systemCPUBusyFraction = 0.0;
    in.logicalCPUCount = 1;
    in.cpuPackageW = 8.0;
    in.dramW = 1.0;
    // Capacity 0 → fractions from the percent sum (0.5 each) → 4 W each: no scaling.
    auto snapshot = LiveAttributionMath::buildSnapshot(in);
    EXPECT_DOUBLE_EQ(*snapshot.processes[0].cpuAttributedW, 4.0);

    // Busy 0.6 of 1 CPU: capacity 60 %, each row 100 % of the package → 16 W → scaled by 1/2.
    in.systemCPUBusyFraction = 0.6;
    snapshot = LiveAttributionMath::buildSnapshot(in);
    for (const auto& r : snapshot.processes) {
        EXPECT_DOUBLE_EQ(*r.cpuAttributedW, 4.0);
        EXPECT_DOUBLE_EQ(*r.cpuCapacityFraction, 0.5);
        EXPECT_DOUBLE_EQ(r.drainW, 4.5);
    }

    // 12 W on an 8 W package: 2/3.
    in.processes = {};
    std::vector<ProcessSample> three{sample(1, 60.0), sample(2, 60.0), sample(3, 0.0, 0, 0)};
    in.processes = three;
    in.systemCPUBusyFraction = 1.0;
    in.logicalCPUCount = 1;
    in.cpuPackageW = 8.0;
    in.dramW = 0.0;
    // Each 60 % of a 100 % capacity: 4.8 W each, 9.6 W in all → 8/9.6.
    snapshot = LiveAttributionMath::buildSnapshot(in);
    double sum = 0.0;
    for (const auto& r : snapshot.processes) {
        sum += *r.cpuAttributedW;
    }
    EXPECT_NEAR(sum, 8.0, 1e-12);
}

TEST(LiveAttributionMathTest, HiddenWorkloadsAreAnOverlayOfTheirHosts) {
    const std::vector<ProcessSample> samples{sample(1, 100.0), sample(2, 100.0)};
    auto in = baseInputs(samples);
    in.cpuPackageW = 8.0;
    const std::vector<HiddenWorkloadMapping> mappings{
        {HiddenDrainKind::dockerContainer, "web", {{1, 0.5}, {2, 0.5}}},
        {HiddenDrainKind::cloudflaredTunnel, "tunnel", {{99, 1.0}}},
        {HiddenDrainKind::launchdService, "big", {{1, 2.0}, {2, -1.0}}},
    };
    in.hiddenMappings = mappings;
    const auto snapshot = LiveAttributionMath::buildSnapshot(in);
    ASSERT_EQ(snapshot.hidden.size(), 3u);
    // Sorted by drain: big (2 × 2 W), web (2 W), tunnel (no host row: 0 W).
    EXPECT_EQ(snapshot.hidden[0].identifier, "big");
    EXPECT_DOUBLE_EQ(snapshot.hidden[0].drainW, 4.0);
    EXPECT_EQ(snapshot.hidden[1].identifier, "web");
    EXPECT_DOUBLE_EQ(snapshot.hidden[1].drainW, 2.0);
    EXPECT_EQ(snapshot.hidden[2].identifier, "tunnel");
    EXPECT_DOUBLE_EQ(snapshot.hidden[2].drainW, 0.0);
    // The overlay takes nothing from the remainder: 20 − 4 attributed.
    EXPECT_DOUBLE_EQ(snapshot.unattributedW, 16.0);
}

TEST(LiveAttributionMathTest, NoSamples) {
    Inputs in;
    in.totalDischargeW = 10.0;
    in.screenW = 2.0;
    in.usbW = 1.0;
    in.gpuW = 1.5;
    in.ramW = 0.5;
    const std::vector<HiddenWorkloadMapping> mappings{
        {HiddenDrainKind::dockerContainer, "x", {{1, 1.0}}}};
    in.hiddenMappings = mappings;
    const auto snapshot = LiveAttributionMath::buildSnapshot(in);
    EXPECT_TRUE(snapshot.processes.empty());
    ASSERT_EQ(snapshot.hidden.size(), 1u);
    EXPECT_EQ(snapshot.hidden[0].drainW, 0.0);
    EXPECT_DOUBLE_EQ(snapshot.unattributedW, 10.0 - 2.0 - 1.0 - 1.5 - 0.5);
}

TEST(LiveAttributionMathTest, SharesConfidenceAndOrder) {
    const std::vector<ProcessSample> samples{sample(1, 50.0), sample(2, 100.0), sample(3, 50.0)};
    auto in = baseInputs(samples);
    in.developerMode = false;
    auto snapshot = LiveAttributionMath::buildSnapshot(in);
    EXPECT_EQ(snapshot.components.confidence, std::nullopt);
    // Highest first; equal drains keep their sample order.
    ASSERT_EQ(snapshot.processes.size(), 3u);
    EXPECT_EQ(snapshot.processes[0].pid, 2);
    EXPECT_EQ(snapshot.processes[1].pid, 1);
    EXPECT_EQ(snapshot.processes[2].pid, 3);
    EXPECT_DOUBLE_EQ(snapshot.processes[0].energyShare, 2.0 / 20.0);

    in.developerMode = true;
    snapshot = LiveAttributionMath::buildSnapshot(in);
    // 4 W of 20 W explained.
    EXPECT_DOUBLE_EQ(*snapshot.components.confidence, 1.0 - 16.0 / 20.0);

    in.totalDischargeW = 0.0;
    snapshot = LiveAttributionMath::buildSnapshot(in);
    EXPECT_EQ(snapshot.components.confidence, 0.0);
    for (const auto& r : snapshot.processes) {
        EXPECT_EQ(r.energyShare, 0.0);
    }
}

TEST(LiveAttributionMathTest, NegativeAndNaNInputsCountAsZero) {
    const std::vector<ProcessSample> samples{sample(1, -5.0, 0, 0), sample(2, std::nan(""), 100)};
    auto in = baseInputs(samples);
    in.totalDischargeW = std::nan("");
    in.screenW = -1.0;
    in.usbW = std::nan("");
    in.cpuPackageW = -3.0;
    in.dramW = 1.0;
    in.gpuW = -2.0;
    in.memoryFabricW = std::nan("");
    const auto snapshot = LiveAttributionMath::buildSnapshot(in);
    EXPECT_EQ(snapshot.totalDischargeW, 0.0);
    EXPECT_EQ(snapshot.components.screenW, 0.0);
    EXPECT_EQ(snapshot.components.usbW, 0.0);
    EXPECT_EQ(snapshot.components.cpuW, 0.0);
    EXPECT_EQ(snapshot.components.gpuW, 0.0);
    EXPECT_EQ(snapshot.components.memoryFabricW, 0.0);
    EXPECT_EQ(snapshot.unattributedW, 0.0);
    ASSERT_EQ(snapshot.processes.size(), 1u);
    EXPECT_EQ(snapshot.processes[0].pid, 2);
    EXPECT_EQ(snapshot.processes[0].rawCPUPercent, std::nullopt);
}

// Whatever the readings, the rows, the screen, USB, the non-CPU components and the remainder add
// up to the total whenever the remainder is not clamped, and nothing is negative.
TEST(LiveAttributionMathTest, RandomisedSumsBalance) {
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> watts(0.0, 15.0);
    std::uniform_real_distribution<double> percent(-5.0, 250.0);
    std::uniform_real_distribution<double> unit(-0.2, 1.2);
    std::uniform_int_distribution<std::uint64_t> bytes(0, 4'000'000'000ULL);
    std::uniform_int_distribution<std::uint64_t> nanos(0, 3'000'000'000ULL);
    std::uniform_int_distribution<int> count(0, 40);
    int balanced = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<ProcessSample> samples;
        const int n = count(random);
        for (int i = 0; i < n; ++i) {
            samples.push_back(sample(i + 1, percent(random),
                                     bytes(random) % 3 == 0 ? 0 : bytes(random),
                                     nanos(random) % 2 == 0 ? 0 : nanos(random)));
        }
        std::vector<HiddenWorkloadMapping> mappings{
            {HiddenDrainKind::dockerContainer, "c", {{1, unit(random)}, {2, unit(random)}}}};
        Inputs in;
        in.totalDischargeW = watts(random) * 4.0;
        in.processes = samples;
        in.screenW = watts(random) / 3.0;
        in.usbW = watts(random) / 5.0;
        in.cpuPackageW = watts(random);
        in.gpuW = watts(random) / 4.0;
        in.aneW = watts(random) / 8.0;
        in.dramW = watts(random) / 6.0;
        in.memoryFabricW = watts(random) / 20.0;
        in.ramW = in.dramW + in.memoryFabricW;
        in.pciW = watts(random) / 10.0;
        in.systemCPUBusyFraction = unit(random);
        in.logicalCPUCount = count(random) - 2;
        in.sampleIntervalSeconds = watts(random) / 5.0;
        in.hiddenMappings = mappings;
        in.developerMode = true;
        const auto s = LiveAttributionMath::buildSnapshot(in);

        double rows = 0.0;
        double cpu = 0.0;
        double memory = 0.0;
        for (const auto& r : s.processes) {
            EXPECT_GE(r.drainW, 0.0);
            EXPECT_GE(r.energyShare, 0.0);
            rows += r.drainW;
            cpu += r.cpuAttributedW.value_or(0.0);
            memory += r.ramAttributedW.value_or(0.0);
        }
        EXPECT_LE(memory, in.dramW * (1 + 1e-12) + 1e-12);
        EXPECT_LE(cpu, in.cpuPackageW * (1 + 1e-12) + 1e-12);
        for (const auto& h : s.hidden) {
            EXPECT_GE(h.drainW, 0.0);
        }
        EXPECT_GE(s.unattributedW, 0.0);
        EXPECT_GE(*s.components.confidence, 0.0);
        EXPECT_LE(*s.components.confidence, 1.0);
        const auto& c = s.components;
        // The memory component counts only what the rows do not already carry.
        const double memoryLeft = std::max(c.ramW - memory, 0.0);
        const double sum = rows + c.screenW + c.usbW + c.gpuW + c.aneW + memoryLeft + c.pciW;
        if (s.unattributedW > 0.0) {
            EXPECT_NEAR(sum + s.unattributedW, s.totalDischargeW, 1e-9);
            ++balanced;
        } else {
            EXPECT_GE(sum, s.totalDischargeW - 1e-9);
        }
    }
    EXPECT_GT(balanced, 100);
}

} // namespace
} // namespace voltaro
