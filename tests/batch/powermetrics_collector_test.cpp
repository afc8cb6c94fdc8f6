/*
 * Checks one powermetrics run from the command line to the parsed sample: which tool is started,
 * which output counts as usable, how failures become a PowermetricsCollectorError, and when the
 * raw dump is written. CollectorHarness feeds scripted results to the collector through a fake
 * shell and clock. The exit status is judged before the dump, and the dump is written before
 * parsing, so a failed run leaves no dump while refused output does. Each call of collector()
 * makes a new object over the same harness, so settings changed between calls take effect.
 */
#include "batch/powermetrics_collector.h"

#include "batch_test_support.h"
#include "support/fake_clock.h"
#include "support/fake_shell_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace voltaro {
namespace {

using testing::CapturedLog;
using testing::FakeClock;
using testing::FakeShellRunner;
using testing::TemporaryFolder;

// One positive system power figure is enough for a usable run, so tests about other matters take
// this text as good output. With its newline it is 28 bytes long, the size the dump record states.
const std::string kSystemOnly = "System Average Power: 7.5 W\n";

struct CollectorHarness {
    TemporaryFolder folder;
    MapEnvironment environment;
    // Time moves only when a test advances the clock, and the fraction of a second does not show
    // in the dump header.
    FakeClock clock{Date::fromUnixSeconds(1797083102.4)}; // 2026-12-12T13:45:02Z
    std::shared_ptr<FakeShellRunner> shell = std::make_shared<FakeShellRunner>();
    bool root = false;

    // Points the dump into the test folder, since without the variable the collector uses a fixed
    // path under /tmp. Setting the path does not switch the dump on.
    CollectorHarness() { environment.set("VTR_PM_RAW_DUMP_PATH", folder.file("raw.log")); }

    PowermetricsCollector collector() {
        PowermetricsCollectorEnvirons environs;
        environs.environment = &environment;
        environs.clock = &clock;
        environs.isRoot = [this] { return root; };
        environs.debugFlagPath = folder.file("debug.flag");
        return PowermetricsCollector(shell, PowermetricsParser(), environs);
    }
    // Registers the result under the command for the current value of root, so root has to be set
    // first; otherwise the script sits under sudo while the collector runs nice.
    void script(ShellResult result) {
        const auto cmd = PowermetricsCollector::command(root);
        shell->script(cmd.executable, cmd.arguments, std::move(result));
    }
    std::string dump() const { return testing::readFile(folder.file("raw.log")); }
};

TEST(PowermetricsCollector, CommandLines) {
    const auto root = PowermetricsCollector::command(true);
    EXPECT_EQ(root.executable, "/usr/bin/nice");
    EXPECT_EQ(root.arguments, (std::vector<std::string>{"-n", "20", "/usr/bin/powermetrics", "-n",
                                                        "1", "--show-process-energy", "--samplers",
                                                        "tasks", "--show-all"}));
    const auto user = PowermetricsCollector::command(false);
    EXPECT_EQ(user.executable, "/usr/bin/sudo");
    // The user form is -n and nice followed by the 9 arguments of the root form, 11 in all. The
    // size is asserted first because std::equal reads as many elements from the second range as
    // the first one has. The leading -n makes sudo fail instead of asking for a password.
    ASSERT_EQ(user.arguments.size(), 11u);
    EXPECT_EQ(user.arguments[0], "-n");
    EXPECT_EQ(user.arguments[1], "/usr/bin/nice");
    EXPECT_TRUE(
        std::equal(root.arguments.begin(), root.arguments.end(), user.arguments.begin() + 2));
}

TEST(PowermetricsCollector, ReturnsUsableOutputAndLogsTheRun) {
    for (bool root : {true, false}) {
        CapturedLog log;
        CollectorHarness h;
        h.root = root;
        h.script({0, testing::batchFixture("powermetrics_tasks.txt"), ""});
        const PowermetricsParseOutput out = h.collector().collectNormalizedSample();
        EXPECT_EQ(out.processes.size(), 5u);
        ASSERT_EQ(h.shell->callCount(), 1u);
        EXPECT_EQ(h.shell->calls()[0][0], root ? "/usr/bin/nice" : "/usr/bin/sudo");
        EXPECT_TRUE(log.contains(
            "[Powermetrics] Starting powermetrics fetch: " +
            std::string(root ? "/usr/bin/nice -n 20" : "/usr/bin/sudo -n /usr/bin/nice -n 20") +
            " /usr/bin/powermetrics -n 1 --show-process-energy --samplers tasks --show-all"));
        // The fake clock stands still during the run, which makes the duration exactly 0.000 s.
        EXPECT_TRUE(log.contains("powermetrics command completed in 0.000s with status=0, "
                                 "stdoutBytes="));
        EXPECT_TRUE(log.contains(
            "Parsed powermetrics output: processes=5, packageW=1.63, totalSystemWatts=nil"));
        // The dump is off by default.
        EXPECT_FALSE(std::filesystem::exists(h.folder.file("raw.log")));
    }
}

TEST(PowermetricsCollector, UsableOutputRule) {
    struct Case {
        const char* name;
        std::string stdoutText;
        bool usable;
    };
    // One of three things is enough: system power above zero, a package figure such as 5 mW of ANE
    // power, or a parsed process even without power lines. The cases all exit with status 0, so
    // the text alone decides.
    const std::vector<Case> cases = {
        {"system power only", kSystemOnly, true},
        {"zero system power", "System Average Power: 0 W\n", false},
        {"package power only", "ANE Power: 5 mW\n", true},
        {"tasks without power lines",
         "*** Running tasks ***\nName    ID    CPU ms/s  GPU ms/s\n  a     7     1.0       0\n",
         true},
        {"nothing", "garbage\n\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectorHarness h;
        h.script({0, c.stdoutText, ""});
        if (c.usable) {
            EXPECT_NO_THROW(h.collector().collectNormalizedSample());
        } else {
            EXPECT_THROW(h.collector().collectNormalizedSample(), PowermetricsCollectorError);
        }
    }
}

TEST(PowermetricsCollector, UnusableOutputLogsPreviewOfFirstSixteenLines) {
    CapturedLog log;
    CollectorHarness h;
    std::string text = "\n";
    for (int i = 1; i <= 40; ++i) {
        text += "  line " + std::to_string(i) + "  \n   \n";
    }
    h.script({0, text, ""});
    try {
        h.collector().collectNormalizedSample();
        ADD_FAILURE() << "no error";
    } catch (const PowermetricsCollectorError& e) {
        EXPECT_EQ(e.kind(), PowermetricsCollectorError::Kind::emptyOrUnparseableOutput);
        EXPECT_STREQ(e.what(), "powermetrics returned no usable power data.");
    }
    std::string preview;
    for (int i = 1; i <= 16; ++i) {
        preview += (i > 1 ? " | line " : "line ") + std::to_string(i);
    }
    EXPECT_TRUE(log.contains(
        "[ERROR] [Powermetrics] powermetrics parse produced no process/package/system power. "
        "preview=" +
        preview + "\n"));
}

TEST(PowermetricsCollector, NonZeroExitErrors) {
    struct Case {
        const char* name;
        std::string stderrText;
        PowermetricsCollectorError::Kind kind;
        std::string description;
    };
    // The first stderr line that is not blank goes into the message with its spaces kept, as the
    // third line case shows. The password and sudoers texts select insufficientPrivileges, with
    // letter case ignored for password; the others become commandFailed.
    const std::vector<Case> cases = {
        {"sudo wants a password", "sudo: a password is required\n",
         PowermetricsCollectorError::Kind::insufficientPrivileges,
         "powermetrics requires admin privileges: sudo: a password is required"},
        {"mixed case", "Sorry, PassWord needed\n",
         PowermetricsCollectorError::Kind::insufficientPrivileges,
         "powermetrics requires admin privileges: Sorry, PassWord needed"},
        {"not in sudoers", "\n\nalice is not in the sudoers file.\nmore\n",
         PowermetricsCollectorError::Kind::insufficientPrivileges,
         "powermetrics requires admin privileges: alice is not in the sudoers file."},
        {"other failure", "\n\n  third line \nfourth\n",
         PowermetricsCollectorError::Kind::commandFailed,
         "powermetrics command failed:   third line "},
        {"empty", "", PowermetricsCollectorError::Kind::commandFailed,
         "powermetrics command failed: <empty>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        CollectorHarness h;
        // The dump is switched on and stdout holds usable power data, so the error and the missing
        // file below can only come from the exit status.
        h.environment.set("VTR_PM_RAW_DUMP", "1");
        h.script({1, kSystemOnly, c.stderrText});
        try {
            h.collector().collectNormalizedSample();
            ADD_FAILURE() << "no error";
        } catch (const PowermetricsCollectorError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(std::string(e.what()), c.description);
        }
        EXPECT_TRUE(log.contains("powermetrics non-zero status=1, firstStderrLine="));
        // No dump for a failed run.
        EXPECT_FALSE(std::filesystem::exists(h.folder.file("raw.log")));
    }
}

TEST(PowermetricsCollector, RunnerFailureBecomesCommandFailed) {
    CapturedLog log;
    CollectorHarness h; // nothing scripted: the tool cannot be launched, as on Linux
    try {
        h.collector().collectNormalizedSample();
        ADD_FAILURE() << "no error";
    } catch (const PowermetricsCollectorError& e) {
        EXPECT_EQ(e.kind(), PowermetricsCollectorError::Kind::commandFailed);
        EXPECT_EQ(std::string(e.what()),
                  "powermetrics command failed: Failed to launch command: no scripted result "
                  "for /usr/bin/sudo");
    }
    EXPECT_TRUE(log.contains("[ERROR] [Powermetrics] powermetrics execution failed: Failed to "
                             "launch command: no scripted result for /usr/bin/sudo"));

    CollectorHarness timed;
    const auto cmd = PowermetricsCollector::command(false);
    // A timeout reported by the runner has to reach the caller as the collector's own error type,
    // just as a failed launch does.
    timed.shell->scriptError(cmd.executable, cmd.arguments,
                             ShellRunnerError::timedOut("/usr/bin/sudo -n ...", 15));
    EXPECT_THROW(timed.collector().collectNormalizedSample(), PowermetricsCollectorError);
}

TEST(PowermetricsCollector, RawDumpSwitchAndRecord) {
    {
        CollectorHarness h;
        // Unlike 1, the value true does not switch the dump on.
        h.environment.set("VTR_PM_RAW_DUMP", "true");
        h.script({0, kSystemOnly, ""});
        h.collector().collectNormalizedSample();
        EXPECT_FALSE(std::filesystem::exists(h.folder.file("raw.log")));
    }
    {
        // The flag file switches it on without the variable; the record is written before
        // parsing, so it exists also for output that is then refused.
        CollectorHarness h;
        testing::writeFile(h.folder.file("debug.flag"), "");
        // The é takes two bytes in UTF-8, so the 6 characters of stderr are recorded as 7 bytes.
        h.script({0, "nothing useful", "warn é"});
        EXPECT_THROW(h.collector().collectNormalizedSample(), PowermetricsCollectorError);
        h.clock.advance(60);
        h.shell = std::make_shared<FakeShellRunner>();
        h.script({0, kSystemOnly, ""});
        h.collector().collectNormalizedSample();
        // The second record is appended to the first, 60 seconds later by the fake clock. A
        // newline follows each text, so stdout that already ends with one leaves an empty line.
        EXPECT_EQ(h.dump(),
                  "----- 2026-12-12T13:45:02Z -----\n"
                  "command: /usr/bin/sudo -n /usr/bin/nice -n 20 /usr/bin/powermetrics -n 1 "
                  "--show-process-energy --samplers tasks --show-all\n"
                  "status: 0\nstderr-bytes: 7\nstdout-bytes: 14\n"
                  "stdout:\nnothing useful\nstderr:\nwarn é\n"
                  "----- 2026-12-12T13:46:02Z -----\n"
                  "command: /usr/bin/sudo -n /usr/bin/nice -n 20 /usr/bin/powermetrics -n 1 "
                  "--show-process-energy --samplers tasks --show-all\n"
                  "status: 0\nstderr-bytes: 0\nstdout-bytes: 28\n"
                  "stdout:\nSystem Average Power: 7.5 W\n\nstderr:\n\n");
        struct stat st {};
        ASSERT_EQ(::stat(h.folder.file("raw.log").c_str(), &st), 0);
        // The mask drops the file type bits. Mode 0600 lets only the owner read and write the raw
        // output.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(PowermetricsCollector, RawDumpPathAndUntrustedFlags) {
    CollectorHarness h;
    // An empty value counts as unset, so both give the default path.
    h.environment.set("VTR_PM_RAW_DUMP_PATH", "");
    EXPECT_EQ(h.collector().rawDumpPath(), "/tmp/vtr-powermetrics-raw.log");
    h.environment.unset("VTR_PM_RAW_DUMP_PATH");
    EXPECT_EQ(h.collector().rawDumpPath(), "/tmp/vtr-powermetrics-raw.log");
    h.environment.set("VTR_PM_RAW_DUMP_PATH", "/var/tmp/x y.log");
    EXPECT_EQ(h.collector().rawDumpPath(), "/var/tmp/x y.log");

    // A link or a folder in place of the flag file does not count.
    EXPECT_FALSE(h.collector().isRawDumpEnabled());
    testing::writeFile(h.folder.file("target"), "");
    // The target is a regular file, so a check that followed links would accept it.
    std::filesystem::create_symlink(h.folder.file("target"), h.folder.file("debug.flag"));
    EXPECT_FALSE(h.collector().isRawDumpEnabled());
    std::filesystem::remove(h.folder.file("debug.flag"));
    std::filesystem::create_directory(h.folder.file("debug.flag"));
    EXPECT_FALSE(h.collector().isRawDumpEnabled());
    // The folder still stands in place of the flag file, so the variable is enough by itself.
    h.environment.set("VTR_PM_RAW_DUMP", "1");
    EXPECT_TRUE(h.collector().isRawDumpEnabled());
}

TEST(PowermetricsCollector, DumpRefusesALinkAndTheSampleGoesOn) {
    CapturedLog log;
    CollectorHarness h;
    h.environment.set("VTR_PM_RAW_DUMP", "1");
    testing::writeFile(h.folder.file("victim"), "keep");
    // A dump written through this link would change the victim file. The dump is only a side
    // output, so the refusal is logged as a warning and the sample is still returned.
    std::filesystem::create_symlink(h.folder.file("victim"), h.folder.file("raw.log"));
    h.script({0, kSystemOnly, ""});
    EXPECT_EQ(h.collector().collectNormalizedSample().totalSystemWatts, 7.5);
    EXPECT_EQ(testing::readFile(h.folder.file("victim")), "keep");
    EXPECT_TRUE(log.contains("[WARN] [Powermetrics] Failed to write raw dump file: "));
}

} // namespace
} // namespace voltaro
