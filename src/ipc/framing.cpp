/*
 * Reads and writes length-prefixed frames on a blocking socket. writeFrame() builds the header and
 * payload with encodeFrame() and sends until all bytes are out; readFrame() reads the header and
 * then the payload through readExactly(), which waits in waitReadable() before each read. Two time
 * bounds apply in turn: one until the first byte, one from there to the end of the payload.
 * Nothing is kept between calls, so after a truncated, oversized or timed-out frame the position
 * in the stream is lost and the next read would not start at a header.
 */
#include "ipc/framing.h"

#include "core/error_text.h"

#include <cerrno>
#include <fmt/format.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace voltaro::ipc {

namespace {

using Clock = std::chrono::steady_clock;

// The two ends of stream are kept apart because before the first byte of a header the end is an
// orderly close, while after it a frame was cut off.
enum class ReadOutcome { complete, endOfStream, endInside, failed, timedOut };

// Waits until `fd` is readable or `deadline` passes; true when readable (or in error, which the
// following read reports).
bool waitReadable(int fd, std::optional<Clock::time_point> deadline) {
    // Without a deadline the blocking read does the waiting itself.
    if (!deadline) {
        return true;
    }
    while (true) {
        // Worked out again on each pass, so signals cannot stretch the wait. Rounding up turns 0.4
        // ms left into 1 ms, where rounding down would give 0 and time out early. A deadline
        // already past polls once with 0, never with a negative value, which poll takes as no
        // limit; bytes that are already there are still read.
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, remaining > 0 ? static_cast<int>(remaining) : 0);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return true;
        }
    }
}

// Reads `size` bytes; tells apart an end of stream before the first byte and one after it. The
// first byte must arrive by `firstByteDeadline`; once it has, `frameStarted` is called and gives
// the deadline for the rest.
template <typename OnStart>
ReadOutcome readExactly(int fd, char* buffer, std::size_t size, int& error,
                        std::optional<Clock::time_point> deadline, OnStart&& frameStarted) {
    std::size_t done = 0;
    while (done < size) {
        if (!waitReadable(fd, deadline)) {
            return ReadOutcome::timedOut;
        }
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n > 0) {
            // Taken once per call. If a 4-byte header arrives as 1 and then 3 bytes, the first
            // read swaps the idle deadline for the frame deadline, and the wait for the other 3
            // uses the new one.
            if (done == 0) {
                deadline = frameStarted(deadline);
            }
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return done == 0 ? ReadOutcome::endOfStream : ReadOutcome::endInside;
        } else if (errno != EINTR) {
            error = errno;
            return ReadOutcome::failed;
        }
    }
    return ReadOutcome::complete;
}

std::optional<Clock::time_point> deadlineAfter(std::optional<std::chrono::milliseconds> bound) {
    if (!bound) {
        return std::nullopt;
    }
    return Clock::now() + *bound;
}

} // namespace

// The length goes out highest byte first whatever the host's byte order: 258 bytes of payload give
// the header 00 00 01 02.
std::string encodeFrame(std::string_view payload) {
    if (payload.size() > kMaxFrameBytes) {
        throw std::length_error("frame payload past 64 KiB");
    }
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string frame;
    frame.reserve(4 + payload.size());
    frame.push_back(static_cast<char>((size >> 24) & 0xFF));
    frame.push_back(static_cast<char>((size >> 16) & 0xFF));
    frame.push_back(static_cast<char>((size >> 8) & 0xFF));
    frame.push_back(static_cast<char>(size & 0xFF));
    frame.append(payload);
    return frame;
}

FrameReadResult readFrame(int fd) {
    return readFrame(fd, FrameTimeouts{});
}

FrameReadResult readFrame(int fd, const FrameTimeouts& timeouts) {
    FrameReadResult result;
    bool started = false;
    std::optional<Clock::time_point> frameDeadline;
    // Runs at the first header byte. It also stores the deadline outside the lambda, because the
    // payload read below has to share it.
    const auto start = [&](std::optional<Clock::time_point>) {
        started = true;
        frameDeadline = deadlineAfter(timeouts.frame);
        return frameDeadline;
    };
    unsigned char header[4];
    switch (readExactly(fd, reinterpret_cast<char*>(header), sizeof header, result.error,
                        deadlineAfter(timeouts.idle), start)) {
    case ReadOutcome::complete:
        break;
    case ReadOutcome::endOfStream:
        result.status = FrameStatus::closed;
        return result;
    case ReadOutcome::endInside:
        result.status = FrameStatus::truncated;
        return result;
    case ReadOutcome::failed:
        result.status = FrameStatus::ioError;
        return result;
    case ReadOutcome::timedOut:
        // No byte at all means the peer was idle; a partial header means a frame began and
        // stalled.
        result.status = started ? FrameStatus::timedOut : FrameStatus::idle;
        return result;
    }
    // Each byte is widened to unsigned 32 bits before the shift; as a promoted int, a first byte
    // of 0x80 or more would be shifted into the sign bit.
    const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // Checked before the resize, so an announced length cannot force a large allocation. Exactly
    // 65536 is still accepted.
    if (size > kMaxFrameBytes) {
        result.status = FrameStatus::oversized;
        return result;
    }
    result.payload.resize(size);
    // A length of zero is a whole frame with an empty payload.
    if (size == 0) {
        result.status = FrameStatus::frame;
        return result;
    }
    // The deadline is handed back unchanged, so the payload gets only what the header left over:
    // of a 1000 ms bound, 700 ms if the header took 300.
    switch (readExactly(fd, result.payload.data(), size, result.error, frameDeadline,
                        [&](std::optional<Clock::time_point> current) { return current; })) {
    case ReadOutcome::complete:
        result.status = FrameStatus::frame;
        break;
    // The header has been read, so even an end before the first payload byte cuts a frame short.
    // Partial payloads are cleared in each failing case.
    case ReadOutcome::endOfStream:
    case ReadOutcome::endInside:
        result.status = FrameStatus::truncated;
        result.payload.clear();
        break;
    case ReadOutcome::failed:
        result.status = FrameStatus::ioError;
        result.payload.clear();
        break;
    case ReadOutcome::timedOut:
        result.status = FrameStatus::timedOut;
        result.payload.clear();
        break;
    }
    return result;
}

bool writeFrame(int fd, std::string_view payload) {
    // Tested here as well, so that the caller gets false and an errno instead of the exception
    // from encodeFrame().
    if (payload.size() > kMaxFrameBytes) {
        errno = EMSGSIZE;
        return false;
    }
    const std::string frame = encodeFrame(payload);
    std::size_t done = 0;
    while (done < frame.size()) {
        // One call may take only part of the frame, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a vanished peer into EPIPE instead of a signal.
        const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // A return of 0 sets no errno, so one is supplied for the caller to report.
            errno = EIO;
            return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::string describe(const FrameReadResult& result) {
    switch (result.status) {
    case FrameStatus::frame:
        return "frame";
    case FrameStatus::closed:
        return "closed";
    case FrameStatus::truncated:
        return "truncated frame";
    case FrameStatus::oversized:
        return "frame longer than 64 KiB";
    case FrameStatus::ioError:
        return fmt::format("read failed: {}", errorText(result.error));
    case FrameStatus::idle:
        return "idle for too long";
    case FrameStatus::timedOut:
        return "frame not completed in time";
    }
    return "unknown";
}

} // namespace voltaro::ipc
