/*
 * Tests the server and its client together over real Unix sockets in temporary folders. Fixture
 * starts a server around a fake service, a recording delegate and a fixed authorizer; tests then
 * talk to it through ClientConnection, or through raw sockets where the exact bytes matter. The
 * fakes are used by the server's threads and the test thread at once, so their records sit behind
 * a mutex or in atomics, while the plain switches must be set before the request or connection
 * that reads them. A test that blocks the service on pid 777 must release it before the server is
 * torn down.
 */
#include "ipc/client_connection.h"
#include "ipc/framing.h"
#include "ipc/listening_socket.h"
#include "ipc/log_capture.h"
#include "ipc/server.h"
#include "ipc/socket_test_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace voltaro::ipc {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempFolder;

// Nothing these tests log reaches the machine.
class QuietLog final : public ::testing::Environment {
public:
    void SetUp() override { LogCapture::installQuiet(); }
};
// Initialising this variable registers the environment before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const quietLog =
    ::testing::AddGlobalTestEnvironment(new QuietLog);

// An upper bound and not a delay: waits end as soon as their condition holds.
constexpr auto kWait = 10s;

// Answers from fixed rules; terminateProcess with pid 777 blocks until released.
class FakeService final : public BatteryMetricsXPCProtocol {
public:
    void ping(PingReply reply) override {
        ++calls;
        reply(true);
    }
    // The reply is called twice to show that only the first call reaches the client. With
    // dropReplies set, the callback is destroyed without having been called.
    void setLowPowerMode(bool enabled, ResultReply reply) override {
        ++calls;
        if (dropReplies) {
            return;
        }
        reply(enabled, enabled ? std::nullopt : std::optional<std::string>("off: " + longText));
        reply(false, std::string("a second reply is ignored"));
    }
    // The reply is ok only for a positive pid, and its message names the pid: 42 gives true and
    // "pid 42", -5 gives false and "pid -5".
    void terminateProcess(std::int32_t pid, std::uint64_t startTime, ResultReply reply) override {
        ++calls;
        lastStartTime = startTime;
        if (pid == 777) {
            std::unique_lock lock(mutex);
            blocked = true;
            changed.notify_all();
            // This wait has no time limit, so a test that sends pid 777 must call release(). Both
            // directions share one condition variable, which is why each side notifies all waiters
            // and checks its own flag.
            changed.wait(lock, [&] { return released; });
        }
        reply(pid > 0, "pid " + std::to_string(pid));
    }

    // Returns once the handler is inside its wait, or after kWait without reporting which of the
    // two happened.
    void waitUntilBlocked() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, kWait, [&] { return blocked; });
    }
    // The flag stays set, so a release that comes before the wait is not lost, and later calls
    // with pid 777 pass straight through.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    // Raised on entry to each method, before any reply, so a count of zero proves that no request
    // reached the service.
    std::atomic<int> calls{0};
    std::atomic<std::uint64_t> lastStartTime{0};
    // Neither atomic nor locked, like longText: set both before sending the request that reads
    // them.
    bool dropReplies = false;
    std::string longText;
    std::mutex mutex;
    std::condition_variable changed;
    bool blocked = false;
    bool released = false;
};

class RecordingDelegate final : public ListenerDelegate {
public:
    // The peer is recorded before the answer is given, so declined peers appear in the list as
    // well.
    bool shouldAcceptNewConnection(const PeerCredentials& peer) override {
        std::lock_guard lock(mutex);
        peers.push_back(peer);
        return accept;
    }
    // Returns a copy made under the lock, so the caller can inspect it while the server keeps
    // adding peers.
    std::vector<PeerCredentials> seen() {
        std::lock_guard lock(mutex);
        return peers;
    }
    std::mutex mutex;
    std::vector<PeerCredentials> peers;
    bool accept = true;
};

class FixedAuthorizer final : public PeerAuthorizer {
public:
    explicit FixedAuthorizer(bool answer) : answer_(answer) {}
    bool isAuthorized(const PeerCredentials&) const override { return answer_; }

private:
    bool answer_;
};

// A server on a fresh socket in a private folder.
struct Fixture {
    // The server is built in the body because it needs the finished path and the other members.
    // Clients may connect as soon as the constructor returns.
    explicit Fixture(bool authorized = true) : authorizer(authorized) {
        path = folder.file("helper.sock");
        server = std::make_unique<Server>(bindListeningSocket(path, 0600), delegate, service,
                                          authorizer);
        server->resume();
    }
    ~Fixture() { server->stop(); }

    TempFolder folder;
    std::string path;
    FakeService service;
    RecordingDelegate delegate;
    FixedAuthorizer authorizer;
    // Declared last and so destroyed first, before the service, delegate and authorizer that were
    // passed to it.
    std::unique_ptr<Server> server;
};

TEST(IpcServer, AnswersEachMethodThroughTheExportedObject) {
    Fixture f;
    ClientConnection client(f.path);
    EXPECT_EQ(client.sendAndWait(Request::ping(0), kWait).ok, true);
    const Reply on = client.sendAndWait(Request::setLowPowerMode(0, true), kWait);
    EXPECT_TRUE(on.ok);
    EXPECT_EQ(on.message, std::nullopt);
    const Reply off = client.sendAndWait(Request::setLowPowerMode(0, false), kWait);
    EXPECT_FALSE(off.ok);
    EXPECT_EQ(off.message, std::optional<std::string>("off: "));
    // The negative pid shows that the sign survives the trip, and that a refusal by the service
    // arrives as an ordinary reply, not as an exception.
    const Reply kill = client.sendAndWait(Request::terminateProcess(0, -5, 7), kWait);
    EXPECT_FALSE(kill.ok);
    EXPECT_EQ(kill.message, std::optional<std::string>("pid -5"));
    // One connection, one delegate call, with our own credentials.
    const auto peers = f.delegate.seen();
    // Four requests were sent, but the delegate is asked per connection. The assertion stops the
    // test before peers[0] could be read from an empty list.
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].pid, ::getpid());
    EXPECT_EQ(peers[0].uid, ::geteuid());
}

// Fifty requests are queued without waiting for replies. Each callback knows its own number i, so
// the text check ties a reply to its request, while the vector records the order of arrival.
TEST(IpcServer, OutstandingRequestsOnOneConnectionAreAnsweredInOrder) {
    Fixture f;
    ClientConnection client(f.path);
    std::mutex mutex;
    std::vector<std::string> replies;
    std::promise<void> allDone;
    constexpr int kCount = 50;
    for (int i = 1; i <= kCount; ++i) {
        client.send(
            Request::terminateProcess(0, i, 7),
            [&, i](Reply reply) {
                std::lock_guard lock(mutex);
                replies.push_back(*reply.message);
                EXPECT_EQ(*reply.message, "pid " + std::to_string(i));
                // True only for the fiftieth reply, so the promise is set once; setting it again
                // would throw. The vector can be read without the lock afterwards, since its last
                // write came before set_value.
                if (replies.size() == kCount) {
                    allDone.set_value();
                }
            },
            [](std::string error) { ADD_FAILURE() << error; });
    }
    ASSERT_EQ(allDone.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(replies.front(), "pid 1");
    EXPECT_EQ(replies.back(), "pid 50");
}

TEST(IpcServer, AnUnauthorizedPeerGetsOneRefusalAndIsClosed) {
    // Declared before the fixture, so it outlives the server and is still in place while the
    // server stops.
    LogCapture log;
    Fixture f(/*authorized=*/false);
    // Two requests at once: the first is refused, then the connection ends.
    UniqueFd raw = testing::connectRaw(f.path);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(writeFrame(raw.get(), encodeRequest(Request::ping(1))));
    ASSERT_TRUE(writeFrame(raw.get(), encodeRequest(Request::ping(2))));
    std::string received;
    EXPECT_EQ(testing::drainUntilClosed(raw.get(), received), testing::DrainEnd::closed);
    // The whole byte stream is compared, so a second refusal or any stray byte after the reply to
    // id 1 would fail the test.
    EXPECT_EQ(received, encodeFrame(encodeReply(
                            Reply{1, false, std::string("Not authorized."), std::nullopt})));

    for (const auto& request : {Request::ping(0), Request::setLowPowerMode(0, true),
                                Request::terminateProcess(0, 1234, 7)}) {
        ClientConnection client(f.path);
        const Reply reply = client.sendAndWait(request, kWait);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.message, std::optional<std::string>("Not authorized."));
    }
    // Authorization comes first: a refused peer reaches neither the service nor the delegate.
    EXPECT_EQ(f.service.calls.load(), 0);
    EXPECT_TRUE(f.delegate.seen().empty());
    // One line per connection.
    EXPECT_EQ(log.matching("[WARN] [Daemon] Refusing requests from uid ").size(), 4u);
}

TEST(IpcServer, ADelegateThatDeclinesClosesTheConnection) {
    Fixture f;
    // The server is already running, but the delegate reads this only when a peer connects, which
    // happens below.
    f.delegate.accept = false;
    ClientConnection client(f.path);
    // A declined connection ends without a reply, so the client throws instead of returning a
    // Reply with ok=false.
    EXPECT_THROW(client.sendAndWait(Request::ping(0), kWait), ConnectionError);
    EXPECT_EQ(f.service.calls.load(), 0);
}

TEST(IpcServer, AReplyCallbackDroppedUnansweredStillAnswers) {
    Fixture f;
    f.service.dropReplies = true;
    ClientConnection client(f.path);
    // The service returns without calling its callback, and the server answers in its place;
    // otherwise the client would wait until its time-out.
    const Reply reply = client.sendAndWait(Request::setLowPowerMode(0, true), kWait);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.message, std::optional<std::string>("The helper did not reply."));
}

TEST(IpcServer, AReplyTooLongForOneFrameIsShortened) {
    Fixture f;
    // Control characters grow six-fold when escaped.
    f.service.longText = std::string(40000, '\x01');
    ClientConnection client(f.path);
    const Reply reply = client.sendAndWait(Request::setLowPowerMode(0, false), kWait);
    EXPECT_FALSE(reply.ok);
    ASSERT_TRUE(reply.message.has_value());
    // The front of the message must survive, so the shortening takes from the end.
    EXPECT_EQ(reply.message->rfind("off: ", 0), 0u);
    EXPECT_LT(reply.message->size(), 40000u);
    EXPECT_LE(encodeReply(reply).size(), kMaxFrameBytes);
}

TEST(IpcServer, AMalformedFrameClosesOnlyItsConnection) {
    LogCapture log;
    Fixture f;
    // Opened and used before the bad connection, so the ping at the end proves that an existing
    // connection survives, not merely that a new one can be made.
    ClientConnection healthy(f.path);
    ASSERT_TRUE(healthy.sendAndWait(Request::ping(0), kWait).ok);

    UniqueFd bad = testing::connectRaw(f.path);
    ASSERT_TRUE(bad);
    // One write for all three: the server may close on the second before a later write lands.
    const std::string frames = encodeFrame(R"({"id":1,"method":"ping"})") +
                               encodeFrame(R"({"id":"two","method":"ping"})") +
                               encodeFrame(R"({"id":3,"method":"ping"})");
    ASSERT_EQ(::send(bad.get(), frames.data(), frames.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frames.size()));
    std::string received;
    // The raw socket never shuts down its sending side, so the end seen here is the server's own
    // doing.
    EXPECT_EQ(testing::drainUntilClosed(bad.get(), received), testing::DrainEnd::closed);
    // The first request was answered, the second closed the connection, the third never ran.
    EXPECT_EQ(received, encodeFrame(R"({"id":1,"message":null,"ok":true})"));

    // Reading the end of the bad connection first fixes the order: this ping is sent after the
    // server has closed it.
    EXPECT_TRUE(healthy.sendAndWait(Request::ping(0), kWait).ok);
    EXPECT_EQ(log.count(fmt::format("[WARN] [Daemon] Closing connection from pid {}: malformed "
                                    "request (\"id\" is not a non-negative integer).",
                                    ::getpid())),
              1u);
}

// The first client's request is held inside the service while the second client is served, so one
// slow call must not block other connections.
TEST(IpcServer, ASecondConnectionIsServedWhileTheFirstWaits) {
    Fixture f;
    ClientConnection first(f.path);
    ClientConnection second(f.path);
    auto slow = std::async(std::launch::async, [&] {
        return first.sendAndWait(Request::terminateProcess(0, 777, 7), kWait);
    });
    // Without this the ping could be answered before the slow request reached the service, and the
    // test would prove nothing.
    f.service.waitUntilBlocked();
    EXPECT_TRUE(second.sendAndWait(Request::ping(0), kWait).ok);
    // A zero wait only asks for the current state: the first request must still be unanswered
    // after the second was served.
    EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
    f.service.release();
    EXPECT_EQ(slow.get().message, std::optional<std::string>("pid 777"));
}

// Covers both a client that has made a request and a raw connection that has sent nothing.
TEST(IpcServer, StopEndsIdleConnectionsAndItsClientsSeeTheClose) {
    Fixture f;
    ClientConnection client(f.path);
    std::promise<void> interrupted;
    client.setInterruptionHandler([&] { interrupted.set_value(); });
    ASSERT_TRUE(client.sendAndWait(Request::ping(0), kWait).ok);
    UniqueFd idle = testing::connectRaw(f.path);
    ASSERT_TRUE(idle);
    f.server->stop();
    // Checked without polling, so stop() must not return before its connections are gone.
    EXPECT_EQ(f.server->connectionCount(), 0u);
    EXPECT_EQ(interrupted.get_future().wait_for(kWait), std::future_status::ready);
    std::string received;
    EXPECT_EQ(testing::drainUntilClosed(idle.get(), received), testing::DrainEnd::closed);
    // Must return at once after stop(). The fixture's destructor then calls stop() again, so a
    // repeated stop has to be harmless.
    f.server->wait();
}

TEST(IpcClient, ReconnectsAfterTheHelperComesBack) {
    TempFolder folder;
    const std::string path = folder.file("helper.sock");
    FakeService service;
    RecordingDelegate delegate;
    FixedAuthorizer authorizer(true);
    // Created before any server exists: the connection is made when a request needs it, so the
    // constructor must not fail here.
    ClientConnection client(path);
    std::atomic<int> interruptions{0};
    client.setInterruptionHandler([&] { ++interruptions; });

    // Nobody listens yet.
    try {
        client.sendAndWait(Request::ping(0), kWait);
        ADD_FAILURE() << "expected a connection error";
    } catch (const ConnectionError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Unable to connect to " + path + ": ", 0), 0u)
            << error.what();
    }
    for (int round = 0; round < 2; ++round) {
        // Each round binds the same path again, so a stopped server must not leave it unusable.
        Server server(bindListeningSocket(path, 0600), delegate, service, authorizer);
        server.resume();
        EXPECT_TRUE(client.sendAndWait(Request::ping(0), kWait).ok);
        server.stop();
    }
    // Each stop interrupted the connection of its round.
    for (int i = 0; i < 100 && interruptions.load() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(interruptions.load(), 2);
    // One per round: the failed first attempt never reached a delegate.
    EXPECT_EQ(delegate.seen().size(), 2u);
}

TEST(IpcClient, AnInterruptionHandlerMaySendWhileAnotherRequestReconnects) {
    TempFolder folder;
    const std::string path = folder.file("helper.sock");
    FakeService service;
    RecordingDelegate delegate;
    FixedAuthorizer authorizer(true);
    auto server =
        std::make_unique<Server>(bindListeningSocket(path, 0600), delegate, service, authorizer);
    server->resume();
    ClientConnection client(path);
    ASSERT_TRUE(client.sendAndWait(Request::ping(0), kWait).ok);

    // The handler runs on the old connection's reader thread and sends through the client while
    // this thread is already making the next request on a fresh connection.
    std::promise<void> handlerStarted;
    std::promise<bool> handlerPing;
    // Set after the first ping, so that the connection it watches is already open when the server
    // stops.
    client.setInterruptionHandler([&] {
        handlerStarted.set_value();
        // The pause gives the test thread time to start its own request, so that the two sends
        // overlap.
        std::this_thread::sleep_for(200ms);
        client.send(
            Request::ping(0), [&](Reply reply) { handlerPing.set_value(reply.ok); },
            [&](std::string) { handlerPing.set_value(false); });
    });
    server->stop();
    // The right-hand side runs first: the new socket is bound while the stopped server object
    // still exists. Destroying the old one must therefore leave the new socket file in place.
    server =
        std::make_unique<Server>(bindListeningSocket(path, 0600), delegate, service, authorizer);
    server->resume();
    ASSERT_EQ(handlerStarted.get_future().wait_for(kWait), std::future_status::ready);

    auto next = std::async(std::launch::async,
                           [&] { return client.sendAndWait(Request::ping(0), kWait).ok; });
    ASSERT_EQ(next.wait_for(kWait), std::future_status::ready) << "the client deadlocked";
    EXPECT_TRUE(next.get());
    auto pinged = handlerPing.get_future();
    ASSERT_EQ(pinged.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(pinged.get());
    // Cleared so that no later close can run the handler again, since a second set_value on its
    // promises would throw.
    client.setInterruptionHandler(nullptr);
    client.invalidate();
}

TEST(IpcClient, AWaitingRequestFailsWhenTheConnectionEnds) {
    Fixture f;
    ClientConnection client(f.path);
    std::promise<std::string> failure;
    client.send(
        Request::terminateProcess(0, 777, 7), [](Reply) { ADD_FAILURE() << "no reply expected"; },
        [&](std::string error) { failure.set_value(error); });
    // Makes sure the request is inside the service, and so truly waiting for a reply, before the
    // client ends the connection.
    f.service.waitUntilBlocked();
    client.invalidate();
    auto future = failure.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get(), "The connection was invalidated.");
    // Later requests fail at once.
    EXPECT_THROW(client.sendAndWait(Request::ping(0), kWait), ConnectionError);
    // The handler is still waiting for this flag although its client is gone; the fixture stops
    // the server right after.
    f.service.release();
}

TEST(IpcClient, AMalformedReplyFailsTheWaitingRequests) {
    TempFolder folder;
    const std::string path = folder.file("fake.sock");
    // Bound before the thread starts, so the client can connect even if accept4 has not been
    // reached yet.
    UniqueFd listening = bindListeningSocket(path, 0600);
    std::thread fakeHelper([&] {
        UniqueFd peer(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        readFrame(peer.get());
        // "ok" is a string where a boolean belongs, which makes the reply malformed although it is
        // valid JSON in a whole frame.
        writeFrame(peer.get(), R"({"id":1,"ok":"yes"})");
        std::string rest;
        testing::drainUntilClosed(peer.get(), rest);
    });
    ClientConnection client(path);
    try {
        client.sendAndWait(Request::ping(0), kWait);
        ADD_FAILURE() << "expected a connection error";
    } catch (const ConnectionError& error) {
        EXPECT_STREQ(error.what(), "The helper sent a malformed reply.");
    }
    // Ends the client's side so that the helper's drain returns and join() cannot wait on an open
    // connection. The thread must be joined before its destructor runs, or the program terminates.
    client.invalidate();
    fakeHelper.join();
}

TEST(IpcClient, TheRemoteObjectMapsRepliesAndErrors) {
    Fixture f;
    ClientConnection client(f.path);
    std::promise<std::string> errors;
    // Results go to the callback of each call, while connection errors from any call go to this
    // one handler.
    RemoteBatteryMetrics remote(client, [&](std::string error) { errors.set_value(error); });

    std::promise<bool> pinged;
    remote.ping([&](bool ok) { pinged.set_value(ok); });
    EXPECT_TRUE(pinged.get_future().get());

    std::promise<std::pair<bool, std::optional<std::string>>> terminated;
    // The start time needs more than 32 bits, whose largest value is 4294967295, so a cut anywhere
    // on the way would show in the check below.
    remote.terminateProcess(42, 9876543210ULL, [&](bool ok, std::optional<std::string> m) {
        terminated.set_value({ok, m});
    });
    EXPECT_EQ(terminated.get_future().get(),
              std::make_pair(true, std::optional<std::string>("pid 42")));
    // The process's identity crosses whole, not only its pid.
    EXPECT_EQ(f.service.lastStartTime.load(), 9876543210ULL);

    std::promise<std::pair<bool, std::optional<std::string>>> switched;
    remote.setLowPowerMode(true, [&](bool ok, std::optional<std::string> m) {
        switched.set_value({ok, m});
    });
    // The service replies a second time with false; the first reply must win, and a second
    // set_value would throw.
    EXPECT_EQ(switched.get_future().get(), std::make_pair(true, std::optional<std::string>()));

    client.invalidate();
    // After invalidation the call does not throw: its callback stays silent and the error handler
    // gets the message.
    remote.ping([](bool) { ADD_FAILURE() << "no reply expected"; });
    EXPECT_EQ(errors.get_future().get(), "The connection was invalidated.");
}

} // namespace
} // namespace voltaro::ipc
