// The helper's availability must not depend on what other local users do: connections are capped
// per user and for unauthorized peers, and a peer that stalls is closed.
#include "ipc/framing.h"
#include "ipc/listening_socket.h"
#include "ipc/log_capture.h"
#include "ipc/message.h"
#include "ipc/server.h"
#include "ipc/socket_test_support.h"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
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

class AcceptAll final : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(const PeerCredentials&) override { return true; }
};

// Every connection here comes from this process, so who counts as authorized is switched by
// the test.
class SwitchedAuthorizer final : public PeerAuthorizer {
public:
    bool isAuthorized(const PeerCredentials&) const override { return authorized.load(); }
    std::atomic<bool> authorized{true};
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
    AcceptAll delegate;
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
    UniqueFd extra = s.connectCounted();
    std::string received;
    EXPECT_EQ(testing::drainUntilClosed(extra.get(), received), testing::DrainEnd::closed);
    EXPECT_EQ(received, "");
    EXPECT_EQ(s.server->connectionCount(), 3u);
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

} // namespace
} // namespace voltaro::ipc
