#include "ipc/server.h"

#include "core/error_text.h"
#include "ipc/framing.h"
#include "runtime/runtime_log.h"

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace voltaro::ipc {

namespace {

constexpr const char* kLogComponent = "Daemon";
constexpr const char* kNoReplyMessage = "The helper did not reply.";

// The one answer to a request: filled by the first reply callback, or marked abandoned when every
// copy of the callback is gone without an answer.
struct PendingReply {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Reply> reply;

    void settle(Reply value) {
        std::lock_guard lock(mutex);
        if (!reply) {
            reply = std::move(value);
            done.notify_all();
        }
    }
};

// Lives inside the reply callback; the last copy to go settles an unanswered request.
struct ReplyGuard {
    ReplyGuard(std::shared_ptr<PendingReply> p, std::uint64_t i) : pending(std::move(p)), id(i) {}
    ReplyGuard(const ReplyGuard&) = delete;
    ReplyGuard& operator=(const ReplyGuard&) = delete;
    ~ReplyGuard() { pending->settle(Reply{id, false, std::string(kNoReplyMessage)}); }

    std::shared_ptr<PendingReply> pending;
    std::uint64_t id;
};

// The reply's JSON, its message shortened (at a character boundary) until it fits one frame.
std::string encodedWithinFrame(Reply reply) {
    std::string payload = encodeReply(reply);
    while (payload.size() > kMaxFrameBytes && reply.message && !reply.message->empty()) {
        std::size_t keep = reply.message->size() / 2;
        while (keep > 0 && (static_cast<unsigned char>((*reply.message)[keep]) & 0xC0) == 0x80) {
            --keep;
        }
        reply.message->resize(keep);
        payload = encodeReply(reply);
    }
    return payload;
}

} // namespace

Reply dispatchRequest(BatteryMetricsXPCProtocol& exported, const Request& request) {
    auto pending = std::make_shared<PendingReply>();
    {
        auto guard = std::make_shared<ReplyGuard>(pending, request.id);
        const auto id = request.id;
        switch (request.method) {
        case Method::ping:
            exported.ping([guard, id](bool ok) {
                guard->pending->settle(Reply{id, ok, std::nullopt});
            });
            break;
        case Method::setLowPowerMode:
            exported.setLowPowerMode(request.enabled,
                                     [guard, id](bool ok, std::optional<std::string> message) {
                                         guard->pending->settle(Reply{id, ok, std::move(message)});
                                     });
            break;
        case Method::terminateProcess:
            exported.terminateProcess(request.pid,
                                      [guard, id](bool ok, std::optional<std::string> message) {
                                          guard->pending->settle(Reply{id, ok, std::move(message)});
                                      });
            break;
        }
    }
    std::unique_lock lock(pending->mutex);
    pending->done.wait(lock, [&] { return pending->reply.has_value(); });
    return *pending->reply;
}

Server::Server(UniqueFd listeningSocket, ListenerDelegate& delegate,
               BatteryMetricsXPCProtocol& exported, const PeerAuthorizer& authorizer)
    : listening_(std::move(listeningSocket)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      delegate_(delegate), exported_(exported), authorizer_(authorizer) {
    if (!wake_) {
        throw std::system_error(errno, std::system_category(), "eventfd");
    }
}

Server::~Server() {
    stop();
}

void Server::resume() {
    std::lock_guard lock(mutex_);
    if (resumed_ || stopping_) {
        return;
    }
    resumed_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void Server::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        changed_.notify_all();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    // Connections still queued in the backlog are reset rather than left waiting.
    listening_.reset();
    std::unique_lock lock(mutex_);
    for (auto& [id, connection] : connections_) {
        ::shutdown(connection.fd, SHUT_RDWR);
    }
    changed_.wait(lock, [this] { return connections_.empty(); });
    auto finished = std::move(finished_);
    finished_.clear();
    lock.unlock();
    for (auto& thread : finished) {
        thread.join();
    }
}

void Server::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_; });
}

std::size_t Server::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

void Server::reapFinished() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        finished.swap(finished_);
    }
    for (auto& thread : finished) {
        thread.join();
    }
}

void Server::acceptLoop() {
    pollfd watched[2] = {{listening_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (true) {
        reapFinished();
        watched[0].revents = 0;
        watched[1].revents = 0;
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            RuntimeLog::error(kLogComponent,
                              fmt::format("Waiting for connections failed: {}", errorText(errno)));
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        if (watched[0].revents & (POLLERR | POLLNVAL)) {
            RuntimeLog::error(kLogComponent, "The listening socket failed; no more connections.");
            return;
        }
        const int fd = ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EPROTO) {
                continue;
            }
            RuntimeLog::error(kLogComponent,
                              fmt::format("Accepting a connection failed: {}", errorText(error)));
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // Out of resources: give running connections a moment to end.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        const auto id = nextConnectionId_++;
        auto& connection = connections_[id];
        connection.fd = fd;
        try {
            connection.thread = std::thread([this, id, fd] { serve(id, fd); });
        } catch (const std::system_error& error) {
            RuntimeLog::error(kLogComponent,
                              fmt::format("Unable to serve a connection: {}", error.what()));
            connections_.erase(id);
            ::close(fd);
        }
    }
}

void Server::serve(std::uint64_t id, int fd) {
    try {
        const auto peer = peerCredentials(fd);
        if (!peer) {
            RuntimeLog::warn(kLogComponent,
                             "Closing a connection whose peer credentials are unavailable.");
        } else {
            const bool authorized = authorizer_.isAuthorized(*peer);
            if (!authorized) {
                RuntimeLog::warn(kLogComponent,
                                 fmt::format("Refusing requests from uid {} (pid {}): not root "
                                             "or an administrator.",
                                             peer->uid, peer->pid));
                serveRequests(fd, *peer, false);
            } else if (delegate_.shouldAcceptNewConnection(*peer)) {
                serveRequests(fd, *peer, true);
            }
        }
    } catch (const std::exception& error) {
        RuntimeLog::error(kLogComponent,
                          fmt::format("Connection ended by an internal error: {}", error.what()));
    }
    finish(id);
}

void Server::serveRequests(int fd, const PeerCredentials& peer, bool authorized) {
    while (true) {
        FrameReadResult frame = readFrame(fd);
        if (frame.status == FrameStatus::closed) {
            return;
        }
        if (frame.status != FrameStatus::frame) {
            bool stopping;
            {
                std::lock_guard lock(mutex_);
                stopping = stopping_;
            }
            if (!stopping) {
                RuntimeLog::warn(kLogComponent, fmt::format("Closing connection from pid {}: {}.",
                                                            peer.pid, describe(frame)));
            }
            return;
        }
        Request request;
        try {
            request = decodeRequest(frame.payload);
        } catch (const MessageFormatError& error) {
            RuntimeLog::warn(kLogComponent,
                             fmt::format("Closing connection from pid {}: malformed request ({}).",
                                         peer.pid, error.what()));
            return;
        }
        const Reply reply = authorized
                                ? dispatchRequest(exported_, request)
                                : Reply{request.id, false, std::string(kNotAuthorizedMessage)};
        if (!writeFrame(fd, encodedWithinFrame(reply))) {
            return;
        }
    }
}

void Server::finish(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    ::close(it->second.fd);
    finished_.push_back(std::move(it->second.thread));
    connections_.erase(it);
    changed_.notify_all();
}

} // namespace voltaro::ipc
