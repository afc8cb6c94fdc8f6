/*
 * Exercises the path from a process listing to CPU samples and groups: a row source gives pid,
 * parent, CPU percent and name, the reader turns each row into a sample over the time since its
 * previous call, gathers samples into groups and picks one process to stand for each. Scripted ps
 * output drives the reader through lookup tables held in a fixture, while a /proc-like folder,
 * rewritten between scans, drives the Linux source. Order matters, because CPU deltas, placements
 * and cached names depend on what the preceding scan or sample saw. Two tests read the live /proc
 * instead.
 */
#include "collectors/process_cpu_reader.h"

#include "support/fake_shell_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

namespace voltaro {
namespace {

using testing::FakeShellRunner;

// Scripts are registered under this exact argument list, so changing the flags or columns the row
// source passes to ps means changing them here too. The "=" after each column name gives it an
// empty heading, which keeps a header line out of the output.
const std::vector<std::string> kPSArguments = {"-Aceo", "pid=,ppid=,pcpu=,comm=", "-r"};

// A file that cannot be opened yields an empty string and no error here, so a wrong fixture path
// shows up later as missing rows.
std::string readFixture(const std::string& relative) {
    std::ifstream in(std::string(VOLTARO_FIXTURES_DIR) + "/" + relative, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Tests compare differences between these dates, not the dates themselves. Doubles near this base
// are 2^-23 s apart, so the sums for 0.1 and 2.1 lose the same fraction and still differ by
// exactly 2.0, which the equality checks on intervals need.
Date at(double seconds) {
    return Date(700'000'000 + seconds);
}

// A reader over scripted ps output with table-driven collaborators.
class ProcessCPUReaderTest : public ::testing::Test {
protected:
    // Shared with the row source, so a test can script a new answer after the reader has been
    // made.
    std::shared_ptr<FakeShellRunner> shell_ = std::make_shared<FakeShellRunner>();
    // The reader works on this very object, not on a copy: the limit test reads its access count
    // after sampling.
    RunningProcessMetadataCache cache_{120, 15, 4096};
    // Maps a pid to the pid that answers for it. A pid without an entry answers for itself and so
    // forms or heads its own group.
    std::map<std::int64_t, std::int64_t> responsible_;
    // Resident bytes by pid. A pid without an entry reads as unknown, which the samples report as
    // 0.
    std::map<std::int64_t, std::uint64_t> resident_;
    std::map<std::int32_t, RunningProcessMetadata> metadata_;
    // One entry for each call of the metadata lookup, in call order and with misses included. An
    // answer taken from the cache adds nothing here.
    std::vector<std::int32_t> metadataLookups_;

    // One script goes on answering sample after sample until another is set. A nonzero status
    // makes the listing count as failed even when its text would parse.
    void scriptPS(std::string output, int status = 0) {
        shell_->scriptOutput("/bin/ps", kPSArguments, std::move(output), status);
    }

    // The callbacks capture the fixture and look into its maps when called, so a test may fill the
    // maps before or after making the reader, but the reader must not outlive the fixture.
    ProcessCPUReader makeReader() {
        return ProcessCPUReader(
            std::make_unique<PSProcessCPURowSource>(shell_),
            [this](std::int32_t pid) -> std::optional<RunningProcessMetadata> {
                // Recorded before the search, so that pids without metadata are seen too.
                metadataLookups_.push_back(pid);
                auto it = metadata_.find(pid);
                return it == metadata_.end() ? std::nullopt : std::optional(it->second);
            },
            cache_,
            [this](std::int64_t pid) {
                auto it = responsible_.find(pid);
                return it == responsible_.end() ? pid : it->second;
            },
            [this](std::int64_t pid) -> std::optional<std::uint64_t> {
                auto it = resident_.find(pid);
                return it == resident_.end() ? std::nullopt : std::optional(it->second);
            });
    }

    // The macOS-style listing with Chrome and Code helpers answering to their applications.
    void useMacListing() {
        // The three entries below fold 1903 and 1911 into 1876 and 2210 into 2190, so the
        // listing's 12 rows become 9 groups.
        scriptPS(readFixture("ps/macos_aceo_pcpu.txt"));
        responsible_ = {{1903, 1876}, {1911, 1876}, {2210, 2190}};
        resident_ = {{1876, 400}, {1903, 300}, {1911, 200}, {412, 1000}};
    }
};

// The first sample has no predecessor and is taken to cover 1 s; later ones cover the time since
// the previous call, but at least 0.25 s. The CPU time follows from it: 50 percent of 1 s is
// 500,000,000 ns.
TEST_F(ProcessCPUReaderTest, IntervalComesFromThePreviousCall) {
    scriptPS("  1 0 50.0 launchd\n");
    auto reader = makeReader();
    auto first = reader.sample(std::nullopt, at(0));
    EXPECT_EQ(first.intervalSeconds, 1.0);
    EXPECT_EQ(first.rawProcesses.at(0).samplingIntervalMs, 1000.0);
    EXPECT_EQ(first.rawProcesses.at(0).cpuTimeDeltaNs, 500'000'000u);

    // Only 0.1 s has passed, so the floor applies; the small interval would otherwise feed the
    // division of CPU time by time.
    auto soon = reader.sample(std::nullopt, at(0.1));
    EXPECT_EQ(soon.intervalSeconds, 0.25);
    EXPECT_EQ(soon.rawProcesses.at(0).samplingIntervalMs, 250.0);

    // The baseline is the real time of the previous call, not that time plus the floor: 2.1 - 0.1
    // gives 2.0, and half of that is 1,000,000,000 ns.
    auto later = reader.sample(std::nullopt, at(2.1));
    EXPECT_EQ(later.intervalSeconds, 2.0);
    EXPECT_EQ(later.rawProcesses.at(0).cpuTimeDeltaNs, 1'000'000'000u);

    // A clock that went back uses the floor.
    EXPECT_EQ(reader.sample(std::nullopt, at(1.0)).intervalSeconds, 0.25);
}

// Groups are ordered by total CPU, highest first, then by responsible pid. The raw samples keep
// the order of the listing, which is why they can be addressed by index here.
TEST_F(ProcessCPUReaderTest, GroupsByResponsibleProcessAndOrdersByTotal) {
    useMacListing();
    // The fields are the executable path, the bundle path and the bundle id. The executable path
    // becomes the representative's name in place of the shorter name that ps gives.
    metadata_[1876] = {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                       "/Applications/Google Chrome.app", "com.google.Chrome"};
    auto readout = makeReader().sample(std::nullopt, at(0));

    EXPECT_EQ(readout.rawProcesses.size(), 12u);
    EXPECT_EQ(readout.rawProcesses[2].name, "Google Chrome Helper (Renderer)");
    EXPECT_EQ(readout.rawProcesses[2].responsiblePID, 1876);
    EXPECT_EQ(readout.rawProcesses[2].residentMemoryBytes, 300u);
    EXPECT_EQ(readout.rawProcesses[4].pid, 0); // kernel_task: sampled like any other
    // Pid 0 has no entry in the memory table, and unknown memory comes out as 0. Its parent pid of
    // 0 is read as no parent.
    EXPECT_EQ(readout.rawProcesses[4].residentMemoryBytes, 0u);
    EXPECT_FALSE(readout.rawProcesses[4].parentPID.has_value());

    std::vector<std::int64_t> order;
    for (const auto& group : readout.groups) {
        order.push_back(group.responsiblePID);
    }
    // 28.7, 23.4, 4.2, 1.3, 1.3 (2190 with its helper), 0.1, then the idle ones by pid.
    EXPECT_EQ(order, (std::vector<std::int64_t>{1876, 412, 0, 655, 2190, 1, 301, 5110, 5120}));

    const ProcessCPUGroup& chrome = readout.groups[0];
    // The total of all three members: 28.7 less the two helpers' 8.1 each leaves 12.5 for 1876
    // itself.
    EXPECT_DOUBLE_EQ(chrome.representativeProcess.cpuPercent, 28.7);
    EXPECT_EQ(chrome.representativeProcess.pid, 1876);
    EXPECT_EQ(chrome.representativeProcess.name,
              "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
    EXPECT_EQ(chrome.representativeProcess.bundleID, "com.google.Chrome");
    // Summed over the group: 400 + 300 + 200.
    EXPECT_EQ(chrome.representativeProcess.residentMemoryBytes, 900u);
    // The delta comes from the group total, not from the members' rounded deltas.
    EXPECT_EQ(chrome.representativeProcess.cpuTimeDeltaNs, 287'000'000u);
    std::vector<std::int64_t> members;
    for (const auto& m : chrome.memberProcesses) {
        members.push_back(m.pid);
    }
    // Members are ordered like groups, by CPU from the highest and then by pid, so 1876 leads and
    // the two helpers with equal CPU follow by number.
    EXPECT_EQ(members, (std::vector<std::int64_t>{1876, 1903, 1911})); // equal 8.1: by pid

    // Without any metadata the busiest member stands for the group, with the group's totals.
    const ProcessCPUGroup& code = readout.groups[4];
    // Pid 2210 is the helper that carries the group's CPU time. Its own name and parent are kept,
    // while the CPU percent is the group's and the responsible pid stays 2190.
    EXPECT_EQ(code.representativeProcess.pid, 2210);
    EXPECT_EQ(code.representativeProcess.name, "Code Helper (Renderer)");
    EXPECT_EQ(code.representativeProcess.parentPID, 2190);
    EXPECT_EQ(code.representativeProcess.responsiblePID, 2190);
    EXPECT_DOUBLE_EQ(code.representativeProcess.cpuPercent, 1.3);
}

// The search for a representative runs from the responsible pid through the members by CPU and
// ends at the first one with usable metadata. The name is then the executable path or, failing
// that, the bundle path.
TEST_F(ProcessCPUReaderTest, RepresentativePrefersResponsibleThenBusiestMemberMetadata) {
    useMacListing();
    // The responsible process is known: it stands for the group, with the busiest member's parent.
    metadata_[2190] = {"/Applications/Code.app/Contents/MacOS/Electron", std::nullopt,
                       std::nullopt};
    // The responsible process is unknown; of the members, the first usable one by CPU wins.
    metadata_[1911] = {std::nullopt, "/Applications/Google Chrome.app/Helpers/GPU.app",
                       "com.google.Chrome.helper"};
    // Pid 1903 comes before 1911 among the members, having equal CPU and a lower pid. If a record
    // with all fields empty were accepted, it would be chosen and the group would lose its name
    // and bundle id.
    metadata_[1903] = {std::nullopt, std::nullopt, std::nullopt}; // not usable
    auto readout = makeReader().sample(std::nullopt, at(0));

    const auto& code = readout.groups[4].representativeProcess;
    EXPECT_EQ(code.pid, 2190);
    EXPECT_EQ(code.parentPID, 2190); // from 2210, the busiest member
    EXPECT_EQ(code.name, "/Applications/Code.app/Contents/MacOS/Electron");

    const auto& chrome = readout.groups[0].representativeProcess;
    EXPECT_EQ(chrome.pid, 1911);
    // The parent belongs to the chosen member, 1911. Being chosen does not change who answers for
    // the group, so the responsible pid remains 1876.
    EXPECT_EQ(chrome.parentPID, 1876);
    EXPECT_EQ(chrome.responsiblePID, 1876);
    EXPECT_EQ(chrome.name, "/Applications/Google Chrome.app/Helpers/GPU.app");
    EXPECT_EQ(chrome.bundleID, "com.google.Chrome.helper");
}

// Metadata lookups may be costly, so groups are ordered and cut first and only the survivors are
// looked up. The raw samples are not cut by the limit.
TEST_F(ProcessCPUReaderTest, LimitCutsGroupsBeforeMetadataLookups) {
    useMacListing();
    auto reader = makeReader();
    auto readout = reader.sample(2, at(0));
    ASSERT_EQ(readout.groups.size(), 2u);
    EXPECT_EQ(readout.rawProcesses.size(), 12u);
    // These four pids are the members of the two busiest groups; any other pid would mean that a
    // group was looked up and then thrown away.
    for (std::int32_t pid : metadataLookups_) {
        EXPECT_TRUE(pid == 1876 || pid == 1903 || pid == 1911 || pid == 412) << pid;
    }
    // A limit below 1 is raised to 1, so neither zero nor a negative number gives an empty list or
    // no limit.
    EXPECT_EQ(reader.sample(0, at(5)).groups.size(), 1u);
    EXPECT_EQ(reader.sample(-4, at(10)).groups.size(), 1u);
    // The second and third samples were answered from the cache.
    EXPECT_EQ(cache_.accessCount(), 4);
}

// A failed listing still counts as a call: the result is empty but carries its interval, and the
// next interval starts from it. Otherwise the sample at 5 s would cover 5 s instead of the 2 s
// since the failure at 3 s.
TEST_F(ProcessCPUReaderTest, FailedListingGivesEmptyReadoutAndMovesTheBaseline) {
    auto reader = makeReader();
    scriptPS("  1 0 5.0 launchd\n", 1);
    auto failed = reader.sample(std::nullopt, at(0));
    // The row in the output is well formed, so its absence shows that the exit status alone
    // rejects the listing.
    EXPECT_EQ(failed, (ProcessCPUReadout{{}, {}, 1.0}));

    shell_->scriptError("/bin/ps", kPSArguments, ShellRunnerError::timedOut("/bin/ps", 4.0));
    EXPECT_EQ(reader.sample(std::nullopt, at(3)), (ProcessCPUReadout{{}, {}, 3.0}));

    scriptPS("  1 0 5.0 launchd\n");
    EXPECT_EQ(reader.sample(std::nullopt, at(5)).intervalSeconds, 2.0);
}

// All three groups total 2.0, so the responsible pid decides the order. Group 10 gets there as 0 +
// 2.0; if -5.0 were added as it stands, the group would total -3.0 and come last.
TEST_F(ProcessCPUReaderTest, EqualTotalsOrderByResponsiblePidAndNegativeCpuCountsZero) {
    scriptPS("  30 1 2.0 c\n  20 1 2.0 b\n  10 1 -5.0 a\n  11 10 2.0 a-helper\n");
    responsible_ = {{11, 10}};
    auto readout = makeReader().sample(std::nullopt, at(0));
    ASSERT_EQ(readout.groups.size(), 3u);
    EXPECT_EQ(readout.groups[0].responsiblePID, 10);
    EXPECT_EQ(readout.groups[1].responsiblePID, 20);
    EXPECT_EQ(readout.groups[2].responsiblePID, 30);
    EXPECT_EQ(readout.groups[0].representativeProcess.cpuPercent, 2.0);
    // Index 2 is the third row of the listing, pid 10. The negative percent is set to 0 in the raw
    // sample too, so the unsigned CPU time cannot wrap.
    EXPECT_EQ(readout.rawProcesses[2].cpuPercent, 0.0);
    EXPECT_EQ(readout.rawProcesses[2].cpuTimeDeltaNs, 0u);
}

// In plain unsigned arithmetic UINT64_MAX - 5 + 10 would wrap to 4, and the group with the largest
// memory would show almost none. The sum stops at the maximum instead.
TEST_F(ProcessCPUReaderTest, ResidentMemorySumSaturates) {
    scriptPS("  10 1 1.0 a\n  11 10 1.0 b\n");
    responsible_ = {{11, 10}};
    resident_ = {{10, UINT64_MAX - 5}, {11, 10}};
    auto readout = makeReader().sample(std::nullopt, at(0));
    EXPECT_EQ(readout.groups.at(0).representativeProcess.residentMemoryBytes, UINT64_MAX);
}

// A row is three numbers and a name, separated by spaces or tabs. The name is the rest of the
// line, so blanks and brackets inside it stay and those around it go. A missing name or an
// unreadable number rejects the row; a parent of 0 or less only becomes unknown.
TEST(ProcessCPUReaderParseTest, ParsesRows) {
    using Row = ProcessCPURow;
    // Out-of-range values are treated differently by field: a pid too large for its type rejects
    // the row, since it would name another process, whereas a CPU percent too large for a double
    // becomes infinity and a negative one becomes 0.
    const std::pair<std::string, std::optional<Row>> cases[] = {
        {"   501     1  12.5 Foo Renderer (GPU)  ", Row{501, 1, 12.5, "Foo Renderer (GPU)"}},
        {"501 0 1.0 kernel", Row{501, std::nullopt, 1.0, "kernel"}},
        {"501 -3 1.0 x", Row{501, std::nullopt, 1.0, "x"}},
        {"501\t2\t3.5\tname", Row{501, 2, 3.5, "name"}},
        {"-7 2 -3.5 neg", Row{-7, 2, 0.0, "neg"}},
        {"8 2 1e1 exp", Row{8, 2, 10.0, "exp"}},
        {"8 2 .5 dot", Row{8, 2, 0.5, "dot"}},
        {"8 2 5 whole", Row{8, 2, 5.0, "whole"}},
        {"abc 1 2.0 x", std::nullopt},
        {"501 1 12.5", std::nullopt},
        {"501 1 12.5    ", std::nullopt},
        {"501 1 x name", std::nullopt},
        {"501 name", std::nullopt},
        {"99999999999999999999 1 1.0 overflow", std::nullopt},
        {"8 2 1e999 huge", Row{8, 2, std::numeric_limits<double>::infinity(), "huge"}},
        {"", std::nullopt},
        {"   \t ", std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(PSProcessCPURowSource::parsePSLine(line), expected) << "'" << line << "'";
    }
}

// Converting a double that is NaN, negative or too large to an unsigned integer is undefined in
// C++, so such values must be caught before the cast. The result is 0 for NaN and negatives, and
// UINT64_MAX for anything beyond the range.
TEST(ProcessCPUReaderSampleTest, CpuTimeDeltaIsNeverUndefined) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double cpuPercent;
        double intervalSeconds;
        double expectedPercent;
        std::uint64_t expectedDeltaNs;
    };
    // The last row is the subtle one: 0 times infinity is NaN, which has to end as 0 and not as
    // the maximum. The first is the ordinary case, where 50 percent of 2 s gives 1,000,000,000 ns.
    const Case cases[] = {
        {50.0, 2.0, 50.0, 1'000'000'000},
        {kInf, 1.0, kInf, UINT64_MAX},
        {1e300, 1.0, 1e300, UINT64_MAX},
        {kNaN, 1.0, 0.0, 0},
        {-3.0, 1.0, 0.0, 0},
        {10.0, kInf, 10.0, UINT64_MAX},
        {0.0, kInf, 0.0, 0},
    };
    for (const Case& c : cases) {
        ProcessSample s = ProcessCPUReader::makeProcessSample(1, std::nullopt, 1, "x", std::nullopt,
                                                              0, c.cpuPercent, c.intervalSeconds);
        // Expecting 0.0 for the NaN input matters for callers that sort by percent, because NaN
        // has no place in an ordering.
        EXPECT_EQ(s.cpuPercent, c.expectedPercent) << c.cpuPercent << " over " << c.intervalSeconds;
        EXPECT_EQ(s.cpuTimeDeltaNs, c.expectedDeltaNs)
            << c.cpuPercent << " over " << c.intervalSeconds;
    }
}

// A /proc-like tree in a temporary folder whose processes' CPU time the test moves.
class ProcTree {
public:
    // The process id keeps parallel test programs apart and the counter keeps apart several trees
    // within one program. The "btime" line is the boot time, from which start ticks can be turned
    // into dates.
    ProcTree() {
        root_ = std::filesystem::temp_directory_path() /
                fmt::format("voltaro-proc-{}-{}", ::getpid(), counter_++);
        std::filesystem::create_directories(root_);
        write("stat", "cpu  1 0 1 1 0 0 0 0 0 0\nbtime 1700000000\n");
    }
    ~ProcTree() { std::filesystem::remove_all(root_); }

    // `session` 0 makes the process lead its own session; a nonzero `codeStart` adds where the
    // program's code and stack begin, as the kernel shows them to the process's own user.
    void set(std::int64_t pid, std::int64_t ppid, const std::string& comm, std::uint64_t ticks,
             std::uint64_t startTicks, std::uint64_t rssPages = 10, std::int64_t session = 0,
             std::uint64_t codeStart = 0) {
        // Calling this again for a pid rewrites its stat and statm but leaves its exe link,
        // command line and control group as they were. A test that puts another program under the
        // pid has to change those itself or remove the pid first.
        std::filesystem::create_directories(root_ / std::to_string(pid));
        const std::string image =
            codeStart == 0 ? std::string()
                           : fmt::format(" {} {} {}", codeStart, codeStart + 4096, codeStart * 2);
        // Readers find these values by position, so the filler numbers must stay. The ticks are
        // field 14 (user time) and system time is 0, so they are the whole CPU time; the start is
        // field 22 and the resident pages are field 24. With a code start given, fields 26 to 28
        // follow; otherwise the line ends at field 25.
        write(fmt::format("{}/stat", pid),
              fmt::format("{} ({}) S {} {} {} 0 -1 0 0 0 0 0 {} 0 0 0 20 0 1 0 {} 1000 {} 0{}\n",
                          pid, comm, ppid, pid, session == 0 ? pid : session, ticks, startTicks,
                          rssPages, image));
        // The second number repeats the resident pages of the stat line, so both files agree on
        // the memory.
        write(fmt::format("{}/statm", pid), fmt::format("100 {} 0 0 0 0 0\n", rssPages));
    }
    // The pid must have been set first, since its folder is not created here. The old link is
    // removed because creating a symlink over an existing one fails. The target need not exist, as
    // the tests are about the link's text.
    void exe(std::int64_t pid, const std::string& target) {
        const auto link = root_ / std::to_string(pid) / "exe";
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
    }
    void remove(std::int64_t pid) { std::filesystem::remove_all(root_ / std::to_string(pid)); }
    // The arguments are separated and ended by NUL bytes, so callers pass string literals with the
    // s suffix; a plain C string would end at the first NUL.
    void cmdline(std::int64_t pid, const std::string& bytes) {
        std::ofstream(root_ / std::to_string(pid) / "cmdline", std::ios::binary) << bytes;
    }
    // The form of a line under cgroup v2: hierarchy 0, no controllers, then the path.
    void cgroup(std::int64_t pid, const std::string& path) {
        write(fmt::format("{}/cgroup", pid), "0::" + path + "\n");
    }
    std::string root() const { return root_.string(); }

private:
    // Opening for output empties the file, so each write replaces the earlier content.
    void write(const std::string& relative, const std::string& text) {
        std::ofstream(root_ / relative) << text;
    }

    static inline int counter_ = 0;
    std::filesystem::path root_;
};

// With 100 ticks per second, a percent is the ticks gained divided by 100 and by the interval. A
// first scan has nothing to subtract from, so it reports 0 and not the CPU time of the whole life
// of each process.
TEST(ProcFSRowSourceTest, RowsAreCpuTimeDeltasOverTheInterval) {
    ProcTree tree;
    tree.set(10, 1, "steady", 1000, 50);
    tree.set(11, 1, "busy", 500, 60);
    tree.set(12, 0, "reused", 300, 70);
    tree.set(13, 1, "gone", 0, 80);
    ProcFSProcessCPURowSource rows(std::make_shared<LinuxProcessTable>(tree.root(), 100, 4096));

    auto first = rows.readRows(1.0);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 4u);
    for (const auto& row : *first) {
        EXPECT_EQ(row.cpuPercent, 0.0) << row.pid; // first scan
    }

    tree.set(10, 1, "steady", 1010, 50); // +0.1 s
    tree.set(11, 1, "busy", 650, 60);    // +1.5 s: two cores
    tree.set(12, 1, "reused", 40, 95);   // another process under the same pid
    tree.remove(13);
    // A pid whose start was not seen before counts from zero: 25 ticks are 0.25 s, over 2 s 12.5
    // percent. The same holds for pid 12, whose start moved from 70 to 95: all of its 40 ticks
    // count, giving 20 percent, and not 40 - 300.
    tree.set(14, 11, "new", 25, 99); // started since the previous scan
    auto second = rows.readRows(2.0);
    ASSERT_TRUE(second.has_value());
    // Rows come busiest first, not by pid, and the process that ended is absent.
    std::vector<ProcessCPURow> expected = {
        {11, 1, 75.0, "busy"},
        {12, 1, 20.0, "reused"},
        {14, 11, 12.5, "new"},
        {10, 1, 5.0, "steady"},
    };
    EXPECT_EQ(*second, expected);

    // CPU time that went backwards counts 0, never a huge unsigned difference.
    tree.set(10, 1, "steady", 900, 50);
    auto third = rows.readRows(1.0);
    auto steady = std::find_if(third->begin(), third->end(), [](auto& r) { return r.pid == 10; });
    ASSERT_NE(steady, third->end());
    EXPECT_EQ(steady->cpuPercent, 0.0);
}

// The kernel cuts names to 15 bytes, so a name of exactly that length may be incomplete. The
// command line replaces it if the executable cannot be read and the command line is not empty; the
// "-bash" of a login shell is therefore not taken for the 4-byte "bash".
TEST(ProcFSRowSourceTest, AnotherUsersProcessIsNamedByArgvZeroNotTheCutKernelName) {
    using namespace std::string_literals;
    ProcTree tree;
    // No exe link (another user's): the 15-byte kernel name gives way to argv[0].
    tree.set(20, 1, "long-running-sy", 10, 50);
    tree.cmdline(20, "/opt/tools/long-running-system-agent\0--serve\0"s);
    // The executable is readable: its path names the process later on; the row keeps comm.
    tree.set(21, 1, "another-long-na", 10, 50);
    tree.exe(21, "/usr/bin/another-long-name");
    tree.cmdline(21, "another-long-name\0"s);
    // Short names are whole already; a kernel thread has no command line.
    tree.set(22, 1, "bash", 10, 50);
    tree.cmdline(22, "-bash\0"s);
    // Also 15 bytes long and without an exe link, so what keeps this name is the missing command
    // line.
    tree.set(23, 2, "kworker/u16:3-e", 10, 50);
    ProcFSProcessCPURowSource rows(std::make_shared<LinuxProcessTable>(tree.root(), 100, 4096));
    const auto read = rows.readRows(1.0);
    ASSERT_TRUE(read.has_value());
    // Keyed by pid, because all rows of a first scan have 0 percent and their order is not what is
    // checked here.
    std::map<std::int64_t, std::string> names;
    for (const auto& row : *read) {
        names[row.pid] = row.command;
    }
    EXPECT_EQ(names,
              (std::map<std::int64_t, std::string>{{20, "/opt/tools/long-running-system-agent"},
                                                   {21, "another-long-na"},
                                                   {22, "bash"},
                                                   {23, "kworker/u16:3-e"}}));
}

// No value, as opposed to an empty list, is how the source reports that it could not list at all.
// The reader then gives an empty readout.
TEST(ProcFSRowSourceTest, UnreadableTableIsAFailedListing) {
    ProcFSProcessCPURowSource rows(std::make_shared<LinuxProcessTable>("/nonexistent/proc"));
    EXPECT_FALSE(rows.readRows(1.0).has_value());
}

// The source reports a percent and the reader turns it back into CPU time: 33 ticks are 0.33 s,
// over 3 s 11 percent, and 11 percent of 3 s is 330,000,000 ns again. This works because both use
// the same interval.
TEST(ProcFSRowSourceTest, ReaderOverProcTreeKeepsExactDeltas) {
    ProcTree tree;
    tree.set(10, 1, "worker", 100, 50, 25);
    tree.set(11, 10, "child", 0, 51, 5);
    RunningProcessMetadataCache cache(120, 15, 4096);
    // The callbacks hold copies of this pointer, so the table lives as long as the reader that
    // calls them.
    auto table = std::make_shared<LinuxProcessTable>(tree.root(), 100, 4096);
    ProcessCPUReader reader(
        std::make_unique<ProcFSProcessCPURowSource>(table),
        [](std::int32_t) { return std::optional<RunningProcessMetadata>(); }, cache,
        [table](std::int64_t pid) { return table->responsiblePID(pid); },
        [table](std::int64_t pid) { return table->residentBytes(pid); });
    reader.sample(std::nullopt, at(0));
    tree.set(10, 1, "worker", 133, 50, 25); // 0.33 s of CPU
    auto readout = reader.sample(std::nullopt, at(3));
    ASSERT_EQ(readout.rawProcesses.size(), 2u);
    EXPECT_EQ(readout.rawProcesses[0].pid, 10);
    EXPECT_EQ(readout.rawProcesses[0].cpuTimeDeltaNs, 330'000'000u);
    EXPECT_EQ(readout.rawProcesses[0].residentMemoryBytes, 25u * 4096u);
    // On Linux every process answers for itself.
    EXPECT_EQ(readout.groups.size(), 2u);
    EXPECT_EQ(readout.groups[0].representativeProcess.name, "worker");
}

TEST(ProcFSRowSourceTest, AReusedPidIsNamedAfterItsNewExecutable) {
    // Beyond the kernel's largest pid, so no real process shares the process-wide cache entry.
    constexpr std::int64_t kPid = 4'194'400;
    ProcTree tree;
    tree.set(kPid, 1, "worker", 100, 50);
    tree.exe(kPid, "/opt/old/worker");
    // Built from the table alone, this reader shares a metadata cache with others in the program,
    // hence the pid that no real process can have.
    ProcessCPUReader reader(
        std::shared_ptr<const ProcessTable>(std::make_shared<LinuxProcessTable>(tree.root())));
    auto before = reader.sample(std::nullopt, at(0));
    ASSERT_EQ(before.groups.size(), 1u);
    EXPECT_EQ(before.groups[0].representativeProcess.name, "/opt/old/worker");

    // The worker exits and a new program gets its pid a few seconds later.
    tree.set(kPid, 1, "tool", 10, 95);
    tree.exe(kPid, "/opt/new/tool");
    // The pid is the same but the start moved from 50 to 95. The path remembered for the old
    // process must not be given to the new one, although only 3 s lie between the samples.
    auto after = reader.sample(std::nullopt, at(3));
    ASSERT_EQ(after.groups.size(), 1u);
    EXPECT_EQ(after.groups[0].representativeProcess.name, "/opt/new/tool");
}

TEST(ProcFSRowSourceTest, ReaderOnTheLiveProcNamesThisProgram) {
    // The shell constructor lists from /proc too: Linux's ps rejects the BSD listing flags.
    const std::shared_ptr<const ProcessTable> live(std::shared_ptr<const ProcessTable>(),
                                                   &LinuxProcessTable::shared());
    // The pointer above has a target but an empty owner, so letting go of it does not delete the
    // table, which belongs to the shared() function.
    ProcessCPUReader fromTable(live);
    // Nothing is scripted for this shell, so the reader can only name this program if it does not
    // depend on ps.
    ProcessCPUReader fromShell(std::make_shared<FakeShellRunner>());
    for (ProcessCPUReader* reader : {&fromTable, &fromShell}) {
        reader->sample(std::nullopt, Date::now());
        // The second date is set half a second ahead, so the sample gets a usable interval without
        // the test having to wait.
        auto readout = reader->sample(std::nullopt, Date::now().addingSeconds(0.5));
        // Other copies of this program in the same session (parallel tests) share its group.
        auto self = std::find_if(readout.groups.begin(), readout.groups.end(), [](const auto& g) {
            return std::any_of(g.memberProcesses.begin(), g.memberProcesses.end(),
                               [](const auto& m) { return m.pid == ::getpid(); });
        });
        ASSERT_NE(self, readout.groups.end());
        // The running program has to be built under this file name for the check to hold.
        EXPECT_TRUE(self->representativeProcess.name.ends_with("/collectors_tests"))
            << self->representativeProcess.name;
        EXPECT_GT(self->representativeProcess.residentMemoryBytes, 0u);
    }
}

// A table over a /proc-like tree that a test alters in part: what it does not override reads the
// tree.
class TreeTable : public ProcessTable {
public:
    explicit TreeTable(const std::string& root) : table_(root, 100, 4096) {}
    // Five calls are forwarded to the tree from here. A subclass that needs another one, such as
    // the control group, the owner or the listing, must forward it itself, as those below do;
    // otherwise it gets the default of the base class.
    std::vector<std::int64_t> pids() const override { return table_.pids(); }
    std::optional<ProcessStat> stat(std::int64_t pid) const override { return table_.stat(pid); }
    std::optional<std::string> executablePath(std::int64_t pid) const override {
        return table_.executablePath(pid);
    }
    std::optional<std::uint64_t> residentBytes(std::int64_t pid) const override {
        return table_.residentBytes(pid);
    }
    std::optional<Date> startTime(std::int64_t pid) const override { return table_.startTime(pid); }

protected:
    LinuxProcessTable table_;
};

// A tree's table that counts, by pid, the reads of what places a process.
class CountingTable final : public TreeTable {
public:
    using TreeTable::TreeTable;
    // Each counter goes up before the read, so failed reads count as well. The subclass calls the
    // tree's table directly and does not pass through its parent's override.
    std::optional<std::string> executablePath(std::int64_t pid) const override {
        ++counts[pid].exe;
        return table_.executablePath(pid);
    }
    std::optional<std::string> commandLineName(std::int64_t pid) const override {
        ++counts[pid].commandLine;
        return table_.commandLineName(pid);
    }
    std::optional<std::string> controlGroup(std::int64_t pid) const override {
        ++counts[pid].controlGroup;
        return table_.controlGroup(pid);
    }
    std::optional<std::uint32_t> ownerUID(std::int64_t pid) const override {
        ++counts[pid].owner;
        return table_.ownerUID(pid);
    }

    struct Counts {
        int exe = 0;
        int commandLine = 0;
        int controlGroup = 0;
        int owner = 0;
    };
    // Mutable because the table's reading methods are const. Looking up a pid with [] adds an
    // entry of zeros, so a test can ask about a pid that was not read.
    mutable std::map<std::int64_t, Counts> counts;
};

// A tree's table whose creation mark the test sets, counting its listings.
class MarkedTable final : public TreeTable {
public:
    using TreeTable::TreeTable;
    // Counts full listings only; reading a known pid again through the scanner leaves the number
    // alone, and that difference is what the test measures.
    void listPids(std::vector<std::int64_t>& out) const override {
        ++listings;
        table_.listPids(out);
    }
    std::unique_ptr<ProcessStatScanner> statScanner() const override {
        return table_.statScanner();
    }
    std::optional<std::uint64_t> processCreationMark() const override { return mark; }

    // No value means that the table cannot tell whether processes were started, in which case the
    // source has to list each time.
    std::optional<std::uint64_t> mark;
    mutable int listings = 0;
};

// A failed listing gives an empty list, just like one without rows. The result is sorted, which
// both the comparisons with ascending lists and the binary search below rely on.
std::vector<std::int64_t> pidsOf(const std::optional<std::vector<ProcessCPURow>>& rows) {
    std::vector<std::int64_t> pids;
    for (const auto& row : rows.value_or(std::vector<ProcessCPURow>{})) {
        pids.push_back(row.pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// A listing is needed only to discover new pids. While the mark stands still none can have
// appeared, so the source goes through the pids it already knows; ended ones are noticed because
// their stat can no longer be read.
TEST(ProcFSRowSourceTest, ProcessesAreListedAgainOnceTheCreationMarkMoves) {
    ProcTree tree;
    tree.set(10, 1, "steady", 100, 50);
    tree.set(11, 1, "ending", 100, 60);
    auto table = std::make_shared<MarkedTable>(tree.root());
    ProcFSProcessCPURowSource rows(table);

    table->mark = 7;
    EXPECT_EQ(pidsOf(rows.readRows(1.0)), (std::vector<std::int64_t>{10, 11}));
    EXPECT_EQ(table->listings, 1);

    // The mark stands: the last scan's processes are read again, and one that ended drops out.
    tree.remove(11);
    tree.set(10, 1, "steady", 150, 50);
    const auto unlisted = rows.readRows(1.0);
    EXPECT_EQ(pidsOf(unlisted), (std::vector<std::int64_t>{10}));
    EXPECT_EQ(table->listings, 1);
    ASSERT_TRUE(unlisted.has_value());
    // The percent is computed on this shorter path as well: 50 ticks more are 0.5 s, over 1 s 50
    // percent.
    EXPECT_EQ(unlisted->front().cpuPercent, 50.0);

    // A moved mark lists again and finds the process started since.
    tree.set(12, 10, "started", 20, 90);
    // Pid 12 was written before the mark moved, so it is this change of value that makes the
    // source look for it.
    table->mark = 9;
    EXPECT_EQ(pidsOf(rows.readRows(1.0)), (std::vector<std::int64_t>{10, 12}));
    EXPECT_EQ(table->listings, 2);

    // A table that knows no mark is listed every time.
    table->mark.reset();
    // Two scans without a mark add two listings to the two made so far.
    rows.readRows(1.0);
    rows.readRows(1.0);
    EXPECT_EQ(table->listings, 4);
}

TEST(ProcFSRowSourceTest, OnTheLiveProcAStartedProcessIsFoundAndAnEndedOneIsNot) {
    ProcFSProcessCPURowSource rows(std::shared_ptr<const ProcessTable>(
        std::shared_ptr<const ProcessTable>(), &LinuxProcessTable::shared()));
    const auto contains = [](const std::optional<std::vector<ProcessCPURow>>& read,
                             std::int64_t pid) {
        const auto pids = pidsOf(read);
        return std::binary_search(pids.begin(), pids.end(), pid);
    };
    // The two scans leave the source with a list of known pids, so that finding the child below
    // takes more than a first listing.
    rows.readRows(1.0);
    rows.readRows(1.0);
    const pid_t child = ::fork();
    // The child must not return into the test program, or it would run the remaining tests a
    // second time. Since pause() returns after a handled signal, it is repeated until SIGKILL ends
    // the process.
    if (child == 0) {
        for (;;) {
            ::pause();
        }
    }
    ASSERT_GT(child, 0);
    // Both results are stored and checked after the child is gone, so a failed check cannot leave
    // it running. Reaping it matters as well: a killed but unreaped child remains in /proc as a
    // zombie and the last scan could still list it.
    const bool found = contains(rows.readRows(1.0), child);
    const bool foundAgain = contains(rows.readRows(1.0), child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(found);
    EXPECT_TRUE(foundAgain);
    EXPECT_FALSE(contains(rows.readRows(1.0), child));
}

// The captured desktop: every process as the fixture's owner except the other user's editor.
class DesktopTable final : public TreeTable {
public:
    DesktopTable() : TreeTable(std::string(VOLTARO_FIXTURES_DIR) + "/proc/desktop") {}
    std::optional<std::string> controlGroup(std::int64_t pid) const override {
        return table_.controlGroup(pid);
    }
    // Answered here and not taken from the files, so the result does not depend on who owns the
    // fixture folder.
    std::optional<std::uint32_t> ownerUID(std::int64_t pid) const override {
        return pid == 7000 ? 1001 : 1000;
    }
};

struct DesktopReadout {
    ProcessCPUReadout readout;

    // The pointer leads into this readout, so the object must be kept in a variable while it is
    // used. No group holding the pid gives null.
    const ProcessCPUGroup* groupOf(std::int64_t pid) const {
        for (const auto& group : readout.groups) {
            for (const auto& member : group.memberProcesses) {
                if (member.pid == pid) {
                    return &group;
                }
            }
        }
        return nullptr;
    }
    // Sorted by pid, since a group orders its members by CPU first. A pid in no group gives an
    // empty list, so a process that is missing fails the comparison too.
    std::vector<std::int64_t> membersOf(std::int64_t pid) const {
        std::vector<std::int64_t> pids;
        if (const auto* group = groupOf(pid)) {
            for (const auto& member : group->memberProcesses) {
                pids.push_back(member.pid);
            }
        }
        std::sort(pids.begin(), pids.end());
        return pids;
    }
};

// A reader of a table's rows and placements, with a metadata cache of its own.
class PlacingReader {
public:
    // Each process answers for itself in the responsibility callback, so any grouping seen in
    // these tests comes from the placements and not from that callback.
    explicit PlacingReader(std::shared_ptr<const ProcessTable> table) {
        auto rows = std::make_unique<ProcFSProcessCPURowSource>(table);
        // Taken before the source is moved into the reader. The move hands over ownership without
        // moving the object, so the pointer stays good for as long as the reader, which holds the
        // callbacks using it, exists.
        ProcFSProcessCPURowSource* scan = rows.get();
        reader_ = std::make_unique<ProcessCPUReader>(
            std::move(rows),
            [table](std::int32_t pid) -> std::optional<RunningProcessMetadata> {
                // Returned even if the path could not be read, in which case the record has no
                // usable field.
                RunningProcessMetadata metadata;
                metadata.executablePath = table->executablePath(pid);
                return metadata;
            },
            cache_, [](std::int64_t pid) { return pid; },
            [table](std::int64_t pid) { return table->residentBytes(pid); },
            [scan](std::int64_t pid) { return scan->startTimeFromLastScan(pid); },
            [scan](std::int64_t pid) { return scan->placementFromLastScan(pid); },
            [scan](std::int64_t pid) { return scan->readPlacementFromLastScan(pid); });
    }
    ProcessCPUReader& reader() { return *reader_; }
    const RunningProcessMetadataCache& cache() const { return cache_; }
    DesktopReadout sample(double seconds) {
        return DesktopReadout{reader_->sample(std::nullopt, at(seconds))};
    }

private:
    // Must be declared before the reader, which works on it: members are destroyed in reverse
    // order, so the cache outlives its user.
    RunningProcessMetadataCache cache_{120, 15, 4096};
    std::unique_ptr<ProcessCPUReader> reader_;
};

DesktopReadout sampleDesktop() {
    PlacingReader placing(std::make_shared<DesktopTable>());
    // Set before the one sample taken here, since that sample names its groups from it. Ids other
    // than the editor's have no entry, which the check of the terminal application relies on.
    placing.reader().setApplicationLookup(
        [](const std::string& id) -> std::optional<ApplicationEntry> {
            if (id == "org.example.Editor") {
                return ApplicationEntry{"Editor", "accessories-text-editor"};
            }
            return std::nullopt;
        });
    return placing.sample(0);
}

// The control group's unit decides membership here, so child processes with other programs belong
// to the application that started them. Id, display name and executable path are kept in separate
// fields, and a missing entry costs only the display name.
TEST(ProcessCPUReaderGrouping, AnApplicationUnitIsOneGroupNamedFromItsEntry) {
    const auto desktop = sampleDesktop();
    // The editor with its node and python3 children, whatever their programs.
    EXPECT_EQ(desktop.membersOf(2010), (std::vector<std::int64_t>{2000, 2010, 2020}));
    const auto* editor = desktop.groupOf(2000);
    ASSERT_NE(editor, nullptr);
    // The unit's oldest process answers for it; the desktop entry names it.
    EXPECT_EQ(editor->responsiblePID, 2000);
    EXPECT_EQ(editor->representativeProcess.pid, 2000);
    EXPECT_EQ(editor->representativeProcess.bundleID, "org.example.Editor");
    EXPECT_EQ(editor->representativeProcess.displayName, "Editor");
    EXPECT_EQ(editor->representativeProcess.name, "/usr/lib/editor/editor");
    for (const auto& member : editor->memberProcesses) {
        EXPECT_EQ(member.responsiblePID, 2000) << member.pid;
    }
    // Each sample names its process by the start it was read with, so that a pid reused
    // before the user acts on the row is told apart.
    EXPECT_EQ(editor->representativeProcess.startTimeTicks, 5000u);
    // The expected ticks are read from the fixture again through a separate table, so a sample
    // that carried its representative's start in place of its own would fail.
    for (const auto& member : editor->memberProcesses) {
        const auto stat = DesktopTable().stat(member.pid);
        ASSERT_TRUE(stat.has_value()) << member.pid;
        EXPECT_EQ(member.startTimeTicks, stat->startTimeTicks) << member.pid;
    }
    // An application without an entry keeps its id and its program's name.
    const auto* konsole = desktop.groupOf(4100);
    ASSERT_NE(konsole, nullptr);
    EXPECT_EQ(desktop.membersOf(4100), (std::vector<std::int64_t>{4000, 4100}));
    EXPECT_EQ(konsole->representativeProcess.bundleID, "org.kde.konsole");
    EXPECT_FALSE(konsole->representativeProcess.displayName.has_value());
}

// Each pair shares something that might tempt a merge: the shells have the same program, the two
// nappers the same file name and session, and the editors the same application id. A difference in
// terminal, folder, unit or user has to keep them apart.
TEST(ProcessCPUReaderGrouping, NoMergeAcrossTerminalsFoldersOrUsers) {
    const auto desktop = sampleDesktop();
    const struct {
        const char* what;
        std::int64_t pid;
        std::vector<std::int64_t> members;
    } cases[] = {
        {"each terminal tab's shell on its own", 3100, {3100}},
        {"the other tab's shell", 3200, {3200}},
        {"/tmp/a/napper apart from /tmp/b/napper in one session", 5000, {5000}},
        {"/tmp/b/napper", 5100, {5100}},
        {"the same program in another unit", 5400, {5400}},
        {"another user's copy of the editor", 7000, {7000}},
        // A child that runs its parent's program, in the same unit, is the parent's.
        {"a service's worker", 701, {700, 701}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop.membersOf(c.pid), c.members) << c.what;
    }
    const auto* mine = desktop.groupOf(2000);
    const auto* theirs = desktop.groupOf(7000);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    // The application id is the same for both users, so the key must hold more than the id;
    // otherwise two groups would go under one key.
    EXPECT_NE(mine->representativeProcess.groupKey, theirs->representativeProcess.groupKey);
    EXPECT_EQ(theirs->representativeProcess.bundleID, "org.example.Editor");
}

// Without a readable link, argv[0] stands for the program. It joins processes only within one
// session, and pid 44 shows that the 5-byte kernel name does not decide: its argv[0] has another
// path.
TEST(ProcessCPUReaderGrouping, AnotherUsersProgramGroupsByItsCommandLine) {
    using namespace std::string_literals;
    // Another user's processes: their executable links cannot be read, their command lines can.
    ProcTree tree;
    tree.set(40, 1, "bash", 0, 100, 10, 40);
    tree.cmdline(40, "-bash\0"s);
    for (const std::int64_t pid : {41, 42, 43}) {
        tree.set(pid, 40, "sleep", 0, 100 + static_cast<std::uint64_t>(pid), 10, 40);
        // The literal is split in two because \0 directly followed by digits would be read as one
        // octal escape, and the NUL and part of the argument would be lost.
        tree.cmdline(pid, "sleep\0"
                          "600\0"s);
    }
    tree.set(44, 40, "sleep", 0, 150, 10, 40);
    tree.cmdline(44, "/opt/other/sleep\0"
                     "1\0"s);
    tree.set(45, 1, "sleep", 0, 160, 10, 45);
    tree.cmdline(45, "sleep\0"
                     "600\0"s);
    // Kernel threads have no command line: each is its own.
    tree.set(3, 2, "kworker/0:1", 0, 5, 0, 0);
    tree.set(4, 2, "kworker/0:1", 0, 6, 0, 0);
    PlacingReader placing(std::make_shared<LinuxProcessTable>(tree.root(), 100, 4096));
    const auto readout = placing.sample(0);
    const struct {
        const char* what;
        std::int64_t pid;
        std::vector<std::int64_t> members;
    } cases[] = {
        {"one program of one user in one session", 42, {41, 42, 43}},
        {"the shell", 40, {40}},
        {"another program of the same name", 44, {44}},
        {"the same program in another session", 45, {45}},
        {"a kernel thread", 3, {3}},
        {"another kernel thread", 4, {4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readout.membersOf(c.pid), c.members) << c.what;
    }
}

// The reader keeps its working lists from sample to sample: a sample after the processes
// changed groups them as a reader that never saw the earlier ones.
TEST(ProcessCPUReaderGrouping, ASampleAfterProcessesChangedGroupsAsAFreshReader) {
    // The start ticks depend on the pid alone, so pids 50 to 53 come back below with the start
    // they had before. What differs is their path, parent and session.
    ProcTree tree;
    const auto program = [&](std::int64_t pid, std::int64_t parent, const char* path,
                             std::int64_t session) {
        tree.set(pid, parent, "worker", 10, 100 + static_cast<std::uint64_t>(pid), 10, session);
        tree.exe(pid, path);
    };
    tree.set(40, 1, "bash", 0, 100, 10, 40);
    tree.exe(40, "/usr/bin/bash");
    // Even pids run one program and odd ones the other, ten each in one session, so pid 42 starts
    // out in a group of ten.
    for (std::int64_t pid = 41; pid <= 60; ++pid) {
        program(pid, 40, pid % 2 == 0 ? "/opt/a/worker" : "/opt/b/worker", 40);
    }
    tree.set(3, 2, "kworker/0:1", 0, 5, 0, 0);
    PlacingReader kept(std::make_shared<LinuxProcessTable>(tree.root(), 100, 4096));
    const auto before = kept.sample(0);
    ASSERT_EQ(before.membersOf(42).size(), 10u);

    // Most end; the pids of some come back as other programs, in another session.
    for (std::int64_t pid = 43; pid <= 60; ++pid) {
        tree.remove(pid);
    }
    for (std::int64_t pid = 50; pid <= 53; ++pid) {
        program(pid, 1, "/opt/c/other", 50);
    }
    tree.set(4, 2, "kworker/1:0", 0, 6, 0, 0);
    const auto after = kept.sample(2);
    PlacingReader fresh(std::make_shared<LinuxProcessTable>(tree.root(), 100, 4096));
    const auto expected = fresh.sample(2);

    // Equal counts rule out groups left over from the larger first sample, which the lookups by
    // pid below would not notice.
    ASSERT_EQ(after.readout.groups.size(), expected.readout.groups.size());
    for (const std::int64_t pid : {3, 4, 40, 41, 42, 50, 51, 52, 53}) {
        EXPECT_EQ(after.membersOf(pid), expected.membersOf(pid)) << pid;
        const auto* group = after.groupOf(pid);
        const auto* same = expected.groupOf(pid);
        ASSERT_NE(group, nullptr) << pid;
        ASSERT_NE(same, nullptr) << pid;
        EXPECT_EQ(group->responsiblePID, same->responsiblePID) << pid;
        EXPECT_EQ(group->representativeProcess.groupKey, same->representativeProcess.groupKey)
            << pid;
        EXPECT_EQ(group->representativeProcess.name, same->representativeProcess.name) << pid;
    }
    // A fixed expectation next to the comparison, because two readers that are wrong in the same
    // way would agree with each other.
    EXPECT_EQ(after.membersOf(50), (std::vector<std::int64_t>{50, 51, 52, 53}));
}

TEST(ProcessCPUReaderGrouping, AProcessIsNamedAfterTheProgramItExecs) {
    // In the second case the kernel name does not change, so within the stat line, apart from the
    // CPU time, the changed code address is the one sign of the exec.
    const struct {
        const char* what;
        const char* before;
        const char* beforePath;
        std::uint64_t beforeCode;
        const char* after;
        const char* afterPath;
        std::uint64_t afterCode;
    } cases[] = {
        {"a script that execs another program", "sh", "/usr/bin/sh", 0x5000, "sleep",
         "/usr/bin/sleep", 0x7000},
        {"a program of the same name in another folder", "napper", "/opt/a/napper", 0x5000,
         "napper", "/opt/b/napper", 0x9000},
    };
    for (const auto& c : cases) {
        ProcTree tree;
        tree.set(10, 1, c.before, 100, 50, 10, 0, c.beforeCode);
        tree.exe(10, c.beforePath);
        PlacingReader placing(std::make_shared<LinuxProcessTable>(tree.root(), 100, 4096));
        const auto first = placing.sample(0);
        const auto* group = first.groupOf(10);
        ASSERT_NE(group, nullptr) << c.what;
        EXPECT_EQ(group->representativeProcess.name, c.beforePath) << c.what;
        // The second scan reads a new process's placement once more; later ones keep it.
        placing.sample(2);

        // exec keeps the pid and the start time.
        tree.set(10, 1, c.after, 200, 50, 10, 0, c.afterCode);
        tree.exe(10, c.afterPath);
        // By now the placement is settled, so the new path can only come from noticing the exec
        // and not from the routine second reading.
        const auto later = placing.sample(5);
        group = later.groupOf(10);
        ASSERT_NE(group, nullptr) << c.what;
        EXPECT_EQ(group->representativeProcess.name, c.afterPath) << c.what;
        EXPECT_TRUE(group->representativeProcess.groupKey.value_or("").ends_with(c.afterPath))
            << c.what;
    }
}

// Reading where a process belongs takes several files, so the result is kept from scan to scan and
// handed out as the same object.
TEST(ProcessCPUReaderGrouping, PlacementIsReadOncePerProcess) {
    ProcTree tree;
    tree.set(10, 1, "worker", 100, 50);
    tree.exe(10, "/opt/a/worker");
    ProcFSProcessCPURowSource rows(std::make_shared<LinuxProcessTable>(tree.root(), 100, 4096));
    ASSERT_TRUE(rows.readRows(1.0));
    EXPECT_EQ(rows.placementFromLastScan(10)->executablePath, "/opt/a/worker");
    ASSERT_TRUE(rows.readRows(1.0)); // read again once: a desktop moves new processes
    const auto settled = rows.placementFromLastScan(10);
    ASSERT_TRUE(rows.readRows(1.0));
    EXPECT_EQ(rows.placementFromLastScan(10), settled); // the same reading, not read again

    // A process that runs another program since (same pid and start) is read again.
    tree.set(10, 1, "other", 100, 50);
    tree.exe(10, "/opt/b/other");
    ASSERT_TRUE(rows.readRows(1.0));
    EXPECT_EQ(rows.placementFromLastScan(10)->executablePath, "/opt/b/other");
    // A pid that the last scan did not see gives null, so callers have to check before using the
    // result.
    EXPECT_EQ(rows.placementFromLastScan(99), nullptr);
}

// For an ordinary program a new name under the same pid and start means an exec and calls for a
// new reading. Kernel workers change their names with their work, so doing the same for them would
// repeat the reading again and again for nothing.
TEST(ProcessCPUReaderGrouping, AKernelWorkerThatRenamesItselfKeepsItsPlacement) {
    ProcTree tree;
    tree.set(2, 0, "kthreadd", 0, 1);
    tree.set(35, 2, "kworker/3:0-events", 100, 50);
    ProcFSProcessCPURowSource rows(std::make_shared<LinuxProcessTable>(tree.root(), 100, 4096));
    ASSERT_TRUE(rows.readRows(1.0));
    ASSERT_TRUE(rows.readRows(1.0));
    const auto settled = rows.placementFromLastScan(35);
    ASSERT_NE(settled, nullptr);

    tree.set(35, 2, "kworker/3:0-mm_percpu_wq", 200, 50);
    const auto listed = rows.readRows(1.0);
    ASSERT_TRUE(listed);
    // Compares the pointers, so even a new reading with equal content would fail here.
    EXPECT_EQ(rows.placementFromLastScan(35), settled);
    const auto row = std::find_if(listed->begin(), listed->end(),
                                  [](const ProcessCPURow& r) { return r.pid == 35; });
    ASSERT_NE(row, listed->end());
    EXPECT_EQ(row->command, "kworker/3:0-mm_percpu_wq"); // the name it has now
}

TEST(ProcFSRowSourceTest, ANewProcessIsReadOnlyOnceItOutlivesAScan) {
    // What each scan finds of pid 20, a child of a shell (absent ticks: it has ended), and how
    // often where it belongs has been read after that scan.
    struct Step {
        std::optional<std::uint64_t> ticks;
        std::uint64_t start = 500;
        const char* comm = "grep";
        // The CPU time of a child of pid 20 started with it, if any.
        std::optional<std::uint64_t> childTicks;
        // The total for pid 20 since the case began, not the reads of one scan: 1 followed by 2
        // means one more reading.
        int reads = 0;
    };
    // Two patterns explain the numbers. A process idle at its first scan is read at the second and
    // then left alone: 0, 1, 1. One that must be placed at once is read at its first scan and
    // again at the next: 1, 2, 2. A new start under the pid begins the pattern anew on top of the
    // old total.
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"a process that ends before the next scan",
         {{0, 500, "grep", {}, 0}, {{}, 500, "grep", {}, 0}, {{}, 500, "grep", {}, 0}}},
        {"a process that outlives a scan",
         {{0, 500, "sleep", {}, 0},
          {3, 500, "sleep", {}, 1},
          {6, 500, "sleep", {}, 1},
          {6, 500, "sleep", {}, 1}}},
        // Its CPU time goes to its own group at once; the next scan reads it once more, as a
        // desktop moves what it starts.
        {"a process with CPU time at its first scan",
         {{5, 500, "cc1", {}, 1}, {9, 500, "cc1", {}, 2}, {12, 500, "cc1", {}, 2}}},
        {"a pid taken by another process",
         {{5, 500, "cc1", {}, 1},
          {9, 500, "cc1", {}, 2},
          {0, 900, "other", {}, 2},
          {0, 900, "other", {}, 3},
          {4, 900, "other", {}, 3}}},
        // Whether the child continues its parent's program decides the child's group.
        {"the parent of a busy child", {{0, 500, "sh", 5, 1}, {0, 500, "sh", 5, 2}}},
        // Another user's long name needs its command line for the row.
        {"a process with a cut kernel name",
         {{0, 500, "long-running-sy", {}, 1}, {0, 500, "long-running-sy", {}, 2}}},
    };
    for (const auto& c : cases) {
        ProcTree tree;
        tree.set(10, 1, "bash", 0, 100, 10, 10);
        tree.exe(10, "/usr/bin/bash");
        auto table = std::make_shared<CountingTable>(tree.root());
        ProcFSProcessCPURowSource rows(table);
        // Two scans come first, so that the shell is settled and pid 20 appears as a newcomer and
        // not as part of the source's first listing.
        ASSERT_TRUE(rows.readRows(1.0));
        ASSERT_TRUE(rows.readRows(1.0));
        int scan = 0;
        for (const Step& step : c.steps) {
            ++scan;
            if (step.ticks) {
                tree.set(20, 10, step.comm, *step.ticks, step.start, 10, 10);
                tree.exe(20, fmt::format("/usr/bin/{}", step.comm));
            } else {
                tree.remove(20);
            }
            if (step.childTicks) {
                tree.set(21, 20, "cc1", *step.childTicks, step.start, 10, 10);
                tree.exe(21, "/usr/bin/cc1");
            }
            ASSERT_TRUE(rows.readRows(1.0));
            const auto counts = table->counts[20];
            EXPECT_EQ(counts.controlGroup, step.reads) << c.what << ", scan " << scan;
            EXPECT_EQ(counts.exe, step.reads) << c.what << ", scan " << scan;
            EXPECT_EQ(counts.owner, step.reads) << c.what << ", scan " << scan;
            // The exe link can be read in each case, so the command line is not needed, not even
            // for the 15-byte name.
            EXPECT_EQ(counts.commandLine, 0) << c.what << ", scan " << scan;
            // An ended process is forgotten; a living one is placed as the program it runs.
            const auto placement = rows.placementFromLastScan(20);
            ASSERT_EQ(placement != nullptr, step.ticks.has_value()) << c.what << ", scan " << scan;
            // Checked after the last scan alone, because a positive total may stem from an earlier
            // owner of the pid: when "other" first appears the total is 2, yet that process has
            // not been read.
            if (placement != nullptr && step.reads > 0 &&
                scan == static_cast<int>(c.steps.size())) {
                EXPECT_EQ(placement->executablePath, fmt::format("/usr/bin/{}", step.comm))
                    << c.what;
                EXPECT_EQ(placement->startTimeTicks, step.start) << c.what;
            }
        }
    }
}

// Between its first scan and its reading, an idle newcomer is counted with its parent, which
// spares reading files for short-lived commands. The price is that it may be shown with the wrong
// group for one sample.
TEST(ProcessCPUReaderGrouping, ANewProcessGroupsWithItsParentUntilItIsRead) {
    ProcTree tree;
    tree.set(10, 1, "bash", 0, 100, 10, 10);
    tree.exe(10, "/usr/bin/bash");
    tree.cgroup(10, "/user.slice/user-1000.slice/session-3.scope");
    auto table = std::make_shared<CountingTable>(tree.root());
    PlacingReader placing(table);
    placing.sample(0);
    placing.sample(1);

    // The shell starts a program, which a service manager moves into its service's unit.
    tree.set(20, 10, "sleep", 0, 500, 10, 10);
    tree.exe(20, "/usr/bin/sleep");
    tree.cgroup(20, "/system.slice/backup.service");
    const auto first = placing.sample(2);
    EXPECT_EQ(first.membersOf(20), (std::vector<std::int64_t>{10, 20}));
    ASSERT_NE(first.groupOf(20), nullptr);
    EXPECT_EQ(first.groupOf(20)->representativeProcess.name, "/usr/bin/bash");
    EXPECT_EQ(table->counts[20].controlGroup, 0);

    // Asked where it belongs (the services' lookup asks), it is read.
    const auto placed = placing.reader().placement(20);
    ASSERT_NE(placed, nullptr);
    ASSERT_TRUE(placed->unit.has_value());
    EXPECT_EQ(placed->unit->kind, ProcessUnit::Kind::service);
    EXPECT_EQ(placed->unit->unit, "backup.service");
    EXPECT_EQ(placed->executablePath, "/usr/bin/sleep");
    EXPECT_EQ(placed->startTimeTicks, 500u);

    // Once it has outlived a scan it groups as a reader that found it running groups it.
    tree.set(20, 10, "sleep", 0, 500, 10, 10);
    const auto later = placing.sample(3);
    // A new reader finds the process already running in its first listing and reads it then, so it
    // shows the grouping that the older reader should have reached.
    PlacingReader fresh(std::make_shared<LinuxProcessTable>(tree.root(), 100, 4096));
    const auto expected = fresh.sample(3);
    for (const std::int64_t pid : {10, 20}) {
        EXPECT_EQ(later.membersOf(pid), expected.membersOf(pid)) << pid;
        ASSERT_NE(later.groupOf(pid), nullptr) << pid;
        ASSERT_NE(expected.groupOf(pid), nullptr) << pid;
        EXPECT_EQ(later.groupOf(pid)->representativeProcess.groupKey,
                  expected.groupOf(pid)->representativeProcess.groupKey)
            << pid;
        EXPECT_EQ(later.groupOf(pid)->representativeProcess.name,
                  expected.groupOf(pid)->representativeProcess.name)
            << pid;
    }
    // The service's unit differs from the shell's, so the process leaves the group that it had
    // been counted with.
    EXPECT_EQ(later.membersOf(20), (std::vector<std::int64_t>{20}));
    // Read when asked, within its first moments, and once more at the next scan.
    EXPECT_EQ(table->counts[20].controlGroup, 2);
}

// Unlike an ordinary newcomer, a kernel thread does not join its parent for the time being: it
// gets a group keyed by its pid straight away, so there is nothing for a reading to decide.
TEST(ProcessCPUReaderGrouping, ANewKernelThreadIsItsOwnWithoutBeingRead) {
    ProcTree tree;
    tree.set(2, 0, "kthreadd", 0, 1);
    tree.set(35, 2, "kworker/3:0-events", 100, 50);
    auto table = std::make_shared<CountingTable>(tree.root());
    PlacingReader placing(table);
    placing.sample(0);
    placing.sample(1);

    // Its name is cut, but a kernel thread has no command line to tell more.
    tree.set(36, 2, "kworker/u16:3-e", 0, 900);
    const auto readout = placing.sample(2);
    EXPECT_EQ(readout.membersOf(36), (std::vector<std::int64_t>{36}));
    ASSERT_NE(readout.groupOf(36), nullptr);
    EXPECT_EQ(readout.groupOf(36)->representativeProcess.groupKey, "process:36");
    EXPECT_EQ(readout.groupOf(36)->representativeProcess.name, "kworker/u16:3-e");
    EXPECT_EQ(table->counts[36].controlGroup, 0);
    EXPECT_EQ(table->counts[36].owner, 0);
}

// Entries are dropped when their process is gone from a sample, so the cache does not grow with
// processes that have ended, nor does a later owner of the pid inherit a name.
TEST(ProcessCPUReaderGrouping, TheMetadataOfAnEndedProcessIsForgotten) {
    ProcTree tree;
    tree.set(10, 1, "worker", 10, 100, 10, 10);
    tree.exe(10, "/opt/a/worker");
    tree.set(11, 1, "tool", 10, 110, 10, 11);
    tree.exe(11, "/opt/b/tool");
    PlacingReader placing(std::make_shared<LinuxProcessTable>(tree.root(), 100, 4096));
    placing.sample(0);
    // The two processes have different programs and sessions, so they form two groups, and each
    // one's lookup leaves an entry.
    EXPECT_EQ(placing.cache().entryCount(), 2u);

    tree.remove(11);
    placing.sample(1);
    EXPECT_EQ(placing.cache().entryCount(), 1u);

    // A new process under the ended one's pid is asked about afresh.
    tree.set(11, 1, "other", 10, 300, 10, 11);
    tree.exe(11, "/opt/c/other");
    const auto readout = placing.sample(2);
    ASSERT_NE(readout.groupOf(11), nullptr);
    EXPECT_EQ(readout.groupOf(11)->representativeProcess.name, "/opt/c/other");
    EXPECT_EQ(placing.cache().entryCount(), 2u);
}

} // namespace
} // namespace voltaro
