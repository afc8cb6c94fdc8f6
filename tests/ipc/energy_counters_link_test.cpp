// Energy counters over the helper link: served to authorized peers only, a few times a second
// per user at most, and read by the application where it cannot read them itself.
#include "ipc/client_connection.h"
#include "ipc/helper_energy_counters.h"
#include "ipc/listening_socket.h"
#include "ipc/log_capture.h"
#include "ipc/server.h"
#include "ipc/socket_test_support.h"
#include "support/sys_tree_copy.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace voltaro::ipc {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempFolder;

// Bounds the waits on a live helper. It is far above the longest read interval a test waits out,
// 300 ms, so a slow answer does not turn into a failure.
constexpr auto kLinkWait = 10s;

class QuietLinkLog final : public ::testing::Environment {
public:
    void SetUp() override { LogCapture::installQuiet(); }
};
// GoogleTest takes ownership of the environment, hence a new without a delete. The variable exists
// only so that the registration runs during static initialization; SetUp then silences the runtime
// log before the first test starts.
[[maybe_unused]] ::testing::Environment* const quietLinkLog =
    ::testing::AddGlobalTestEnvironment(new QuietLinkLog);

// One channel whose counter grows by 1000 at each reading.
class CountingCounters final : public EnergyCounters {
public:
    bool hasChannels() const override { return true; }
    std::optional<std::vector<EnergyChannelSample>> sample() override {
        // Counting up first makes the nth reading return n * 1000, so a value tells which reading
        // it came from: 1000 is the first, 3000 the third. The count is atomic because tests load
        // it while the server is still running.
        const auto n = ++readings;
        return std::vector<EnergyChannelSample>{
            {std::string(kGroupName), std::string("CPU Energy"), std::string("uJ"), n * 1000}};
    }
    std::atomic<std::int64_t> readings{0};
};

// Stands in for the battery service, which the server needs but energy readings do not pass
// through: the counters are handed to the server separately. Only ping succeeds, which the first
// test uses to show that other requests still get through.
class NoService final : public BatteryMetricsXPCProtocol {
public:
    void ping(PingReply reply) override { reply(true); }
    void setLowPowerMode(bool, ResultReply reply) override { reply(false, "unused"); }
    void terminateProcess(std::int32_t, std::uint64_t, ResultReply reply) override {
        reply(false, "unused");
    }
};

class AcceptEveryLink final : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(const PeerCredentials&) override { return true; }
};

// Gives the same answer for every peer, so a test decides with one flag whether the server serves
// or turns away its clients.
class Fixed final : public PeerAuthorizer {
public:
    explicit Fixed(bool answer) : answer_(answer) {}
    bool isAuthorized(const PeerCredentials&) const override { return answer_; }

private:
    bool answer_;
};

// A running helper on a socket in its own temporary folder. The server holds a pointer to the
// counters, so it is declared last: members are destroyed in reverse order, and the server goes
// first while the counters still exist.
struct EnergyServer {
    EnergyServer(std::chrono::milliseconds interval, bool authorized = true,
                 bool withCounters = true)
        : authorizer(authorized) {
        path = folder.file("helper.sock");
        ServerLimits limits;
        limits.energyReadInterval = interval;
        // A null counters pointer is how a helper on a machine without energy counters is set up.
        // Mode 0600 is enough because the clients run as the same user as the server.
        server = std::make_unique<Server>(bindListeningSocket(path, 0600), delegate, service,
                                          authorizer, limits, withCounters ? &counters : nullptr);
        server->resume();
    }
    ~EnergyServer() { server->stop(); }

    TempFolder folder;
    std::string path;
    CountingCounters counters;
    NoService service;
    AcceptEveryLink delegate;
    Fixed authorizer;
    std::unique_ptr<Server> server;
};

TEST(EnergyCountersLink, TheHelperAnswersEachUserAFewTimesASecondAtMost) {
    // The interval is long enough that the second request, sent right after the first, falls well
    // inside it.
    EnergyServer s(10s);
    ClientConnection client(s.path);
    const Reply first = client.sendAndWait(Request::readEnergyCounters(0), kLinkWait);
    EXPECT_TRUE(first.ok);
    ASSERT_TRUE(first.channels);
    ASSERT_EQ(first.channels->size(), 1u);
    EXPECT_EQ(first.channels->front().value, 1000);
    // At once again, also on another connection of the same user: refused, nothing read.
    ClientConnection other(s.path);
    // The limit is kept per user and not per connection. Were it per connection, this request
    // would succeed with the value 2000.
    const Reply again = other.sendAndWait(Request::readEnergyCounters(0), kLinkWait);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.message, "Energy counters are answered at most once every 10000 ms.");
    EXPECT_EQ(again.channels, std::nullopt);
    // Still one reading: the refusal is decided before the counters are touched.
    EXPECT_EQ(s.counters.readings.load(), 1);
    // Other requests are not limited.
    EXPECT_TRUE(client.sendAndWait(Request::ping(0), kLinkWait).ok);
}

TEST(EnergyCountersLink, StrangersAndHelpersWithoutCountersGiveNone) {
    {
        // With an interval of 0 ms the rate limit cannot refuse, so the failure can only come from
        // the authorizer.
        EnergyServer s(0ms, /*authorized=*/false);
        ClientConnection client(s.path);
        const Reply reply = client.sendAndWait(Request::readEnergyCounters(0), kLinkWait);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.message, "Not authorized.");
        EXPECT_EQ(reply.channels, std::nullopt);
        // Authorization comes before the reading, so a stranger cannot even cause one.
        EXPECT_EQ(s.counters.readings.load(), 0);
    }
    {
        // The peer is authorized here; only the counters are absent, and the reply says so in a
        // message of its own.
        EnergyServer s(0ms, true, /*withCounters=*/false);
        ClientConnection client(s.path);
        const Reply reply = client.sendAndWait(Request::readEnergyCounters(0), kLinkWait);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.message, "This machine has no readable energy counters.");
    }
}

TEST(EnergyCountersLink, TheApplicationReadsThroughTheHelper) {
    EnergyServer s(0ms);
    // Construction already asks the helper once, which is reading 1. With an interval of 0 ms that
    // reading is out of date at once.
    HelperEnergyCounters counters(s.path, kLinkWait, 0ms);
    EXPECT_TRUE(counters.hasChannels());
    // The reading taken at construction is not handed out twice.
    const auto first = counters.sample();
    const auto second = counters.sample();
    ASSERT_TRUE(first && second);
    // Reading 1 (value 1000) was used up by the constructor, so the samples are readings 2 and 3,
    // with values 2000 and 3000.
    EXPECT_EQ(first->front().value, 2000);
    EXPECT_EQ(second->front().value, 3000);
    EXPECT_EQ(first->front().name, "CPU Energy");
}

TEST(EnergyCountersLink, TheApplicationWaitsOutTheHelpersIntervalInsteadOfFailing) {
    constexpr auto kInterval = 300ms;
    EnergyServer s(kInterval);
    HelperEnergyCounters counters(s.path, kLinkWait, kInterval);
    ASSERT_TRUE(counters.hasChannels());
    // The construction's reading serves the first sample.
    const auto first = counters.sample();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->front().value, 1000);
    // Asked again at once (a forced sample right after a regular one): the reading comes once
    // the helper answers again, never as a refusal (the helper refuses anything earlier).
    for (const std::int64_t expected : {2000, 3000}) {
        // The call blocks until the helper's 300 ms have passed, so a caller must expect sample()
        // to take about that long when it asks again at once.
        const auto next = counters.sample();
        ASSERT_TRUE(next) << expected;
        EXPECT_EQ(next->front().value, expected);
    }
    // One reading at construction and one for each turn of the loop. Refused requests do not read,
    // so the count shows that no sample cost an extra reading.
    EXPECT_EQ(s.counters.readings.load(), 3);
}

// The channels the helper sends are laid out as a direct reading lays them out: a server's
// sockets and memory, a desktop's package less its graphics.
TEST(EnergyCountersLink, TheHelpersChannelsFollowTheKernelsLayout) {
    for (const char* fixture : {"rapl-server", "rapl-desktop"}) {
        SCOPED_TRACE(fixture);
        voltaro::testing::SysTreeCopy tree(fixture);
        // The helper's counters and the direct ones below read the same copied tree, so any
        // difference between them comes from the link.
        RaplEnergyCounters machine(tree.root());
        TempFolder folder;
        const std::string path = folder.file("helper.sock");
        NoService service;
        AcceptEveryLink delegate;
        Fixed authorizer(true);
        ServerLimits limits;
        limits.energyReadInterval = 0ms;
        Server server(bindListeningSocket(path, 0600), delegate, service, authorizer, limits,
                      &machine);
        server.resume();

        HelperEnergyCounters throughHelper(path, kLinkWait, 0ms);
        RaplEnergyCounters direct(tree.root());
        const auto helperFirst = throughHelper.sample();
        const auto directFirst = direct.sample();
        ASSERT_TRUE(helperFirst && directFirst);
        EXPECT_EQ(helperFirst->size(), directFirst->size());
        // Lays the later state of the counters over the copy, leaving the fixture itself
        // unchanged. Both first samples must be taken before this step and both second ones after
        // it. Without overwrite_existing the copy would fail on the files already there.
        std::filesystem::copy(std::string(VOLTARO_FIXTURES_DIR) + "/sys/" + fixture + "-1s",
                              tree.root(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        const auto helperSecond = throughHelper.sample();
        const auto directSecond = direct.sample();
        server.stop();
        ASSERT_TRUE(helperSecond && directSecond);
        ASSERT_EQ(helperSecond->size(), directSecond->size());
        for (std::size_t i = 0; i < helperSecond->size(); ++i) {
            EXPECT_EQ((*helperSecond)[i].name, (*directSecond)[i].name);
            // The growth between the two samples is compared, since energy use is worked out from
            // differences. Index i must mean the same channel on both sides, which the size and
            // name checks establish.
            EXPECT_EQ((*helperSecond)[i].value - (*helperFirst)[i].value,
                      (*directSecond)[i].value - (*directFirst)[i].value);
        }
        EXPECT_EQ(helperSecond->front().name, "CPU Energy");
    }
}

TEST(EnergyCountersLink, WithoutAHelperThereAreNoChannels) {
    TempFolder folder;
    // Nobody listening is an ordinary state and not an error: the constructor does not throw, and
    // the object reports no channels and no sample.
    HelperEnergyCounters counters(folder.file("nobody-listens.sock"));
    EXPECT_FALSE(counters.hasChannels());
    EXPECT_EQ(counters.sample(), std::nullopt);
}

TEST(EnergyCountersLink, DirectReadsComeFirstAndTheHelperOnlyWhenTheyFail) {
    const std::string fixtures = std::string(VOLTARO_FIXTURES_DIR) + "/sys/";
    EnergyServer s(0ms);
    DirectOrHelperEnergyCounters readable(fixtures + "rapl-laptop", s.path);
    EXPECT_FALSE(readable.readsThroughHelper());
    ASSERT_TRUE(readable.hasChannels());
    // The package, read directly.
    EXPECT_EQ(readable.sample()->front().value, 48213775316);
    // Checked before the next object is made, because that one reads from the same server and
    // raises the count.
    EXPECT_EQ(s.counters.readings.load(), 0);

    // This fixture offers no counters to read directly, so the choice falls to the helper.
    DirectOrHelperEnergyCounters unreadable(fixtures + "desktop-no-battery", s.path);
    EXPECT_TRUE(unreadable.readsThroughHelper());
    EXPECT_TRUE(unreadable.hasChannels());
    EXPECT_TRUE(unreadable.sample());

    TempFolder folder;
    // With neither source the result is the same as without a helper: no channels and an empty
    // sample.
    DirectOrHelperEnergyCounters neither(fixtures + "desktop-no-battery",
                                         folder.file("nobody-listens.sock"));
    EXPECT_FALSE(neither.hasChannels());
    EXPECT_EQ(neither.sample(), std::nullopt);
}

} // namespace
} // namespace voltaro::ipc
