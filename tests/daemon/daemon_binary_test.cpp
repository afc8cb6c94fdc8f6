// Runs the built VoltaroDaemon the way systemd starts it: a listening socket as descriptor 3 with
// LISTEN_PID and LISTEN_FDS naming the helper.
#include "collectors/process_cpu_reader.h"
#include "collectors/process_terminator.h"
#include "ipc/client_connection.h"
#include "ipc/framing.h"
#include "ipc/helper_energy_counters.h"
#include "ipc/listening_socket.h"
#include "ipc/message.h"
#include "ipc/socket_test_support.h"
#include "platform/process_table.h"
#include "sampling/sampling_coordinator.h"
#include "sampling/snapshot_history_writer.h"
#include "sampling/xpc_battery_metrics_client.h"
#include "support/sys_tree_copy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace voltaro {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// $VOLTARO_TEST_BINARY_DIR/bin/VoltaroDaemon; without the variable, the build tree this test
// program lives in (<build>/tests/daemon_tests).
std::string daemonBinary() {
    if (const char* dir = std::getenv("VOLTARO_TEST_BINARY_DIR"); dir != nullptr && *dir != 0) {
        return std::string(dir) + "/bin/VoltaroDaemon";
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string()
              : (self.parent_path().parent_path() / "bin" / "VoltaroDaemon").string();
}

// Writes the decimal `value` into `out` (at least 12 bytes) without allocating; fork-safe.
void formatPid(pid_t value, char* out) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < 11);
    for (int i = 0; i < count; ++i) {
        out[i] = digits[count - 1 - i];
    }
    out[count] = '\0';
}

// The helper as a child process, serving `listening` as descriptor 3.
class RunningDaemon {
public:
    RunningDaemon(const std::string& binary, int listening, const std::string& errorFile,
                  const std::vector<std::string>& extraVariables = {}) {
        // Everything the child needs is prepared here: after fork it may only make system calls.
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable(*entry);
            if (variable.rfind("LISTEN_", 0) != 0 && variable.rfind("VTR_", 0) != 0) {
                variables.push_back(variable);
            }
        }
        variables.push_back("LISTEN_FDS=1");
        // The helper must not write to the machine's shared log while tested.
        variables.push_back("VTR_LOG_DISABLED=1");
        variables.insert(variables.end(), extraVariables.begin(), extraVariables.end());
        std::vector<char*> envp;
        for (auto& variable : variables) {
            envp.push_back(variable.data());
        }
        char listenPid[32] = "LISTEN_PID=";
        envp.push_back(listenPid);
        envp.push_back(nullptr);
        std::string program = binary;
        char* argv[] = {program.data(), nullptr};
        const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

        pid_ = ::fork();
        if (pid_ == 0) {
            formatPid(::getpid(), listenPid + 11);
            if (listening == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else if (::dup2(listening, 3) != 3) {
                ::_exit(126);
            }
            if (err >= 0) {
                ::dup2(err, STDERR_FILENO);
            }
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        if (err >= 0) {
            ::close(err);
        }
    }
    ~RunningDaemon() { stop(); }

    pid_t pid() const { return pid_; }
    // Ends the helper as systemd would and returns its wait status.
    int stop() {
        if (pid_ <= 0) {
            return status_;
        }
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// Sends one request (a ping by default) as the unprivileged `nobody` from a child process;
// returns the raw bytes the helper answered, or an empty string.
std::string pingAsNobody(const std::string& socketPath,
                         const ipc::Request& request = ipc::Request::ping(9)) {
    const std::string frame = ipc::encodeFrame(ipc::encodeRequest(request));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
            ::getuid() != 65534) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(3);
        }
        timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size())) {
            ::_exit(4);
        }
        char buffer[512];
        ssize_t total = 0;
        while (total < static_cast<ssize_t>(sizeof buffer)) {
            const ssize_t n = ::read(fd, buffer + total, sizeof buffer - total);
            if (n <= 0) {
                break;
            }
            total += n;
            if (total >= 4) {
                const auto* p = reinterpret_cast<const unsigned char*>(buffer);
                const ssize_t size = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
                if (total >= 4 + size) {
                    break;
                }
            }
        }
        [[maybe_unused]] auto w = ::write(out[1], buffer, static_cast<std::size_t>(total));
        ::_exit(0);
    }
    ::close(out[1]);
    std::string received;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return received;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DaemonBinary : public ::testing::Test {
protected:
    void SetUp() override {
        binary_ = daemonBinary();
        // A missing binary is a failure: the build must produce it.
        ASSERT_FALSE(binary_.empty()) << "cannot tell where the helper binary is";
        ASSERT_EQ(::access(binary_.c_str(), X_OK), 0) << "no helper binary at " << binary_;
        // Others may pass through the folder to reach the socket, as in /run.
        ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
        socketPath_ = folder_.file("helper.sock");
        listening_ = ipc::bindListeningSocket(socketPath_, 0666);
        // systemd hands its listening sockets over non-blocking.
        ASSERT_EQ(
            ::fcntl(listening_.get(), F_SETFL, ::fcntl(listening_.get(), F_GETFL) | O_NONBLOCK), 0);
        errorFile_ = folder_.file("helper.err");
    }

    // The helper's standard error must show no sanitizer report.
    void expectCleanErrorOutput() {
        const std::string errors = fileText(errorFile_);
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    }

    std::string binary_;
    TempFolder folder_;
    std::string socketPath_;
    UniqueFd listening_;
    std::string errorFile_;
};

TEST_F(DaemonBinary, AnswersAPingOnTheSocketSystemdPasses) {
    RunningDaemon daemon(binary_, listening_.get(), errorFile_);
    ASSERT_GT(daemon.pid(), 0);
    ipc::ClientConnection client(socketPath_);
    // Generous: a sanitized build starts slowly on a busy machine.
    const ipc::Reply reply = client.sendAndWait(ipc::Request::ping(0), 30s);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.message, std::nullopt);
    // The helper's own request path also works: pid 0 is refused by the terminator.
    const ipc::Reply refused = client.sendAndWait(ipc::Request::terminateProcess(0, 0, 0), 30s);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, std::optional<std::string>("Invalid PID 0."));
    client.invalidate();
    const int status = daemon.stop();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    expectCleanErrorOutput();
}

TEST_F(DaemonBinary, RefusesAnUnprivilegedPeer) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    RunningDaemon daemon(binary_, listening_.get(), errorFile_);
    ASSERT_GT(daemon.pid(), 0);
    const std::string received = pingAsNobody(socketPath_);
    ASSERT_GT(received.size(), 4u) << "no reply";
    const ipc::Reply reply = ipc::decodeReply(received.substr(4));
    EXPECT_EQ(reply.id, 9u);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.message, std::optional<std::string>("Not authorized."));
    // Root is still served afterwards.
    ipc::ClientConnection client(socketPath_);
    EXPECT_TRUE(client.sendAndWait(ipc::Request::ping(0), 30s).ok);
    client.invalidate();
    daemon.stop();
    expectCleanErrorOutput();
}

// Threads of a running process.
std::size_t taskCount(pid_t pid) {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

// As `nobody`, in a child process: opens `attempts` connections to the helper, sends half a
// frame (a header announcing 100 bytes, then nothing) on every other one, waits until the helper
// has closed all but `expectedOpen` of them (or 20 s pass), and reports how many stayed open
// through `report`. It then holds them until the write end of `release` is closed.
pid_t holdConnectionsAsNobody(const std::string& socketPath, int attempts, int expectedOpen,
                              const int (&report)[2], const int (&release)[2]) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    // The child may only make system calls: no allocation after fork.
    std::vector<int> fds(static_cast<std::size_t>(attempts), -1);
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    ::close(report[0]);
    ::close(release[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(2);
    }
    for (int i = 0; i < attempts; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(3);
        }
        if (i % 2 == 0) {
            const char halfFrame[4] = {0, 0, 0, 100};
            [[maybe_unused]] auto sent = ::send(fd, halfFrame, sizeof halfFrame, MSG_NOSIGNAL);
        }
        fds[static_cast<std::size_t>(i)] = fd;
    }
    int open = attempts;
    for (int round = 0; round < 2000 && open > expectedOpen; ++round) {
        open = 0;
        for (const int fd : fds) {
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            open += (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? 1 : 0;
        }
        ::usleep(10000);
    }
    [[maybe_unused]] auto w = ::write(report[1], &open, sizeof open);
    char byte;
    [[maybe_unused]] auto r = ::read(release[0], &byte, 1);
    ::_exit(0);
}

TEST_F(DaemonBinary, AnotherUserCannotCrowdOutAnAdministrator) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    RunningDaemon daemon(binary_, listening_.get(), errorFile_);
    ASSERT_GT(daemon.pid(), 0);
    ipc::ClientConnection first(socketPath_);
    ASSERT_TRUE(first.sendAndWait(ipc::Request::ping(0), 30s).ok);
    const std::size_t threadsBefore = taskCount(daemon.pid());

    // More connections than the helper's unit allows it tasks (64), half of them slow frames.
    constexpr int kAttempts = 70;
    constexpr int kPerUser = 8;
    int report[2];
    int release[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t attacker =
        holdConnectionsAsNobody(socketPath_, kAttempts, kPerUser, report, release);
    ::close(report[1]);
    ::close(release[0]);
    int open = -1;
    ASSERT_EQ(::read(report[0], &open, sizeof open), static_cast<ssize_t>(sizeof open));
    ::close(report[0]);

    EXPECT_LE(open, kPerUser);
    EXPECT_LE(taskCount(daemon.pid()), threadsBefore + kPerUser);
    // While the other user holds everything it may, root is answered at once, on the
    // connection it had and on a new one.
    EXPECT_TRUE(first.sendAndWait(ipc::Request::ping(0), 3s).ok);
    ipc::ClientConnection fresh(socketPath_);
    EXPECT_TRUE(fresh.sendAndWait(ipc::Request::ping(0), 3s).ok);

    ::close(release[1]);
    int status = 0;
    ::waitpid(attacker, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "attacker status " << status;
    first.invalidate();
    fresh.invalidate();
    daemon.stop();
    expectCleanErrorOutput();
}

using testing::SysTreeCopy;

constexpr const char* kProfileFile = "firmware/acpi/platform_profile";

TEST_F(DaemonBinary, SwitchesLowPowerModeThroughThePlatformProfile) {
    struct Case {
        const char* name;
        const char* fixture;
        bool enabled;
        bool ok;
        std::optional<std::string> message;
        // The profile afterwards.
        const char* profile;
    } cases[] = {
        {"on", "platform-profile", true, true, std::nullopt, "low-power"},
        {"off", "platform-profile-low-power", false, true, std::nullopt, "balanced"},
        {"on, quiet only", "platform-profile-quiet", true, true, std::nullopt, "quiet"},
        {"no profiles", "desktop-no-battery", true, false,
         "This machine has no platform power profiles.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SysTreeCopy tree(c.fixture);
        RunningDaemon daemon(binary_, listening_.get(), errorFile_, {tree.variable()});
        ipc::ClientConnection client(socketPath_);
        const ipc::Reply reply =
            client.sendAndWait(ipc::Request::setLowPowerMode(0, c.enabled), 30s);
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.message, c.message);
        EXPECT_EQ(tree.firstLine(kProfileFile), c.profile);
        client.invalidate();
        daemon.stop();
    }
    expectCleanErrorOutput();
}

TEST_F(DaemonBinary, LowPowerModeRefusesLinksAndStrangersAndReportsAProfileThatSnapsBack) {
    SysTreeCopy tree("platform-profile");
    RunningDaemon daemon(binary_, listening_.get(), errorFile_, {tree.variable()});
    ipc::ClientConnection client(socketPath_);

    // An unprivileged peer is refused before anything is written.
    if (::geteuid() == 0) {
        const std::string received =
            pingAsNobody(socketPath_, ipc::Request::setLowPowerMode(9, true));
        ASSERT_GT(received.size(), 4u) << "no reply";
        EXPECT_EQ(ipc::decodeReply(received.substr(4)).message, "Not authorized.");
        EXPECT_EQ(tree.firstLine(kProfileFile), "balanced");
    }

    // The firmware keeps its profile: written, but "balanced" reads back. A read lease holds the
    // helper's open for writing until the file has been replaced by one that stays balanced.
    const int held = ::open(tree.path(kProfileFile).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const auto previous = ::signal(SIGIO, SIG_IGN);
    if (::fcntl(held, F_SETLEASE, F_RDLCK) == 0) {
        auto pending = std::async(std::launch::async, [&] {
            return client.sendAndWait(ipc::Request::setLowPowerMode(0, true), 30s);
        });
        bool breaking = false;
        for (int i = 0; i < 3000 && !breaking; ++i) {
            breaking = ::fcntl(held, F_GETLEASE) == F_UNLCK;
            if (!breaking) {
                std::this_thread::sleep_for(10ms);
            }
        }
        EXPECT_TRUE(breaking) << "the helper never opened the profile";
        const std::string fresh = tree.path(kProfileFile) + ".new";
        std::ofstream(fresh) << "balanced\n";
        ASSERT_EQ(::rename(fresh.c_str(), tree.path(kProfileFile).c_str()), 0);
        ::fcntl(held, F_SETLEASE, F_UNLCK);
        const ipc::Reply reply = pending.get();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.message,
                  "The platform profile switch completed but the profile remained balanced");
    } else {
        ADD_FAILURE() << "no file lease: " << std::strerror(errno);
    }
    ::signal(SIGIO, previous);
    ::close(held);

    // A link planted in the file's place is never followed.
    const std::string victim = folder_.file("victim");
    std::ofstream(victim) << "keep\n";
    std::filesystem::remove(tree.path(kProfileFile));
    std::filesystem::create_symlink(victim, tree.path(kProfileFile));
    const ipc::Reply linked = client.sendAndWait(ipc::Request::setLowPowerMode(0, true), 30s);
    EXPECT_FALSE(linked.ok);
    EXPECT_EQ(linked.message, "Refusing to write the platform profile: it is a symbolic link.");
    EXPECT_EQ(fileText(victim), "keep\n");

    client.invalidate();
    daemon.stop();
    expectCleanErrorOutput();
}

TEST_F(DaemonBinary, RefusesToStartWithABadActivationDescriptor) {
    // Descriptor 3 is a plain file, not a listening socket.
    const std::string plain = folder_.file("plain");
    std::ofstream(plain) << "x";
    UniqueFd file(::open(plain.c_str(), O_RDONLY | O_CLOEXEC));
    RunningDaemon daemon(binary_, file.get(), errorFile_);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(daemon.pid(), &status, WNOHANG) == daemon.pid()) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), EXIT_FAILURE);
}

} // namespace
} // namespace voltaro

namespace voltaro {
namespace {

// Adds `joules` to a fixture RAPL counter.
void addEnergy(const std::string& path, std::int64_t joules) {
    std::int64_t value = 0;
    std::ifstream(path) >> value;
    std::ofstream(path) << value + joules * 1000000 << "\n";
}

TEST_F(DaemonBinary, AttributionGetsItsCountersThroughTheHelper) {
    SysTreeCopy helperTree("rapl-laptop");
    RunningDaemon daemon(binary_, listening_.get(), errorFile_, {helperTree.variable()});
    ASSERT_GT(daemon.pid(), 0);
    if (::geteuid() == 0) {
        // Another user gets no counters from the helper either.
        const std::string received = pingAsNobody(socketPath_, ipc::Request::readEnergyCounters(9));
        ASSERT_GT(received.size(), 4u) << "no reply";
        const ipc::Reply refused = ipc::decodeReply(received.substr(4));
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.channels, std::nullopt);
    }

    // This program's own /sys has no counters it may read, as for a user on a current kernel.
    auto counters = std::make_unique<ipc::DirectOrHelperEnergyCounters>(
        std::string(VOLTARO_FIXTURES_DIR) + "/sys/desktop-no-battery", socketPath_);
    ASSERT_TRUE(counters->readsThroughHelper());
    ASSERT_TRUE(counters->hasChannels());

    // A process that keeps one core busy.
    const pid_t busy = ::fork();
    if (busy == 0) {
        volatile unsigned spin = 0;
        for (;;) {
            spin = spin + 1u;
        }
    }
    ASSERT_GT(busy, 0);
    SamplingCoordinator coordinator(
        std::make_shared<XPCBatteryMetricsClient>("voltaro.test", socketPath_),
        SamplingCollectors::forLinux(std::move(counters)),
        std::make_shared<SnapshotHistoryWriter>(3600.0, folder_.file("history.sqlite")));
    coordinator.sample(true);
    // 6 J of package energy, 5 J of it in the cores, over about a second.
    addEnergy(helperTree.path("class/powercap/intel-rapl:0/energy_uj"), 6);
    addEnergy(helperTree.path("class/powercap/intel-rapl:0:0/energy_uj"), 5);
    std::this_thread::sleep_for(1200ms);
    const SamplingOutput output = coordinator.sample(true);
    ::kill(busy, SIGKILL);
    ::waitpid(busy, nullptr, 0);

    EXPECT_TRUE(output.powermetricsAvailable());
    EXPECT_GT(output.snapshot.totalDischargeW, 0.0);
    const auto row =
        std::find_if(output.snapshot.processes.begin(), output.snapshot.processes.end(),
                     [&](const auto& process) { return process.pid == busy; });
    ASSERT_NE(row, output.snapshot.processes.end()) << "the busy process has no row";
    EXPECT_GT(row->drainW, 0.0);
    daemon.stop();
    expectCleanErrorOutput();
}

// A direct terminator that may end nothing, as for processes of another user.
class RefusingTerminator : public ProcessTerminating {
public:
    ProcessTerminationResult terminateProcess(std::int32_t) const override {
        return ProcessTerminationResult::failure("Operation not permitted");
    }
    ProcessTerminationResult terminateProcessInstance(std::int32_t, std::uint64_t) const override {
        return ProcessTerminationResult::failure("Operation not permitted");
    }
};

// Starts `program` with `arguments` as the leader of a new session.
pid_t startInOwnSession(const std::string& program, std::vector<std::string> arguments) {
    std::string path = program;
    std::vector<char*> argv{path.data()};
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

// Whether `pid` still runs: present in /proc and not a zombie.
bool running(pid_t pid) {
    const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(DaemonBinary, QuitOnAGroupedRowEndsExactlyItsMembersThroughTheHelper) {
    // Two programs that share a file name, in two folders, as two copies of the shell.
    const std::string first = folder_.file("a");
    const std::string second = folder_.file("b");
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    for (const auto& dir : {first, second}) {
        std::filesystem::copy_file("/bin/sh", dir + "/napper");
        ::chmod((dir + "/napper").c_str(), 0755);
    }
    const std::string napper = first + "/napper";
    // Orphans come back to this process, which reaps them, so an ended member does not linger
    // as a zombie of another parent.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    RunningDaemon daemon(binary_, listening_.get(), errorFile_);
    ASSERT_GT(daemon.pid(), 0);
    // The row: a napper that runs two more of itself, each waiting on a sleep.
    const std::string child = "'" + napper + "' -c 'sleep 600; :'";
    const pid_t leader = startInOwnSession(napper, {"-c", child + " & " + child + " & wait"});
    // Not in the row: the same program in another session, and its namesake from another folder.
    const pid_t otherSession = startInOwnSession(napper, {"-c", "sleep 600; :"});
    const pid_t namesake = startInOwnSession(second + "/napper", {"-c", "sleep 600; :"});
    ASSERT_GT(leader, 0);
    ASSERT_GT(otherSession, 0);
    ASSERT_GT(namesake, 0);
    const auto cleanUp = [&] {
        for (const pid_t session : {leader, otherSession, namesake}) {
            ::kill(-session, SIGKILL);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    };

    // The row's members, as the process reader groups them.
    ProcessCPUReader reader(std::make_shared<LinuxProcessTable>());
    std::vector<std::int32_t> members;
    std::vector<std::int32_t> outsiders;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        members.clear();
        outsiders.clear();
        const ProcessCPUReadout readout = reader.sample(std::nullopt, Date::now());
        for (const auto& group : readout.groups) {
            const bool isRow =
                std::any_of(group.memberProcesses.begin(), group.memberProcesses.end(),
                            [&](const auto& member) { return member.pid == leader; });
            for (const auto& member : group.memberProcesses) {
                if (isRow) {
                    members.push_back(static_cast<std::int32_t>(member.pid));
                } else if (member.pid == otherSession || member.pid == namesake) {
                    outsiders.push_back(static_cast<std::int32_t>(member.pid));
                }
            }
        }
        if (members.size() == 3 && outsiders.size() == 2) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(members.size(), 3u) << "the leader and its two copies make the row";
    ASSERT_EQ(outsiders.size(), 2u);

    // Ending them needs the helper: the direct way is refused for each.
    SamplingCollectors collectors =
        SamplingCollectors::forLinux(std::make_unique<ipc::DirectOrHelperEnergyCounters>(
            std::string(VOLTARO_FIXTURES_DIR) + "/sys/desktop-no-battery", socketPath_));
    collectors.processTerminator = std::make_shared<RefusingTerminator>();
    SamplingCoordinator coordinator(
        std::make_shared<XPCBatteryMetricsClient>("voltaro.test", socketPath_),
        std::move(collectors),
        std::make_shared<SnapshotHistoryWriter>(3600.0, folder_.file("history.sqlite")));
    const ProcessTerminationResult result = coordinator.terminateProcesses(members);
    EXPECT_TRUE(result.succeeded) << result.message.value_or("");

    const auto ended = [&] {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return std::none_of(members.begin(), members.end(),
                            [](std::int32_t pid) { return running(pid); });
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!ended() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    for (const auto pid : members) {
        EXPECT_FALSE(running(pid)) << "member " << pid << " still runs";
    }
    EXPECT_TRUE(running(otherSession)) << "the same program in another session was ended";
    EXPECT_TRUE(running(namesake)) << "the namesake from another folder was ended";
    cleanUp();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    daemon.stop();
    expectCleanErrorOutput();
}

} // namespace
} // namespace voltaro
