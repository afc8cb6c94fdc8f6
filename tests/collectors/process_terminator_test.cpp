/*
 * Runs DefaultProcessTerminator against real processes and checks both the returned
 * ProcessTerminationResult and what the kernel reports about the child afterwards. A typical test
 * starts a child, asks for its termination and then collects its exit status with waitpid. Until
 * that last step a dead child stays a zombie that holds its pid, so reaping must come after the
 * termination call. The pid reuse test reaps early to free the number. Two tests take a different
 * path depending on whether they run as root.
 */
#include "collectors/process_terminator.h"
#include "platform/process_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace voltaro {
namespace {

// Takes the strings by value because posix_spawn wants mutable char pointers. raw points into
// argv, so argv must not change once the loop has run. argv[0] has to be a full path, since
// posix_spawn does not search PATH.
pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (auto& a : argv) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ), 0);
    return pid;
}

// A child that ignores SIGTERM, returned once the disposition is in place.
pid_t spawnSigtermIgnorer() {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGTERM, SIG_IGN);
        // Written only after signal() has run. A parent that did not wait for this byte could send
        // SIGTERM while its default action still ends the child.
        char byte = 'r';
        (void)!::write(ready[1], &byte, 1);
        // Keeps the forked copy from ever returning into the test runner.
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child is ready. The parent's write end is already closed, so a child that
    // died early gives 0 here instead of a hang.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    return pid;
}

// Waits for the child to end and returns the signal that killed it, or -1 if it exited by itself.
// This consumes the zombie, so it works once per child.
int reapedSignal(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(ProcessTerminatorTest, RefusesInvalidAndOwnPids) {
    DefaultProcessTerminator terminator;
    // Zero and negative numbers must be refused before any kill(), which would take 0 as the
    // caller's own process group and -5 as group 5. INT_MAX is above the Linux pid limit, so no
    // process can have it and the goal counts as reached.
    const std::pair<std::int32_t, ProcessTerminationResult> cases[] = {
        {0, ProcessTerminationResult::failure("Invalid PID 0.")},
        {-5, ProcessTerminationResult::failure("Invalid PID -5.")},
        {static_cast<std::int32_t>(::getpid()),
         ProcessTerminationResult::failure("Refusing to terminate the current process (" +
                                           std::to_string(::getpid()) + ").")},
        {INT_MAX, ProcessTerminationResult::success("Process 2147483647 is already stopped.")},
    };
    for (const auto& [pid, expected] : cases) {
        EXPECT_EQ(terminator.terminateProcess(pid), expected) << pid;
    }
}

TEST(ProcessTerminatorTest, ChildThatEndsOnSigtermSucceedsWithoutMessage) {
    pid_t child = spawn({"/bin/sleep", "30"});
    auto start = std::chrono::steady_clock::now();
    // The child turns into our zombie; that counts as stopped.
    EXPECT_EQ(DefaultProcessTerminator().terminateProcess(child),
              ProcessTerminationResult::success());
    // A zombie still answers kill(pid, 0), so a terminator that relied on that alone would go on
    // waiting here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
    EXPECT_EQ(reapedSignal(child), SIGTERM);
}

TEST(ProcessTerminatorTest, OnlyTheProcessThatStartedAtTheGivenTimeIsEnded) {
    pid_t child = spawn({"/bin/sleep", "30"});
    const auto stat = LinuxProcessTable::shared().stat(child);
    ASSERT_TRUE(stat);
    const std::uint64_t started = stat->startTimeTicks;
    const std::string p = std::to_string(child);
    const struct {
        const char* procRoot;
        std::uint64_t startTime;
        ProcessTerminationResult expected;
    } refusals[] = {
        // Its pid now names a process that started at another time.
        {"/proc", started + 1,
         ProcessTerminationResult::failure("Refusing to terminate process " + p +
                                           ": the pid now belongs to another process "
                                           "(started at " +
                                           std::to_string(started) + ", not " +
                                           std::to_string(started + 1) + ").")},
        // Nothing to compare with: never signalled on a guess.
        {"/nonexistent", started,
         ProcessTerminationResult::failure("Unable to inspect process " + p +
                                           ": its start time cannot be read.")},
    };
    // Both refusals use the same child, which must outlive them for the matching start time to be
    // tried last.
    for (const auto& refusal : refusals) {
        EXPECT_EQ(DefaultProcessTerminator(refusal.procRoot)
                      .terminateProcessInstance(child, refusal.startTime),
                  refusal.expected);
        int status = 0;
        // With WNOHANG, 0 means that the child is still running; a dead one would return its pid.
        EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child was signalled";
    }
    EXPECT_EQ(DefaultProcessTerminator().terminateProcessInstance(child, started),
              ProcessTerminationResult::success());
    EXPECT_EQ(reapedSignal(child), SIGTERM);
}

TEST(ProcessTerminatorTest, ChildThatIgnoresSigtermRequiresSigkill) {
    pid_t child = spawnSigtermIgnorer();
    EXPECT_EQ(DefaultProcessTerminator().terminateProcess(child),
              ProcessTerminationResult::success("Process " + std::to_string(child) +
                                                " required SIGKILL."));
    EXPECT_EQ(reapedSignal(child), SIGKILL);
}

TEST(ProcessTerminatorTest, ExitedButUnreapedChildIsAlreadyStopped) {
    pid_t child = spawn({"/bin/true"});
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the zombie in place, so the pid is still taken during
    // the call and waitpid can collect the status below.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(DefaultProcessTerminator().terminateProcess(child),
              ProcessTerminationResult::success("Process " + std::to_string(child) +
                                                " is already stopped."));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
}

TEST(ProcessTerminatorTest, AVettedProcessWhosePidIsReusedIsNeverSignalled) {
    // The vetting sees the process, which then ends; its pid goes to a new process before any
    // signal. Only the process that was vetted may be signalled, so the new one must live.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "choosing the next pid needs root";
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        const pid_t vetted = spawn({"/bin/sleep", "30"});
        pid_t successor = -1;
        const auto result = DefaultProcessTerminator().terminateVettedProcess(
            vetted, [&](std::int32_t pid) -> std::optional<std::string> {
                EXPECT_EQ(pid, vetted);
                ::kill(vetted, SIGKILL);
                ::waitpid(vetted, nullptr, 0);
                // The kernel looks for the next pid after this value: with vetted 4200, writing
                // 4199 makes 4200 the next choice. That needs the old process reaped first. The
                // temporary stream is destroyed at the end of the statement, which flushes the
                // number before the spawn.
                std::ofstream("/proc/sys/kernel/ns_last_pid") << vetted - 1;
                successor = spawn({"/bin/sleep", "30"});
                return std::nullopt;
            });
        const bool reused = successor == vetted;
        // Has to be read before the cleanup SIGKILL below, which ends the successor in either
        // case.
        const bool successorAlive = ::waitpid(successor, nullptr, WNOHANG) == 0;
        ::kill(successor, SIGKILL);
        ::waitpid(successor, nullptr, 0);
        if (!reused) {
            continue; // another process took the pid first; try again
        }
        EXPECT_TRUE(successorAlive);
        EXPECT_EQ(result, ProcessTerminationResult::success("Process " + std::to_string(vetted) +
                                                            " is already stopped."));
        return;
    }
    GTEST_SKIP() << "the pid could not be reused on demand";
}

TEST(ProcessTerminatorTest, AVettingRefusalSendsNoSignal) {
    const pid_t child = spawn({"/bin/sleep", "30"});
    const auto result = DefaultProcessTerminator().terminateVettedProcess(
        child, [](std::int32_t) { return std::optional<std::string>("no"); });
    EXPECT_EQ(result, ProcessTerminationResult::failure("no"));
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);
    ::kill(child, SIGKILL);
    // SIGKILL shows that the test's own signal ended the child, not an earlier SIGTERM.
    EXPECT_EQ(reapedSignal(child), SIGKILL);
}

TEST(ProcessTerminatorTest, ProcessOfAnotherUserFailsAtTheProbe) {
    struct stat init {};
    ASSERT_EQ(::stat("/proc/1", &init), 0);
    const std::string expected =
        "Unable to inspect process 1: " + std::string(std::strerror(EPERM)) + ".";
    if (::geteuid() != 0) {
        // If pid 1 has the same owner, the probe would not be denied and the call could really
        // signal it.
        if (init.st_uid == ::geteuid()) {
            GTEST_SKIP() << "pid 1 belongs to this user";
        }
        EXPECT_EQ(DefaultProcessTerminator().terminateProcess(1),
                  ProcessTerminationResult::failure(expected));
        return;
    }
    // As root, ask from a child that has dropped to an unprivileged user.
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because once the user id is dropped the process may no longer
        // change its group.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        auto result = DefaultProcessTerminator().terminateProcess(1);
        std::string text = (result.succeeded ? "1:" : "0:") + result.message.value_or("");
        (void)!::write(pipefd[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    // Ends when the child's exit closes the last write end.
    while ((n = ::read(pipefd[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not drop privileges";
    EXPECT_EQ(text, "0:" + expected);
}

} // namespace
} // namespace voltaro
