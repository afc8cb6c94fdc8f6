/*
 * Checks how the first line of proc/stat becomes four tick counters, from fixture text, from a
 * file rewritten between reads and from the running machine. parse() turns text into counters
 * without any state, while read() opens the file under the given root and also remembers earlier
 * figures. A test of that memory therefore has to keep one reader for all its reads.
 */
#include "platform/host_cpu_load.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

const fs::path kProcStatFixtures = fs::path(VOLTARO_FIXTURES_DIR) / "proc-stat";

TEST(ProcStatHostCpuLoad, ReadsTheAggregateLine) {
    // cpu  user nice system idle iowait irq softirq steal guest guest_nice
    // 4705 150 1120 160023 2510 0 340 97 0 0
    ProcStatHostCpuLoad load((kProcStatFixtures / "laptop").string());
    const auto ticks = load.read();
    ASSERT_TRUE(ticks);
    // Interrupt time counts as system (1120 + 0 + 340 = 1460) and I/O wait as idle (160023 + 2510
    // = 162533). The 97 steal ticks are in none of the four.
    EXPECT_EQ(
        *ticks,
        (HostCpuTicks{.user = 4705, .system = 1120 + 0 + 340, .idle = 160023 + 2510, .nice = 150}));
}

TEST(ProcStatHostCpuLoad, ParsesOldAndUnusualLayouts) {
    struct Case {
        const char* name;
        const char* text;
        // nullopt means the whole text is refused; a bad field never leaves a partly filled
        // result. Fields missing after the fourth count as 0. In the 32-bit row, 4294967306 is
        // 2^32 + 10 and would shrink to 10 in a narrower type.
        std::optional<HostCpuTicks> ticks;
    } cases[] = {
        {"four fields (old kernels)", "cpu  10 2 5 100\n",
         HostCpuTicks{.user = 10, .system = 5, .idle = 100, .nice = 2}},
        {"counters past 32 bits", "cpu  4294967306 0 0 8589934592 0 0 0 0 0 0\n",
         HostCpuTicks{.user = 4294967306, .system = 0, .idle = 8589934592, .nice = 0}},
        {"no trailing line break", "cpu 1 2 3 4",
         HostCpuTicks{.user = 1, .system = 3, .idle = 4, .nice = 2}},
        {"per-processor line first", "cpu0 1 2 3 4\ncpu  1 2 3 4\n", std::nullopt},
        {"too few fields", "cpu  1 2 3\n", std::nullopt},
        {"not a number", "cpu  1 2 x 4\n", std::nullopt},
        {"negative", "cpu  1 -2 3 4\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcStatHostCpuLoad::parse(c.text), c.ticks) << c.name;
    }
}

TEST(ProcStatHostCpuLoad, NeverReportsACounterLowerThanBefore) {
    std::string pattern = (fs::temp_directory_path() / "voltaro-stat-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    fs::create_directory(root / "proc");
    const auto write = [&](const char* line) { std::ofstream(root / "proc" / "stat") << line; };
    // One reader serves all three reads, since the floor under each counter comes from the reads
    // before.
    ProcStatHostCpuLoad load(root.string());

    write("cpu  100 0 50 1000 40 0 0 0 0 0\n");
    EXPECT_EQ(load.read()->idle, 1040u);
    // The kernel's I/O-wait figure stepped back by 3 while idle moved on by 1.
    write("cpu  110 0 55 1001 37 0 0 0 0 0\n");
    const auto ticks = load.read();
    // 1001 + 37 is 1038, below the 1040 already reported, so 1040 stands. The other counters still
    // move on, and the next sum, 1010 + 40, is above the floor and is reported as it is.
    EXPECT_EQ(ticks->idle, 1040u);
    EXPECT_EQ(ticks->user, 110u);
    write("cpu  120 0 60 1010 40 0 0 0 0 0\n");
    EXPECT_EQ(load.read()->idle, 1050u);

    fs::remove_all(root);
}

// This machine's counters, read again and again: each read answers afresh.
TEST(ProcStatHostCpuLoad, ReadsThisMachineAfreshEachTime) {
    ProcStatHostCpuLoad load;
    // Any single counter may stand still over a short wait, so the sum is compared.
    const auto total = [](const HostCpuTicks& t) { return t.user + t.system + t.idle + t.nice; };
    auto last = load.read();
    ASSERT_TRUE(last);
    for (int i = 0; i < 3; ++i) {
        // A few clock ticks pass on every processor.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
        // Spinning instead of sleeping makes this thread use processor time, which itself adds
        // ticks.
        while (std::chrono::steady_clock::now() < until) {
        }
        const auto now = load.read();
        ASSERT_TRUE(now);
        EXPECT_GT(total(*now), total(*last)) << "read " << i + 2;
        last = now;
    }
}

TEST(ProcStatHostCpuLoad, MissingFileReadsAsNothing) {
    ProcStatHostCpuLoad load("/nonexistent-root");
    EXPECT_FALSE(load.read());
}

} // namespace
} // namespace voltaro
