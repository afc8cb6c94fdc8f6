/*
 * Sends requests over a Unix stream socket and matches the replies by id on a reader thread, one
 * thread per connection. send() finds or opens a Link under mutex_, enters the handlers in its
 * pending map and writes the frame; readReplies() takes the entry out and calls the reply handler,
 * or fails what is left when the stream ends. Whoever removes an entry from pending calls its
 * handler, so each request ends once. Handlers run with no lock held, since they may call back
 * into the connection. Links that have been replaced wait in retired_ until their reader can be
 * joined.
 */
#include "ipc/client_connection.h"

#include "core/error_text.h"
#include "ipc/framing.h"
#include "platform/shared_file.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace voltaro::ipc {

namespace {

constexpr const char* kClosedMessage = "The connection to the helper was closed.";
constexpr const char* kMalformedReplyMessage = "The helper sent a malformed reply.";
constexpr const char* kInvalidatedMessage = "The connection was invalidated.";
constexpr const char* kTimedOutMessage = "Timed out waiting for the helper's reply.";

} // namespace

// Held by shared pointer by the connection and by each reader, so a reader that was detached can
// still look up the handler after the connection object is gone.
struct ClientConnection::Handlers {
    std::mutex mutex;
    std::function<void()> interruption;
};

// One connected socket and its reader thread. Replaced by a new one after it ends.
struct ClientConnection::Link {
    // The two ways one request can end. An entry leaves the map before either handler is called,
    // so only one of them runs.
    struct Pending {
        ReplyHandler onReply;
        ErrorHandler onError;
    };

    UniqueFd fd;
    std::mutex mutex;
    std::map<std::uint64_t, Pending> pending;
    // Guarded by mutex, as pending is. Once false it stays false, and send() adds nothing more to
    // pending.
    bool alive = true;
    // Set when the end was asked for through invalidate(); it picks the error text and suppresses
    // the interruption handler.
    bool invalidated = false;
    // Keeps the frames of concurrent senders from mixing. It is separate from mutex so that the
    // reader can still deliver replies while a write blocks.
    std::mutex writeMutex;
    std::thread reader;

    // Marks the link dead and hands every waiting request its error.
    void failAll(const std::string& description) {
        std::map<std::uint64_t, Pending> failed;
        {
            // Clearing alive and emptying the map form one step: a concurrent send() either has
            // its entry in the map and is failed here, or sees alive as false and handles the
            // error itself.
            std::lock_guard lock(mutex);
            alive = false;
            failed.swap(pending);
        }
        // Runs in ascending id order and without the lock, because a handler may issue a new
        // request.
        for (auto& [id, request] : failed) {
            request.onError(description);
        }
    }

    bool isAlive() {
        std::lock_guard lock(mutex);
        return alive;
    }

    void shutDown(bool byInvalidate) {
        {
            std::lock_guard lock(mutex);
            // The flag is sticky, so a later shutDown(false) does not undo it. It is set before
            // the shutdown so that the reader sees it when its read returns. The descriptor is
            // shut down and not closed, because the reader is still using it.
            invalidated = invalidated || byInvalidate;
        }
        ::shutdown(fd.get(), SHUT_RDWR);
    }

    // Must be reached before the last reference to a link with a started reader goes, since
    // destroying a joinable std::thread terminates the program.
    void join() {
        if (!reader.joinable()) {
            return;
        }
        // A handler running on this very reader may have led here through send() or invalidate().
        // A thread cannot join itself, so it is detached and finishes on its own references.
        if (reader.get_id() == std::this_thread::get_id()) {
            reader.detach();
        } else {
            reader.join();
        }
    }
};

namespace {

template <typename Links> void joinAll(Links& links) {
    for (auto& link : links) {
        link->join();
    }
}

} // namespace

ClientConnection::ClientConnection(std::string socketPath)
    : socketPath_(std::move(socketPath)), handlers_(std::make_shared<Handlers>()) {}

ClientConnection::~ClientConnection() {
    invalidate();
}

void ClientConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(handlers_->mutex);
    handlers_->interruption = std::move(handler);
}

// Call with mutex_ held. Returns null with `error` filled in on failure; otherwise the returned
// link already has its reader running.
std::shared_ptr<ClientConnection::Link> ClientConnection::connectLocked(std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating null, so the path must be shorter than the field:
    // with the 108 bytes of Linux, 107 characters still fit and 108 do not.
    if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) {
        error = fmt::format("Unable to connect to {}: the path is empty or too long", socketPath_);
        return nullptr;
    }
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = fmt::format("Unable to connect to {}: {}", socketPath_, errorText(errno));
        return nullptr;
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = fmt::format("Unable to connect to {}: {}", socketPath_, errorText(errno));
        return nullptr;
    }
    auto link = std::make_shared<Link>();
    link->fd = std::move(fd);
    try {
        // The thread gets its own references to the link and the handlers, not to this object, so
        // it does not depend on the connection's lifetime.
        link->reader = std::thread(readReplies, link, handlers_);
    } catch (const std::system_error& failure) {
        error = fmt::format("Unable to connect to {}: {}", socketPath_, failure.what());
        return nullptr;
    }
    return link;
}

// Call with mutex_ held. An ended link may still be running its error handlers, because alive
// turns false before they are called; hence the join is left to the caller.
std::vector<std::shared_ptr<ClientConnection::Link>> ClientConnection::takeEndedLocked() {
    std::vector<std::shared_ptr<Link>> keep;
    std::vector<std::shared_ptr<Link>> ended;
    for (auto& link : retired_) {
        (link->isAlive() ? keep : ended).push_back(std::move(link));
    }
    retired_.swap(keep);
    return ended;
}

void ClientConnection::send(Request request, ReplyHandler onReply, ErrorHandler onError) {
    // A helper that went away since the last request leaves a link whose reader has not seen the
    // end yet; the write then fails at once with EPIPE or ECONNRESET. Nothing of the frame reached
    // a reader, so one retry on a fresh connection cannot run the request twice.
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<Link> link;
        // Ended links are joined without the lock: their reader may still be running a handler
        // that calls back into this connection.
        std::vector<std::shared_ptr<Link>> ended;
        {
            std::unique_lock lock(mutex_);
            if (invalidated_) {
                lock.unlock();
                onError(kInvalidatedMessage);
                return;
            }
            // A dead link is retired first and then collected at once by takeEndedLocked(), along
            // with earlier ones. If connecting fails, link_ stays null and the next request tries
            // again.
            if (!link_ || !link_->isAlive()) {
                if (link_) {
                    retired_.push_back(std::move(link_));
                }
                ended = takeEndedLocked();
                std::string error;
                link_ = connectLocked(error);
                if (!link_) {
                    lock.unlock();
                    joinAll(ended);
                    onError(error);
                    return;
                }
            }
            link = link_;
            // Overwrites whatever id the caller set. A retry passes here again and gets a new id.
            request.id = nextId_++;
        }
        joinAll(ended);
        {
            std::unique_lock lock(link->mutex);
            if (!link->alive) {
                // The reader ended between the check above and now; nothing was sent, so a
                // first attempt may go again on a fresh connection.
                if (!link->invalidated && attempt == 0) {
                    continue;
                }
                const char* message = link->invalidated ? kInvalidatedMessage : kClosedMessage;
                lock.unlock();
                onError(message);
                return;
            }
            // Entered before the frame is written, because the reply can arrive before
            // writeFrame() returns and the reader would drop it if it found no entry.
            link->pending.emplace(request.id,
                                  Link::Pending{std::move(onReply), std::move(onError)});
        }
        bool written;
        int writeError = 0;
        {
            std::lock_guard lock(link->writeMutex);
            written = writeFrame(link->fd.get(), encodeRequest(request));
            // Read at once, before another call can change errno; it has a meaning only when the
            // write failed.
            writeError = errno;
        }
        if (written) {
            return;
        }
        std::optional<Link::Pending> failed;
        {
            // The reader may be failing all requests at the same moment. If the entry is gone, the
            // error handler is the reader's to call, and calling it here too would end the request
            // twice.
            std::lock_guard lock(link->mutex);
            auto it = link->pending.find(request.id);
            if (it != link->pending.end()) {
                failed = std::move(it->second);
                link->pending.erase(it);
            }
        }
        // Part of a frame may have been written, so the stream cannot carry another one. The
        // shutdown wakes the reader, which then fails the link's other requests.
        link->shutDown(false);
        if (!failed) {
            return; // the reader already failed it
        }
        const bool peerGone = writeError == EPIPE || writeError == ECONNRESET;
        if (peerGone && attempt == 0) {
            {
                // Retire the dead link now so the retry connects afresh.
                std::lock_guard lock(mutex_);
                // Another thread may already have put a fresh link in place, and that one must
                // stay.
                if (link_ == link) {
                    retired_.push_back(std::move(link_));
                }
            }
            // The handlers were moved into the pending entry, so the next attempt needs them back.
            onReply = std::move(failed->onReply);
            onError = std::move(failed->onError);
            continue;
        }
        failed->onError(fmt::format("Unable to send the request: {}", errorText(writeError)));
        return;
    }
}

Reply ClientConnection::sendAndWait(Request request, std::chrono::milliseconds timeout) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Reply> reply;
        std::optional<std::string> error;
    };
    // Shared with both handlers, since a reply may come after the time-out, when this function has
    // already returned.
    auto outcome = std::make_shared<Outcome>();
    send(
        request,
        [outcome](Reply reply) {
            std::lock_guard lock(outcome->mutex);
            outcome->reply = std::move(reply);
            outcome->done.notify_all();
        },
        [outcome](std::string description) {
            std::lock_guard lock(outcome->mutex);
            outcome->error = std::move(description);
            outcome->done.notify_all();
        });
    // Locked only after send() has returned, because send() may run the error handler on this
    // thread and that takes the same mutex. The timeout therefore starts after the write. Called
    // from a handler on the reader thread, this would block the thread that has to read the reply.
    std::unique_lock lock(outcome->mutex);
    if (!outcome->done.wait_for(lock, timeout, [&] { return outcome->reply || outcome->error; })) {
        throw ConnectionError(kTimedOutMessage);
    }
    if (outcome->error) {
        throw ConnectionError(*outcome->error);
    }
    return *outcome->reply;
}

void ClientConnection::invalidate() {
    std::vector<std::shared_ptr<Link>> links;
    {
        // With invalidated_ set under the same lock that guards connecting, no new link can appear
        // after the list is taken.
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        if (link_) {
            links.push_back(std::move(link_));
        }
        for (auto& link : retired_) {
            links.push_back(std::move(link));
        }
        retired_.clear();
    }
    // All links are shut down before the first join, and mutex_ is free by then: a reader being
    // joined may be in a handler that calls send(), which needs that mutex.
    for (auto& link : links) {
        link->shutDown(true);
    }
    for (auto& link : links) {
        link->join();
    }
}

// Body of the reader thread; static, so it touches only the link and handlers it was given. It
// runs until a read yields no whole frame or a reply cannot be decoded.
void ClientConnection::readReplies(std::shared_ptr<Link> link, std::shared_ptr<Handlers> handlers) {
    std::string failure = kClosedMessage;
    while (true) {
        FrameReadResult frame = readFrame(link->fd.get());
        if (frame.status != FrameStatus::frame) {
            break;
        }
        Reply reply;
        try {
            reply = decodeReply(frame.payload);
        } catch (const MessageFormatError&) {
            // After a malformed reply the connection is given up, since the request it answered
            // cannot be told; all waiting requests get this message.
            failure = kMalformedReplyMessage;
            break;
        }
        std::optional<Link::Pending> request;
        {
            std::lock_guard lock(link->mutex);
            auto it = link->pending.find(reply.id);
            if (it != link->pending.end()) {
                request = std::move(it->second);
                link->pending.erase(it);
            }
        }
        // A reply nobody waits for (an id never sent) is dropped.
        if (request) {
            request->onReply(std::move(reply));
        }
    }
    ::shutdown(link->fd.get(), SHUT_RDWR);
    bool invalidated;
    {
        std::lock_guard lock(link->mutex);
        invalidated = link->invalidated;
    }
    // Waiting requests get their errors before the interruption handler runs, and the link is
    // already marked dead, so a request made from either one connects anew.
    link->failAll(invalidated ? kInvalidatedMessage : failure);
    if (!invalidated) {
        std::function<void()> interruption;
        {
            std::lock_guard lock(handlers->mutex);
            // Copied so that the call happens unlocked; the handler may then replace itself
            // through setInterruptionHandler().
            interruption = handlers->interruption;
        }
        if (interruption) {
            interruption();
        }
    }
}

RemoteBatteryMetrics::RemoteBatteryMetrics(ClientConnection& connection, ErrorHandler onError)
    : connection_(connection), onError_(std::move(onError)) {}

void RemoteBatteryMetrics::ping(PingReply reply) {
    // The id 0 is a placeholder that send() replaces. The error handler is copied into each
    // request, so one handler serves them all.
    connection_.send(
        Request::ping(0), [reply = std::move(reply)](Reply answer) { reply(answer.ok); }, onError_);
}

void RemoteBatteryMetrics::setLowPowerMode(bool enabled, ResultReply reply) {
    connection_.send(
        Request::setLowPowerMode(0, enabled),
        [reply = std::move(reply)](Reply answer) { reply(answer.ok, std::move(answer.message)); },
        onError_);
}

void RemoteBatteryMetrics::terminateProcess(std::int32_t pid, std::uint64_t startTime,
                                            ResultReply reply) {
    connection_.send(
        Request::terminateProcess(0, pid, startTime),
        [reply = std::move(reply)](Reply answer) { reply(answer.ok, std::move(answer.message)); },
        onError_);
}

} // namespace voltaro::ipc
