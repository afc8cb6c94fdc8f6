#pragma once

#include "platform/shared_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace voltaro::testing {

// A private folder under /tmp for socket files, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = "/tmp/voltaro-ipc-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A blocking client socket connected to `path`, with a receive time-out so a test never hangs.
inline UniqueFd connectRaw(const std::string& path, int receiveTimeoutSeconds = 10) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fd;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    timeval timeout{receiveTimeoutSeconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

enum class DrainEnd { closed, timedOut, failed };

// Reads until the peer closes; `received` gets everything read.
inline DrainEnd drainUntilClosed(int fd, std::string& received) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return DrainEnd::closed;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return DrainEnd::timedOut;
        } else {
            // A reset after the server closed on unread input is also an end.
            return errno == ECONNRESET ? DrainEnd::closed : DrainEnd::failed;
        }
    }
}

} // namespace voltaro::testing
