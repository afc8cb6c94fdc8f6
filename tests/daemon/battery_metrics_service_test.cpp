#include "daemon/battery_metrics_service.h"
#include "daemon/daemon_startup.h"
#include "ipc/client_connection.h"
#include "ipc/listening_socket.h"
#include "ipc/log_capture.h"
#include "ipc/socket_test_support.h"

#include "support/fake_shell_runner.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace voltaro {
namespace {

using namespace std::chrono_literals;
using ipc::Reply;
using ipc::Request;
using testing::FakeShellRunner;
using testing::LogCapture;
using testing::TempFolder;

constexpr auto kWait = 20s;
const std::string kPmset = "/usr/bin/pmset";
const std::vector<std::string> kSwitchOn = {"-a", "lowpowermode", "1"};
const std::vector<std::string> kSwitchOff = {"-a", "lowpowermode", "0"};
const std::vector<std::string> kRead = {"-g"};

class QuietLog final : public ::testing::Environment {
public:
    void SetUp() override { LogCapture::installQuiet(); }
};
[[maybe_unused]] ::testing::Environment* const quietLog =
    ::testing::AddGlobalTestEnvironment(new QuietLog);

// Refuses nothing and records which pids it was asked to end.
class RecordingTerminator final : public ProcessTerminating {
public:
    ProcessTerminationResult terminateProcess(std::int32_t pid) const override {
        std::lock_guard lock(mutex_);
        pids_.push_back(pid);
        return ProcessTerminationResult::success();
    }
    std::vector<std::int32_t> pids() const {
        std::lock_guard lock(mutex_);
        return pids_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::int32_t> pids_;
};

// The service behind a real server on a private socket, reached by a real client.
struct Helper {
    explicit Helper(std::shared_ptr<const ShellRunning> runner,
                    std::shared_ptr<const ProcessTerminating> terminator =
                        std::make_shared<DefaultProcessTerminator>(),
                    std::string procRoot = "/proc")
        : service(BatteryMetricsService::Dependencies{
              std::move(runner), std::move(terminator), folder.file("shared/Voltaro/db.sqlite"),
              folder.file("shared/Voltaro"), std::move(procRoot)}),
          path(folder.file("helper.sock")),
          server(startListener(service, "com.voltaro.test", ipc::bindListeningSocket(path, 0600),
                               authorizer)),
          client(path) {}
    ~Helper() {
        client.invalidate();
        server->stop();
    }

    Reply call(const Request& request) { return client.sendAndWait(request, kWait); }

    TempFolder folder;
    ipc::AdministratorsAuthorizer authorizer;
    BatteryMetricsService service;
    std::string path;
    std::unique_ptr<ipc::Server> server;
    ipc::ClientConnection client;
};

TEST(BatteryMetricsService, StartsUpInOrderAndAnswersPing) {
    LogCapture log;
    auto runner = std::make_shared<FakeShellRunner>();
    Helper helper(runner);
    EXPECT_TRUE(helper.call(Request::ping(0)).ok);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[INFO] [Daemon] BatteryMetricsService initialized.",
                               "[INFO] [Daemon] Starting listener for com.voltaro.test",
                               "[INFO] [Daemon] Accepted XPC connection.",
                               "[INFO] [Daemon] ping received.",
                           }));
    EXPECT_EQ(helper.call(Request::ping(0)).message, std::nullopt);
    EXPECT_EQ(runner->callCount(), 0u);
}

TEST(BatteryMetricsService, WidensTheSharedDatabasePermissionsAtStartUp) {
    TempFolder folder;
    const std::string shared = folder.file("Voltaro");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    const std::string database = shared + "/battery_history.sqlite";
    for (const auto& file : {database, database + "-wal"}) {
        std::ofstream(file) << "x";
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }
    BatteryMetricsService service(BatteryMetricsService::Dependencies{
        std::make_shared<FakeShellRunner>(), std::make_shared<RecordingTerminator>(), database,
        shared, "/proc"});
    const auto mode = [](const std::string& path) {
        struct stat info {};
        ::lstat(path.c_str(), &info);
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode(shared), 0777u);
    EXPECT_EQ(mode(database), 0666u);
    EXPECT_EQ(mode(database + "-wal"), 0666u);
    EXPECT_FALSE(std::filesystem::exists(database + "-shm"));
}

struct LowPowerCase {
    const char* name;
    bool enabled;
    // What the switch and the read commands do; an unscripted command fails to launch.
    std::optional<ShellResult> switchResult;
    std::optional<ShellRunnerError> switchError;
    std::optional<ShellResult> readResult;
    std::optional<ShellRunnerError> readError;
    bool ok;
    std::optional<std::string> message;
    // The last log line of the request.
    std::string logLine;
};

ShellResult exited(std::int32_t status, std::string out, std::string err = {}) {
    return ShellResult{status, std::move(out), std::move(err)};
}

std::vector<LowPowerCase> lowPowerCases() {
    const std::string timedOutText =
        "Command timed out after 4.0s: /usr/bin/pmset -a lowpowermode 1";
    return {
        {"switched on and read back on",
         true,
         exited(0, ""),
         {},
         exited(0, " lowpowermode 1\n"),
         {},
         true,
         std::nullopt,
         "[INFO] [Daemon] setLowPowerMode applied successfully."},
        {"switched off and read back off",
         false,
         exited(0, ""),
         {},
         exited(0, "Currently in use:\n lowpowermode         0\n hibernatemode 3\n"),
         {},
         true,
         std::nullopt,
         "[INFO] [Daemon] setLowPowerMode applied successfully."},
        {"switch fails with a message",
         true,
         exited(1, "", "\n  Not privileged  \nmore\n"),
         {},
         {},
         {},
         false,
         "  Not privileged  ",
         "[ERROR] [Daemon] setLowPowerMode failed:   Not privileged  "},
        {"switch fails silently",
         true,
         exited(1, "", ""),
         {},
         {},
         {},
         false,
         "pmset returned status 1",
         "[ERROR] [Daemon] setLowPowerMode failed: pmset returned "
         "status 1"},
        {"switch fails with only line breaks",
         false,
         exited(3, "", "\n\r\n\xE2\x80\xA8"),
         {},
         {},
         {},
         false,
         "pmset returned status 3",
         "[ERROR] [Daemon] setLowPowerMode failed: pmset returned status 3"},
        {"switch on did not take",
         true,
         exited(0, ""),
         {},
         exited(0, "lowpowermode 0\n"),
         {},
         false,
         "pmset completed but lowpowermode remained 0",
         "[ERROR] [Daemon] setLowPowerMode verification failed: pmset completed but "
         "lowpowermode remained 0"},
        {"switch off did not take",
         false,
         exited(0, ""),
         {},
         exited(0, "lowpowermode 1\n"),
         {},
         false,
         "pmset completed but lowpowermode remained 1",
         "[ERROR] [Daemon] setLowPowerMode verification failed: pmset completed but "
         "lowpowermode remained 1"},
        {"switch cannot start",
         true,
         {},
         ShellRunnerError::failedToLaunch("No such file"),
         {},
         {},
         false,
         "Failed to launch command: No such file",
         "[ERROR] [Daemon] setLowPowerMode command error: Failed to launch command: No such "
         "file"},
        {"read cannot start",
         true,
         exited(0, ""),
         {},
         {},
         ShellRunnerError::failedToLaunch("No such file"),
         false,
         "Failed to launch command: No such file",
         "[ERROR] [Daemon] setLowPowerMode command error: Failed to launch command: No such "
         "file"},
        {"switch times out",
         true,
         {},
         ShellRunnerError::timedOut("/usr/bin/pmset -a lowpowermode 1", 4.0),
         {},
         {},
         false,
         timedOutText,
         "[ERROR] [Daemon] setLowPowerMode command error: " + timedOutText},
        {"read times out",
         true,
         exited(0, ""),
         {},
         {},
         ShellRunnerError::timedOut("/usr/bin/pmset -g", 4.0),
         false,
         "Command timed out after 4.0s: /usr/bin/pmset -g",
         "[ERROR] [Daemon] setLowPowerMode command error: Command timed out after 4.0s: "
         "/usr/bin/pmset -g"},
        {"read exits with a status",
         true,
         exited(0, ""),
         {},
         exited(2, "lowpowermode 1\n", "bad\nflags\n"),
         {},
         false,
         "Command exited with status 2: bad\nflags\n",
         "[ERROR] [Daemon] setLowPowerMode command error: Command exited with status 2: "
         "bad\nflags"},
        {"read has no deciding line",
         true,
         exited(0, ""),
         {},
         exited(0, "hibernatemode 3\nlowpowermode on\nmode lowpowermode 1\n"),
         {},
         false,
         "Failed to launch command: Unable to determine lowpowermode state from pmset output.",
         "[ERROR] [Daemon] setLowPowerMode command error: Failed to launch command: Unable to "
         "determine lowpowermode state from pmset output."},
        {"a later line decides after an undecided one",
         true,
         exited(0, ""),
         {},
         exited(0, "lowpowermode 2\nlowpowermode 1\n"),
         {},
         true,
         std::nullopt,
         "[INFO] [Daemon] setLowPowerMode applied successfully."},
        {"mixed case, leading spaces and a longer key",
         true,
         exited(0, ""),
         {},
         exited(0, "   LowPowerMode   1\r\n"),
         {},
         true,
         std::nullopt,
         "[INFO] [Daemon] setLowPowerMode applied successfully."},
        {"only the key's prefix is tested",
         false,
         exited(0, ""),
         {},
         exited(0, "lowpowermodeX\t0\n"),
         {},
         true,
         std::nullopt,
         "[INFO] [Daemon] setLowPowerMode applied successfully."},
        {"Unicode spaces and line breaks",
         true,
         exited(0, ""),
         {},
         exited(0, "x\xE2\x80\xA8lowpowermode\xC2\xA0\xE3\x80\x80"
                   "1\xC2\x85"),
         {},
         true,
         std::nullopt,
         "[INFO] [Daemon] setLowPowerMode applied successfully."},
    };
}

TEST(BatteryMetricsService, LowPowerModeRepliesFollowTheCommands) {
    for (const auto& c : lowPowerCases()) {
        SCOPED_TRACE(c.name);
        auto runner = std::make_shared<FakeShellRunner>();
        const auto& switchArgs = c.enabled ? kSwitchOn : kSwitchOff;
        if (c.switchResult) {
            runner->script(kPmset, switchArgs, *c.switchResult);
        }
        if (c.switchError) {
            runner->scriptError(kPmset, switchArgs, *c.switchError);
        }
        if (c.readResult) {
            runner->script(kPmset, kRead, *c.readResult);
        }
        if (c.readError) {
            runner->scriptError(kPmset, kRead, *c.readError);
        }
        LogCapture log;
        Helper helper(runner);
        const Reply reply = helper.call(Request::setLowPowerMode(0, c.enabled));
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.message, c.message);
        const auto lines = log.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(log.count(fmt::format("[INFO] [Daemon] setLowPowerMode request received: "
                                        "enabled={}",
                                        c.enabled ? "true" : "false")),
                  1u);
        EXPECT_EQ(lines.back(), c.logLine);
        // The read-back runs only after a switch that exited 0.
        const bool switched = c.switchResult && c.switchResult->status == 0;
        EXPECT_EQ(runner->callCount(), switched ? 2u : 1u);
    }
}

TEST(BatteryMetricsService, WithoutPmsetTheRequestRepliesTheLaunchFailure) {
    if (::access(kPmset.c_str(), F_OK) == 0) {
        GTEST_SKIP() << "this machine has a pmset";
    }
    LogCapture log;
    Helper helper(std::make_shared<DefaultShellRunner>());
    const Reply reply = helper.call(Request::setLowPowerMode(0, true));
    EXPECT_FALSE(reply.ok);
    ASSERT_TRUE(reply.message.has_value());
    EXPECT_EQ(reply.message->rfind("Failed to launch command: ", 0), 0u) << *reply.message;
    EXPECT_EQ(log.lines().back(),
              "[ERROR] [Daemon] setLowPowerMode command error: " + *reply.message);
}

// A child process that signals readiness through a pipe, optionally ignoring SIGTERM first.
pid_t startChild(bool ignoreTerm) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ignoreTerm) {
            ::signal(SIGTERM, SIG_IGN);
        }
        const char byte = 1;
        [[maybe_unused]] auto w = ::write(ready[1], &byte, 1);
        while (true) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char byte = 0;
    [[maybe_unused]] auto r = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return pid;
}

TEST(BatteryMetricsService, TerminatesRealProcesses) {
    LogCapture log;
    Helper helper(std::make_shared<FakeShellRunner>());

    const pid_t polite = startChild(false);
    ASSERT_GT(polite, 0);
    const Reply first = helper.call(Request::terminateProcess(0, polite));
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.message, std::nullopt);
    int status = 0;
    ASSERT_EQ(::waitpid(polite, &status, 0), polite);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(
        log.count(fmt::format("[INFO] [Daemon] terminateProcess succeeded for pid={}", polite)),
        1u);

    const pid_t stubborn = startChild(true);
    ASSERT_GT(stubborn, 0);
    const Reply second = helper.call(Request::terminateProcess(0, stubborn));
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.message, fmt::format("Process {} required SIGKILL.", stubborn));
    ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // A process that has already exited and been reaped.
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    const Reply third = helper.call(Request::terminateProcess(0, gone));
    EXPECT_TRUE(third.ok);
    EXPECT_EQ(third.message, fmt::format("Process {} is already stopped.", gone));
}

TEST(BatteryMetricsService, RefusesWhatMustNeverBeSignalled) {
    // A fake /proc: 4242 is a kernel thread, 4243 an ordinary process.
    TempFolder proc;
    const auto writeStat = [&](int pid, const std::string& flags) {
        std::filesystem::create_directories(proc.file(std::to_string(pid)));
        std::ofstream(proc.file(std::to_string(pid) + "/stat"))
            << pid << " (kworker/0:1 (x)) I 2 0 0 0 -1 " << flags << " 0 0 0 0 0 0\n";
    };
    writeStat(4242, "69238880");
    writeStat(4243, "4194304");
    auto recording = std::make_shared<RecordingTerminator>();
    LogCapture log;
    Helper helper(std::make_shared<FakeShellRunner>(), recording, proc.path());

    const Reply init = helper.call(Request::terminateProcess(0, 1));
    EXPECT_FALSE(init.ok);
    EXPECT_EQ(init.message, "Refusing to terminate the init process (1).");
    const Reply kernel = helper.call(Request::terminateProcess(0, 4242));
    EXPECT_FALSE(kernel.ok);
    EXPECT_EQ(kernel.message, "Refusing to terminate kernel thread 4242.");
    EXPECT_EQ(log.count("[ERROR] [Daemon] terminateProcess failed for pid=4242: Refusing to "
                        "terminate kernel thread 4242."),
              1u);
    // An ordinary process goes on to the terminator.
    EXPECT_TRUE(helper.call(Request::terminateProcess(0, 4243)).ok);
    EXPECT_EQ(recording->pids(), std::vector<std::int32_t>{4243});
}

TEST(BatteryMetricsService, TheTerminatorsOwnRefusalsReachTheCaller) {
    LogCapture log;
    Helper helper(std::make_shared<FakeShellRunner>());
    const Reply zero = helper.call(Request::terminateProcess(0, 0));
    EXPECT_FALSE(zero.ok);
    EXPECT_EQ(zero.message, "Invalid PID 0.");
    EXPECT_EQ(log.count("[INFO] [Daemon] terminateProcess request received: pid=0"), 1u);
    EXPECT_EQ(log.count("[ERROR] [Daemon] terminateProcess failed for pid=0: Invalid PID 0."), 1u);
    const Reply self = helper.call(Request::terminateProcess(0, ::getpid()));
    EXPECT_FALSE(self.ok);
    EXPECT_EQ(self.message,
              fmt::format("Refusing to terminate the current process ({}).", ::getpid()));
}

// A runner whose switch command waits until the test lets it finish.
class SlowRunner final : public ShellRunning {
public:
    ShellResult run(const std::string&, const std::vector<std::string>& arguments) const override {
        if (arguments == kRead) {
            return exited(0, "lowpowermode 1\n");
        }
        std::unique_lock lock(mutex_);
        started_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return exited(0, "");
    }
    void waitUntilStarted() const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kWait, [&] { return started_; });
    }
    void release() const {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool started_ = false;
    mutable bool released_ = false;
};

TEST(BatteryMetricsService, ASecondConnectionIsServedWhileTheFirstWaitsForPmset) {
    auto runner = std::make_shared<SlowRunner>();
    Helper helper(runner);
    auto slow = std::async(std::launch::async,
                           [&] { return helper.call(Request::setLowPowerMode(0, true)); });
    runner->waitUntilStarted();
    ipc::ClientConnection second(helper.path);
    EXPECT_TRUE(second.sendAndWait(Request::ping(0), kWait).ok);
    EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
    runner->release();
    EXPECT_TRUE(slow.get().ok);
}

TEST(KernelThreadProbe, ReadsTheFlagAfterTheLastParenthesis) {
    EXPECT_TRUE(KernelThreadProbe::parseKernelThreadFlag(
        "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 1"));
    EXPECT_FALSE(KernelThreadProbe::parseKernelThreadFlag(
        "77 (a) b) S 1 77 77 0 -1 4194560 10 0 0 0 1 1 0 0 20 0 1 0 5"));
    EXPECT_TRUE(
        KernelThreadProbe::parseKernelThreadFlag("78 (x) 2097152) I 2 0 0 0 -1 2097152 0 0"));
    EXPECT_FALSE(KernelThreadProbe::parseKernelThreadFlag("garbage"));
    EXPECT_FALSE(KernelThreadProbe::parseKernelThreadFlag("5 (x) S 1 2 3"));
    EXPECT_FALSE(KernelThreadProbe::parseKernelThreadFlag("5 (x) S 1 2 3 4 5 -2097152"));
    EXPECT_FALSE(KernelThreadProbe().isKernelThread(::getpid()));
    EXPECT_FALSE(KernelThreadProbe().isKernelThread(0));
    EXPECT_FALSE(KernelThreadProbe("/nonexistent").isKernelThread(2));
}

} // namespace
} // namespace voltaro
