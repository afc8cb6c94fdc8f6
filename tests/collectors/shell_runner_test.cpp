/*
 * Runs DefaultShellRunner against real child processes and checks what comes back: status and
 * decoded output in a ShellResult, or a ShellRunnerError when the launch fails or the time runs
 * out. Most process tests go through sh(), which hands a script to /bin/sh, and several end with
 * expectNoChildrenLeft(), which looks at the whole test process and so needs every earlier child
 * reaped as well. The time-out fixture feeds the runner a short limit through a MapEnvironment.
 * The last tests start no process: they check the error texts and how a limit is chosen from
 * command and environment.
 */
#include "collectors/shell_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace voltaro {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// The script travels as one argument after -c, so quoting and redirection in it are interpreted by
// the child shell and not by the runner.
ShellResult sh(const DefaultShellRunner& runner, const std::string& script) {
    return runner.run("/bin/sh", {"-c", script});
}

// The runner must leave no child of ours behind, finished or not.
void expectNoChildrenLeft() {
    // waitpid leaves errno alone on success, so clearing it first keeps a stale ECHILD from
    // passing the check. A child still running would give 0 and an unreaped one its pid; just the
    // case of no children at all gives -1 with ECHILD.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ShellRunnerTest, ReturnsStatusAndBothOutputsWithoutRaising) {
    DefaultShellRunner runner;
    // Exit status 1 is an ordinary result here, not an exception; the caller decides what a
    // non-zero status means.
    ShellResult result = sh(runner, "printf 'out\\n'; printf 'err' >&2; exit 1");
    EXPECT_EQ(result, (ShellResult{1, "out\n", "err"}));

    EXPECT_EQ(sh(runner, "exit 0"), (ShellResult{0, "", ""}));
    // A child ended by a signal reports the signal's number.
    EXPECT_EQ(sh(runner, "kill -9 $$").status, 9);
    expectNoChildrenLeft();
}

TEST(ShellRunnerTest, DecodesIllFormedUtf8WithReplacementCharacters) {
    DefaultShellRunner runner;
    // Octal 377 is the byte 0xFF, which never occurs in UTF-8, so it becomes U+FFFD, encoded EF BF
    // BD. The expected literal is split before the b because b is a hex digit and would otherwise
    // be taken into the \xBD escape.
    EXPECT_EQ(sh(runner, "printf 'a\\377b'").stdout, "a\xEF\xBF\xBD"
                                                     "b");
    // A truncated sequence is one replacement; a valid multi-byte character passes through.
    EXPECT_EQ(sh(runner, "printf '\\342\\202x\\303\\251'").stdout, "\xEF\xBF\xBDx\xC3\xA9");
    // Surrogates encoded in UTF-8 are ill-formed, one replacement per byte.
    EXPECT_EQ(sh(runner, "printf '\\355\\240\\200'").stdout,
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A Linux pipe holds 64 KiB by default, so each of the three writes blocks the child until someone
// reads. A runner waiting for the end of stdout before touching stderr would hang at the
// 150000-byte write.
TEST(ShellRunnerTest, DrainsBothPipesPastTheirBufferSize) {
    DefaultShellRunner runner;
    // Alternating large writes stall a runner that reads one pipe at a time.
    ShellResult result = sh(runner, "head -c 200000 /dev/zero | tr '\\0' o; "
                                    "head -c 150000 /dev/zero | tr '\\0' e >&2; "
                                    "head -c 100000 /dev/zero | tr '\\0' o");
    EXPECT_EQ(result.status, 0);
    // The first and third writes both go to stdout: 200000 + 100000 bytes, joined in order.
    EXPECT_EQ(result.stdout, std::string(300000, 'o'));
    EXPECT_EQ(result.stderr, std::string(150000, 'e'));
}

TEST(ShellRunnerTest, MissingExecutableFailsToLaunch) {
    DefaultShellRunner runner;
    try {
        runner.run("/nonexistent/voltaro-tool", {"-x"});
        FAIL() << "expected failedToLaunch";
    } catch (const ShellRunnerError& error) {
        EXPECT_EQ(error.kind(), ShellRunnerError::Kind::failedToLaunch);
        // rfind with start position 0 can match at the very beginning only, which makes this a
        // prefix test; the rest of the message comes from the system and is not pinned.
        EXPECT_EQ(std::string(error.what()).rfind("Failed to launch command: ", 0), 0u);
        EXPECT_FALSE(error.launchFailure().empty());
    }
    expectNoChildrenLeft();
}

TEST(ShellRunnerTest, ChildThatCannotBeWatchedIsStoppedAndReaped) {
    // Leave room for the two pipes only, so the pidfd cannot be opened.
    int lowest = ::dup(0);
    // dup returns the lowest free descriptor number, and after the close that number is the next
    // one handed out.
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    // Two pipes need four numbers. All four from lowest on must be free, or the pipes would run
    // into the limit themselves and the failure would come before a child exists.
    for (int fd = lowest; fd < lowest + 4; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            GTEST_SKIP() << "descriptor numbers after " << lowest << " are in use";
        }
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Lowering just the soft limit keeps the hard limit in place, so the process may raise it back
    // without privileges.
    rlimit tight = saved;
    // The limit is one above the highest number allowed. With lowest = 3 the pipes take 3 to 6,
    // the limit is 7, and the next descriptor is refused.
    tight.rlim_cur = static_cast<rlim_t>(lowest + 4);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The error is carried out of the try block so that the limit is restored before an ASSERT can
    // leave the test; later tests would otherwise inherit the tight limit.
    std::optional<ShellRunnerError> error;
    try {
        // The sleep far outlasts the test, so a child that was not stopped would still be found
        // running by expectNoChildrenLeft().
        DefaultShellRunner().run("/bin/sleep", {"30"});
    } catch (const ShellRunnerError& e) {
        error = e;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ShellRunnerError::Kind::failedToLaunch);
    expectNoChildrenLeft();
}

TEST(ShellRunnerTest, ChildInheritsNoDescriptorOfOurs) {
    int fd = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    // Numbers 0 to 2 are the standard streams, which a child has open anyway, so a lower number
    // would prove nothing.
    ASSERT_GE(fd, 3);
    DefaultShellRunner runner;
    // An inherited descriptor keeps its number across fork and exec, so the child can look for the
    // same number in its own /proc entry.
    std::string probe =
        "if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi";
    EXPECT_EQ(sh(runner, probe).stdout, "closed\n");
    ::close(fd);
}

TEST(ShellRunnerTest, DrainAfterExitIsBoundedWhenADescendantHoldsThePipe) {
    DefaultShellRunner runner;
    auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the shell's stdout and stderr, so the pipes reach end of file
    // after about 4 seconds although the shell exits at once. Finishing below 3 seconds shows that
    // the runner does not wait for that end of file.
    ShellResult result = sh(runner, "/bin/sleep 4 & echo done");
    Seconds took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, (ShellResult{0, "done\n", ""}));
    EXPECT_LT(took.count(), 3.0);
}

TEST(ShellRunnerTest, ConcurrentRunsKeepTheirOwnOutput) {
    DefaultShellRunner runner;
    // Sized before the threads start, so the vector never reallocates and each thread writes its
    // own element without a lock.
    std::vector<std::string> outputs(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. 70000 bytes exceed a default pipe buffer, so the runs have to be drained while they
        // overlap.
        threads.emplace_back([&, i] {
            outputs[i] = sh(runner, "head -c 70000 /dev/zero | tr '\\0' " +
                                        std::string(1, static_cast<char>('a' + i)))
                             .stdout;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i], std::string(70000, static_cast<char>('a' + i)));
    }
    expectNoChildrenLeft();
}

class ShellRunnerTimeoutTest : public ::testing::Test {
protected:
    // Must stay declared before runner_: members are initialised in declaration order and the
    // runner is built from this one. The value equals the floor shown in the resolution table, so
    // these tests wait as briefly as the runner allows.
    MapEnvironment environment_{{{"VTR_SHELL_TIMEOUT_SEC", "0.25"}}};
    DefaultShellRunner runner_{environment_};

    // Runs and returns the time-out error and how long the call took.
    std::pair<ShellRunnerError, double> runExpectingTimeout(const std::string& executable,
                                                            const std::vector<std::string>& args) {
        auto start = std::chrono::steady_clock::now();
        try {
            runner_.run(executable, args);
        } catch (const ShellRunnerError& error) {
            Seconds took = std::chrono::steady_clock::now() - start;
            return {error, took.count()};
        }
        // ADD_FAILURE lets the function go on to return a value, which FAIL cannot do here. The
        // substitute error has another kind, so a caller's check for timedOut fails too.
        ADD_FAILURE() << "expected timedOut";
        return {ShellRunnerError::failedToLaunch("none"), 0};
    }
};

TEST_F(ShellRunnerTimeoutTest, ChildThatExitsOnSigtermEndsTheCallPromptly) {
    auto [error, took] = runExpectingTimeout("/bin/sleep", {"30"});
    EXPECT_EQ(error.kind(), ShellRunnerError::Kind::timedOut);
    EXPECT_EQ(error.command(), "/bin/sleep 30");
    EXPECT_EQ(error.timeoutSeconds(), 0.25);
    EXPECT_STREQ(error.what(), "Command timed out after 0.25s: /bin/sleep 30");
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 0.25 + 0.75); // it went at SIGTERM, without waiting for SIGKILL
    expectNoChildrenLeft();
}

TEST_F(ShellRunnerTimeoutTest, ChildThatIgnoresSigtermIsKilled) {
    // A signal ignored through trap stays ignored across exec, so the sleep itself withstands
    // SIGTERM and there is a single process to kill.
    auto [error, took] = runExpectingTimeout("/bin/sh", {"-c", "trap '' TERM; exec /bin/sleep 30"});
    EXPECT_EQ(error.kind(), ShellRunnerError::Kind::timedOut);
    // The call lasts at least 0.25 s of time-out plus 0.75 s of grace, 1.0 s together; the upper
    // bound of 3.0 s leaves room for a slow machine.
    EXPECT_GE(took, 0.25 + 0.75);
    EXPECT_LT(took, 0.25 + 1.75 + 1.0);
    expectNoChildrenLeft();
}

TEST_F(ShellRunnerTimeoutTest, RunWithoutArgumentsNamesThePathAlone) {
    // The process id in the name keeps test processes running side by side out of each other's
    // directory.
    auto dir =
        std::filesystem::temp_directory_path() / ("voltaro-runner-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto script = dir / "sleeper";
    {
        // The inner scope closes the stream before the run, since Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream out(script);
        out << "#!/bin/sh\nexec /bin/sleep 30\n";
    }
    // A file created through ofstream has no execute permission, and without it the launch would
    // fail instead of timing out.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto [error, took] = runExpectingTimeout(script.string(), {});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(error.command(), script.string());
    (void)took;
}

TEST(ShellRunnerErrorTest, Descriptions) {
    // A whole number of seconds keeps one decimal, 4.0s, while 0.25 in the test above prints in
    // full.
    EXPECT_STREQ(ShellRunnerError::timedOut("/bin/ps -A -o pid=,command=", 4.0).what(),
                 "Command timed out after 4.0s: /bin/ps -A -o pid=,command=");
    EXPECT_STREQ(ShellRunnerError::failedToLaunch("No such file or directory").what(),
                 "Failed to launch command: No such file or directory");
    // The message takes stderr unchanged, trailing newline included, and the complete result stays
    // available from the error.
    auto nonZero = ShellRunnerError::nonZeroExit(ShellResult{3, "", "bad thing\n"});
    EXPECT_STREQ(nonZero.what(), "Command exited with status 3: bad thing\n");
    EXPECT_EQ(nonZero.errorDescription(), "Command exited with status 3: bad thing\n");
    ASSERT_TRUE(nonZero.result().has_value());
    EXPECT_EQ(nonZero.result()->status, 3);
}

struct TimeoutCase {
    std::string executable;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    double expected;
};

TEST(ShellRunnerTimeoutResolutionTest, Table) {
    const std::vector<std::string> ps = {"-A"};
    // Ordinary commands default to 4 s with a floor of 0.25 s; powermetrics has its own variable,
    // a default of 15 s and a floor of 1 s. Text that does not parse as a whole, even through one
    // stray space, falls back to the default, while a parsed number below the floor is raised to
    // it. The command is also recognised behind nice and sudo, but not behind env.
    const std::vector<TimeoutCase> cases = {
        {"/bin/ps", ps, {}, 4.0},
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", "0.1"}}, 0.25},
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", "-3"}}, 0.25},
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", "10"}}, 10.0},
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", "0x10"}}, 16.0},
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", "abc"}}, 4.0},
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", ""}}, 4.0},
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", " 10"}}, 4.0},
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", "10 "}}, 4.0},
        // An endless wait is never accepted from the environment: +inf counts as not set.
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", "inf"}}, 4.0},
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", "1e999"}}, 4.0},
        // NaN and -inf parse as numbers and get the floor.
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", "nan"}}, 0.25},
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", "-inf"}}, 0.25},
        {"/bin/ps", ps, {{"VTR_SHELL_TIMEOUT_SEC", "-1e999"}}, 0.25},
        {"/usr/bin/powermetrics", {}, {{"VTR_SHELL_TIMEOUT_SEC", "2"}}, 15.0},
        {"/usr/bin/powermetrics", {}, {{"VTR_PM_TIMEOUT_SEC", "0.5"}}, 1.0},
        {"/usr/bin/powermetrics", {}, {{"VTR_PM_TIMEOUT_SEC", "30"}}, 30.0},
        {"/usr/bin/powermetrics", {}, {{"VTR_PM_TIMEOUT_SEC", "-inf"}}, 1.0},
        {"/usr/bin/powermetrics", {}, {{"VTR_PM_TIMEOUT_SEC", "nan"}}, 1.0},
        {"/usr/bin/powermetrics", {}, {{"VTR_PM_TIMEOUT_SEC", "inf"}}, 15.0},
        {"/usr/bin/nice", {"-n", "20", "/usr/bin/powermetrics"}, {}, 15.0},
        {"/usr/bin/nice", {"-n", "20", "/bin/ps"}, {{"VTR_SHELL_TIMEOUT_SEC", "2"}}, 2.0},
        {"/usr/bin/sudo",
         {"-n", "/usr/bin/nice", "-n", "20", "/usr/bin/powermetrics"},
         {{"VTR_PM_TIMEOUT_SEC", "20"}},
         20.0},
        // The comparisons are exact.
        {"/usr/bin/Powermetrics", {}, {}, 4.0},
        {"/usr/bin/env", {"/usr/bin/powermetrics"}, {}, 4.0},
    };
    for (const auto& c : cases) {
        MapEnvironment environment(c.environment);
        DefaultShellRunner runner(environment);
        // The label names command and variables, since many rows share the same executable and
        // would be indistinguishable in a failure.
        std::string label = c.executable;
        for (const auto& [k, v] : c.environment) {
            label += " " + k + "=" + v;
        }
        EXPECT_EQ(runner.resolveTimeoutSeconds(c.executable, c.arguments), c.expected) << label;
    }
}

} // namespace
} // namespace voltaro
