#pragma once

#include "core/battery_metrics_protocol.h"
#include "ipc/message.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace voltaro::ipc {

// A request that got no reply. what() says why.
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The application's end of the helper link: one Unix stream connection, made on first use and
// made again after the helper dropped it. Several requests may be outstanding at once; replies
// are matched by id. Every request ends in exactly one call of its reply or its error handler.
class ClientConnection {
public:
    using ReplyHandler = std::function<void(Reply)>;
    using ErrorHandler = std::function<void(std::string description)>;

    explicit ClientConnection(std::string socketPath);
    // Invalidates; requests still waiting get their error handler.
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    const std::string& socketPath() const { return socketPath_; }

    // Sends `request` under an id of the connection's own. `onReply` gets the helper's reply;
    // `onError` a description when the helper cannot be reached, the request cannot be sent, or
    // the connection ends before the reply. `onError` may run on the calling thread before send
    // returns; everything else runs on the connection's reader thread.
    void send(Request request, ReplyHandler onReply, ErrorHandler onError);

    // Sends and waits up to `timeout`. Throws ConnectionError for an error or a time-out.
    Reply sendAndWait(Request request, std::chrono::milliseconds timeout);

    // Called on the reader thread when an established connection ends other than by
    // invalidate(). The next request connects again.
    void setInterruptionHandler(std::function<void()> handler);

    // Ends the connection for good: waiting requests fail and later ones fail at once.
    void invalidate();

private:
    struct Link;
    struct Handlers;

    static void readReplies(std::shared_ptr<Link> link, std::shared_ptr<Handlers> handlers);
    std::shared_ptr<Link> connectLocked(std::string& error);
    // Removes the retired links whose reader has ended; the caller joins them unlocked.
    std::vector<std::shared_ptr<Link>> takeEndedLocked();

    const std::string socketPath_;
    std::shared_ptr<Handlers> handlers_;
    std::mutex mutex_;
    std::shared_ptr<Link> link_;
    std::vector<std::shared_ptr<Link>> retired_;
    std::uint64_t nextId_ = 1;
    bool invalidated_ = false;
};

// The helper's service as seen through a connection, in the shape both programs share: each call
// becomes one request, each reply one call of the reply callback. When no reply comes, the
// error handler given here is called instead (and the reply callback is not).
class RemoteBatteryMetrics final : public BatteryMetricsXPCProtocol {
public:
    using ErrorHandler = ClientConnection::ErrorHandler;

    // `connection` must outlive this object.
    RemoteBatteryMetrics(ClientConnection& connection, ErrorHandler onError);

    void ping(PingReply reply) override;
    void setLowPowerMode(bool enabled, ResultReply reply) override;
    void terminateProcess(std::int32_t pid, std::uint64_t startTime, ResultReply reply) override;

private:
    ClientConnection& connection_;
    ErrorHandler onError_;
};

} // namespace voltaro::ipc
