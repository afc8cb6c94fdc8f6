/*
 * Tests a sampler that charges CPU time to the process responsible for it, from the growth between
 * two calls. A test sets total CPU times in a fake table, calls sample() with a date of its own,
 * raises the times and calls again; the difference of the dates is the interval, so nothing has to
 * wait. The first call only sets the baseline, and a later one compares with the call before it.
 * One test uses the machine's real process table instead.
 */
#include "batch/responsible_process_sampler.h"

#include <gtest/gtest.h>

#include <map>

namespace voltaro {
namespace {

class FakeProcessTable final : public ProcessTable {
public:
    // Total CPU nanoseconds by pid. The keys are also the list of processes, so adding one makes a
    // new process appear.
    std::map<std::int64_t, std::uint64_t> cpu;
    // Maps a pid to the one that answers for it; a pid without an entry answers for itself.
    std::map<std::int64_t, std::int64_t> responsible;

    std::vector<std::int64_t> pids() const override {
        std::vector<std::int64_t> out;
        for (const auto& [pid, ns] : cpu) {
            out.push_back(pid);
        }
        out.push_back(-4); // never a process
        return out;
    }
    std::optional<ProcessStat> stat(std::int64_t pid) const override {
        auto it = cpu.find(pid);
        if (it == cpu.end()) {
            return std::nullopt;
        }
        ProcessStat s;
        s.pid = pid;
        s.cpuTimeNs = it->second;
        return s;
    }
    std::optional<std::string> executablePath(std::int64_t) const override { return {}; }
    std::optional<std::uint64_t> residentBytes(std::int64_t) const override { return {}; }
    std::optional<Date> startTime(std::int64_t) const override { return {}; }
    std::int64_t responsiblePID(std::int64_t pid) const override {
        auto it = responsible.find(pid);
        return it == responsible.end() ? pid : it->second;
    }
};

struct ResponsibleSamplerHarness {
    FakeProcessTable table;
    RunningProcessMetadataCache cache{120, 15, 4096};
    std::map<std::int32_t, RunningProcessMetadata> metadata;
    // Declared last because it is built from the members above. The resolver captures this, so the
    // harness must stay where it is.
    ResponsibleProcessSampler sampler{
        table,
        [this](std::int32_t pid) -> std::optional<RunningProcessMetadata> {
            auto it = metadata.find(pid);
            return it == metadata.end() ? std::nullopt : std::optional(it->second);
        },
        cache};
};

std::vector<std::int64_t> responsiblePids(const ResponsibleProcessSnapshot& s) {
    std::vector<std::int64_t> out;
    for (const auto& p : s.processes) {
        out.push_back(p.pid);
    }
    return out;
}

TEST(ResponsibleProcessSampler, FirstCallOnlyRecords) {
    ResponsibleSamplerHarness h;
    h.table.cpu = {{10, 1'000'000'000}};
    EXPECT_EQ(h.sampler.sample(10, Date(100)), ResponsibleProcessSnapshot{});
    h.table.cpu[10] += 2'000'000'000;
    const auto s = h.sampler.sample(10, Date(102));
    ASSERT_EQ(s.processes.size(), 1u);
    EXPECT_EQ(s.intervalSeconds, 2);
    const ProcessSample& p = s.processes[0];
    EXPECT_EQ(p.pid, 10);
    EXPECT_EQ(p.responsiblePID, 10);
    EXPECT_FALSE(p.parentPID);
    // No metadata and no executable path are known, so the name is made from the pid.
    EXPECT_EQ(p.name, "pid-10");
    // Two seconds of CPU in an interval of two seconds.
    EXPECT_DOUBLE_EQ(p.cpuPercent, 100);
    EXPECT_EQ(p.cpuTimeDeltaNs, 2'000'000'000u);
    EXPECT_DOUBLE_EQ(p.samplingIntervalMs, 2000);
}

TEST(ResponsibleProcessSampler, GroupsByResponsibleProcess) {
    ResponsibleSamplerHarness h;
    h.table.cpu = {{10, 0}, {11, 0}, {12, 0}, {20, 0}, {30, 50}};
    h.table.responsible = {{11, 10}, {12, 10}};
    h.metadata[10] = {"/opt/app/bin/app", "/opt/app", "com.example.app"};
    h.metadata[20] = {std::nullopt, "/opt/other.app", std::nullopt};
    h.sampler.sample(5, Date(0));
    h.table.cpu = {{10, 100}, {11, 300}, {12, 0}, {20, 400}, {30, 50}, {40, 999}};
    const auto s = h.sampler.sample(5, Date(1));
    // 10 and 11 form one group under 10 (400 ns), tied with 20 and ordered by pid; 12 and 30 did
    // not grow and 40 is new.
    EXPECT_EQ(responsiblePids(s), (std::vector<std::int64_t>{10, 20}));
    EXPECT_EQ(s.processes[0].name, "/opt/app/bin/app");
    EXPECT_EQ(s.processes[0].bundleID, "com.example.app");
    EXPECT_EQ(s.processes[0].cpuTimeDeltaNs, 400u);
    EXPECT_EQ(s.processes[1].name, "/opt/other.app");

    // The new process counts from the next sample on; a limit of 0 keeps one group.
    h.table.cpu[40] += 1'000'000;
    const auto next = h.sampler.sample(0, Date(2));
    EXPECT_EQ(responsiblePids(next), (std::vector<std::int64_t>{40}));
}

TEST(ResponsibleProcessSampler, NonAdvancingDatesGiveEmptyResults) {
    ResponsibleSamplerHarness h;
    h.table.cpu = {{10, 0}};
    h.sampler.sample(5, Date(10));
    h.table.cpu[10] = 100;
    // The interval is zero, so there is no time to divide by and no rate to report.
    EXPECT_EQ(h.sampler.sample(5, Date(10)), ResponsibleProcessSnapshot{});
    h.table.cpu[10] = 200;
    EXPECT_EQ(h.sampler.sample(5, Date(5)), ResponsibleProcessSnapshot{});
    // The earlier date became the previous one.
    h.table.cpu[10] = 300;
    // Counted from 5, the interval is 1. Counted from 10 it would be negative and the result
    // empty.
    EXPECT_EQ(h.sampler.sample(5, Date(6)).intervalSeconds, 1);
}

TEST(ResponsibleProcessSampler, RunsOnThisMachinesProcessTable) {
    RunningProcessMetadataCache cache(120, 15, 4096);
    ResponsibleProcessSampler sampler(
        LinuxProcessTable::shared(),
        [](std::int32_t) { return std::optional<RunningProcessMetadata>(); }, cache);
    EXPECT_TRUE(sampler.sample(5, Date(0)).processes.empty());
    // Volatile keeps the compiler from dropping the loop, which is there to use some CPU time
    // between the two calls.
    volatile double sink = 0;
    for (int i = 0; i < 2'000'000; ++i) {
        sink = sink + i;
    }
    const auto s = sampler.sample(5, Date(1));
    // Only an upper bound: the test does not demand that a process shows up, since CPU time may be
    // counted too coarsely to have grown. Percentages are not checked either, as the one-second
    // interval is made up.
    EXPECT_LE(s.processes.size(), 5u);
    for (const auto& p : s.processes) {
        // With this table no process answers for another, so each group stands under its own pid.
        EXPECT_EQ(p.responsiblePID, p.pid);
        EXPECT_GT(p.cpuTimeDeltaNs, 0u);
    }
}

} // namespace
} // namespace voltaro
