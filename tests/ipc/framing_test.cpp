/*
 * Checks how messages are framed on a Unix stream socket: a four-byte big-endian length, then the
 * payload. The tests put bytes into one end of a socket pair, either through writeFrame or built
 * by hand with header(), and read them at the other end with readFrame. Its status tells a clean
 * end, a cut-off frame, an oversized length and two kinds of timeout apart. Closing the writing
 * end makes an incomplete frame truncated; while it stays open, only the time bounds can end the
 * read.
 */
#include "ipc/framing.h"
#include "platform/shared_file.h"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace voltaro::ipc {
namespace {

// Tests write to a and read from b. If socketpair fails both stay empty, which is why tests assert
// on pair.a before using it.
struct SocketPair {
    UniqueFd a;
    UniqueFd b;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            a.reset(fds[0]);
            b.reset(fds[1]);
        }
    }
};

std::string header(std::uint32_t size) {
    // Highest byte first: 0x0102 becomes 00 00 01 02. The first shift leaves only eight bits and
    // needs no mask.
    return std::string{static_cast<char>(size >> 24), static_cast<char>((size >> 16) & 0xFF),
                       static_cast<char>((size >> 8) & 0xFF), static_cast<char>(size & 0xFF)};
}

TEST(IpcFraming, FramesAreLengthPrefixedBigEndian) {
    // The length 7 is given because the literal contains zero bytes, at which a plain C string
    // would end: four bytes of header and three of payload.
    EXPECT_EQ(encodeFrame("abc"), std::string("\0\0\0\3abc", 7));
    EXPECT_EQ(encodeFrame(std::string(0x0102, 'x')).substr(0, 4), header(0x0102));
    EXPECT_THROW(encodeFrame(std::string(kMaxFrameBytes + 1, 'x')), std::length_error);
}

TEST(IpcFraming, ReadsBackFramesUpToTheLimit) {
    SocketPair pair;
    ASSERT_TRUE(pair.a);
    const std::string big(kMaxFrameBytes, 'y');
    // The biggest frame exceeds the socket buffer: write it from another thread.
    std::thread writer([&] {
        EXPECT_TRUE(writeFrame(pair.a.get(), "{}"));
        EXPECT_TRUE(writeFrame(pair.a.get(), ""));
        EXPECT_TRUE(writeFrame(pair.a.get(), big));
        // Closing after the last frame is what lets the fourth read return closed instead of
        // waiting.
        pair.a.reset();
    });
    // The reads must come before the join: the writer blocks on the biggest frame until this side
    // drains the socket, so joining first would hang.
    auto first = readFrame(pair.b.get());
    auto empty = readFrame(pair.b.get());
    auto largest = readFrame(pair.b.get());
    auto end = readFrame(pair.b.get());
    writer.join();
    EXPECT_EQ(first.status, FrameStatus::frame);
    EXPECT_EQ(first.payload, "{}");
    EXPECT_EQ(empty.status, FrameStatus::frame);
    EXPECT_EQ(empty.payload, "");
    EXPECT_EQ(largest.status, FrameStatus::frame);
    EXPECT_EQ(largest.payload, big);
    EXPECT_EQ(end.status, FrameStatus::closed);
}

TEST(IpcFraming, BrokenStreamsAreToldApart) {
    struct Case {
        const char* name;
        std::string bytes;
        FrameStatus expected;
    };
    // An end before the first byte is closed; an end anywhere later is truncated, as with 3 of 5
    // payload bytes. An oversized length is judged from the header alone, so it wins even though
    // no payload follows.
    const Case cases[] = {
        {"nothing", "", FrameStatus::closed},
        {"half a header", std::string("\0\0", 2), FrameStatus::truncated},
        {"header only", header(5), FrameStatus::truncated},
        {"short payload", header(5) + "abc", FrameStatus::truncated},
        {"one past the limit", header(kMaxFrameBytes + 1), FrameStatus::oversized},
        {"huge length", header(0xFFFFFFFFu) + "xx", FrameStatus::oversized},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        ASSERT_TRUE(pair.a);
        ASSERT_EQ(::write(pair.a.get(), c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        // The bytes are few enough to sit in the socket buffer, so the writer can close before
        // anyone reads; the reader still gets them and then the end.
        pair.a.reset();
        EXPECT_EQ(readFrame(pair.b.get()).status, c.expected) << c.name;
    }
}

TEST(IpcFraming, StalledStreamsEndAtTheirBound) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::string bytes;
        FrameStatus expected;
    };
    // The writer stays open: only the bounds can end these reads.
    const Case cases[] = {
        {"silence", "", FrameStatus::idle},
        {"half a header", std::string("\0\0", 2), FrameStatus::timedOut},
        {"header only", header(5), FrameStatus::timedOut},
        {"short payload", header(5) + "abc", FrameStatus::timedOut},
        {"whole frame", header(2) + "{}", FrameStatus::frame},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        ASSERT_TRUE(pair.a);
        ASSERT_EQ(::write(pair.a.get(), c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        // The first bound covers the wait for a frame to begin, the second the time to finish it.
        // Silence therefore ends as idle, and a frame that has begun ends as timedOut.
        EXPECT_EQ(readFrame(pair.b.get(), FrameTimeouts{50ms, 50ms}).status, c.expected) << c.name;
    }
    // A frame begun in time has the frame bound to finish, however short the idle bound.
    SocketPair pair;
    ASSERT_EQ(::write(pair.a.get(), "\0\0", 2), 2);
    std::thread writer([&] {
        // The pause is five times the idle bound of 20 ms but far within the frame bound of 10 s.
        // Two header bytes are already waiting, so the idle bound no longer applies.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(::write(pair.a.get(), "\0\2{}", 4), 4);
    });
    const auto frame = readFrame(pair.b.get(), FrameTimeouts{20ms, 10s});
    writer.join();
    EXPECT_EQ(frame.status, FrameStatus::frame);
    EXPECT_EQ(frame.payload, "{}");
}

TEST(IpcFraming, WritingToAClosedPeerFailsWithoutSignal) {
    SocketPair pair;
    ASSERT_TRUE(pair.a);
    pair.b.reset();
    // SIGPIPE would end the test program here.
    EXPECT_FALSE(writeFrame(pair.a.get(), "{}"));
    // The payload is one byte too long, for which encodeFrame throws; writeFrame reports false
    // instead.
    EXPECT_FALSE(writeFrame(pair.a.get(), std::string(kMaxFrameBytes + 1, 'z')));
}

} // namespace
} // namespace voltaro::ipc
