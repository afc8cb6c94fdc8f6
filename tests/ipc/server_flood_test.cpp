// Another local user flooding the helper's socket must not slow root and the administrators
// down: the queue is short, a user past its share is refused before any account lookup, and
// membership answers are kept.
#include "ipc/framing.h"
#include "ipc/listening_socket.h"
#include "ipc/log_capture.h"
#include "ipc/message.h"
#include "ipc/server.h"
#include "ipc/socket_test_support.h"
#include "support/other_user.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace voltaro::ipc {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// Two tests run a real server on a Unix socket with stub collaborators that accept each peer and
// answer pings with true, so refusals and delays come from the server. The first fills one user's
// share from inside the test process and compares authorizer call counts. The second times pings
// as root, then forks one child that floods and another that pings as an administrator. Children
// hand their results back through pipes, and closing the stop pipe ends the flood. The helpers
// between the tests keep to system calls because forked children run them too.
class PingService final : public BatteryMetricsXPCProtocol {
public:
    void ping(PingReply reply) override { reply(true); }
    void setLowPowerMode(bool, ResultReply reply) override { reply(false, "unused"); }
    void terminateProcess(std::int32_t, std::uint64_t, ResultReply reply) override {
        reply(false, "unused");
    }
};

class AcceptAll final : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(const PeerCredentials&) override { return true; }
};

// Approves each peer, so its count alone tells a refusal made before the lookup from one made
// after it.
class CountingAuthorizer final : public PeerAuthorizer {
public:
    bool isAuthorized(const PeerCredentials&) const override {
        ++calls;
        return true;
    }
    // Mutable because isAuthorized is const, atomic so the test can read it while the server is
    // calling.
    mutable std::atomic<int> calls{0};
};

TEST(IpcServerFlood, AUserPastItsShareIsRefusedWithoutALookup) {
    testing::LogCapture log;
    TempFolder folder;
    const auto path = folder.file("helper.sock");
    PingService service;
    AcceptAll delegate;
    CountingAuthorizer authorizer;
    ServerLimits limits;
    limits.connectionsPerUser = 2;
    // Long timeouts keep the held connections from being closed as idle, which would give the user
    // room again.
    limits.frameTimeout = 30s;
    limits.idleTimeout = 30s;
    Server server(bindListeningSocket(path, 0600), delegate, service, authorizer, limits);
    server.resume();
    std::vector<UniqueFd> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(testing::connectRaw(path));
        // connect succeeds as soon as the connection is queued; only a reply shows that the server
        // has taken it in and authorized it.
        ASSERT_TRUE(writeFrame(held.back().get(), encodeRequest(Request::ping(1))));
        ASSERT_EQ(readFrame(held.back().get(), FrameTimeouts{10s, 10s}).status, FrameStatus::frame);
    }
    ASSERT_EQ(authorizer.calls.load(), 2);
    for (int i = 0; i < 5; ++i) {
        UniqueFd refused = testing::connectRaw(path);
        std::string received;
        // Waiting for the close means the server has dealt with this connection before the calls
        // are counted again.
        EXPECT_EQ(testing::drainUntilClosed(refused.get(), received), testing::DrainEnd::closed);
    }
    EXPECT_EQ(authorizer.calls.load(), 2);
    server.stop();
}

// For example, 2 s and 500000 ns give 2000500. The clock ignores changes to the wall time.
std::int64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// send may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL turns
// a closed peer into an error instead of a fatal SIGPIPE.
bool sendAllBytes(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// End of file before `size` bytes counts as failure, as does a receive timeout on the socket.
bool readAllBytes(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One ping on a new connection, in system calls only (it also runs in forked children): the
// microseconds from connect to the reply, or -1 when it was not answered true.
std::int64_t timedPing(const sockaddr_un& address, const std::string& frame) {
    const std::int64_t start = monotonicMicroseconds();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Bounds each read at 10 s, so an unanswered ping becomes -1 instead of a hang.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char reply[512];
    unsigned char header[4];
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              sendAllBytes(fd, frame.data(), frame.size()) &&
              readAllBytes(fd, reinterpret_cast<char*>(header), sizeof header);
    if (ok) {
        // The length is big-endian: header bytes 0, 0, 1, 4 mean 260.
        const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                   (std::size_t{header[2]} << 8) | header[3];
        // Strictly less, so at most 511 bytes are read and the terminator still fits.
        ok = length < sizeof reply && readAllBytes(fd, reply, length);
        if (ok) {
            reply[length] = '\0';
            ok = std::strstr(reply, "\"ok\":true") != nullptr;
        }
    }
    ::close(fd);
    return ok ? monotonicMicroseconds() - start : -1;
}

// Drops to `uid`/`gid` in a child; the child may only make system calls (the parent has
// threads). Returns the child's pid.
template <typename Body> pid_t forkAs(uid_t uid, gid_t gid, Body body) {
    // The body's result becomes the exit code through _exit, which skips the destructors of the
    // server and folder copied from the parent.
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    // The user id goes last: once it is no longer root, the process may not change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        ::_exit(2);
    }
    ::_exit(body());
}

// A child killed by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
int exitCode(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sorts its own copy and needs at least one value. With 15 timings it takes index 7, the eighth
// smallest.
double medianMilliseconds(std::vector<std::int64_t> micros) {
    std::sort(micros.begin(), micros.end());
    return static_cast<double>(micros[micros.size() / 2]) / 1000.0;
}

// As `nobody`: connections as fast as the queue takes them, each new one closing the one opened
// 32 before (so the helper serves and refuses, and some stay open), until `stop` closes.
int flood(const sockaddr_un& address, int stop, int report) {
    constexpr int kRing = 32;
    int ring[kRing];
    std::fill(std::begin(ring), std::end(ring), -1);
    std::int64_t connected = 0;
    const std::int64_t deadline = monotonicMicroseconds() + 120 * 1000000LL;
    for (std::int64_t i = 0; monotonicMicroseconds() < deadline; ++i) {
        // Every 64th round looks at the stop pipe without waiting. Closing its last write end
        // raises a hangup, which poll reports without being asked.
        if (i % 64 == 0) {
            pollfd watched{stop, POLLIN, 0};
            if (::poll(&watched, 1, 0) > 0) {
                break;
            }
        }
        // Round 32 comes back to slot 0 and closes what round 0 opened.
        int& slot = ring[i % kRing];
        if (slot >= 0) {
            ::close(slot);
            slot = -1;
        }
        // Non-blocking, so a full queue fails the connect at once and the loop tries again; such
        // attempts are not counted.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return 3;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            slot = fd;
            ++connected;
        } else {
            ::close(fd);
        }
    }
    [[maybe_unused]] const auto written = ::write(report, &connected, sizeof connected);
    return 0;
}

// Measured under AddressSanitizer on two processors the medians are a few milliseconds; the
// bounds below are far wider, so a loaded machine cannot fail them.
TEST(IpcServerFlood, RootAndAnAdministratorStayFastWhileAStrangerFloods) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as other users needs root";
    }
    testing::LogCapture log;
    TempFolder folder;
    // Other users must be able to pass through the folder as well as write to the socket, hence
    // 0666 below.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const auto path = folder.file("helper.sock");
    PingService service;
    AcceptAll delegate;
    // The administrators are group 0 here, so a user running with it is one; "nobody" is not.
    const AdministratorsAuthorizer authorizer({"root"});
    // No limits are passed, so the server's defaults are what is measured.
    Server server(bindListeningSocket(path, 0666), delegate, service, authorizer);
    server.resume();

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Encoded once before any fork, so the children need not allocate for it.
    const std::string frame = encodeFrame(encodeRequest(Request::ping(7)));
    constexpr int kPings = 15;

    std::vector<std::int64_t> idle;
    for (int i = 0; i < kPings; ++i) {
        idle.push_back(timedPing(address, frame));
        ASSERT_GE(idle.back(), 0);
    }

    int stop[2];
    int report[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // The child closes its own copy of the stop pipe's write end, or it would never see the
    // hangup.
    const pid_t flooder = forkAs(testing::kNobody, testing::kNobody, [&] {
        ::close(stop[1]);
        ::close(report[0]);
        return flood(address, stop[0], report[1]);
    });
    ::close(stop[0]);
    ::close(report[1]);
    // Let the flood fill the queue first.
    std::this_thread::sleep_for(200ms);

    std::vector<std::int64_t> root;
    for (int i = 0; i < kPings; ++i) {
        // A failed ping is only recorded here; the check waits until both children have been
        // stopped and reaped.
        root.push_back(timedPing(address, frame));
    }
    // The administrator, in a child of its own: its timings come back through a pipe.
    int timings[2];
    ASSERT_EQ(::pipe2(timings, O_CLOEXEC), 0);
    // Allocated before the fork. The child fills its own copy, so the parent's stays at -1 until
    // the pipe is read.
    std::vector<std::int64_t> admin(kPings, -1);
    const pid_t administrator = forkAs(testing::kAnotherUser, 0, [&] {
        ::close(timings[0]);
        for (auto& took : admin) {
            took = timedPing(address, frame);
        }
        const auto bytes = admin.size() * sizeof admin[0];
        return ::write(timings[1], admin.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 4;
    });
    ::close(timings[1]);
    const auto bytes = admin.size() * sizeof admin[0];
    EXPECT_TRUE(readAllBytes(timings[0], reinterpret_cast<char*>(admin.data()), bytes));
    ::close(timings[0]);
    // The administrator also inherited the stop pipe's write end, so it must have exited before
    // the close below can end the flood.
    EXPECT_EQ(exitCode(administrator), 0);

    ::close(stop[1]);
    std::int64_t floodConnections = 0;
    // The flooder writes its count only after leaving its loop, so this read has to follow the
    // close of the stop pipe.
    EXPECT_TRUE(readAllBytes(report[0], reinterpret_cast<char*>(&floodConnections),
                             sizeof floodConnections));
    ::close(report[0]);
    EXPECT_EQ(exitCode(flooder), 0);

    // Checked before the medians, because -1 sorts first and would make them look faster.
    for (const auto* pings : {&root, &admin}) {
        EXPECT_EQ(std::count(pings->begin(), pings->end(), -1), 0) << "unanswered pings";
    }
    const double idleMedian = medianMilliseconds(idle);
    const double rootMedian = medianMilliseconds(root);
    const double adminMedian = medianMilliseconds(admin);
    std::printf("[ measured ] ping median: idle %.2f ms; under a flood of %lld connections: root "
                "%.2f ms (slowest %.2f), administrator %.2f ms (slowest %.2f)\n",
                idleMedian, static_cast<long long>(floodConnections), rootMedian,
                static_cast<double>(*std::max_element(root.begin(), root.end())) / 1000.0,
                adminMedian,
                static_cast<double>(*std::max_element(admin.begin(), admin.end())) / 1000.0);
    // Shows that a flood really took place; without one the time bounds would prove nothing.
    EXPECT_GT(floodConnections, kPings);
    EXPECT_LT(rootMedian, 1000.0);
    EXPECT_LT(adminMedian, 1000.0);

    // The helper is still up and serving.
    EXPECT_GE(timedPing(address, frame), 0);
    server.stop();
}

} // namespace
} // namespace voltaro::ipc
