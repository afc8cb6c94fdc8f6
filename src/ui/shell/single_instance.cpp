#include "ui/shell/single_instance.h"

#include "platform/shared_file.h"
#include "runtime/runtime_log.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace voltaro {
namespace {

constexpr std::string_view kComponent = "SingleInstance";
constexpr std::string_view kRequest = "activate\n";
constexpr std::string_view kReply = "ok\n";
// How long a later start waits for the running one to confirm; it ends either way.
constexpr int kReplyWaitMs = 10000;

// An abstract address: no file to go stale, gone with the last descriptor.
socklen_t abstractAddress(const std::string& name, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

bool peerIsThisUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           credentials.uid == ::geteuid();
}

// Reads until `expected` arrived, the peer closed, or the wait ran out.
bool receive(int fd, std::string_view expected, int waitMs) {
    std::string received;
    while (received.size() < expected.size()) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, waitMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[16];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received.starts_with(expected);
}

std::string sanitised(std::string_view text) {
    std::string result;
    for (const char c : text.substr(0, 64)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-' || c == '_';
        result += plain ? c : '_';
    }
    return result;
}

} // namespace

std::string SingleInstance::socketName(const Environment& environment, uid_t uid) {
    std::string display;
    if (auto wayland = environment.value("WAYLAND_DISPLAY"); wayland && !wayland->empty()) {
        display = "wayland-" + sanitised(*wayland);
    } else if (auto x = environment.value("DISPLAY"); x && !x->empty()) {
        display = "x" + sanitised(*x);
    } else {
        display = "none";
    }
    return "voltaro-" + std::to_string(uid) + "-" + display;
}

SingleInstance::SingleInstance(std::string name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

SingleInstance::Outcome SingleInstance::claim() {
    sockaddr_un address{};
    const socklen_t length = abstractAddress(name_, address);
    // Two tries: a start that lost the race to bind finds the winner listening on the second.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            return Outcome::unclaimed;
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            if (!peerIsThisUser(fd.get())) {
                RuntimeLog::warn(kComponent,
                                 "The single-instance name " + name_ +
                                     " is held by another user; running without the guard.");
                return Outcome::unclaimed;
            }
            if (!writeAll(fd.get(), kRequest)) {
                return Outcome::unclaimed;
            }
            if (!receive(fd.get(), kReply, kReplyWaitMs)) {
                RuntimeLog::warn(kComponent, "The running instance did not confirm the request.");
            }
            return Outcome::handedOver;
        }
        if (errno != ECONNREFUSED && errno != ENOENT) {
            return Outcome::unclaimed;
        }
        UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!server) {
            return Outcome::unclaimed;
        }
        if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            ::listen(server.get(), 8) == 0) {
            listening_ = std::move(server);
            return Outcome::first;
        }
        if (errno != EADDRINUSE) {
            return Outcome::unclaimed;
        }
    }
    return Outcome::unclaimed;
}

void SingleInstance::listen(std::function<void()> onActivate) {
    if (!listening_ || notifier_ != nullptr) {
        return;
    }
    onActivate_ = std::move(onActivate);
    notifier_ = new QSocketNotifier(listening_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { acceptPending(); });
}

void SingleInstance::acceptPending() {
    while (true) {
        UniqueFd client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            return; // EAGAIN: nothing more waiting
        }
        if (!peerIsThisUser(client.get())) {
            RuntimeLog::warn(kComponent, "Ignored a request from another user.");
            continue;
        }
        // A later start writes its request at once; a peer that does not is dropped.
        if (!receive(client.get(), kRequest, 2000)) {
            continue;
        }
        RuntimeLog::info(kComponent, "Another start of the program asked this one to show itself.");
        if (onActivate_) {
            onActivate_();
        }
        (void)writeAll(client.get(), kReply);
    }
}

} // namespace voltaro
