/*
 * Lets one start of the program win a file lock and passes the request of later starts to it over
 * a Unix socket. claim() checks the folder and tries the lock; the winner binds the socket, and a
 * start that finds the lock held goes to handOver(), which sends a request and waits for the
 * reply. The winner must then call listen(), whose notifier leads to acceptPending() and from
 * there to readFrom(), which gathers a request, runs the callback and replies. Both share
 * waiting_, kept in order of arrival, so its front is the oldest peer for the size limit and for
 * the silence check.
 */
#include "ui/shell/single_instance.h"

#include "core/error_text.h"
#include "platform/shared_file.h"
#include "runtime/runtime_log.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace voltaro {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kComponent = "SingleInstance";
// The two ends may be different builds, for instance when the program is updated while it runs; a
// changed word here makes the hand-over between them fail.
constexpr std::string_view kRequest = "activate\n";
constexpr std::string_view kReply = "ok\n";
// A running program answers at once; one that does not within these is not waited for.
constexpr int kConnectWaitMs = 1000;
// Together with the connect wait, a later start spends about four seconds at most before it runs
// without the guard.
constexpr int kReplyWaitMs = 3000;
// How long a connected peer's request is awaited (while the program goes on).
constexpr auto kRequestWait = std::chrono::milliseconds(2000);
constexpr int kSilenceCheckMs = 250;

// Returns false when the path does not fit. It must be shorter than sun_path, so that a zero from
// the memset still ends it: with Linux's 108 bytes, 107 characters fit and 108 do not.
bool unixAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// The kernel supplies these credentials, so the peer cannot choose them. A failed lookup counts as
// another user. Both ends of a connection are tested with this.
bool peerIsThisUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           credentials.uid == ::geteuid();
}

// Never raises SIGPIPE: a peer that already left must not end the program.
bool sendAll(int fd, std::string_view data) {
    // A stream socket may take a part of the data, so the sent bytes are cut off and the rest goes
    // again. The sockets here do not block: a full buffer counts as a failure, not as a reason to
    // wait.
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until `expected` arrived, the peer closed, or the wait ran out.
bool receive(int fd, std::string_view expected, int waitMs) {
    // Fixed once, so that interruptions and a reply in pieces share one wait instead of each
    // starting it anew.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(waitMs);
    std::string received;
    while (received.size() < expected.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        // Less than a millisecond left is cut to 0 and ends the wait. A negative value must not
        // reach poll(), which would wait without limit.
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[16];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    // Further bytes after the expected ones are accepted: "ok\nx" passes, "no\n" is long enough
    // but fails.
    return received.starts_with(expected);
}

// Makes a display name fit to be part of one file name. No slash survives, so the result cannot
// lead into another folder: "/tmp/way-0" becomes "_tmp_way-0". Input past 64 bytes is cut off.
std::string sanitised(std::string_view text) {
    std::string result;
    for (const char c : text.substr(0, 64)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-' || c == '_';
        result += plain ? c : '_';
    }
    return result;
}

// Why `folder` is not a private folder of this user; none when it is.
std::optional<std::string> notPrivate(const std::string& folder) {
    // lstat() looks at the name itself, so a symbolic link to a folder is refused too.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return folder + " is not a folder";
    }
    // 077 covers all bits of the group and of others: mode 0700 passes, 0750 does not.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return folder + " is not private to this user";
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> SingleInstance::socketPath(const Environment& environment) {
    auto runtime = environment.value("XDG_RUNTIME_DIR");
    // A relative value would name a different folder for each working directory, so it counts as
    // absent.
    if (!runtime || runtime->empty() || runtime->front() != '/') {
        return std::nullopt;
    }
    std::string display;
    // WAYLAND_DISPLAY=wayland-0 gives voltaro-wayland-wayland-0.socket, and DISPLAY=:0 alone gives
    // voltaro-x:0.socket. The Wayland name goes first, since a session with Xwayland usually sets
    // both.
    if (auto wayland = environment.value("WAYLAND_DISPLAY"); wayland && !wayland->empty()) {
        display = "wayland-" + sanitised(*wayland);
    } else if (auto x = environment.value("DISPLAY"); x && !x->empty()) {
        display = "x" + sanitised(*x);
    } else {
        display = "none";
    }
    std::string path = *runtime;
    if (path.back() != '/') {
        path += '/';
    }
    return path + "voltaro-" + display + ".socket";
}

SingleInstance::SingleInstance(std::optional<std::string> path, QObject* parent)
    : QObject(parent), path_(std::move(path)), refusalLog_(std::chrono::seconds(10), 1) {}

SingleInstance::~SingleInstance() {
    // The notifiers are children of this object and outlive waiting_, whose entries take their
    // descriptors with them. Switched off here, they do not go on watching a closed descriptor.
    for (const auto& peer : waiting_) {
        peer->notifier->setEnabled(false);
    }
    // Only the start that bound the socket removes it; for any other, the file may belong to the
    // running program. The lock is still held at this point, as members are destroyed after this
    // body, so no newer start can have bound the name yet.
    if (listening_) {
        (void)::unlink(path_->c_str());
    }
}

// Members are set on full success alone: an early return lets go of the lock and the socket, and
// the destructor then leaves the socket file untouched. The kernel frees a flock with its process,
// so a crash leaves no lock behind.
SingleInstance::Outcome SingleInstance::claim() {
    const auto unguarded = [](const std::string& why) {
        RuntimeLog::warn(kComponent, "Running without the single-instance guard: " + why);
        return Outcome::unclaimed;
    };
    if (!path_) {
        return unguarded("no runtime folder (XDG_RUNTIME_DIR).");
    }
    // For a socket directly under the root the part before the slash is empty and stands for "/".
    const std::string folder = path_->substr(0, path_->rfind('/'));
    if (const auto why = notPrivate(folder.empty() ? "/" : folder)) {
        return unguarded(*why + ".");
    }
    sockaddr_un address{};
    if (!unixAddress(*path_, address)) {
        return unguarded("the socket path is too long.");
    }
    std::string error;
    // The lock has a file of its own because each first start removes the socket file and makes it
    // again. This one stays in place, so all starts lock the same file.
    auto lock = openSharedFile(*path_ + ".lock", O_RDWR | O_CREAT, 0600, &error);
    if (!lock) {
        return unguarded(error + ".");
    }
    int locked;
    do {
        locked = ::flock(lock->get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        return errno == EWOULDBLOCK ? handOver() : unguarded("the lock failed.");
    }
    // The lock is ours: a socket left by a program that ended is stale.
    (void)::unlink(path_->c_str());
    // From listen() on, the kernel queues connections, up to the backlog of 8, even before the
    // notifier exists. A start that comes in between connects and waits for its reply.
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!server ||
        ::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server.get(), 8) != 0) {
        return unguarded(fmt::format("cannot listen on {}.", *path_));
    }
    // Must be kept as long as this program serves: closing the descriptor frees the lock, and the
    // next start would take the socket's name.
    lock_ = std::move(*lock);
    listening_ = std::move(server);
    return Outcome::first;
}

SingleInstance::Outcome SingleInstance::handOver() {
    const auto unguarded = [](const std::string& why) {
        RuntimeLog::warn(kComponent, "Running without the single-instance guard: " + why);
        return Outcome::unclaimed;
    };
    sockaddr_un address{};
    // claim() has already found that this path fits, so the result needs no test.
    unixAddress(*path_, address);
    // The running program may be between taking the lock and listening; a full queue means it
    // does not accept. Either is tried again briefly, never waited on.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kConnectWaitMs);
    UniqueFd fd;
    while (true) {
        // A new socket for each attempt, so that nothing of a failed connect carries over.
        fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) {
            return unguarded("no socket.");
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            break;
        }
        // Saved before another call can change errno. ENOENT means that the socket is not bound
        // yet, ECONNREFUSED that nobody listens on it, EAGAIN that the queue is full; all three
        // may pass within the wait.
        const int err = errno;
        if ((err != EAGAIN && err != ECONNREFUSED && err != ENOENT && err != EINTR) ||
            SteadyClock::now() >= deadline) {
            return unguarded("the running program does not accept (" + errorText(err) + ").");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!peerIsThisUser(fd.get())) {
        return unguarded("the socket belongs to another user.");
    }
    if (!sendAll(fd.get(), kRequest) || !receive(fd.get(), kReply, kReplyWaitMs)) {
        return unguarded("the running program did not answer.");
    }
    return Outcome::handedOver;
}

// Has an effect only after claim() returned `first`, and a second call keeps the first callback.
// Connections queued since claim() make the socket readable, so the notifier reports them as well.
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
        UniqueFd client(
            ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) {
            return; // EAGAIN: nothing more waiting
        }
        if (!peerIsThisUser(client.get())) {
            // An absent value keeps this refusal out of the log; a present one is the number held
            // back since the last line.
            if (const auto heldBack = refusalLog_.admit(SteadyClock::now())) {
                std::string line = "Ignored a request from another user.";
                if (*heldBack > 0) {
                    line += fmt::format(" {} more were ignored since the last report.", *heldBack);
                }
                RuntimeLog::warn(kComponent, line);
            }
            continue;
        }
        // Making room before the new peer is added keeps the list at four: a fifth connection
        // pushes out the first.
        if (waiting_.size() >= maxWaitingPeers) {
            drop(waiting_.front().get());
        }
        auto peer = std::make_unique<Peer>();
        // Stays valid for the lambda below: moving the unique_ptr does not move the Peer, and
        // drop() switches the notifier off before it frees the Peer.
        Peer* raw = peer.get();
        peer->acceptedAt = SteadyClock::now();
        peer->notifier = new QSocketNotifier(client.get(), QSocketNotifier::Read, this);
        peer->fd = std::move(client);
        connect(peer->notifier, &QSocketNotifier::activated, this, [this, raw] { readFrom(raw); });
        waiting_.push_back(std::move(peer));
        if (silenceTimer_ == nullptr) {
            silenceTimer_ = new QTimer(this);
            silenceTimer_->setInterval(kSilenceCheckMs);
            connect(silenceTimer_, &QTimer::timeout, this, [this] { dropSilent(); });
        }
        // The timer runs while somebody waits, so that an idle program is not woken four times a
        // second.
        if (!silenceTimer_->isActive()) {
            silenceTimer_->start();
        }
    }
}

void SingleInstance::readFrom(Peer* peer) {
    char buffer[16];
    const ssize_t n = ::recv(peer->fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (n <= 0) {
        drop(peer);
        return;
    }
    peer->received.append(buffer, static_cast<std::size_t>(n));
    // Compares just the bytes that both have, so a wrong start is dropped at once: "act" waits for
    // more, "acx" is dropped. Bytes after the nine of the request are ignored.
    const std::size_t compared = std::min(peer->received.size(), kRequest.size());
    if (std::string_view(peer->received).substr(0, compared) != kRequest.substr(0, compared)) {
        drop(peer);
        return;
    }
    if (peer->received.size() < kRequest.size()) {
        return;
    }
    // Off the waiting list before anything is called: activation may run the event loop.
    UniqueFd client = std::move(peer->fd);
    // Frees the Peer; the connection lives on in `client`, and the reply goes out on it after the
    // callback has run.
    drop(peer);
    RuntimeLog::info(kComponent, "Another start of the program asked this one to show itself.");
    if (onActivate_) {
        onActivate_();
    }
    (void)sendAll(client.get(), kReply);
}

// Frees `peer`, so a caller must not touch it afterwards. A pointer no longer in the list is
// ignored, without being followed.
void SingleInstance::drop(Peer* peer) {
    const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                 [peer](const auto& entry) { return entry.get() == peer; });
    if (it == waiting_.end()) {
        return;
    }
    // The notifier may be the one whose signal is running now.
    peer->notifier->setEnabled(false);
    peer->notifier->deleteLater();
    waiting_.erase(it);
}

// The list is in order of arrival, so the loop may stop at the first young entry. With a check
// each 250 ms, a peer goes 2 to about 2.25 seconds after it was accepted, also one that sent part
// of its request.
void SingleInstance::dropSilent() {
    const auto now = SteadyClock::now();
    while (!waiting_.empty() && now - waiting_.front()->acceptedAt >= kRequestWait) {
        drop(waiting_.front().get());
    }
    if (waiting_.empty()) {
        silenceTimer_->stop();
    }
}

} // namespace voltaro
