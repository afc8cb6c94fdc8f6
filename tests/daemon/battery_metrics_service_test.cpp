/*
 * Drives the daemon's service mostly through a real server and client on a private socket, and
 * compares the replies, the log lines and the effects on files and processes. Helper builds that
 * chain, with the terminator, the /proc root and the /sys root replaceable per test. Requests that
 * change a power profile work on copied fixture trees, while termination is tried on forked
 * children or handed to a recorder that sends no signal. Tests that examine the log create a
 * LogCapture before the Helper, because the service already logs while it is being constructed.
 */
#include "daemon/battery_metrics_service.h"
#include "daemon/daemon_startup.h"
#include "ipc/client_connection.h"
#include "ipc/listening_socket.h"
#include "ipc/log_capture.h"
#include "ipc/socket_test_support.h"
#include "platform/process_table.h"
#include "runtime/runtime_log.h"
#include "support/sys_tree_copy.h"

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
using testing::LogCapture;
using testing::TempFolder;

// The time limit for one reply. It has to cover the slowest request here, ending a process that
// ignores SIGTERM, where the service turns to SIGKILL afterwards.
constexpr auto kWait = 20s;
const std::filesystem::path kFixtures = std::filesystem::path(VOLTARO_FIXTURES_DIR) / "sys";

class QuietLog final : public ::testing::Environment {
public:
    void SetUp() override { LogCapture::installQuiet(); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The initializer of
// this variable does the registration before main() starts the tests; the pointer itself is not
// read.
[[maybe_unused]] ::testing::Environment* const quietLog =
    ::testing::AddGlobalTestEnvironment(new QuietLog);

// Refuses nothing and records which pids it was asked to end.
class RecordingTerminator final : public ProcessTerminating {
public:
    ProcessTerminationResult terminateProcessInstance(std::int32_t pid,
                                                      std::uint64_t) const override {
        // The start time is dropped and the call forwarded, so both entry points end up in the
        // same list.
        return terminateProcess(pid);
    }
    ProcessTerminationResult terminateProcess(std::int32_t pid) const override {
        // The service may call this from a server thread while the test thread reads the list
        // through pids(), hence the lock on both sides.
        std::lock_guard lock(mutex_);
        pids_.push_back(pid);
        return ProcessTerminationResult::success();
    }
    std::vector<std::int32_t> pids() const {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the caller can compare it without holding the
        // mutex.
        return pids_;
    }

private:
    // Mutable because the interface declares its terminate functions const, yet recording has to
    // change the list.
    mutable std::mutex mutex_;
    mutable std::vector<std::int32_t> pids_;
};

// The service behind a real server on a private socket, reached by a real client.
struct Helper {
    // By default processes are real and the /sys root is not, so a test that passes no tree cannot
    // switch the profile of the machine it runs on.
    explicit Helper(std::shared_ptr<const ProcessTerminating> terminator =
                        std::make_shared<DefaultProcessTerminator>(),
                    std::string procRoot = "/proc", std::string sysRoot = "/nonexistent-sys")
        : service(BatteryMetricsService::Dependencies{std::move(terminator), std::move(procRoot),
                                                      std::move(sysRoot)}),
          path(folder.file("helper.sock")),
          server(startListener(service, "com.voltaro.test", ipc::bindListeningSocket(path, 0600),
                               authorizer)),
          client(path) {}
    ~Helper() {
        // The client goes first, then the server stops, and both happen while the service is still
        // alive.
        client.invalidate();
        server->stop();
    }

    Reply call(const Request& request) { return client.sendAndWait(request, kWait); }

    // The declaration order matters. Members are constructed from top to bottom, and server needs
    // the authorizer, service and path above it, while client needs a socket that is already
    // bound. Destruction runs the other way, so the service outlives the server and the folder
    // outlives the socket inside it.
    TempFolder folder;
    ipc::AdministratorsAuthorizer authorizer;
    BatteryMetricsService service;
    std::string path;
    std::unique_ptr<ipc::Server> server;
    ipc::ClientConnection client;
};

TEST(BatteryMetricsService, StartsUpInOrderAndAnswersPing) {
    LogCapture log;
    Helper helper;
    EXPECT_TRUE(helper.call(Request::ping(0)).ok);
    // Comparing the whole list checks the order and also that no other line was logged. The first
    // two lines come from constructing the Helper, the last two from the connection and the ping.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[INFO] [Daemon] BatteryMetricsService initialized.",
                               "[INFO] [Daemon] Starting listener for com.voltaro.test",
                               "[INFO] [Daemon] Accepted XPC connection.",
                               "[INFO] [Daemon] ping received.",
                           }));
    // A second ping, sent after the log comparison because it would add a line of its own. A plain
    // success carries no message at all, not an empty one.
    EXPECT_EQ(helper.call(Request::ping(0)).message, std::nullopt);
}

// The helper runs as root for every user: it changes nothing in a data folder, whatever its
// modes, and its log goes to the journal, never to a file.
TEST(BatteryMetricsService, LeavesEveryDataFolderAsItIs) {
    for (const mode_t folderMode : {0777, 0700}) {
        SCOPED_TRACE(folderMode);
        TempFolder folder;
        const std::string shared = folder.file("Voltaro");
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        // mkdir() applies the umask, so a requested 0777 could come out as 0755. chmod() sets the
        // exact mode.
        ASSERT_EQ(::chmod(shared.c_str(), folderMode), 0);
        const std::string database = shared + "/battery_history.sqlite";
        // The "-shm" file is deliberately not created: if it exists at the end, something opened
        // the database.
        for (const auto& file : {database, database + "-wal"}) {
            std::ofstream(file) << "x";
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        }
        // Constructing the service is the whole action under test; no request is sent.
        BatteryMetricsService service(BatteryMetricsService::Dependencies{
            std::make_shared<RecordingTerminator>(), "/proc", "/sys"});
        const auto mode = [](const std::string& path) {
            struct stat info {};
            ::lstat(path.c_str(), &info);
            // The mask drops the file type and keeps the permission, set-id and sticky bits. The
            // structure starts zeroed, so a failed lstat() gives mode 0 and the comparison fails.
            return info.st_mode & 07777;
        };
        EXPECT_EQ(mode(shared), folderMode);
        EXPECT_EQ(mode(database), 0644U);
        EXPECT_EQ(mode(database + "-wal"), 0644U);
        EXPECT_FALSE(std::filesystem::exists(database + "-shm"));
    }
    const RuntimeLogServices services = RuntimeLog::helperServices();
    EXPECT_EQ(services.sharedLogPath, "");
    EXPECT_FALSE(services.appendToSharedFile);
    EXPECT_TRUE(services.standardError);
}

using testing::SysTreeCopy;

constexpr const char* kProfile = "firmware/acpi/platform_profile";

TEST(BatteryMetricsService, LowPowerModeSwitchesThePlatformProfile) {
    // Turning the mode on selects "low-power" where the tree offers it and "quiet" where it does
    // not. Turning it off selects "balanced".
    struct Case {
        const char* name;
        const char* fixture;
        bool enabled;
        const char* written;
    } cases[] = {
        {"on", "platform-profile", true, "low-power"},
        {"off", "platform-profile-low-power", false, "balanced"},
        {"on where only quiet is offered", "platform-profile-quiet", true, "quiet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The service writes into this tree, so each case starts from a new copy.
        SysTreeCopy tree(c.fixture);
        Helper helper(std::make_shared<RecordingTerminator>(), "/proc", tree.root());
        const Reply reply = helper.call(Request::setLowPowerMode(0, c.enabled));
        EXPECT_TRUE(reply.ok) << reply.message.value_or("");
        EXPECT_EQ(reply.message, std::nullopt);
        EXPECT_EQ(tree.firstLine(kProfile), c.written);
        // Reads the state back through a new PlatformProfile, which takes it from the file. In the
        // third case "quiet" must count as low power mode being on.
        EXPECT_EQ(PlatformProfile(tree.root()).isLowPowerModeEnabled(), c.enabled);
        const auto lines = log.lines();
        // Guards the index below: with fewer than two lines the unsigned subtraction would wrap
        // around. The lines are counted from the end because startup and connection lines come
        // before them.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2],
                  fmt::format("[INFO] [Daemon] setLowPowerMode request received: enabled={}",
                              c.enabled ? "true" : "false"));
        EXPECT_EQ(lines.back(), "[INFO] [Daemon] setLowPowerMode applied successfully.");
    }
}

TEST(BatteryMetricsService, LowPowerModeFailuresAreClear) {
    LogCapture log;
    // No platform profiles at all.
    {
        SysTreeCopy tree("desktop-no-battery");
        Helper helper(std::make_shared<RecordingTerminator>(), "/proc", tree.root());
        const Reply reply = helper.call(Request::setLowPowerMode(0, true));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.message, "This machine has no platform power profiles.");
        EXPECT_EQ(log.count("[ERROR] [Daemon] setLowPowerMode failed: This machine has no "
                            "platform power profiles."),
                  1u);
    }
    // A link in the file's place is never followed.
    {
        SysTreeCopy tree("platform-profile");
        TempFolder elsewhere;
        const std::string victim = elsewhere.file("victim");
        std::ofstream(victim) << "keep\n";
        // create_symlink() fails if the name already exists, so the regular file has to go first.
        std::filesystem::remove(tree.path(kProfile));
        std::filesystem::create_symlink(victim, tree.path(kProfile));
        Helper helper(std::make_shared<RecordingTerminator>(), "/proc", tree.root());
        const Reply reply = helper.call(Request::setLowPowerMode(0, true));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.message, "Refusing to write the platform profile: it is a symbolic link.");
        // The refusal in the reply is not enough; the file behind the link must also still hold
        // its old text.
        std::ifstream in(victim);
        std::string kept;
        std::getline(in, kept);
        EXPECT_EQ(kept, "keep");
    }
    // A FIFO in the file's place (possible under a fixture root) is refused at once instead of
    // holding a helper thread for ever, with or without a reader at its other end.
    for (const bool withReader : {false, true}) {
        SCOPED_TRACE(withReader ? "with a reader" : "without a reader");
        SysTreeCopy tree("platform-profile");
        std::filesystem::remove(tree.path(kProfile));
        ASSERT_EQ(::mkfifo(tree.path(kProfile).c_str(), 0600), 0);
        UniqueFd reader;
        if (withReader) {
            // O_NONBLOCK lets this open return at once, where a plain one would wait for a writer.
            // With a reader present, a non-blocking open for writing succeeds instead of failing
            // with ENXIO, so the refusal has to come from looking at the file type.
            reader = UniqueFd(::open(tree.path(kProfile).c_str(), O_RDONLY | O_NONBLOCK));
            ASSERT_TRUE(reader);
        }
        // Reading must not wait on the FIFO either. It yields no profile, and having no profile
        // counts as low power mode being off.
        EXPECT_EQ(PlatformProfile(tree.root()).current(), std::nullopt);
        EXPECT_FALSE(PlatformProfile(tree.root()).isLowPowerModeEnabled());
        Helper helper(std::make_shared<RecordingTerminator>(), "/proc", tree.root());
        const Reply reply = helper.call(Request::setLowPowerMode(0, true));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.message,
                  "Refusing to write the platform profile: it is not a regular file.");
    }
    // pmset is the macOS power settings tool, which no message may mention here.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("pmset"), std::string::npos) << line;
    }
}

TEST(BatteryMetricsService, WithoutPlatformProfilesTheRealMachineRepliesClearly) {
    // With a real profile present, the call below would switch the power mode of the machine
    // running the tests.
    if (std::filesystem::exists("/sys/firmware/acpi/platform_profile")) {
        GTEST_SKIP() << "this machine has platform profiles";
    }
    BatteryMetricsService service(BatteryMetricsService::Dependencies{
        std::make_shared<RecordingTerminator>(), "/proc", "/sys"});
    // The outer optional tells whether the callback ran, the pair holds its arguments, and the
    // inner optional tells whether there was a message.
    std::optional<std::pair<bool, std::optional<std::string>>> answer;
    service.setLowPowerMode(true, [&](bool ok, std::optional<std::string> message) {
        answer.emplace(ok, std::move(message));
    });
    // Nothing waits here, so the callback must have run before setLowPowerMode() returned.
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first);
    EXPECT_EQ(answer->second, "This machine has no platform power profiles.");
}

// A child process that signals readiness through a pipe, optionally ignoring SIGTERM first.
pid_t startChild(bool ignoreTerm) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // SIGTERM has to be ignored before the byte is written. Otherwise the parent could signal
        // too early and the supposedly stubborn child would die of SIGTERM.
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
    // Blocks until the child is ready. The parent has closed its own write end, so if the child
    // dies early or the fork failed, this read ends with 0 bytes instead of hanging.
    [[maybe_unused]] auto r = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return pid;
}

// The start time a process sample reads for `pid`.
std::uint64_t startTimeOf(pid_t pid) {
    const auto stat = LinuxProcessTable::shared().stat(pid);
    // 0 stands for a process whose entry could not be read.
    return stat ? stat->startTimeTicks : 0;
}

TEST(BatteryMetricsService, TerminatesRealProcesses) {
    LogCapture log;
    Helper helper;

    const pid_t polite = startChild(false);
    ASSERT_GT(polite, 0);
    // The start time goes along with the pid because a pid alone can be reused; together they
    // identify one process.
    const Reply first = helper.call(Request::terminateProcess(0, polite, startTimeOf(polite)));
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.message, std::nullopt);
    int status = 0;
    // The child belongs to this test, so it stays a zombie and keeps its pid until it is reaped
    // here. The wait status then shows which signal ended it.
    ASSERT_EQ(::waitpid(polite, &status, 0), polite);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(
        log.count(fmt::format("[INFO] [Daemon] terminateProcess succeeded for pid={}", polite)),
        1u);

    const pid_t stubborn = startChild(true);
    ASSERT_GT(stubborn, 0);
    const Reply second = helper.call(Request::terminateProcess(0, stubborn, startTimeOf(stubborn)));
    EXPECT_TRUE(second.ok);
    // Needing SIGKILL is still a success, but the reply says so in its message, unlike the polite
    // case above.
    EXPECT_EQ(second.message, fmt::format("Process {} required SIGKILL.", stubborn));
    ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // A process that has already exited and been reaped.
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    // Reaping releases the pid, so the request below names a process that no longer exists. That
    // counts as success, since the process is not running.
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    const Reply third = helper.call(Request::terminateProcess(0, gone, 1));
    EXPECT_TRUE(third.ok);
    EXPECT_EQ(third.message, fmt::format("Process {} is already stopped.", gone));
}

TEST(BatteryMetricsService, APidNowHeldByAnotherProcessIsRefused) {
    LogCapture log;
    Helper helper;
    // The pid the user chose now names a process that started at another time: as after the
    // chosen one exited and its pid was reused.
    const pid_t child = startChild(false);
    ASSERT_GT(child, 0);
    const std::uint64_t started = startTimeOf(child);
    // A start time of 0 would mean the entry was unreadable, and subtracting 1 from it below would
    // wrap to a huge number.
    ASSERT_GT(started, 0u);
    // One tick earlier than the real start time is enough to describe a different process.
    const Reply refused = helper.call(Request::terminateProcess(0, child, started - 1));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message,
              fmt::format("Refusing to terminate process {}: the pid now belongs to another "
                          "process (started at {}, not {}).",
                          child, started, started - 1));
    EXPECT_EQ(log.matching(fmt::format("[ERROR] [Daemon] terminateProcess failed for pid={}: "
                                       "Refusing to terminate process {}: the pid now belongs",
                                       child, child))
                  .size(),
              1u);
    // Not signalled: it still runs, and the right identity ends it.
    int status = 0;
    // With WNOHANG, 0 means the child exists and has not changed state.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
    const Reply ended = helper.call(Request::terminateProcess(0, child, started));
    EXPECT_TRUE(ended.ok) << ended.message.value_or("");
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(BatteryMetricsService, RefusesWhatMustNeverBeSignalled) {
    // A fake /proc: 4242 is a kernel thread, 4243 an ordinary process.
    TempFolder proc;
    // The command name contains spaces and parentheses, so the fields can only be counted from the
    // last ")". The flags are field 9 and the start time is field 22, written as 5000 plus the
    // pid: 4242 gets 9242, which the requests below must match.
    const auto writeStat = [&](int pid, const std::string& flags) {
        std::filesystem::create_directories(proc.file(std::to_string(pid)));
        std::ofstream(proc.file(std::to_string(pid) + "/stat"))
            << pid << " (kworker/0:1 (x)) I 2 0 0 0 -1 " << flags << " 0 0 0 0 0 0 0 0 20 0 1 0 "
            << 5000 + pid << " 0 0\n";
    };
    // The kernel thread flag is the bit worth 2097152. It is set in 69238880 and not in 4194304.
    writeStat(4242, "69238880");
    writeStat(4243, "4194304");
    // This terminator sends no signals, so a real process that happens to have pid 4243 is not
    // affected.
    auto recording = std::make_shared<RecordingTerminator>();
    LogCapture log;
    Helper helper(recording, proc.path());

    // The fake /proc has no entry for pid 1, so this refusal rests on the number alone.
    const Reply init = helper.call(Request::terminateProcess(0, 1, 1));
    EXPECT_FALSE(init.ok);
    EXPECT_EQ(init.message, "Refusing to terminate the init process (1).");
    const Reply kernel = helper.call(Request::terminateProcess(0, 4242, 9242));
    EXPECT_FALSE(kernel.ok);
    EXPECT_EQ(kernel.message, "Refusing to terminate kernel thread 4242.");
    EXPECT_EQ(log.count("[ERROR] [Daemon] terminateProcess failed for pid=4242: Refusing to "
                        "terminate kernel thread 4242."),
              1u);
    // An ordinary process goes on to the terminator.
    EXPECT_TRUE(helper.call(Request::terminateProcess(0, 4243, 9243)).ok);
    // Pids 1 and 4242 are missing from the list, which shows that they were refused before the
    // terminator was asked.
    EXPECT_EQ(recording->pids(), std::vector<std::int32_t>{4243});
}

TEST(BatteryMetricsService, TheTerminatorsOwnRefusalsReachTheCaller) {
    LogCapture log;
    Helper helper;
    const Reply zero = helper.call(Request::terminateProcess(0, 0, 0));
    EXPECT_FALSE(zero.ok);
    EXPECT_EQ(zero.message, "Invalid PID 0.");
    EXPECT_EQ(log.count("[INFO] [Daemon] terminateProcess request received: pid=0"), 1u);
    EXPECT_EQ(log.count("[ERROR] [Daemon] terminateProcess failed for pid=0: Invalid PID 0."), 1u);
    // The server runs inside the test program, so its own pid is also the one that would do the
    // terminating. The start time is the right one, which rules out an identity mismatch as the
    // reason for the refusal.
    const Reply self =
        helper.call(Request::terminateProcess(0, ::getpid(), startTimeOf(::getpid())));
    EXPECT_FALSE(self.ok);
    EXPECT_EQ(self.message,
              fmt::format("Refusing to terminate the current process ({}).", ::getpid()));
}

TEST(KernelThreadProbe, ReadsTheFlagAfterTheLastParenthesis) {
    EXPECT_TRUE(KernelThreadProbe::parseKernelThreadFlag(
        "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 1"));
    // The name here is "a) b". Counting from the first ")" would shift the fields and read the
    // wrong one as flags.
    EXPECT_FALSE(KernelThreadProbe::parseKernelThreadFlag(
        "77 (a) b) S 1 77 77 0 -1 4194560 10 0 0 0 1 1 0 0 20 0 1 0 5"));
    // The flag value also appears inside the name, where it must be ignored; the one after the
    // last ")" decides.
    EXPECT_TRUE(
        KernelThreadProbe::parseKernelThreadFlag("78 (x) 2097152) I 2 0 0 0 -1 2097152 0 0"));
    // Text that cannot be read counts as not being a kernel thread: no parentheses, too few fields
    // to reach the flags, or a negative value there.
    EXPECT_FALSE(KernelThreadProbe::parseKernelThreadFlag("garbage"));
    EXPECT_FALSE(KernelThreadProbe::parseKernelThreadFlag("5 (x) S 1 2 3"));
    EXPECT_FALSE(KernelThreadProbe::parseKernelThreadFlag("5 (x) S 1 2 3 4 5 -2097152"));
    // The same holds for the probe on /proc: this program is an ordinary process, pid 0 has no
    // entry, and a missing root has nothing to read.
    EXPECT_FALSE(KernelThreadProbe().isKernelThread(::getpid()));
    EXPECT_FALSE(KernelThreadProbe().isKernelThread(0));
    EXPECT_FALSE(KernelThreadProbe("/nonexistent").isKernelThread(2));
}

} // namespace
} // namespace voltaro
