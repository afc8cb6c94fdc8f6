/*
 * Tests how SystemCPULoadReader turns cumulative host tick counters into a busy fraction and an
 * interval. Each sample is compared with the last successful reading, so the first one can only
 * set the baseline. ScriptedHostLoad replaces the host: at() queues one reading, then samples at a
 * chosen time, which consumes it.
 */
#include "collectors/system_cpu_load_reader.h"

#include <deque>
#include <filesystem>
#include <gtest/gtest.h>

namespace voltaro {
namespace {

// Host counters scripted reading by reading; nothing left means the call fails.
class ScriptedHostLoad final : public HostCpuLoad {
public:
    // Holds a reference, so a test can go on adding readings after the reader has taken ownership
    // of this object.
    explicit ScriptedHostLoad(std::deque<std::optional<HostCpuTicks>>& script) : script_(script) {}
    std::optional<HostCpuTicks> read() override {
        if (script_.empty()) {
            return std::nullopt;
        }
        auto next = script_.front();
        script_.pop_front();
        return next;
    }

private:
    std::deque<std::optional<HostCpuTicks>>& script_;
};

// The argument order is user, system, idle, nice, which differs from the column order of
// /proc/stat.
HostCpuTicks ticks(std::uint64_t user, std::uint64_t system, std::uint64_t idle,
                   std::uint64_t nice) {
    return {.user = user, .system = system, .idle = idle, .nice = nice};
}

class SystemCPULoad : public ::testing::Test {
protected:
    // Declared before reader_, whose host object keeps a reference to it.
    std::deque<std::optional<HostCpuTicks>> script_;
    SystemCPULoadReader reader_{8, std::make_unique<ScriptedHostLoad>(script_)};
    const Date t0_{700000000.0};

    SystemCPUSample at(double seconds, std::optional<HostCpuTicks> next) {
        script_.push_back(next);
        return reader_.sample(t0_.addingSeconds(seconds));
    }
};

TEST_F(SystemCPULoad, FirstReadingIsTheBaseline) {
    EXPECT_EQ(at(0, ticks(1000, 500, 9000, 10)), (SystemCPUSample{0.0, 8, 0.0}));
    // 30 user and 10 system ticks against 60 idle make 40 of 100 busy, over 2 seconds.
    EXPECT_EQ(at(2, ticks(1030, 510, 9060, 10)), (SystemCPUSample{0.4, 8, 2.0}));
}

TEST_F(SystemCPULoad, BusyShareOfTheTickDifferences) {
    struct Case {
        const char* name;
        HostCpuTicks before, after;
        double busy;
    } cases[] = {
        {"30 user, 10 system, 60 idle", ticks(100, 100, 100, 100), ticks(130, 110, 160, 100), 0.4},
        {"nice counts as busy", ticks(0, 0, 0, 0), ticks(0, 0, 50, 50), 0.5},
        {"no ticks in between", ticks(5, 5, 5, 5), ticks(5, 5, 5, 5), 0.0},
        {"user wrapped past 2^32", ticks(4294967290u, 0, 0, 0), ticks(10, 0, 16, 0), 0.5},
        {"64-bit counters past 2^32", ticks(4294967296ull + 10, 0, 7, 0),
         ticks(4294967296ull + 30, 0, 27, 0), 0.5},
        {"all idle", ticks(1, 1, 1, 1), ticks(1, 1, 101, 1), 0.0},
    };
    double seconds = 0;
    for (const auto& c : cases) {
        // Sets the baseline for this case; its own result, measured against the previous case, is
        // of no interest.
        at(seconds += 1, c.before);
        EXPECT_DOUBLE_EQ(at(seconds += 1, c.after).busyFraction, c.busy) << c.name;
    }
}

TEST_F(SystemCPULoad, FailedReadingKeepsTheBaselineAndTheNextSpansTheGap) {
    at(0, ticks(100, 100, 100, 100));
    EXPECT_EQ(at(1, std::nullopt), (SystemCPUSample{0.0, 8, 0.0}));
    // Measured from the reading at 0 s, not from the failed one at 1 s: 40 of 100 ticks over 3
    // seconds.
    EXPECT_EQ(at(3, ticks(130, 110, 160, 100)), (SystemCPUSample{0.4, 8, 3.0}));
}

TEST_F(SystemCPULoad, TimeGoingBackwardsGivesAZeroInterval) {
    at(10, ticks(0, 0, 0, 0));
    EXPECT_EQ(at(5, ticks(10, 0, 10, 0)).intervalSeconds, 0.0);
}

TEST(SystemCPULoadReader, CountBelowOneIsReportedAsOne) {
    for (const std::int64_t count : {0, -4}) {
        // With no host object every reading fails, so the zero sample shows the corrected count
        // alone.
        SystemCPULoadReader reader(count, nullptr);
        EXPECT_EQ(reader.sample(Date(0)), (SystemCPUSample{0.0, 1, 0.0}));
    }
}

TEST(SystemCPULoadReader, ReadsTheHostCountersOfAProcStatTree) {
    const auto root = std::filesystem::path(VOLTARO_FIXTURES_DIR) / "proc-stat" / "laptop";
    SystemCPULoadReader reader(4, std::make_unique<ProcStatHostCpuLoad>(root.string()));
    EXPECT_EQ(reader.sample(Date(100)), (SystemCPUSample{0.0, 4, 0.0}));
    // Both samples read the same tree, so no ticks pass and the load is 0. The interval of 1
    // second shows that the first reading succeeded, since a failed one would have left no
    // baseline.
    EXPECT_EQ(reader.sample(Date(101)), (SystemCPUSample{0.0, 4, 1.0}));
}

} // namespace
} // namespace voltaro
