#include "platform/process_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace voltaro {
namespace {

const std::string kRoot = std::string(VOLTARO_FIXTURES_DIR) + "/proc/basic";

LinuxProcessTable fixtureTable() {
    return LinuxProcessTable(kRoot, 100, 4096);
}

TEST(ProcessTableTest, ListsOnlyProcessDirectories) {
    auto pids = fixtureTable().pids();
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::int64_t>{1, 2, 1200, 1234, 1300, 1400, 2001, 3000}));
}

TEST(ProcessTableTest, ReadsStatusLines) {
    auto table = fixtureTable();
    auto firefox = table.stat(1234);
    ASSERT_TRUE(firefox.has_value());
    EXPECT_EQ(firefox->pid, 1234);
    EXPECT_EQ(firefox->parentPID, 1200);
    EXPECT_EQ(firefox->commandName, "Web Content");
    EXPECT_EQ(firefox->state, 'S');
    EXPECT_EQ(firefox->cpuTimeNs, (4521u + 877u) * 10'000'000ull);
    EXPECT_EQ(firefox->startTimeTicks, 51234u);
    EXPECT_EQ(firefox->residentBytes, 61440u * 4096u);

    // A name holding ") " and "(" is split at the last parenthesis.
    auto evil = table.stat(1300);
    ASSERT_TRUE(evil.has_value());
    EXPECT_EQ(evil->commandName, "evil) S 1 (x");
    EXPECT_EQ(evil->parentPID, 1);

    EXPECT_EQ(table.stat(2001)->state, 'Z');
    EXPECT_EQ(table.stat(2)->parentPID, 0);
    EXPECT_EQ(table.stat(1400)->commandName, "bad\xEF\xBF\xBDname");

    // Malformed, missing and impossible pids read as absent.
    EXPECT_FALSE(table.stat(3000).has_value());
    EXPECT_FALSE(table.stat(999).has_value());
    EXPECT_FALSE(table.stat(0).has_value());
    EXPECT_FALSE(table.stat(-1).has_value());
}

TEST(ProcessTableTest, CpuTimeUsesTheClockTickRate) {
    EXPECT_EQ(fixtureTable().cpuTimeNs(1), 892u * 10'000'000ull);
    // A rate that does not divide a second evenly still converts exactly.
    EXPECT_EQ(LinuxProcessTable(kRoot, 300, 4096).cpuTimeNs(1), 892ull * 1'000'000'000ull / 300);
    auto huge = LinuxProcessTable::parseStat(
        "9 (x) R 1 1 1 0 -1 0 0 0 0 0 18446744073709551615 18446744073709551615 0 0 20 0 1 0 5 "
        "0 0",
        100, 4096);
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(huge->cpuTimeNs, UINT64_MAX);
}

TEST(ProcessTableTest, ExecutablePathMemoryAndStartTime) {
    auto table = fixtureTable();
    EXPECT_EQ(table.executablePath(1234), "/usr/lib/firefox/firefox");
    // An executable replaced on disk keeps its path.
    EXPECT_EQ(table.executablePath(1300), "/usr/local/bin/evil");
    EXPECT_FALSE(table.executablePath(2).has_value()); // kernel thread
    EXPECT_FALSE(table.executablePath(999).has_value());

    EXPECT_EQ(table.residentBytes(1), 3100u * 4096u);
    EXPECT_EQ(table.residentBytes(2001), 0u);
    EXPECT_FALSE(table.residentBytes(999).has_value());

    auto start = table.startTime(1);
    ASSERT_TRUE(start.has_value());
    EXPECT_DOUBLE_EQ(start->unixSeconds(), 1797081175.0 + 0.2);
    EXPECT_EQ(table.responsiblePID(1234), 1234);
}

// The exe link of a program started from memory names no file: the row is named from its
// command line instead.
TEST(ProcessTableTest, AProgramRunFromMemoryHasNoExecutablePath) {
    namespace fs = std::filesystem;
    const fs::path root =
        fs::temp_directory_path() / ("voltaro-memfd-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const struct {
        std::int64_t pid;
        const char* link;
        std::optional<std::string> path;
    } cases[] = {
        {71, "/memfd:sealed-91173221a7ea (deleted)", std::nullopt},
        {72, "/memfd:runc_cloned:/proc/self/exe (deleted)", std::nullopt},
        {73, "/usr/bin/memfd:odd (deleted)", "/usr/bin/memfd:odd"},
        {74, "/opt/tool", "/opt/tool"},
    };
    for (const auto& c : cases) {
        fs::create_directories(root / std::to_string(c.pid));
        fs::create_symlink(c.link, root / std::to_string(c.pid) / "exe");
        std::ofstream(root / std::to_string(c.pid) / "cmdline")
            << std::string("sandbox/backend\0--flag\0", 23);
    }
    const LinuxProcessTable table(root.string(), 100, 4096);
    for (const auto& c : cases) {
        EXPECT_EQ(table.executablePath(c.pid), c.path) << c.link;
        EXPECT_EQ(table.commandLineName(c.pid), "sandbox/backend") << c.link;
    }
    fs::remove_all(root);
}

TEST(ProcessTableTest, MissingRootReadsAsEmpty) {
    LinuxProcessTable table("/nonexistent/proc");
    EXPECT_TRUE(table.pids().empty());
    EXPECT_FALSE(table.stat(1).has_value());
    EXPECT_FALSE(table.startTime(1).has_value());
}

// A listing longer than one read of the folder: every process of it, and only processes.
TEST(ProcessTableTest, ListsEveryProcessOfALongListing) {
    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       ("voltaro-long-proc-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    // Pids spread as a busy machine's are (7919 is prime to 4,000,000: no two alike).
    std::vector<std::int64_t> expected;
    for (std::int64_t i = 1; i <= 3000; ++i) {
        expected.push_back(i * 7919 % 4000000);
        std::filesystem::create_directories(root / std::to_string(expected.back()));
    }
    // Names that only look like processes, between them.
    for (const char* other : {"self", "0", "01", "12a", "sys", "4194305x"}) {
        std::filesystem::create_directories(root / other);
    }
    auto pids = LinuxProcessTable(root.string(), 100, 4096).pids();
    std::sort(pids.begin(), pids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids, expected);
    std::filesystem::remove_all(root);
}

TEST(ProcessTableTest, ReadsThisProcessFromTheLiveProc) {
    const auto& table = LinuxProcessTable::shared();
    auto pids = table.pids();
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
    auto self = table.stat(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->parentPID, ::getppid());
    auto exe = table.executablePath(::getpid());
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->ends_with("/platform_tests")) << *exe;
    EXPECT_GT(table.residentBytes(::getpid()).value_or(0), 0u);
}

// A scanner that keeps files open must read what a fresh read of each file gives, through
// rewrites, removals, replacements and new processes, over scans in and out of order.
TEST(ProcessStatScannerTest, HeldFilesReadWhatAFreshReadGives) {
    namespace fs = std::filesystem;
    const fs::path root =
        fs::temp_directory_path() / ("voltaro-scan-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto write = [&root](std::int64_t pid, std::uint64_t ticks, std::uint64_t start) {
        fs::create_directories(root / std::to_string(pid));
        std::ofstream(root / std::to_string(pid) / "stat")
            << pid << " (p" << pid << ") S 1 1 1 0 -1 0 0 0 0 0 " << ticks << " 0 0 0 20 0 1 0 "
            << start << " 1000 7 0\n";
    };
    for (std::int64_t pid : {10, 11, 12, 13}) {
        write(pid, 100, 50);
    }
    LinuxProcessTable table(root.string(), 100, 4096);
    auto scanner = table.statScanner();
    struct Step {
        std::vector<std::int64_t> order;
        std::function<void()> change;
    };
    const std::vector<Step> steps{
        {{10, 11, 12, 13}, [] {}},
        {{10, 11, 12, 13}, [&] { write(10, 150, 50); }}, // rewritten
        {{10, 11, 12, 13},
         [&] {
             fs::remove_all(root / "11");
             write(11, 5, 90);
         }},                                                  // replaced
        {{10, 12, 13}, [&] { fs::remove_all(root / "11"); }}, // gone
        {{10, 11, 12, 14},
         [&] {
             write(11, 1, 95);
             write(14, 3, 99);
         }},                                             // back, and new
        {{14, 12, 10, 11}, [&] { write(12, 400, 50); }}, // out of order
        {{10, 11, 12, 14}, [&] { write(14, 9, 99); }},
        {{12, 12, 13}, [&] { write(13, 77, 50); }}, // listed twice
        {{12, 13},
         [&] {
             write(20, 61, 70);
             fs::rename(root / "20" / "stat", root / "13" / "stat");
         }}, // replaced by a rename over it, as an atomic writer does
        {{12, 13}, [&] { write(12, 500, 50); }},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].change();
        for (std::int64_t pid : steps[i].order) {
            EXPECT_EQ(scanner->read(pid), table.stat(pid)) << "step " << i << " pid " << pid;
        }
        scanner->finishScan();
    }
    EXPECT_FALSE(scanner->read(0).has_value());
    fs::remove_all(root);
}

TEST(ProcessStatScannerTest, AHeldLiveProcessReadsItsChangesAndNothingOnceEnded) {
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;) {
            ::pause();
        }
    }
    ASSERT_GT(child, 0);
    const auto& table = LinuxProcessTable::shared();
    auto scanner = table.statScanner();
    const auto first = scanner->read(child);
    scanner->finishScan();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->parentPID, ::getpid());
    ::kill(child, SIGSTOP);
    // Wait for the stop to show in the held file.
    std::optional<ProcessStat> stopped;
    for (int i = 0; i < 100000 && !(stopped && stopped->state == 'T'); ++i) {
        stopped = scanner->read(child);
        scanner->finishScan();
    }
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->state, 'T');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(scanner->read(child).has_value());
    scanner->finishScan();
}

// A kernel thread's CPU time is its scheduler run time, and its status is read again only once
// that has moved; a kernel without the run time, or a user process, is read by its status alone.
TEST(ProcessStatScannerTest, AKernelThreadIsReadAgainOnlyOnceItHasRun) {
    namespace fs = std::filesystem;
    const fs::path root =
        fs::temp_directory_path() / ("voltaro-kthreads-" + std::to_string(::getpid()));
    fs::remove_all(root);
    constexpr unsigned kKernelThread = 0x00200000;
    auto write = [&root](std::int64_t pid, const std::string& name, unsigned flags,
                         std::uint64_t ticks) {
        fs::create_directories(root / std::to_string(pid));
        std::ofstream(root / std::to_string(pid) / "stat")
            << pid << " (" << name << ") I 2 0 0 0 -1 " << flags << " 0 0 0 0 " << ticks
            << " 0 0 0 20 0 1 0 40 0 0 0\n";
    };
    auto runTime = [&root](std::int64_t pid, const std::string& line) {
        std::ofstream(root / std::to_string(pid) / "schedstat") << line << "\n";
    };
    write(20, "kworker/0:1-events", kKernelThread, 100);
    runTime(20, "1004000000 200 3");
    write(21, "ksoftirqd/0", kKernelThread, 100); // no schedstat
    write(22, "rcu_preempt", kKernelThread, 100);
    runTime(22, "0 0 0"); // scheduler statistics off
    write(30, "bash", 0, 50);
    runTime(30, "5000000000 0 0"); // one thread of a process: not the process's time
    LinuxProcessTable table(root.string(), 100, 4096);
    auto scanner = table.statScanner();
    struct Expected {
        std::int64_t pid;
        std::optional<std::uint64_t> cpuTimeNs; // absent: not read
        std::string name;
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<Expected> expected;
    };
    const std::vector<Step> steps{
        {"first scan",
         [] {},
         {{20, 1'004'000'000, "kworker/0:1-events"},
          {21, 1'000'000'000, "ksoftirqd/0"},
          {22, 1'000'000'000, "rcu_preempt"},
          {30, 500'000'000, "bash"}}},
        {"status rewritten, run time the same",
         [&] {
             write(20, "kworker/0:1-mm_percpu_wq", kKernelThread, 101);
             write(21, "ksoftirqd/0", kKernelThread, 150);
             write(22, "rcu_preempt", kKernelThread, 160);
             write(30, "bash", 0, 70);
         },
         {{20, 1'004'000'000, "kworker/0:1-events"},
          {21, 1'500'000'000, "ksoftirqd/0"},
          {22, 1'600'000'000, "rcu_preempt"},
          {30, 700'000'000, "bash"}}},
        {"run time moved",
         [&] { runTime(20, "1010000001 210 4"); },
         {{20, 1'010'000'001, "kworker/0:1-mm_percpu_wq"}, {21, 1'500'000'000, "ksoftirqd/0"}}},
        {"ended, and its pid taken by a user process",
         [&] {
             fs::remove_all(root / "20");
             write(20, "sh", 0, 7);
         },
         {{20, 70'000'000, "sh"}, {21, 1'500'000'000, "ksoftirqd/0"}}},
        {"ended", [&] { fs::remove_all(root / "21"); }, {{20, 70'000'000, "sh"}, {21, {}, ""}}},
    };
    for (const Step& step : steps) {
        step.change();
        for (const Expected& expected : step.expected) {
            const auto read = scanner->read(expected.pid);
            ASSERT_EQ(read.has_value(), expected.cpuTimeNs.has_value())
                << step.what << ", pid " << expected.pid;
            if (read) {
                EXPECT_EQ(read->cpuTimeNs, *expected.cpuTimeNs)
                    << step.what << ", pid " << expected.pid;
                EXPECT_EQ(read->commandName, expected.name) << step.what;
            }
        }
        scanner->finishScan();
    }
    fs::remove_all(root);
}

// On the live /proc a kernel thread's run time must agree with the CPU time its status shows
// (whole clock ticks, rounded down) just before and after.
TEST(ProcessStatScannerTest, AKernelThreadReadsTheCPUTimeItsStatusShows) {
    const auto& table = LinuxProcessTable::shared();
    auto pids = table.pids();
    std::sort(pids.begin(), pids.end());
    std::vector<std::int64_t> kernelThreads;
    for (std::int64_t pid : pids) {
        if (const auto stat = table.stat(pid); stat && stat->kernelThread) {
            kernelThreads.push_back(pid);
        }
    }
    if (kernelThreads.empty()) {
        GTEST_SKIP() << "no kernel threads in this pid namespace";
    }
    const std::uint64_t tickNs =
        1'000'000'000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    auto scanner = table.statScanner();
    int compared = 0;
    for (int scan = 0; scan < 2; ++scan) {
        for (std::int64_t pid : kernelThreads) {
            const auto before = table.stat(pid);
            const auto read = scanner->read(pid);
            const auto after = table.stat(pid);
            if (!before || !read || !after || before->startTimeTicks != after->startTimeTicks) {
                continue; // ended meanwhile
            }
            EXPECT_TRUE(read->kernelThread) << pid;
            EXPECT_GE(read->cpuTimeNs + tickNs, before->cpuTimeNs) << pid << " scan " << scan;
            EXPECT_LT(read->cpuTimeNs, after->cpuTimeNs + 2 * tickNs) << pid << " scan " << scan;
            ++compared;
        }
        scanner->finishScan();
    }
    EXPECT_GT(compared, 0);
}

// The live /proc gives a mark that a new process moves; a copy of its layout gives none, so a
// reader over it lists every time.
TEST(ProcessTableTest, AProcessStartedMovesTheCreationMarkOfTheLiveProcOnly) {
    const auto& live = LinuxProcessTable::shared();
    const auto before = live.processCreationMark();
    ASSERT_TRUE(before.has_value());
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const auto after = live.processCreationMark();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, *before);

    EXPECT_FALSE(fixtureTable().processCreationMark().has_value());
    EXPECT_FALSE(LinuxProcessTable("/nonexistent/proc").processCreationMark().has_value());
}

// A FIFO or a device that never ends in place of a /proc file (a fixture tree, a hostile mount)
// reads as nothing, at once, and the other processes read as before. The reads run in a child
// process so that a hang or an endless read is stopped instead of holding the test.
TEST(ProcessTableTest, AFifoOrEndlessDeviceInPlaceOfAFileReadsAsNothing) {
    namespace fs = std::filesystem;
    const char* const files[] = {"stat", "1234/stat", "1234/statm", "1234/cmdline", "1234/cgroup"};
    for (const bool fifo : {true, false}) {
        for (const char* file : files) {
            SCOPED_TRACE(std::string(fifo ? "FIFO as " : "/dev/zero as ") + file);
            std::string pattern = (fs::temp_directory_path() / "voltaro-proc-XXXXXX").string();
            ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
            const fs::path root = pattern;
            fs::copy(kRoot, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::remove(root / file);
            if (fifo) {
                ASSERT_EQ(::mkfifo((root / file).c_str(), 0600), 0);
            } else {
                fs::create_symlink("/dev/zero", root / file);
            }
            const pid_t child = ::fork();
            if (child == 0) {
                LinuxProcessTable table(root.string(), 100, 4096);
                const std::string planted = file;
                int failures = 0;
                failures |= planted == "1234/stat" && table.stat(1234) ? 1 : 0;
                failures |= planted == "1234/statm" && table.residentBytes(1234) ? 2 : 0;
                failures |= table.commandLine(1234) || table.controlGroup(1234) ? 4 : 0;
                failures |= planted == "stat" && table.startTime(1) ? 8 : 0;
                // The other processes read as before.
                failures |= table.stat(1) ? 0 : 16;
                failures |= table.residentBytes(1) == 3100u * 4096u ? 0 : 32;
                ::_exit(failures);
            }
            ASSERT_GT(child, 0);
            int status = 0;
            pid_t ended = 0;
            for (int waited = 0; waited < 1000 && ended == 0; ++waited) {
                ended = ::waitpid(child, &status, WNOHANG);
                if (ended == 0) {
                    ::usleep(10000);
                }
            }
            if (ended == 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ADD_FAILURE() << "the reads did not end within 10 s";
            } else {
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), 0);
            }
            fs::remove_all(root);
        }
    }
}

TEST(Utf8WithReplacementTest, ReplacesEachIllFormedSequence) {
    EXPECT_EQ(utf8WithReplacement("plain é"), "plain é");
    EXPECT_EQ(utf8WithReplacement("\xFF"), "\xEF\xBF\xBD");
    // Overlong and surrogate forms are ill-formed; a truncated sequence is one replacement.
    EXPECT_EQ(utf8WithReplacement("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8WithReplacement("\xE2\x82"
                                  "a"),
              "\xEF\xBF\xBD"
              "a");
    EXPECT_EQ(utf8WithReplacement("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8WithReplacement("\xF4\x90\x80\x80"),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

} // namespace
} // namespace voltaro
