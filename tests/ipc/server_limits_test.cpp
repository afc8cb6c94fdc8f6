// The helper's availability must not depend on what other local users do: connections are capped
// per user and for unauthorized peers, a peer that stalls is closed, and a flood of another
// user's connections keeps root and the administrators waiting only briefly.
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
#include <fmt/format.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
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
using testing::LogCapture;
using testing::TempFolder;

class PingService final : public BatteryMetricsXPCProtocol {
public:
    void ping(PingReply reply) override { reply(true); }
    void setLowPowerMode(bool, ResultReply reply) override { reply(false, "unused"); }
    void terminateProcess(std::int32_t, std::uint64_t, ResultReply reply) override {
        reply(false, "unused");
    }
};

class AcceptEveryConnection final : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(const PeerCredentials&) override { return true; }
};

// Every connection here comes from this process, so who counts as authorized is switched by
// the test.
class SwitchedAuthorizer final : public PeerAuthorizer {
public:
    bool isAuthorized(const PeerCredentials&) const override {
        ++calls;
        return authorized.load();
    }
    std::atomic<bool> authorized{true};
    mutable std::atomic<int> calls{0};
};

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

struct LimitedServer {
    explicit LimitedServer(ServerLimits limits) {
        path = folder.file("helper.sock");
        server = std::make_unique<Server>(bindListeningSocket(path, 0600), delegate, service,
                                          authorizer, limits);
        server->resume();
    }
    ~LimitedServer() { server->stop(); }

    // A raw connection the server has taken in (or refused) before this returns.
    UniqueFd connectCounted() {
        const auto before = server->connectionCount();
        UniqueFd fd = testing::connectRaw(path);
        eventually([&] { return server->connectionCount() > before || isClosed(fd.get()); });
        return fd;
    }

    static bool isClosed(int fd) {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    TempFolder folder;
    std::string path;
    PingService service;
    AcceptEveryConnection delegate;
    SwitchedAuthorizer authorizer;
    std::unique_ptr<Server> server;
};

// Sends one ping on `fd` and tells whether it was answered true.
bool pinged(int fd) {
    if (!writeFrame(fd, encodeRequest(Request::ping(5)))) {
        return false;
    }
    const FrameReadResult frame = readFrame(fd, FrameTimeouts{10s, 10s});
    return frame.status == FrameStatus::frame && decodeReply(frame.payload).ok;
}

ServerLimits roomyLimits() {
    ServerLimits limits;
    limits.frameTimeout = 30s;
    limits.idleTimeout = 30s;
    return limits;
}

TEST(IpcServerLimits, AUserPastItsCapIsClosedAtOnceAndGetsRoomBackWhenOneEnds) {
    LogCapture log;
    auto limits = roomyLimits();
    limits.connectionsPerUser = 3;
    LimitedServer s(limits);
    std::vector<UniqueFd> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(s.connectCounted());
    }
    ASSERT_EQ(s.server->connectionCount(), 3u);
    ASSERT_EQ(s.authorizer.calls.load(), 3);
    UniqueFd extra = s.connectCounted();
    std::string received;
    EXPECT_EQ(testing::drainUntilClosed(extra.get(), received), testing::DrainEnd::closed);
    EXPECT_EQ(received, "");
    EXPECT_EQ(s.server->connectionCount(), 3u);
    // Refused before the authorizer was asked: a flood past the cap costs no account lookups.
    EXPECT_EQ(s.authorizer.calls.load(), 3);
    EXPECT_EQ(log.matching("[WARN] [Daemon] Refusing a connection from uid ").size(), 1u);

    held.pop_back();
    ASSERT_TRUE(eventually([&] { return s.server->connectionCount() == 2; }));
    UniqueFd again = s.connectCounted();
    EXPECT_TRUE(pinged(again.get()));
}

TEST(IpcServerLimits, UnauthorizedPeersCannotTakeTheAdministratorsRoom) {
    LogCapture log;
    auto limits = roomyLimits();
    limits.connectionsPerUser = 100;
    limits.unauthorizedConnections = 2;
    limits.connections = 4;
    LimitedServer s(limits);

    s.authorizer.authorized = false;
    std::vector<UniqueFd> strangers;
    for (int i = 0; i < 2; ++i) {
        strangers.push_back(s.connectCounted());
    }
    ASSERT_EQ(s.server->connectionCount(), 2u);
    UniqueFd third = s.connectCounted();
    std::string received;
    EXPECT_EQ(testing::drainUntilClosed(third.get(), received), testing::DrainEnd::closed);

    s.authorizer.authorized = true;
    UniqueFd admin1 = s.connectCounted();
    UniqueFd admin2 = s.connectCounted();
    EXPECT_TRUE(pinged(admin1.get()));
    EXPECT_TRUE(pinged(admin2.get()));
    // The total cap holds for everyone.
    UniqueFd fifth = s.connectCounted();
    EXPECT_EQ(testing::drainUntilClosed(fifth.get(), received), testing::DrainEnd::closed);
    // The two refusals came within the log interval: one line, the second held back.
    EXPECT_EQ(log.matching("[WARN] [Daemon] Refusing a connection from uid ").size(), 1u);
}

TEST(IpcServerLimits, StalledPeersAreClosed) {
    LogCapture log;
    ServerLimits limits;
    limits.frameTimeout = 300ms;
    limits.idleTimeout = 600ms;
    LimitedServer s(limits);
    const std::string frame = encodeFrame(encodeRequest(Request::ping(1)));
    std::string received;

    // Half a frame: the header only.
    UniqueFd half = s.connectCounted();
    ASSERT_EQ(::send(half.get(), frame.data(), 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(testing::drainUntilClosed(half.get(), received), testing::DrainEnd::closed);

    // A frame trickled a byte at a time, each byte well inside the frame bound: the whole frame
    // must still arrive within it.
    UniqueFd trickle = s.connectCounted();
    bool cutOff = false;
    for (std::size_t i = 0; i < frame.size() && !cutOff; ++i) {
        cutOff = ::send(trickle.get(), frame.data() + i, 1, MSG_NOSIGNAL) != 1;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(cutOff || LimitedServer::isClosed(trickle.get()));

    // Nothing at all: idle past the longer bound.
    UniqueFd idle = s.connectCounted();
    EXPECT_EQ(testing::drainUntilClosed(idle.get(), received), testing::DrainEnd::closed);

    // An unauthorized peer must ask within the frame bound.
    s.authorizer.authorized = false;
    UniqueFd stranger = s.connectCounted();
    EXPECT_EQ(testing::drainUntilClosed(stranger.get(), received), testing::DrainEnd::closed);
    EXPECT_EQ(received, "");

    EXPECT_TRUE(eventually([&] { return s.server->connectionCount() == 0; }));
    // The stalled frames are warnings; silence (the stranger's too) is an ordinary end.
    EXPECT_EQ(log.matching("[WARN] [Daemon] Closing connection from pid ").size(), 2u);
    EXPECT_EQ(log.matching("[INFO] [Daemon] Closing connection from pid ").size(), 2u);
}

TEST(IpcServerLimits, APeerThatNeverReadsItsRepliesIsClosed) {
    ServerLimits limits;
    limits.sendTimeout = 300ms;
    LimitedServer s(limits);
    UniqueFd greedy = s.connectCounted();
    // Requests pile up replies the peer never takes; once its buffers are full the server's
    // write times out and the connection ends, which fails these writes too.
    const std::string frame = encodeFrame(encodeRequest(Request::ping(1)));
    std::thread writer([&] {
        timeval timeout{20, 0};
        ::setsockopt(greedy.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        while (::send(greedy.get(), frame.data(), frame.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    EXPECT_TRUE(eventually([&] { return s.server->connectionCount() == 0; }));
    ::shutdown(greedy.get(), SHUT_RDWR);
    writer.join();
}

TEST(IpcServerLimits, AFloodOfRefusedPeersWritesSummaryLinesNotOneLineEach) {
    LogCapture log;
    auto limits = roomyLimits();
    limits.connectionsPerUser = 1000;
    limits.unauthorizedConnections = 1000;
    limits.connections = 1000;
    limits.logInterval = 10s;
    limits.logBurst = 3;
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    limits.clock = [now] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load()));
    };
    LimitedServer s(limits);
    s.authorizer.authorized = false;

    // What any local user can do: ask, or send garbage, over and over.
    const auto ask = [&] {
        UniqueFd fd = testing::connectRaw(s.path);
        ASSERT_TRUE(writeFrame(fd.get(), encodeRequest(Request::ping(1))));
        const FrameReadResult reply = readFrame(fd.get(), FrameTimeouts{10s, 10s});
        ASSERT_EQ(reply.status, FrameStatus::frame);
        EXPECT_EQ(decodeReply(reply.payload).message, "Not authorized.");
    };
    const auto garble = [&] {
        UniqueFd fd = testing::connectRaw(s.path);
        ASSERT_TRUE(writeFrame(fd.get(), "not json"));
        std::string received;
        EXPECT_EQ(testing::drainUntilClosed(fd.get(), received), testing::DrainEnd::closed);
    };
    constexpr std::size_t kEach = 40;
    for (std::size_t i = 0; i < kEach; ++i) {
        ask();
        garble();
    }
    ASSERT_TRUE(eventually([&] { return s.server->connectionCount() == 0; }));
    const std::string refused = "[WARN] [Daemon] Refusing requests from uid ";
    const std::string closing = "[WARN] [Daemon] Closing connection from pid ";
    EXPECT_EQ(log.matching(refused).size(), 3u);
    EXPECT_EQ(log.matching(closing).size(), 3u);

    // The next interval's first line of each kind says how many were held back.
    now->store(10);
    garble();
    ASSERT_TRUE(eventually([&] { return s.server->connectionCount() == 0; }));
    const auto refusedLines = log.matching(refused);
    const auto closingLines = log.matching(closing);
    ASSERT_EQ(refusedLines.size(), 4u);
    ASSERT_EQ(closingLines.size(), 4u);
    EXPECT_TRUE(refusedLines.back().ends_with(
        fmt::format(" {} more like this were held back since the last report.", 2 * kEach - 3)))
        << refusedLines.back();
    EXPECT_TRUE(closingLines.back().ends_with(
        fmt::format(" {} more like this were held back since the last report.", kEach - 3)))
        << closingLines.back();
}

std::int64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Repeats `step` (a send or read of the bytes after the first `done`) until `size` went through.
template <typename Step> bool allBytes(std::size_t size, Step step) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool sendAllBytes(int fd, const char* data, std::size_t size) {
    return allBytes(
        size, [&](std::size_t done) { return ::send(fd, data + done, size - done, MSG_NOSIGNAL); });
}

bool readAllBytes(int fd, char* data, std::size_t size) {
    return allBytes(size, [&](std::size_t done) { return ::read(fd, data + done, size - done); });
}

// One ping on a new connection, in system calls only (it also runs in forked children): the
// microseconds from connect to the reply, or -1 when it was not answered true.
std::int64_t timedPing(const sockaddr_un& address, const std::string& frame) {
    const std::int64_t start = monotonicMicroseconds();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char reply[512];
    unsigned char header[4];
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              sendAllBytes(fd, frame.data(), frame.size()) &&
              readAllBytes(fd, reinterpret_cast<char*>(header), sizeof header);
    if (ok) {
        const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                   (std::size_t{header[2]} << 8) | header[3];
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
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        ::_exit(2);
    }
    ::_exit(body());
}

int exitCode(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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
        if (i % 64 == 0) {
            pollfd watched{stop, POLLIN, 0};
            if (::poll(&watched, 1, 0) > 0) {
                break;
            }
        }
        int& slot = ring[i % kRing];
        if (slot >= 0) {
            ::close(slot);
            slot = -1;
        }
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
TEST(IpcServerLimits, RootAndAnAdministratorStayFastWhileAStrangerFloods) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as other users needs root";
    }
    testing::LogCapture log;
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const auto path = folder.file("helper.sock");
    PingService service;
    AcceptEveryConnection delegate;
    // The administrators are group 0 here, so a user running with it is one; "nobody" is not.
    const AdministratorsAuthorizer authorizer({"root"});
    Server server(bindListeningSocket(path, 0666), delegate, service, authorizer);
    server.resume();

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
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
        root.push_back(timedPing(address, frame));
    }
    // The administrator, in a child of its own: its timings come back through a pipe.
    int timings[2];
    ASSERT_EQ(::pipe2(timings, O_CLOEXEC), 0);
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
    EXPECT_EQ(exitCode(administrator), 0);

    ::close(stop[1]);
    std::int64_t floodConnections = 0;
    EXPECT_TRUE(readAllBytes(report[0], reinterpret_cast<char*>(&floodConnections),
                             sizeof floodConnections));
    ::close(report[0]);
    EXPECT_EQ(exitCode(flooder), 0);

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
    EXPECT_GT(floodConnections, kPings);
    EXPECT_LT(rootMedian, 1000.0);
    EXPECT_LT(adminMedian, 1000.0);

    // The helper is still up and serving.
    EXPECT_GE(timedPing(address, frame), 0);
    server.stop();
}

} // namespace
} // namespace voltaro::ipc
