/*
 * Runs the process sampler on a scripted ps listing, a fake clock and controlled CPU figures, so
 * that ranking, naming and failures give fixed results. SamplerHarness owns these parts and builds
 * samplers that point back into it, so it must outlive them. In a sampling call the listing
 * supplies the processes, the recentCPU source supplies the percentages that rank them, and the
 * metadata resolver can supply a name ahead of the command line. Line parsing, ranked insertion
 * and path resolution are also tested alone as static functions.
 */
#include "batch/process_sampler.h"

#include "batch_test_support.h"
#include "support/fake_clock.h"
#include "support/fake_shell_runner.h"

#include <climits>
#include <gtest/gtest.h>

#include <filesystem>

namespace voltaro {
namespace {

using testing::CapturedLog;
using testing::FakeClock;
using testing::FakeShellRunner;
using testing::TemporaryFolder;

// CPU use since the previous sample, as scripted; by default the listing fixture's own figures.
class ScriptedCPU final : public ProcessCPURowSource {
public:
    std::map<std::int64_t, double> percent{{1, 0.0},    {9, 1.0},   {412, 12.5}, {733, 12.5},
                                           {734, 40.0}, {735, 0.0}, {736, 3.0},  {740, 5.0}};
    // Ignores its argument and returns the same figures on each call, in pid order because the map
    // is sorted.
    std::optional<std::vector<ProcessCPURow>> readRows(double) override {
        std::vector<ProcessCPURow> rows;
        for (const auto& [pid, cpu] : percent) {
            rows.push_back(ProcessCPURow{pid, std::nullopt, cpu, "x"});
        }
        return rows;
    }
};

// Processes with their CPU time, as /proc would show them.
class TableOfCPUTimes final : public ProcessTable {
public:
    // Total nanoseconds used so far, not a rate. A test raises an entry between two samples to
    // give that process a CPU share.
    std::map<std::int64_t, std::uint64_t> cpuNs;

    std::vector<std::int64_t> pids() const override {
        std::vector<std::int64_t> out;
        for (const auto& entry : cpuNs) {
            out.push_back(entry.first);
        }
        return out;
    }
    std::optional<ProcessStat> stat(std::int64_t pid) const override {
        const auto it = cpuNs.find(pid);
        if (it == cpuNs.end()) {
            return std::nullopt;
        }
        ProcessStat s;
        s.pid = pid;
        // The start time is the same in each read, as for a real process that lives on; only the
        // CPU time moves.
        s.startTimeTicks = 100;
        s.cpuTimeNs = it->second;
        return s;
    }
    std::optional<std::string> executablePath(std::int64_t) const override { return {}; }
    std::optional<std::uint64_t> residentBytes(std::int64_t) const override { return {}; }
    std::optional<Date> startTime(std::int64_t) const override { return {}; }
};

// The ps answer is scripted under these arguments, so they must stay equal to what the sampler
// passes. The equals signs make ps leave out the heading line, and the command comes last because
// it can contain spaces.
const std::vector<std::string> kSamplerPSArguments = {"-A", "-ww", "-o",
                                                      "pid=,ppid=,%cpu=,%mem=,command="};

struct SamplerHarness {
    TemporaryFolder folder;
    MapEnvironment environment;
    FakeClock clock;
    RunningProcessMetadataCache cache{120, 15, 4096};
    std::map<std::int32_t, RunningProcessMetadata> metadata;
    // Pids in the order the resolver was asked, which shows what was looked up and how often.
    std::vector<std::int32_t> lookups;
    std::shared_ptr<FakeShellRunner> shell = std::make_shared<FakeShellRunner>();
    // Built from folder, which must stay declared above it: members are initialised in the order
    // of declaration.
    std::unique_ptr<ComponentProfiler> profiler = testing::makeTestProfiler(folder);
    std::shared_ptr<ProcessCPURowSource> recentCPU = std::make_shared<ScriptedCPU>();

    // The sampler receives pointers to the cache, profiler, environment and clock, and a resolver
    // that captures this, so the harness must neither move nor die while it is in use. The
    // recentCPU pointer is copied here; a test that replaces the source must do so before this
    // call.
    ProcessSampler sampler() {
        ProcessSamplerEnvirons environs;
        environs.metadataResolver =
            [this](std::int32_t pid) -> std::optional<RunningProcessMetadata> {
            // Recorded before the search, so a lookup that finds nothing counts too.
            lookups.push_back(pid);
            auto it = metadata.find(pid);
            return it == metadata.end() ? std::nullopt : std::optional(it->second);
        };
        environs.metadataCache = &cache;
        environs.profiler = profiler.get();
        environs.environment = &environment;
        environs.clock = &clock;
        // The file does not exist until a test writes it, so by default this path leaves name
        // logging off.
        environs.nameDebugFlagPath = folder.file("name-debug.flag");
        environs.recentCPU = recentCPU;
        return ProcessSampler(shell, environs);
    }
    void listing(const std::string& text, std::int32_t status = 0) {
        shell->script("/bin/ps", kSamplerPSArguments, ShellResult{status, text, ""});
    }
};

std::vector<std::int64_t> samplePids(const std::vector<ProcessSample>& samples) {
    std::vector<std::int64_t> out;
    for (const auto& s : samples) {
        out.push_back(s.pid);
    }
    return out;
}

// Returns a reference into samples, so the vector must outlive it. A missing pid throws, which
// fails the test, since there is no element to refer to.
const ProcessSample& byPID(const std::vector<ProcessSample>& samples, std::int64_t pid) {
    for (const auto& s : samples) {
        if (s.pid == pid) {
            return s;
        }
    }
    throw std::runtime_error("missing pid");
}

TEST(ProcessSampler, SamplesTopProcessesFromListing) {
    SamplerHarness h;
    h.listing(testing::batchFixture("ps_listing.txt"));
    h.metadata[1] = {"/sbin/init", std::nullopt, std::nullopt};
    h.metadata[412] = {std::nullopt, "/Applications/Firefox.app", "org.mozilla.firefox"};
    // A first field of blanks still keeps the second from being used: the name expected below
    // comes from the command line.
    h.metadata[733] = {"  ", "/ignored", std::nullopt};
    // The limit is far above the number of rows, so nothing is cut off.
    const auto samples = h.sampler().sampleTopProcesses(1000);
    // CPU descending, equal CPU by pid; malformed lines, a pid beyond 32 bits and a repeated pid
    // are left out.
    EXPECT_EQ(samplePids(samples), (std::vector<std::int64_t>{734, 412, 733, 740, 736, 1, 735}));

    EXPECT_EQ(byPID(samples, 1).name, "/sbin/init");
    EXPECT_FALSE(byPID(samples, 1).parentPID);
    EXPECT_EQ(byPID(samples, 412).name, "/Applications/Firefox.app");
    EXPECT_EQ(byPID(samples, 412).bundleID, "org.mozilla.firefox");
    EXPECT_EQ(byPID(samples, 412).cpuPercent, 12.5);
    EXPECT_EQ(byPID(samples, 733).parentPID, 412);
    // No part of this command line is an existing path, so the whole line serves as the name,
    // arguments included.
    EXPECT_EQ(byPID(samples, 733).name, "/nonexistent-voltaro/firefox -contentproc -childID 4");
    EXPECT_EQ(byPID(samples, 734).name, "-bash");
    EXPECT_EQ(byPID(samples, 740).name, "/usr/bin/vim");
    EXPECT_EQ(byPID(samples, 735).name, "python3 -m http.server --token=s3cr3t");
    EXPECT_EQ(byPID(samples, 736).name, "\"/opt/My Tools/bin/tool\" --flag");

    // Fields not set here must keep their defaults, so comparing whole values also catches one
    // that is filled in by mistake.
    ProcessSample want;
    want.pid = 734;
    want.parentPID = 1;
    want.name = "-bash";
    want.cpuPercent = 40;
    EXPECT_EQ(samples[0], want);
}

TEST(ProcessSampler, LimitKeepsTheBusiestAndLooksUpOnlyThem) {
    SamplerHarness h;
    h.listing(testing::batchFixture("ps_listing.txt"));
    EXPECT_EQ(samplePids(h.sampler().sampleTopProcesses(2)), (std::vector<std::int64_t>{734, 412}));
    // Lookups come after the cut and in ranked order; the other five processes cost none.
    EXPECT_EQ(h.lookups, (std::vector<std::int32_t>{734, 412}));
    // A limit of 0 or below is 1.
    EXPECT_EQ(samplePids(h.sampler().sampleTopProcesses(0)), (std::vector<std::int64_t>{734}));
    EXPECT_EQ(samplePids(h.sampler().sampleTopProcesses(-5)), (std::vector<std::int64_t>{734}));
}

TEST(ProcessSampler, RanksByTheCPUTimeSinceThePreviousSampleNotTheListingsPercent) {
    SamplerHarness h;
    h.listing(testing::batchFixture("ps_listing.txt"));
    // The listing says 734 runs at 40 %: its lifetime average after a burst long over.
    auto table = std::make_shared<TableOfCPUTimes>();
    table->cpuNs = {{1, 0},   {412, 0}, {733, 0}, {734, 30'000'000'000},
                    {735, 0}, {736, 0}, {740, 0}};
    // This replaces the scripted figures before sampler() copies the pointer. The real row source
    // then works out percentages from the growth of cpuNs.
    h.recentCPU = std::make_shared<ProcFSProcessCPURowSource>(table);
    const ProcessSampler sampler = h.sampler();
    // The first sample has nothing to compare with: every process counts 0 %, in pid order.
    const auto first = sampler.sampleTopProcesses(2);
    EXPECT_EQ(samplePids(first), (std::vector<std::int64_t>{1, 412}));
    EXPECT_EQ(first[0].cpuPercent, 0.0);

    h.clock.advance(2.0);
    table->cpuNs[740] += 1'000'000'000; // one second of CPU in two
    // 0.2 seconds of CPU in the same two seconds, which is 10 %.
    table->cpuNs[733] += 200'000'000;
    const ProcessSampler copy = sampler; // copies share what the previous sample read
    const auto second = copy.sampleProcessTree(3);
    // Only 740 and 733 grew. The rest tie at 0 %, so the lowest pid takes the third place.
    EXPECT_EQ(samplePids(second.sampledProcesses), (std::vector<std::int64_t>{740, 733, 1}));
    EXPECT_DOUBLE_EQ(byPID(second.sampledProcesses, 740).cpuPercent, 50.0);
    EXPECT_DOUBLE_EQ(byPID(second.sampledProcesses, 733).cpuPercent, 10.0);
    // The 30 seconds that 734 used earlier did not grow between the samples, so they count for
    // nothing.
    EXPECT_EQ(byPID(second.allProcesses, 734).cpuPercent, 0.0);
}

TEST(ProcessSampler, FullTreeLooksEachProcessUpOnce) {
    SamplerHarness h;
    h.listing(testing::batchFixture("ps_listing.txt"));
    const ProcessSamplingSnapshot tree = h.sampler().sampleProcessTree(3);
    // The full list is in pid order, whereas the sampled one is ranked by CPU.
    EXPECT_EQ(samplePids(tree.allProcesses),
              (std::vector<std::int64_t>{1, 412, 733, 734, 735, 736, 740}));
    EXPECT_EQ(samplePids(tree.sampledProcesses), (std::vector<std::int64_t>{734, 412, 733}));
    // The three busiest processes appear in both lists but are not looked up a second time.
    EXPECT_EQ(h.lookups.size(), 7u);
    EXPECT_EQ(tree.sampledProcesses[0], byPID(tree.allProcesses, 734));
}

TEST(ProcessSampler, TopListRanking) {
    std::vector<ProcessSampler::Entry> top;
    const auto entry = [](std::int64_t pid, double cpu) {
        return ProcessSampler::Entry{pid, 1, cpu, 0, "x"};
    };
    // With a limit of 3 the list goes 20, then 10 20, then 30 10 20. Pid 40 changes nothing, and
    // pid 5 turns it into 30 5 10.
    ProcessSampler::insert(entry(20, 5), top, 3);
    ProcessSampler::insert(entry(10, 5), top, 3);
    ProcessSampler::insert(entry(30, 9), top, 3);
    ProcessSampler::insert(entry(40, 5), top, 3); // ties with the last, higher pid: stays out
    ProcessSampler::insert(entry(5, 5), top, 3);  // ties, lower pid: enters, pushes 20 out
    // Comparisons with NaN are false in both directions, so it needs a fixed place in the ranking,
    // which is last. The limit of 4 leaves room for it to show.
    ProcessSampler::insert(entry(6, std::nan("")), top, 4);
    std::vector<std::int64_t> order;
    for (const auto& e : top) {
        order.push_back(e.pid);
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{30, 5, 10, 6}));
}

TEST(ProcessSampler, LineParsing) {
    using E = ProcessSampler::Entry;
    struct Case {
        std::string line;
        std::optional<E> entry;
    };
    // Four numbers come first and the rest of the line is the command, with its inner spaces kept.
    // A line without a command gives nothing, nor does one with a negative pid or a pid above
    // 2,147,483,647. 1e999 is out of range for a double.
    const std::vector<Case> cases = {
        {"  12 1 3.5 0.2  /bin/a b  ", E{12, 1, 3.5, 0.2, "/bin/a b"}},
        {"12 0 1e1 .5 x", E{12, 0, 10, 0.5, "x"}},
        {"12 1 3.5 0.2", std::nullopt},
        {"12 1 3.5 0.2    ", std::nullopt},
        {"12 1 x 0.2 /bin/a", std::nullopt},
        {"", std::nullopt},
        {"-1 1 0 0 /bin/a", std::nullopt},
        {"3000000000 1 0 0 /bin/a", std::nullopt},
        {"12 1 1e999 0 /bin/a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ProcessSampler::parsePSLine(c.line), c.entry);
    }
}

TEST(ProcessSampler, ExecutableToken) {
    // A quoted token ends at its closing quote, and a backslash keeps a quote inside it. Without a
    // closing quote it runs to the end of the line. An empty quoted token gives nothing, and the
    // words after it are not tried instead.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  /bin/ls -la ", "/bin/ls"},
        {"\"/opt/My App/run\" --x", "/opt/My App/run"},
        {"'/opt/it\\'s here/run' -v", "/opt/it's here/run"},
        {"\"/unterminated path", "/unterminated path"},
        {"\"\" rest", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [line, token] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(ProcessSampler::executableToken(line), token);
    }
}

TEST(ProcessSampler, AVeryLongCommandLineCostsBoundedProbes) {
    // 20,000 words after a path with spaces: only joins that fit a path are tried.
    TemporaryFolder folder;
    const std::string app = folder.file("My Tools/the tool");
    std::filesystem::create_directories(folder.file("My Tools"));
    testing::writeFile(app, "");
    std::string line = app;
    for (int i = 0; i < 20000; ++i) {
        line += " arg";
    }
    std::size_t probes = 0;
    // Counts each path the resolver tries. The overload with an error code returns false for a
    // path the system rejects, for example as too long, where the other one would throw.
    const auto exists = [&](const std::string& path) {
        ++probes;
        std::error_code ec;
        return std::filesystem::exists(path, ec);
    };
    EXPECT_EQ(ProcessSampler::resolvedCommandPath(line, exists), app);
    // Each further word adds a space and at least one character, so no more than about PATH_MAX /
    // 2 joins can fit. With a PATH_MAX of 4096 that allows 2050 probes, against more than 20,000
    // words.
    EXPECT_LE(probes, std::size_t{PATH_MAX} / 2 + 2);
}

TEST(ProcessSampler, CommandPathsWithSpaces) {
    TemporaryFolder folder;
    const std::string app = folder.file("My Tools/bin/the tool");
    std::filesystem::create_directories(folder.file("My Tools/bin"));
    testing::writeFile(app, "");
    // The first piece alone does not exist; the longest join that exists wins.
    EXPECT_EQ(ProcessSampler::resolvedCommandPath(app + " --serve --port 80"), app);
    EXPECT_EQ(ProcessSampler::resolvedCommandPath("\"" + app + "\" --serve"), app);
    // A folder counts as well.
    EXPECT_EQ(ProcessSampler::resolvedCommandPath(folder.file("My Tools") + " x"),
              folder.file("My Tools"));
    EXPECT_EQ(ProcessSampler::resolvedCommandPath("/nonexistent-voltaro/a b c"), std::nullopt);
    // A lone word is returned as it is, though the test created no such file. Once arguments
    // follow, a bare name gives nothing and resolveProcessName keeps the whole line.
    EXPECT_EQ(ProcessSampler::resolvedCommandPath("single"), "single");
    EXPECT_EQ(ProcessSampler::resolvedCommandPath("bare-program --flag"), std::nullopt);
    EXPECT_EQ(ProcessSampler::resolveProcessName("bare-program --flag", std::nullopt),
              "bare-program --flag");
    // Metadata that holds only an identifier offers no name, so the path found in the command line
    // is used.
    EXPECT_EQ(ProcessSampler::resolveProcessName(
                  app + " -x", RunningProcessMetadata{std::nullopt, std::nullopt, "id"}),
              app);
}

TEST(ProcessSampler, Failures) {
    SamplerHarness h;
    h.shell->script("/bin/ps", kSamplerPSArguments, ShellResult{1, "", "ps: bad option"});
    try {
        h.sampler().sampleTopProcesses(10);
        // Reached only when nothing was thrown; without it a call that wrongly succeeds would
        // pass.
        ADD_FAILURE() << "no error";
    } catch (const ShellRunnerError& e) {
        EXPECT_EQ(e.kind(), ShellRunnerError::Kind::nonZeroExit);
        EXPECT_STREQ(e.what(), "Command exited with status 1: ps: bad option");
    }
    // Nothing is scripted for ps here, so the fake runner itself raises the error.
    SamplerHarness missing;
    EXPECT_THROW(missing.sampler().sampleTopProcesses(10), ShellRunnerError);
    SamplerHarness empty;
    empty.listing("\n\n");
    // Status 0 with only blank lines is no failure: the snapshot is simply empty.
    EXPECT_EQ(empty.sampler().sampleProcessTree(5), ProcessSamplingSnapshot{});
}

TEST(ProcessSampler, NameDebugLogsExecutablesNeverArguments) {
    for (const char* value : {"yes", "1"}) {
        CapturedLog log;
        SamplerHarness h;
        h.environment.set("VTR_PROCESS_NAME_DEBUG", value);
        h.listing(testing::batchFixture("ps_listing.txt"));
        h.metadata[1] = {"/sbin/init", std::nullopt, std::nullopt};
        h.sampler().sampleTopProcesses(100);
        if (std::string(value) != "1") {
            // Of the two values only 1 switches the logging on.
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        // The sample's name for pid 735 is its whole command line, yet the log shows just the
        // executable.
        EXPECT_TRUE(log.contains(
            "[INFO] [ProcessSampler] pid=735 cpu=0.00 raw=python3 resolved=python3\n"));
        EXPECT_TRUE(
            log.contains("[ProcessSampler] pid=1 cpu=0.00 raw=/sbin/init resolved=/sbin/init\n"));
        // Both strings are arguments in the fixture's listing, of pids 735 and 733, so they would
        // appear here if command lines were logged.
        EXPECT_FALSE(log.contains("s3cr3t"));
        EXPECT_FALSE(log.contains("-contentproc"));
    }
    // The flag file switches it on too.
    CapturedLog log;
    SamplerHarness h;
    testing::writeFile(h.folder.file("name-debug.flag"), "");
    // Pid 9 has a scripted figure of 1.0 in ScriptedCPU, hence cpu=1.00 in the log line.
    h.listing("  9 1 1.0 0.1 /bin/true --password hunter2\n");
    h.sampler().sampleTopProcesses(1);
    EXPECT_TRUE(log.contains("pid=9 cpu=1.00 raw=/bin/true resolved=/bin/true"));
    EXPECT_FALSE(log.contains("hunter2"));
}

} // namespace
} // namespace voltaro
