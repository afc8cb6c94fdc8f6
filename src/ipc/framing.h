#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Framing on a stream socket: a 4-byte big-endian payload length, then the payload.
namespace voltaro::ipc {

inline constexpr std::size_t kMaxFrameBytes = 64 * 1024;

enum class FrameStatus {
    frame,     // a whole frame was read
    closed,    // the peer closed the stream between frames
    truncated, // the stream ended inside a frame
    oversized, // the announced length is past kMaxFrameBytes
    ioError,   // the read failed (errno in `error`); also a shut-down descriptor
    idle,      // no frame began within the idle bound
    timedOut,  // a frame began but did not end within the frame bound
};

// How long a read may wait. An absent bound waits for ever.
struct FrameTimeouts {
    // From the call until the frame's first byte.
    std::optional<std::chrono::milliseconds> idle;
    // From the frame's first byte until its last.
    std::optional<std::chrono::milliseconds> frame;
};

struct FrameReadResult {
    FrameStatus status = FrameStatus::closed;
    std::string payload;
    int error = 0;
};

// The bytes of one frame. Throws std::length_error for a payload past kMaxFrameBytes.
std::string encodeFrame(std::string_view payload);

// Reads exactly one frame from a blocking descriptor; retries on EINTR.
FrameReadResult readFrame(int fd);
// The same within the given bounds, so a silent or trickling peer cannot hold the reader.
FrameReadResult readFrame(int fd, const FrameTimeouts& timeouts);

// Writes one whole frame; never raises SIGPIPE. False when the payload is too large or the write
// fails (errno is left as the failing call set it).
bool writeFrame(int fd, std::string_view payload);

// Human-readable text of a failed read, for log lines.
std::string describe(const FrameReadResult& result);

} // namespace voltaro::ipc
