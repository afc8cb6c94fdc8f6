/*
 * Feeds an in-process server ten thousand seeded pseudo-random frames over a Unix socket, broken
 * and valid mixed, and checks that its connections end and that it still answers afterwards.
 * FrameMaker builds the bytes and reports through two flags whether a reply is owed and whether
 * the stream must stop there. The test joins a few frames into one stream per connection, sends
 * it, half-closes and reads until the server closes. onlyWholeReplies then parses what came back,
 * and its count is held against the replies owed.
 */
#include "ipc/client_connection.h"
#include "ipc/framing.h"
#include "ipc/listening_socket.h"
#include "ipc/log_capture.h"
#include "ipc/server.h"
#include "ipc/socket_test_support.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace voltaro::ipc {
namespace {

using namespace std::chrono_literals;

// Each method replies before it returns, so the test never waits on the service. The two ok=false
// answers still count, because the test counts replies, not successes.
class ImmediateService final : public BatteryMetricsXPCProtocol {
public:
    void ping(PingReply reply) override { reply(true); }
    void setLowPowerMode(bool, ResultReply reply) override { reply(false, "no pmset"); }
    void terminateProcess(std::int32_t pid, std::uint64_t, ResultReply reply) override {
        reply(false, "Invalid PID " + std::to_string(pid) + ".");
    }
};

class AcceptAll final : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(const PeerCredentials&) override { return true; }
};

// With this and AcceptAll both saying yes, whether a reply is owed depends only on the bytes sent.
class AllowAll final : public PeerAuthorizer {
public:
    bool isAuthorized(const PeerCredentials&) const override { return true; }
};

// Makes one frame (or a stretch of raw bytes standing for one) of a chosen kind. `valid` is set
// when the server must answer it.
class FrameMaker {
public:
    // A fixed seed repeats the same draws on one standard library; uniform_int_distribution may
    // map them differently on another.
    explicit FrameMaker(std::uint32_t seed) : random_(seed) {}

    std::string next(bool& valid, bool& endsStream) {
        valid = false;
        endsStream = false;
        // Cases 0 to 6 are one kind each, while 7 and 8 both reach default, so about two frames in
        // nine are valid.
        switch (pick(9)) {
        case 0: // raw random bytes, no framing at all
            endsStream = true;
            return bytes(pick(300));
        case 1: // a length past the limit
            return header(static_cast<std::uint32_t>(kMaxFrameBytes + 1 + pick(1u << 30))) +
                   bytes(pick(64));
        case 2: { // a frame cut short; the stream ends inside it
            endsStream = true;
            const auto size = 1 + pick(2000);
            // The body gets 0 to size - 1 bytes, so at least one is missing: for size 10, at most
            // 9 follow. Ending the stream here keeps a later frame from supplying the rest.
            return header(static_cast<std::uint32_t>(size)) + bytes(pick(size));
        }
        case 3: // random bytes inside a well-formed frame
            return encodeFrame(bytes(pick(500)));
        case 4: // a request whose members have the wrong types
            return encodeFrame(mistypedRequest().dump());
        case 5: { // an unknown method
            static const char* names[] = {
                "", "Ping", "reboot", "terminate", "setlowpowermode", "ping ", "\u00fcnknown"};
            // The bound must equal the number of names, or the index could run past the array; the
            // same goes for the payloads in the next case.
            nlohmann::json request = {{"id", pick(1000)}, {"method", names[pick(7)]}};
            return encodeFrame(request.dump());
        }
        case 6: { // JSON that is not an object
            static const char* payloads[] = {"[]",           "1", "\"ping\"",   "null", "true",
                                             "[[[[[[]]]]]]", "{", "{\"id\":1,", "{}"};
            return encodeFrame(payloads[pick(9)]);
        }
        default: { // a well-formed request
            valid = true;
            const auto id = pick(1u << 20);
            switch (pick(3)) {
            case 0:
                return encodeFrame(encodeRequest(Request::ping(id)));
            case 1:
                return encodeFrame(encodeRequest(Request::setLowPowerMode(id, pick(2) == 1)));
            default:
                // The pid runs from 0 down to -99, so no positive pid is ever sent.
                return encodeFrame(encodeRequest(Request::terminateProcess(
                    id, -static_cast<std::int32_t>(pick(100)), pick(1000))));
            }
        }
        }
    }

private:
    // Draws from 0 to bound - 1. The zero check keeps bound - 1 from wrapping to the largest
    // 64-bit value.
    std::uint64_t pick(std::uint64_t bound) {
        return bound == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random_);
    }
    std::string bytes(std::uint64_t size) {
        std::string out(size, '\0');
        for (auto& c : out) {
            c = static_cast<char>(pick(256));
        }
        return out;
    }
    // Big-endian, the order onlyWholeReplies reads back: 300 is 0x12C and becomes the bytes 00 00
    // 01 2C.
    static std::string header(std::uint32_t size) {
        return std::string{static_cast<char>(size >> 24), static_cast<char>((size >> 16) & 0xFF),
                           static_cast<char>((size >> 8) & 0xFF), static_cast<char>(size & 0xFF)};
    }
    // Not every value is wrong for every member: -7 fits a 32-bit pid, and 99999999999 is a
    // non-negative integer that is merely too large for 32 bits. So a frame not marked valid is
    // owed no reply, yet may still get one.
    nlohmann::json wrongValue() {
        switch (pick(6)) {
        case 0:
            return "12";
        case 1:
            return 1.5;
        case 2:
            return nullptr;
        case 3:
            return nlohmann::json::array({1});
        case 4:
            return -7;
        default:
            return 99999999999LL;
        }
    }
    nlohmann::json mistypedRequest() {
        static const char* methods[] = {"ping", "setLowPowerMode", "terminateProcess"};
        nlohmann::json request = {{"id", pick(1000)}, {"method", methods[pick(3)]}};
        switch (pick(4)) {
        case 0:
            request["id"] = wrongValue();
            break;
        case 1:
            request["method"] = wrongValue();
            break;
        case 2:
            // The method drawn above is replaced, so that the broken member belongs to a method
            // that takes it.
            request["method"] = "setLowPowerMode";
            request["enabled"] = wrongValue();
            break;
        default:
            request["method"] = "terminateProcess";
            // 4294967296 is 2^32: a decoder that cut it to 32 bits without a range check would see
            // pid 0.
            request["pid"] = pick(2) == 0 ? wrongValue() : nlohmann::json(4294967296LL);
            request["startTime"] = 5;
            break;
        }
        return request;
    }

    std::mt19937_64 random_;
};

// Splits what the server sent into reply frames; false when anything else came back.
bool onlyWholeReplies(const std::string& received, std::size_t& replies) {
    std::size_t at = 0;
    replies = 0;
    while (at < received.size()) {
        if (received.size() - at < 4) {
            return false;
        }
        // Unsigned bytes matter here: a length byte of 0x80 or more could be negative as a plain
        // char and spoil the sum.
        const auto* p = reinterpret_cast<const unsigned char*>(received.data() + at);
        const std::size_t size = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                                 (std::size_t{p[2]} << 8) | std::size_t{p[3]};
        // The check above guarantees at least four bytes, so this subtraction cannot wrap.
        if (received.size() - at - 4 < size) {
            return false;
        }
        try {
            // The decoded reply is dropped; only whether decoding throws matters.
            decodeReply(received.substr(at + 4, size));
        } catch (const MessageFormatError&) {
            return false;
        }
        at += 4 + size;
        ++replies;
    }
    return true;
}

TEST(IpcServerRobustness, TenThousandBadFramesNeitherCrashNorHangTheServer) {
    testing::LogCapture::installQuiet();
    testing::TempFolder folder;
    const std::string path = folder.file("helper.sock");
    ImmediateService service;
    AcceptAll delegate;
    AllowAll authorizer;
    Server server(bindListeningSocket(path, 0600), delegate, service, authorizer);
    server.resume();

    FrameMaker maker(20240611);
    constexpr int kFrames = 10000;
    int sent = 0;
    int connections = 0;
    while (sent < kFrames) {
        UniqueFd fd = testing::connectRaw(path, /*receiveTimeoutSeconds=*/10);
        ASSERT_TRUE(fd) << "the server stopped accepting after " << sent << " frames";
        ++connections;
        // A few frames per connection; answers are owed only to the valid ones before the first
        // bad one, since that closes the connection.
        std::string stream;
        std::size_t owed = 0;
        bool stillOwing = true;
        // The counter was already raised, so the first connection carries up to 2 frames, and the
        // limit then cycles through 3, 4, 5, 6, 1 and 2.
        const int count = 1 + connections % 6;
        for (int i = 0; i < count && sent < kFrames; ++i) {
            bool valid = false;
            bool endsStream = false;
            stream += maker.next(valid, endsStream);
            ++sent;
            // For valid, bad, valid this counts one: the bad frame clears stillOwing for the rest
            // of the connection.
            if (valid && stillOwing) {
                ++owed;
            } else {
                stillOwing = false;
            }
            if (endsStream) {
                break;
            }
        }
        // The server may close before reading everything; that is the point.
        [[maybe_unused]] const auto written =
            ::send(fd.get(), stream.data(), stream.size(), MSG_NOSIGNAL);
        ::shutdown(fd.get(), SHUT_WR);
        // Only the sending side is shut down, so the server sees the end of input while its
        // replies can still be read.
        std::string received;
        ASSERT_EQ(testing::drainUntilClosed(fd.get(), received), testing::DrainEnd::closed)
            << "connection " << connections << " hung";
        std::size_t replies = 0;
        ASSERT_TRUE(onlyWholeReplies(received, replies)) << "connection " << connections;
        // At least, not exactly: frames not marked valid may be answered too.
        EXPECT_GE(replies, owed) << "connection " << connections;
    }

    ClientConnection fresh(path);
    EXPECT_TRUE(fresh.sendAndWait(Request::ping(0), 10s).ok);
    fresh.invalidate();
    // The server notices the client's close on its own time, so the count is polled for about five
    // seconds at most before it is checked.
    for (int i = 0; i < 500 && server.connectionCount() > 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server.connectionCount(), 0u);
    server.stop();
}

} // namespace
} // namespace voltaro::ipc
