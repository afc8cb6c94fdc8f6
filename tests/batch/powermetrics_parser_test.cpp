/*
 * Checks how a powermetrics text report turns into package watts and per-process shares. Captured
 * reports come from the fixtures folder; other cases build a small table with table() and
 * taskRow() and may add power lines after it. The text goes through parse() in one piece and the
 * test inspects the returned value, so cases share no state. Expected watts follow from the rows:
 * a process gets the package power times its part of the summed activity, which is why totals are
 * pinned along with shares. The helpers powerValue() and parseFirstDouble() are also called
 * directly.
 */
#include "batch/powermetrics_parser.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace voltaro {
namespace {

// A fixture that cannot be opened gives an empty string, not an error, so a wrong fixtures folder
// shows up as failed figures in the test that reads it.
std::string powermetricsFixture(const std::string& name) {
    std::ifstream in(std::string(VOLTARO_FIXTURES_DIR) + "/batch/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The pointer refers into out.processes, so out must outlive it. Null means no row has that pid;
// of repeated pids the first row is found.
const PowermetricsProcessRecord* record(const PowermetricsParseOutput& out, std::int64_t pid) {
    for (const auto& r : out.processes) {
        if (r.pid == pid) {
            return &r;
        }
    }
    return nullptr;
}

// A table with headings at fixed columns: Name 0, ID 20, CPU ms/s 44, GPU ms/s 56.
std::string table(const std::vector<std::string>& rows) {
    // Both lines are needed before a row counts: TableRowRules leaves out one or the other and
    // expects no processes.
    std::string out = "*** Running tasks ***\n"
                      "Name                ID                      CPU ms/s    GPU ms/s\n";
    for (const auto& r : rows) {
        out += r + "\n";
    }
    return out;
}

std::string taskRow(const std::string& name, const std::string& id, const std::string& cpu,
                    const std::string& gpu) {
    // Pads but never cuts, so an overlong cell pushes the later ones out from under their
    // headings. The width is in bytes, so cells must be ASCII to line up.
    auto padTo = [](std::string s, std::size_t width) {
        s.resize(std::max(width, s.size()), ' ');
        return s;
    };
    // The widths 20, 24 and 12 add up to the heading offsets 20, 44 and 56, so they must change
    // together with the heading line in table().
    return padTo(name, 20) + padTo(id, 24) + padTo(cpu, 12) + gpu;
}

TEST(PowermetricsParser, ReadsCapturedReport) {
    const PowermetricsParseOutput out =
        PowermetricsParser().parse(powermetricsFixture("powermetrics_tasks.txt"));
    EXPECT_DOUBLE_EQ(out.cpuPackageW, 1.234);
    EXPECT_DOUBLE_EQ(out.gpuPackageW, 0.4);
    EXPECT_EQ(out.anePackageW, 0);
    // The sum of the parts: 1.234 + 0.4 + 0.
    EXPECT_DOUBLE_EQ(out.combinedPackageW, 1.634);
    EXPECT_FALSE(out.totalSystemWatts);
    EXPECT_EQ(out.allTasksCPUmsPerSec, 250.0);

    std::vector<std::int64_t> pids;
    for (const auto& r : out.processes) {
        pids.push_back(r.pid);
    }
    // Coalition rows, pid 0, a textual id, DEAD_TASKS, "***" names and rows after the section
    // end are not process rows.
    EXPECT_EQ(pids, (std::vector<std::int64_t>{412, 9001, 733, 734, 740}));
    // The sum over process rows alone, below the all-tasks figure of 250. The shares further down
    // divide by this one.
    EXPECT_DOUBLE_EQ(out.totalTaskCPUmsPerSec, 205);
    EXPECT_DOUBLE_EQ(out.totalTaskGPUmsPerSec, 10);
    EXPECT_FALSE(out.gpuPackageAllocatedByCPUShare());

    const auto* safari = record(out, 412);
    ASSERT_TRUE(safari);
    EXPECT_EQ(safari->name, "Safari");
    // 100 of 205 ms/s gives about 0.602 W; dividing by the all-tasks 250 would give about 0.494 W.
    EXPECT_DOUBLE_EQ(safari->cpuPackageW, 1.234 * 100 / 205);
    EXPECT_DOUBLE_EQ(safari->gpuPackageW, 0.4 * 8 / 10);
    EXPECT_DOUBLE_EQ(safari->packageW, 0 + (safari->gpuPackageW + safari->cpuPackageW));

    // Multi-byte and combining characters before the cut: columns count characters.
    const auto* cafe = record(out, 733);
    ASSERT_TRUE(cafe);
    EXPECT_EQ(cafe->name, "Cafe\u0301 Ünïcødé 日本語");
    // A cut at a byte offset would fall before the intended column here, because the name holds
    // many multi-byte characters.
    EXPECT_DOUBLE_EQ(cafe->cpuMsPerSec, 40);
    ASSERT_TRUE(record(out, 734));
    EXPECT_EQ(record(out, 734)->name, "Naïve—Helper");
    ASSERT_TRUE(record(out, 740));
    EXPECT_DOUBLE_EQ(record(out, 740)->cpuMsPerSec, 15);
}

TEST(PowermetricsParser, GPUFallbackSplitsGPUByCPUShare) {
    const PowermetricsParseOutput out =
        PowermetricsParser().parse(powermetricsFixture("powermetrics_gpu_fallback.txt"));
    EXPECT_TRUE(out.gpuPackageAllocatedByCPUShare());
    EXPECT_EQ(out.totalSystemWatts, 7.5);
    ASSERT_EQ(out.processes.size(), 2u);
    EXPECT_DOUBLE_EQ(out.processes[0].cpuPackageW, 3);
    // The GPU watts 1.5 and 0.5 repeat the 3 to 1 ratio of the CPU watts.
    EXPECT_DOUBLE_EQ(out.processes[0].gpuPackageW, 1.5);
    EXPECT_DOUBLE_EQ(out.processes[1].cpuPackageW, 1);
    EXPECT_DOUBLE_EQ(out.processes[1].gpuPackageW, 0.5);
    EXPECT_DOUBLE_EQ(out.processes[1].packageW, 1.5);

    // With GPU time in the table the GPU power follows it instead.
    const PowermetricsParseOutput timed = PowermetricsParser().parse(
        table({taskRow("  A", "1", "30", "0"), taskRow("  B", "2", "10", "5")}) +
        "CPU Power: 4 W\nGPU Power: 2 W\n");
    EXPECT_FALSE(timed.gpuPackageAllocatedByCPUShare());
    // A has 30 of the 40 CPU ms/s but no GPU time, so it gets none of the 2 W. A split by CPU
    // share would have given it 1.5 W.
    EXPECT_EQ(timed.processes[0].gpuPackageW, 0);
    EXPECT_DOUBLE_EQ(timed.processes[1].gpuPackageW, 2);
}

TEST(PowermetricsParser, AllTasksFigureIsDenominatorOnlyWhenRowsHaveNoCPU) {
    const PowermetricsParseOutput out = PowermetricsParser().parse(
        table({taskRow("  A", "1", "0", "0"), taskRow("ALL_TASKS", "-", "25", "0")}) +
        "GPU Power: 2 W\n");
    // The process rows sum to 0, so the ALL_TASKS figure takes over as the denominator.
    EXPECT_EQ(out.resolvedCPUAttributionDenominator(), 25);
    EXPECT_TRUE(out.gpuPackageAllocatedByCPUShare());
    EXPECT_EQ(out.processes[0].cpuPackageW, 0);
    // 0 of 25 ms/s is 0 W, so the 2 W of GPU power stays with no process.
    EXPECT_EQ(out.processes[0].gpuPackageW, 0);
    // An indented all_tasks row counts too, in any case; a negative figure gives no denominator.
    const PowermetricsParseOutput lower =
        PowermetricsParser().parse(table({taskRow("  all_tasks", "-", "-4", "0")}));
    EXPECT_EQ(lower.allTasksCPUmsPerSec, -4.0);
    EXPECT_EQ(lower.resolvedCPUAttributionDenominator(), 0);
}

TEST(PowermetricsParser, PowerLineUnitsAndLabels) {
    struct Case {
        std::string line;
        // Empty means the line must yield no figure at all, which is not the same as 0.
        std::optional<double> cpuW;
    };
    // The prefix scales to watts: 1234 mW is 1.234 and 1234 kW is 1,234,000. MW gives the same as
    // mW. A letter right after the unit, as in mWh or Wé, rejects the line, while a full stop does
    // not.
    const std::vector<Case> cases = {
        {"CPU Power: 1234 mW", 1.234},         {"CPU Power: 1234 W", 1234},
        {"CPU Power: 1234 uW", 0.001234},      {"CPU Power: 1234 kW", 1234000},
        {"CPU Power: 1234 KW", 1234000},       {"CPU Power: 1234 MW", 1.234},
        {"CPU Power: 12.5mW", 0.0125},         {"   CPU Power:   -7 W  ", 7},
        {"CPU Power: 1234 mWh", std::nullopt}, {"CPU Power: 1234 Wé", std::nullopt},
        {"CPU Power: 1234 W.", 1234},          {"CPU Power: n/a", std::nullopt},
        {"cpu power: 5 W", std::nullopt},      {"CPU Power: 1.2.5 W", 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(PowermetricsParser::powerValue(text::trimmed(c.line), "CPU Power"), c.cpuW);
    }
}

TEST(PowermetricsParser, RepeatedLinesAndCombinedFallback) {
    const PowermetricsParseOutput out = PowermetricsParser().parse(
        "CPU Power: 1 W\nGPU Power: 2 W\nANE Power: 3 W\nCombined Power (CPU + GPU + ANE): 0 mW\n"
        "Total Power: 5 W\nSystem Average Power: 9 W\nCPU Power: 1500 mW\n");
    // The later CPU line replaces the earlier one: 1500 mW is 1.5 W.
    EXPECT_EQ(out.cpuPackageW, 1.5);
    // The reported combined figure is 0, so the parts are added: 1.5 + 2 + 3. The sum uses the
    // last CPU figure although that line comes after the combined one.
    EXPECT_EQ(out.combinedPackageW, 6.5);
    // The first line that yields a system figure wins, whatever its label.
    EXPECT_EQ(out.totalSystemWatts, 5.0);
    EXPECT_TRUE(out.hasPackagePower());
    EXPECT_TRUE(out.processes.empty());

    const PowermetricsParseOutput empty = PowermetricsParser().parse("");
    // Empty text is not an error; it gives a default result.
    EXPECT_EQ(empty, PowermetricsParseOutput{});
    EXPECT_FALSE(empty.hasPackagePower());
}

TEST(PowermetricsParser, TableRowRules) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::int64_t> pids;
    };
    // One leading space is enough to make a row a process. Of the ids, +12 reads as 12, while
    // 9223372036854775808 is one more than a signed 64-bit integer holds and drops its row.
    const std::vector<Case> cases = {
        {"rows at the name column are not processes",
         table({taskRow("app", "10", "5", "0"), taskRow(" app", "11", "5", "0")}),
         {11}},
        {"ids must be positive integers",
         table({taskRow("  a", "0", "5", "0"), taskRow("  b", "-3", "5", "0"),
                taskRow("  c", "x1", "5", "0"), taskRow("  d", "+12", "5", "0"),
                taskRow("  e", "9223372036854775808", "5", "0")}),
         {12}},
        {"no section start",
         "Name                ID                      CPU ms/s    GPU ms/s\n" +
             taskRow("  a", "1", "5", "0"),
         {}},
        {"no header in the section", "*** Running tasks ***\n" + taskRow("  a", "1", "5", "0"), {}},
        {"a four-star heading ends the table",
         table({taskRow("  a", "1", "5", "0"), "**** Network activity ****",
                taskRow("  b", "2", "5", "0")}),
         {1}},
        {"a three-star line does not",
         table({taskRow("  a", "1", "5", "0"), "*** note ***", taskRow("  b", "2", "5", "0")}),
         {1, 2}},
        {"blank and short lines", table({"", "   ", "  a", taskRow("  b", "2", "5", "0")}), {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> pids;
        for (const auto& r : PowermetricsParser().parse(c.text).processes) {
            pids.push_back(r.pid);
        }
        // The comparison includes order, so rows must come out as they stand in the text.
        EXPECT_EQ(pids, c.pids);
    }
}

TEST(PowermetricsParser, ActivityFields) {
    const PowermetricsParseOutput out = PowermetricsParser().parse(
        table({taskRow("  a", "1", "", "abc"), taskRow("  b", "2", "-5", "1e1 extra"),
               taskRow("  c", "3", "nan", "inf"), taskRow("  d", "4", "+2.5", "3")}));
    // A missing, negative or non-numeric field counts as 0 but does not drop its row, so all four
    // remain.
    ASSERT_EQ(out.processes.size(), 4u);
    EXPECT_EQ(out.processes[0].cpuMsPerSec, 0);
    EXPECT_EQ(out.processes[0].gpuMsPerSec, 0);
    EXPECT_EQ(out.processes[1].cpuMsPerSec, 0);
    // The exponent form 1e1 is 10, and the word after it is ignored.
    EXPECT_EQ(out.processes[1].gpuMsPerSec, 10);
    // Non-numbers never reach the totals.
    EXPECT_EQ(out.processes[2].cpuMsPerSec, 0);
    EXPECT_EQ(out.processes[2].gpuMsPerSec, 0);
    EXPECT_EQ(out.processes[3].cpuMsPerSec, 2.5);
    EXPECT_EQ(out.totalTaskCPUmsPerSec, 2.5);
    // 10 from row b and 3 from row d.
    EXPECT_EQ(out.totalTaskGPUmsPerSec, 13);
}

TEST(PowermetricsParser, ParseFirstDouble) {
    EXPECT_EQ(PowermetricsParser::parseFirstDouble("  12.5  x"), 12.5);
    // The first word must be a number as a whole, so a letter attached to it rejects it, while a
    // separate word after it does not.
    EXPECT_EQ(PowermetricsParser::parseFirstDouble("12.5x"), std::nullopt);
    EXPECT_EQ(PowermetricsParser::parseFirstDouble("   "), std::nullopt);
    EXPECT_EQ(PowermetricsParser::parseFirstDouble("-3"), -3.0);
    // Beyond the range of a double: the result is empty, not infinity.
    EXPECT_EQ(PowermetricsParser::parseFirstDouble("1e400"), std::nullopt);
}

} // namespace
} // namespace voltaro
