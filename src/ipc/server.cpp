/*
 * Serves requests over a listening socket with one accept thread and one thread per connection.
 * The accept loop passes each new descriptor to admit, which applies the limits and the
 * authorization before starting serve; that reads frames, decodes them, produces replies and ends
 * in finish. A finished connection leaves its thread handle behind, to be joined by the accept
 * loop or by stop. mutex_ guards the connections, their counts, the finished handles and the state
 * flags, while energyMutex_ separately covers energy readings. resume starts the work and stop
 * ends it for good.
 */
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
#include <sys/time.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace voltaro::ipc {

namespace {

constexpr const char* kLogComponent = "Daemon";
constexpr const char* kNoReplyMessage = "The helper did not reply.";
constexpr const char* kNoEnergyCountersMessage = "This machine has no readable energy counters.";

// The one answer to a request: filled by the first reply callback, or marked abandoned when every
// copy of the callback is gone without an answer.
struct PendingReply {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Reply> reply;

    // The first answer wins; later ones are dropped. That makes it harmless for a callback to run
    // twice, or for the guard to settle after a real answer.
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
    // After a normal answer this does nothing, because settle keeps the first reply.
    ~ReplyGuard() { pending->settle(Reply{id, false, std::string(kNoReplyMessage), std::nullopt}); }

    std::shared_ptr<PendingReply> pending;
    std::uint64_t id;
};

// The reply's JSON, its message shortened (at a character boundary) until it fits one frame.
std::string encodedWithinFrame(Reply reply) {
    std::string payload = encodeReply(reply);
    // Each pass at least halves the message, so the loop ends, at the latest with an empty
    // message.
    while (payload.size() > kMaxFrameBytes && reply.message && !reply.message->empty()) {
        std::size_t keep = reply.message->size() / 2;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to that
        // character's start. For the four bytes of "aéb", keep starts at 2, in the middle of "é",
        // and drops to 1, leaving "a".
        while (keep > 0 && (static_cast<unsigned char>((*reply.message)[keep]) & 0xC0) == 0x80) {
            --keep;
        }
        reply.message->resize(keep);
        payload = encodeReply(reply);
    }
    return payload;
}

} // namespace

// Turns the callback interface into a blocking call: the connection's thread waits here until the
// exported object answers or lets go of the callback. There is no time limit, so a callback that
// is kept but never called holds the thread.
Reply dispatchRequest(BatteryMetricsXPCProtocol& exported, const Request& request) {
    auto pending = std::make_shared<PendingReply>();
    {
        // The local guard must be gone before the wait below, which is why this block exists. If
        // it were still alive, a callback dropped without an answer would not destroy the last
        // guard and the wait would never end.
        auto guard = std::make_shared<ReplyGuard>(pending, request.id);
        const auto id = request.id;
        switch (request.method) {
        case Method::ping:
            // The callbacks share the guard, so copying them is harmless and the request counts as
            // unanswered only once the last copy is destroyed.
            exported.ping([guard, id](bool ok) {
                guard->pending->settle(Reply{id, ok, std::nullopt, std::nullopt});
            });
            break;
        case Method::setLowPowerMode:
            exported.setLowPowerMode(
                request.enabled, [guard, id](bool ok, std::optional<std::string> message) {
                    guard->pending->settle(Reply{id, ok, std::move(message), std::nullopt});
                });
            break;
        case Method::terminateProcess:
            exported.terminateProcess(
                request.pid, request.startTime,
                [guard, id](bool ok, std::optional<std::string> message) {
                    guard->pending->settle(Reply{id, ok, std::move(message), std::nullopt});
                });
            break;
        case Method::readEnergyCounters:
            // The server answers these itself; the exported object has no counters.
            guard->pending->settle(
                Reply{id, false, std::string(kNoEnergyCountersMessage), std::nullopt});
            break;
        }
    }
    // An answer given during the call is already stored, so the predicate is true at once and an
    // early notification is not missed.
    std::unique_lock lock(pending->mutex);
    pending->done.wait(lock, [&] { return pending->reply.has_value(); });
    return *pending->reply;
}

// refusalLog_ gets a burst of 1, a single line per interval, while the other kinds of line use the
// configured burst. Each kind has its own limiter, so a flood of one does not silence another.
Server::Server(UniqueFd listeningSocket, ListenerDelegate& delegate,
               BatteryMetricsXPCProtocol& exported, const PeerAuthorizer& authorizer,
               ServerLimits limits, EnergyCounters* energyCounters)
    : listening_(std::move(listeningSocket)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      delegate_(delegate), exported_(exported), authorizer_(authorizer), limits_(std::move(limits)),
      energyCounters_(energyCounters), refusalLog_(limits_.logInterval, 1),
      unknownPeerLog_(limits_.logInterval, limits_.logBurst),
      unauthorizedLog_(limits_.logInterval, limits_.logBurst),
      closingLog_(limits_.logInterval, limits_.logBurst),
      idleLog_(limits_.logInterval, limits_.logBurst) {
    // Checked before any thread exists: without the event descriptor, stop could not wake the
    // accept loop.
    if (!wake_) {
        throw std::system_error(errno, std::system_category(), "eventfd");
    }
}

Server::~Server() {
    stop();
}

// Works once: later calls, and calls after stop, do nothing. The thread is started under the lock
// so that stop either finds it there to join or has already set stopping_ and prevents it.
void Server::resume() {
    std::lock_guard lock(mutex_);
    if (resumed_ || stopping_) {
        return;
    }
    resumed_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Must not be called from a connection's thread, which would wait here for its own connection to
// end. A second call returns at once, even while the first is still shutting down.
void Server::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        // Set before anything is torn down, so that admit turns away a connection accepted at this
        // moment and wait() is released.
        stopping_ = true;
        changed_.notify_all();
    }
    const std::uint64_t one = 1;
    // The event descriptor is not read anywhere, so it stays readable and the accept loop sees it
    // even if this write comes before its next poll.
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    // Connections still queued in the backlog are reset rather than left waiting.
    listening_.reset();
    std::unique_lock lock(mutex_);
    // Shutting the sockets down ends reads and writes that block in the connection threads. The
    // descriptors are still open here, because finish closes them under this same lock.
    for (auto& [id, connection] : connections_) {
        ::shutdown(connection.fd, SHUT_RDWR);
    }
    // The wait gives up the lock, which each connection's finish needs to remove its entry.
    changed_.wait(lock, [this] { return connections_.empty(); });
    auto finished = std::move(finished_);
    finished_.clear();
    lock.unlock();
    for (auto& thread : finished) {
        thread.join();
    }
}

// Returns when stop begins, not when it is done; connections may still be ending.
void Server::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_; });
}

std::size_t Server::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

// Run before each poll so that handles of ended threads do not pile up. The last ones stay until
// the next wake-up or until stop joins them.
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
        // Tested before the listening socket, so a stop takes effect even when connections keep
        // arriving.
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
            // These concern one connection attempt or an interrupted call, not the listening
            // socket, so the loop just goes on.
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
            // Ends accepting only; connections already being served carry on.
            return;
        }
        admit(fd);
    }
}

// An empty result means there is room. The caller holds mutex_. With a limit of 4 per user, the
// fourth connection finds a count of 3 and is admitted, and the fifth finds 4 and is refused.
std::string Server::capacityRefusalLocked(const PeerCredentials& peer) const {
    const auto user = connectionsByUser_.find(peer.uid);
    if (user != connectionsByUser_.end() && user->second >= limits_.connectionsPerUser) {
        return fmt::format("it already holds {} connections", user->second);
    }
    if (connections_.size() >= limits_.connections) {
        return fmt::format("{} connections are open", connections_.size());
    }
    return {};
}

// Unauthorized peers share one further limit across all their users, so they cannot take up every
// slot together. The caller holds mutex_.
std::string Server::refusalLocked(const PeerCredentials& peer, bool authorized) const {
    if (!authorized && unauthorizedCount_ >= limits_.unauthorizedConnections) {
        return fmt::format("unauthorized users already hold {} connections", unauthorizedCount_);
    }
    return capacityRefusalLocked(peer);
}

// One limiter serves all users, so the count of held-back lines covers refusals of any uid, not
// just the one named.
void Server::logRefusal(const PeerCredentials& peer, const std::string& reason) {
    const auto now = limits_.clock ? limits_.clock() : std::chrono::steady_clock::now();
    const auto heldBack = refusalLog_.admit(now);
    if (!heldBack) {
        return;
    }
    std::string line =
        fmt::format("Refusing a connection from uid {} (pid {}): {}.", peer.uid, peer.pid, reason);
    if (*heldBack > 0) {
        line += fmt::format(" {} more were refused since the last report.", *heldBack);
    }
    RuntimeLog::warn(kLogComponent, line);
}

void Server::logLimited(LogRateLimiter& limiter, std::string line, bool warn) {
    const auto now = limits_.clock ? limits_.clock() : std::chrono::steady_clock::now();
    const auto heldBack = limiter.admit(now);
    if (!heldBack) {
        return;
    }
    if (*heldBack > 0) {
        line += fmt::format(" {} more like this were held back since the last report.", *heldBack);
    }
    if (warn) {
        RuntimeLog::warn(kLogComponent, line);
    } else {
        RuntimeLog::info(kLogComponent, line);
    }
}

// Takes ownership of `fd`: each early return closes it through `owned`. Capacity is checked twice,
// before and after the authorization, because that runs without the lock to keep a slow lookup
// from blocking the other threads.
void Server::admit(int fd) {
    UniqueFd owned(fd);
    const auto peer = peerCredentials(fd);
    if (!peer) {
        logLimited(unknownPeerLog_, "Closing a connection whose peer credentials are unavailable.");
        return;
    }
    std::string refusal;
    {
        // The counts come first: a user past its share costs no account lookup.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        refusal = capacityRefusalLocked(*peer);
    }
    if (!refusal.empty()) {
        logRefusal(*peer, refusal);
        return;
    }
    const bool authorized = authorizer_.isAuthorized(*peer);
    {
        std::lock_guard lock(mutex_);
        // The lock was released meanwhile, so stop may have begun; a connection added now could
        // escape its shutdown.
        if (stopping_) {
            return;
        }
        refusal = refusalLocked(*peer, authorized);
        if (refusal.empty()) {
            const auto send =
                std::chrono::duration_cast<std::chrono::microseconds>(limits_.sendTimeout);
            // Splits the time into whole seconds and the remaining microseconds: 1500 ms becomes 1
            // s and 500000 µs. It bounds how long a reply can block on a peer that does not read.
            timeval timeout{static_cast<time_t>(send.count() / 1000000),
                            static_cast<suseconds_t>(send.count() % 1000000)};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            const auto id = nextConnectionId_++;
            auto& connection = connections_[id];
            connection.fd = fd;
            connection.uid = peer->uid;
            connection.authorized = authorized;
            ++connectionsByUser_[peer->uid];
            unauthorizedCount_ += authorized ? 0 : 1;
            try {
                // The new thread may run at once, but its finish needs mutex_, which is held here.
                // The handle is therefore stored and `owned` has let go before the descriptor can
                // be closed there.
                connection.thread = std::thread(
                    [this, id, fd, who = *peer, authorized] { serve(id, fd, who, authorized); });
                owned.release();
                return;
            } catch (const std::system_error& error) {
                // No thread was started, so the entry and counts are undone here and `owned` still
                // closes the descriptor.
                refusal = fmt::format("no thread to serve it ({})", error.what());
                connections_.erase(id);
                releaseCountsLocked(peer->uid, authorized);
            }
        }
    }
    logRefusal(*peer, refusal);
}

// The body of a connection's thread. Exceptions stop here because one leaving a thread would end
// the whole process, and finish then still removes the connection. A peer the delegate turns down
// is closed without a reply.
void Server::serve(std::uint64_t id, int fd, PeerCredentials peer, bool authorized) {
    try {
        if (!authorized) {
            logLimited(unauthorizedLog_, fmt::format("Refusing requests from uid {} (pid {}): not "
                                                     "root or an administrator.",
                                                     peer.uid, peer.pid));
            serveRequests(fd, peer, false);
        } else if (delegate_.shouldAcceptNewConnection(peer)) {
            serveRequests(fd, peer, true);
        }
    } catch (const std::exception& error) {
        RuntimeLog::error(kLogComponent,
                          fmt::format("Connection ended by an internal error: {}", error.what()));
    }
    finish(id);
}

void Server::serveRequests(int fd, const PeerCredentials& peer, bool authorized) {
    // An unauthorized peer gets one answer, and must ask for it promptly.
    const FrameTimeouts timeouts{authorized ? limits_.idleTimeout : limits_.frameTimeout,
                                 limits_.frameTimeout};
    while (true) {
        FrameReadResult frame = readFrame(fd, timeouts);
        if (frame.status == FrameStatus::closed) {
            return;
        }
        // stop shuts the socket down under a waiting read, so an aborted read during shutdown is
        // expected and not logged. Otherwise idle connections are noted as information and other
        // failures as warnings.
        if (frame.status != FrameStatus::frame) {
            bool stopping;
            {
                std::lock_guard lock(mutex_);
                stopping = stopping_;
            }
            if (!stopping) {
                const bool idle = frame.status == FrameStatus::idle;
                logLimited(
                    idle ? idleLog_ : closingLog_,
                    fmt::format("Closing connection from pid {}: {}.", peer.pid, describe(frame)),
                    !idle);
            }
            return;
        }
        Request request;
        try {
            request = decodeRequest(frame.payload);
        } catch (const MessageFormatError& error) {
            // No reply is sent, since a malformed request may not even have a usable id to answer
            // to.
            logLimited(closingLog_,
                       fmt::format("Closing connection from pid {}: malformed request ({}).",
                                   peer.pid, error.what()));
            return;
        }
        Reply reply;
        // Refused whatever the method, even a ping. The request is decoded first so that the
        // refusal carries its id.
        if (!authorized) {
            reply = Reply{request.id, false, std::string(kNotAuthorizedMessage), std::nullopt};
        } else if (request.method == Method::readEnergyCounters) {
            reply = readEnergyCounters(request.id, peer);
        } else {
            reply = dispatchRequest(exported_, request);
        }
        // A failed write ends the connection, as does the single answer to an unauthorized peer.
        if (!writeFrame(fd, encodedWithinFrame(reply)) || !authorized) {
            return;
        }
    }
}

Reply Server::readEnergyCounters(std::uint64_t id, const PeerCredentials& peer) {
    if (energyCounters_ == nullptr || !energyCounters_->hasChannels()) {
        return Reply{id, false, std::string(kNoEnergyCountersMessage), std::nullopt};
    }
    // Held during the sampling as well, so connections on different threads take turns with the
    // counters and with the table of last answers.
    std::lock_guard lock(energyMutex_);
    const auto now = std::chrono::steady_clock::now();
    const auto last = lastEnergyAnswer_.find(peer.uid);
    // Counted per user, across all of that user's connections. With an interval of 250 ms and an
    // answer at 0, a request at 200 is refused and one at 250 is answered; the refusal does not
    // push the time back.
    if (last != lastEnergyAnswer_.end() && now - last->second < limits_.energyReadInterval) {
        return Reply{id, false,
                     fmt::format("Energy counters are answered at most once every {} ms.",
                                 limits_.energyReadInterval.count()),
                     std::nullopt};
    }
    auto channels = energyCounters_->sample();
    if (!channels) {
        return Reply{id, false, std::string("The energy counters cannot be read now."),
                     std::nullopt};
    }
    // Recorded only after success, so a failed reading may be retried at once. The time is the one
    // taken before sampling, so a slow reading does not lengthen the wait.
    lastEnergyAnswer_[peer.uid] = now;
    return Reply{id, true, std::nullopt, std::move(channels)};
}

// Undoes exactly one admission and needs mutex_ held. Users who reach zero are removed, so the
// table holds only those with open connections.
void Server::releaseCountsLocked(uid_t uid, bool authorized) {
    if (--connectionsByUser_[uid] == 0) {
        connectionsByUser_.erase(uid);
    }
    unauthorizedCount_ -= authorized ? 0 : 1;
}

// The last step of a connection's thread. A thread cannot join itself, so it leaves its handle in
// finished_ for another to join.
void Server::finish(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    ::close(it->second.fd);
    releaseCountsLocked(it->second.uid, it->second.authorized);
    // Moved out before the erase, because destroying a thread handle that is still joinable would
    // terminate the process.
    finished_.push_back(std::move(it->second.thread));
    connections_.erase(it);
    // Wakes stop, which waits for the last connection to go.
    changed_.notify_all();
}

} // namespace voltaro::ipc
