/*
 * Runs the battery metrics client against a real server on a socket file in a scratch folder, with
 * a scripted helper answering behind it. The tests start, hold and stop that helper to make calls
 * succeed, be rejected, fail or time out, then check both the returned result and the captured
 * log. Counting the connection-creation lines tells whether a connection was reused or replaced.
 * The last test covers reading and printing the time-out without a server.
 */
#include "ipc/listening_socket.h"
#include "ipc/server.h"
#include "sampling/sampling_test_support.h"
#include "sampling/xpc_battery_metrics_client.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace voltaro {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScratchFolder;

// The helper's service with answers the test sets; a held ping waits until released.
class FakeHelper final : public BatteryMetricsXPCProtocol {
public:
    void ping(PingReply reply) override {
        {
            // The lock ends with this block because waitWhileHeld takes the same mutex, which is
            // not recursive. Counting before the wait means a held ping is included.
            std::lock_guard lock(mutex_);
            ++pings_;
        }
        waitWhileHeld();
        reply(pingAnswer);
    }
    void setLowPowerMode(bool enabled, ResultReply reply) override {
        // The requested value doubles as the outcome: enabling succeeds, disabling is rejected
        // with a message. The explicit optional type gives both branches of the conditional a
        // common type.
        reply(enabled, enabled ? std::nullopt : std::optional<std::string>("profile stuck"));
    }
    void terminateProcess(std::int32_t pid, std::uint64_t, ResultReply reply) override {
        waitWhileHeld();
        // The pid picks the outcome: 9 fails without a message, 10 fails with one, and others
        // succeed.
        if (pid == 9) {
            reply(false, std::nullopt);
        } else if (pid == 10) {
            reply(false, std::string("Operation not permitted"));
        } else {
            reply(true, std::nullopt);
        }
    }

    // A held helper answers nothing until released.
    void waitWhileHeld() {
        std::unique_lock lock(mutex_);
        // The predicate lets calls through at once when nothing is held, and sends spurious
        // wake-ups back to waiting.
        changed_.wait(lock, [&] { return !holdPing_; });
    }
    void hold() {
        std::lock_guard lock(mutex_);
        holdPing_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        holdPing_ = false;
        changed_.notify_all();
    }
    int pings() {
        std::lock_guard lock(mutex_);
        return pings_;
    }

    // Read without the mutex, so change it only while no ping is in progress.
    bool pingAnswer = true;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdPing_ = false;
    int pings_ = 0;
};

class AcceptAll final : public ipc::ListenerDelegate, public ipc::PeerAuthorizer {
public:
    bool shouldAcceptNewConnection(const ipc::PeerCredentials&) override { return true; }
    bool isAuthorized(const ipc::PeerCredentials&) const override { return true; }
};

class XPCClientTest : public ::testing::Test {
protected:
    // One second is the shortest time-out the client accepts; with the variable absent, a silent
    // helper would cost 25 seconds.
    XPCClientTest() { environment_.set("VTR_XPC_TIMEOUT_SEC", "1"); }
    // Runs before the members are destroyed, so the server stops while the helper and the access
    // object it was given still exist.
    ~XPCClientTest() override { stopHelper(); }

    std::string socketPath() const { return folder_.file("helper.sock"); }
    void startHelper() {
        server_ = std::make_unique<ipc::Server>(ipc::bindListeningSocket(socketPath(), 0600),
                                                access_, helper_, access_);
        server_->resume();
    }
    void stopHelper() {
        if (server_) {
            // The hold is lifted before stopping, since a call blocked in waitWhileHeld could not
            // finish otherwise.
            helper_.release();
            server_->stop();
            server_.reset();
        }
    }
    std::unique_ptr<XPCBatteryMetricsClient> client() {
        return std::make_unique<XPCBatteryMetricsClient>("com.voltaro.metricsd", socketPath(),
                                                         environment_);
    }
    // Matching by prefix lets tests count lines whose ending varies, such as system error text.
    std::size_t count(const std::string& prefix) const { return log_.matching(prefix).size(); }

    ScratchFolder folder_;
    MapEnvironment environment_;
    FakeHelper helper_;
    AcceptAll access_;
    std::unique_ptr<ipc::Server> server_;
    LogCapture log_;
};

TEST_F(XPCClientTest, RepliesBecomeResults) {
    startHelper();
    auto c = client();
    EXPECT_TRUE(c->ping());
    EXPECT_EQ(count("[INFO] [XPCClient] Creating XPC connection to com.voltaro.metricsd."), 1u);
    EXPECT_EQ(count("[INFO] [XPCClient] Pinging daemon."), 1u);
    EXPECT_EQ(count("[INFO] [XPCClient] ping reply received: ok=true"), 1u);
    // A negative answer is still a proper reply, so it is logged as received rather than as an
    // error.
    helper_.pingAnswer = false;
    EXPECT_FALSE(c->ping());
    EXPECT_EQ(count("[INFO] [XPCClient] ping reply received: ok=false"), 1u);

    EXPECT_TRUE(c->setLowPowerMode(true));
    EXPECT_EQ(count("[INFO] [XPCClient] setLowPowerMode reply received: ok=true"), 1u);
    EXPECT_FALSE(c->setLowPowerMode(false));
    EXPECT_EQ(count("[ERROR] [XPCClient] setLowPowerMode rejected: profile stuck"), 1u);
    EXPECT_EQ(count("[INFO] [XPCClient] Requesting helper low-power toggle: enabled=false"), 1u);

    EXPECT_EQ(c->terminateProcess(5, 123), ProcessTerminationResult::success());
    EXPECT_EQ(count("[INFO] [XPCClient] terminateProcess reply received: pid=5"), 1u);
    // With no message from the helper, the client supplies its own text for the caller and logs
    // the reason as unknown.
    EXPECT_EQ(c->terminateProcess(9, 123),
              ProcessTerminationResult::failure("Unknown helper error."));
    EXPECT_EQ(count("[ERROR] [XPCClient] terminateProcess rejected for pid=9: unknown"), 1u);
    EXPECT_EQ(c->terminateProcess(10, 123),
              ProcessTerminationResult::failure("Operation not permitted"));
    // One connection served every call.
    EXPECT_EQ(count("[INFO] [XPCClient] Creating XPC connection to "), 1u);
}

TEST_F(XPCClientTest, ConnectionErrorsFailTheCallAndReconnectNextTime) {
    auto c = client();
    // No server has been started, so nothing is listening at the socket path.
    EXPECT_FALSE(c->ping());
    EXPECT_EQ(count("[ERROR] [XPCClient] XPC ping error: "), 1u);
    const auto failed = c->terminateProcess(77, 123);
    EXPECT_FALSE(failed.succeeded);
    ASSERT_TRUE(failed.message);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that leaves the rest of the message open.
    EXPECT_EQ(failed.message->rfind("XPC error: ", 0), 0u);
    EXPECT_FALSE(c->setLowPowerMode(true));
    EXPECT_EQ(count("[ERROR] [XPCClient] XPC setLowPowerMode error: "), 1u);
    // Three failed calls made three connections, so a failed one is not kept for the next call.
    EXPECT_EQ(count("[INFO] [XPCClient] Creating XPC connection to "), 3u);

    // Once the helper is there, the next call connects afresh and succeeds.
    startHelper();
    EXPECT_TRUE(c->ping());
    EXPECT_EQ(count("[INFO] [XPCClient] Creating XPC connection to "), 4u);

    // The helper goes away between calls: that call fails, the one after reconnects.
    stopHelper();
    // The connection from the successful ping ended with the server, and the client does not retry
    // within the same call.
    EXPECT_FALSE(c->ping());
    startHelper();
    EXPECT_TRUE(c->ping());
}

TEST_F(XPCClientTest, SilenceTimesOutAndALateReplyIsIgnored) {
    startHelper();
    auto c = client();
    // Sets up the connection before the hold, so the next ping waits on the reply alone.
    ASSERT_TRUE(c->ping());
    helper_.hold();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->ping());
    // The limit is one second; the lower bound leaves some slack for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(count("[WARN] [XPCClient] ping timed out after 1.0s."), 1u);
    helper_.release();
    // Requests of a connection are answered in order, so once this ping is back the late reply
    // has arrived too: it changed nothing and logged nothing.
    EXPECT_TRUE(c->ping());
    // Of three pings, only the first and last are logged as answered; a logged late reply would
    // make this 3.
    EXPECT_EQ(count("[INFO] [XPCClient] ping reply received: ok=true"), 2u);
    // The time-out kept the connection.
    EXPECT_EQ(count("[INFO] [XPCClient] Creating XPC connection to "), 1u);
    EXPECT_EQ(helper_.pings(), 3);
}

TEST_F(XPCClientTest, TimeOutVariableIsReadAtEachCall) {
    startHelper();
    auto c = client();
    helper_.hold();
    // Set after the client was built. The value lies below the one-second minimum, so the wait and
    // the logged figure are both 1.0.
    environment_.set("VTR_XPC_TIMEOUT_SEC", "0.2");
    const auto terminated = c->terminateProcess(5, 123);
    EXPECT_EQ(terminated,
              ProcessTerminationResult::failure("Timed out waiting for the privileged helper."));
    EXPECT_EQ(count("[WARN] [XPCClient] terminateProcess timed out after 1.0s."), 1u);
    helper_.release();
}

TEST(XPCTimeoutTest, ParsesTheWholeTextAsADecimalNumber) {
    struct Case {
        std::optional<std::string> text;
        double seconds;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Text that is not entirely a decimal number, including stray spaces, units or hex, gives the
    // default of 25. Parsed numbers are raised to at least 1, so 0.2, -3 and nan all become 1.
    // Out-of-range exponents still count as numbers: 1e400 becomes infinity, while 1e-400 is tiny
    // and ends up at 1.
    for (const auto& c :
         {Case{std::nullopt, 25}, Case{"", 25}, Case{"abc", 25}, Case{" 5", 25}, Case{"5 ", 25},
          Case{"5s", 25}, Case{"0x10", 25}, Case{"0.2", 1}, Case{"nan", 1}, Case{"-3", 1},
          Case{"40", 40}, Case{"+7.5", 7.5}, Case{"1e3", 1000}, Case{"inf", inf},
          Case{"1e400", inf}, Case{"1e-400", 1}}) {
        EXPECT_EQ(XPCBatteryMetricsClient::timeoutSeconds(c.text), c.seconds)
            << c.text.value_or("<absent>");
    }
    // Whole numbers keep one decimal place, and other values print enough digits to identify the
    // exact double, as the sum of 0.1 and 0.2 shows.
    EXPECT_EQ(XPCBatteryMetricsClient::formatSeconds(25.0), "25.0");
    EXPECT_EQ(XPCBatteryMetricsClient::formatSeconds(1.5), "1.5");
    EXPECT_EQ(XPCBatteryMetricsClient::formatSeconds(0.1 + 0.2), "0.30000000000000004");
}

} // namespace
} // namespace voltaro
