#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace voltaro {

// Owns one file descriptor and closes it when destroyed. Movable, not copyable. Header-only, so
// libraries below this one can hold descriptors handed to them.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    // Gives up ownership without closing; the descriptor becomes -1.
    int release() { return std::exchange(fd_, -1); }
    // Closes the current descriptor (if any) and takes `fd`.
    void reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) {
            ::close(old);
        }
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens a file that may live in a world-writable folder. O_NOFOLLOW | O_CLOEXEC are always added,
// and the opened object must be a regular file: a symbolic link, folder, FIFO or device is refused
// (nullopt, with the reason in `error`). O_NONBLOCK is added for the open itself so a planted FIFO
// cannot block the caller, then cleared again unless the caller asked for it.
std::optional<UniqueFd> openSharedFile(const std::string& path, int flags, mode_t mode,
                                       std::string* error = nullptr);

// Writes all of `data`, in one write() when the kernel accepts it whole; retries on EINTR and
// continues after a short write. False on any other error.
bool writeAll(int fd, std::string_view data);

// Appends `data` to the regular file at `path` (created with `mode` when missing) through
// openSharedFile, in one write where the kernel accepts it, then closes it. False when the file
// was refused, could not be opened, or not all bytes were written (`error` says why).
bool appendToSharedFile(const std::string& path, std::string_view data, mode_t mode,
                        std::string* error = nullptr);

// Creates `path` and any missing parents with `mode`. True when it exists as a folder afterwards
// (an existing folder is left as it is).
bool ensureDirectory(const std::string& path, mode_t mode);

} // namespace voltaro
