/*
 * Supplies a listening Unix stream socket in one of two ways: bindListeningSocket creates one at a
 * path, and activatedListeningSocket takes over descriptor 3 when the environment says it was
 * handed to this process. Both return an owning UniqueFd and report trouble by throwing
 * ListeningSocketError, so a returned socket is ready for accept. The bind path runs in a fixed
 * order: check the folder, clear a dead socket, bind, set the mode, and only then listen.
 */
#include "ipc/listening_socket.h"

#include "core/error_text.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace voltaro::ipc {

namespace {

// Socket activation passes its descriptors from 3 upwards, right after standard input, output and
// error.
constexpr int kActivationFirstFd = 3;

// The text puts `what` before the path, so ("/run/a.sock", "Unable to bind", EACCES) starts with
// "Unable to bind /run/a.sock: ". `error` is a parameter so that callers can save errno before
// cleanup calls overwrite it.
[[noreturn]] void fail(const std::string& path, const std::string& what, int error) {
    throw ListeningSocketError(fmt::format("{} {}: {}", what, path, errorText(error)));
}

sockaddr_un addressFor(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because sun_path must also hold the terminating zero: a path may be
    // at most one byte shorter than the array.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        throw ListeningSocketError(fmt::format("Socket path is empty or too long: {}", path));
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// True when something accepts connections at the socket `path`.
bool somethingListens(const sockaddr_un& address) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) {
        return false;
    }
    int rc;
    do {
        rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    // A Unix socket reports a full queue of pending connections as EAGAIN, so that also means a
    // listener is there.
    return rc == 0 || errno == EAGAIN;
}

std::optional<long> parseDecimal(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return std::nullopt;
    }
    long value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // The whole text must be a number: "12x" stops before the end and is refused, as is a value
    // too large for long. A leading minus is accepted, so callers check the range themselves.
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

int socketOption(int fd, int option) {
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) {
        // No value that the activation check compares against is negative, so a failed query
        // simply fails that check.
        return -1;
    }
    return value;
}

} // namespace

std::string socketPathForService(const std::string& serviceName) {
    return "/run/" + serviceName + ".sock";
}

UniqueFd bindListeningSocket(const std::string& path, mode_t mode) {
    const sockaddr_un address = addressFor(path);
    // "/run/a.sock" splits into "/run" and "a.sock", "/a.sock" into "/" and "a.sock", and a bare
    // "a.sock" belongs to ".". "/run/" leaves an empty name and is refused.
    const auto slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        throw ListeningSocketError(fmt::format("Socket path names a folder: {}", path));
    }

    // The inspection, removal and mode change below name the socket relative to this descriptor,
    // so they stay in the folder checked here even if its path is renamed.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        fail(folder, "Unable to open socket folder", errno);
    }
    struct stat dirInfo {};
    if (::fstat(dir.get(), &dirInfo) != 0) {
        fail(folder, "Unable to inspect socket folder", errno);
    }
    // The mode is set by name after bind; in a folder others may write to without the sticky
    // bit, the name could be swapped in between.
    if ((dirInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dirInfo.st_mode & S_ISVTX) == 0) {
        throw ListeningSocketError(
            fmt::format("Refusing to create a socket in a folder others can change: {}", folder));
    }

    struct stat existing {};
    // Without following links, a symbolic link at the path is seen as a link, fails the socket
    // test and is left in place.
    if (::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            throw ListeningSocketError(fmt::format("Not a socket, left in place: {}", path));
        }
        if (somethingListens(address)) {
            throw ListeningSocketError(fmt::format("Another helper is listening on {}", path));
        }
        // ENOENT is fine here: the stale socket went away by itself between the check and the
        // removal.
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            fail(path, "Unable to remove stale socket", errno);
        }
    } else if (errno != ENOENT) {
        fail(path, "Unable to inspect", errno);
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        fail(path, "Unable to create socket for", errno);
    }
    // The socket node takes this mode (less the umask) when bind creates it.
    ::fchmod(fd.get(), mode);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail(path, "Unable to bind", errno);
    }
    if (::fchmodat(dir.get(), name.c_str(), mode, 0) != 0) {
        // Saved first, since the cleanup that follows may change errno.
        const int error = errno;
        ::unlinkat(dir.get(), name.c_str(), 0);
        fail(path, "Unable to set the mode of", error);
    }
    // Until listen succeeds, connection attempts are refused, so no client gets in before the
    // final mode is set.
    if (::listen(fd.get(), kListenBacklog) != 0) {
        const int error = errno;
        ::unlinkat(dir.get(), name.c_str(), 0);
        fail(path, "Unable to listen on", error);
    }
    return fd;
}

std::optional<UniqueFd> activatedListeningSocket(const Environment& environment, pid_t ownPid) {
    const auto listenPid = parseDecimal(environment.value("LISTEN_PID"));
    const auto listenFds = parseDecimal(environment.value("LISTEN_FDS"));
    // The pid comparison keeps a process that merely inherited these variables from claiming
    // descriptor 3. With LISTEN_PID=412, LISTEN_FDS=2 and own pid 412, descriptor 3 is used and
    // descriptor 4 is only marked close-on-exec.
    if (!listenPid || *listenPid != ownPid || !listenFds || *listenFds < 1) {
        return std::nullopt;
    }
    // Anything past the first descriptor is not ours to serve; keep it from children.
    for (long extra = 1; extra < *listenFds && extra < 64; ++extra) {
        ::fcntl(kActivationFirstFd + static_cast<int>(extra), F_SETFD, FD_CLOEXEC);
    }
    const int fd = kActivationFirstFd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        throw ListeningSocketError("Descriptor 3 from socket activation is not a socket");
    }
    // SO_ACCEPTCONN is 1 only after listen has been called, so a connected or merely bound socket
    // is rejected here.
    if (socketOption(fd, SO_DOMAIN) != AF_UNIX || socketOption(fd, SO_TYPE) != SOCK_STREAM ||
        socketOption(fd, SO_ACCEPTCONN) != 1) {
        throw ListeningSocketError(
            "Descriptor 3 from socket activation is not a listening Unix stream socket");
    }
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        throw ListeningSocketError(
            fmt::format("Unable to mark descriptor 3 close-on-exec: {}", errorText(errno)));
    }
    // Ownership starts only here; when a check above throws, descriptor 3 is left open.
    return UniqueFd(fd);
}

} // namespace voltaro::ipc
