#pragma once

#include "core/battery_metrics_protocol.h"
#include "ipc/message.h"
#include "ipc/peer_credentials.h"
#include "platform/shared_file.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace voltaro::ipc {

// Told about every connection of an authorized peer before its first request is read.
class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    // False closes the connection unserved.
    virtual bool shouldAcceptNewConnection(const PeerCredentials& peer) = 0;
};

// The reply text sent to every request of a peer that is neither root nor an administrator.
inline constexpr const char* kNotAuthorizedMessage = "Not authorized.";

// Runs one request through the exported object and waits for its reply callback. A reply
// callback dropped without being called answers (false, "The helper did not reply.").
Reply dispatchRequest(BatteryMetricsXPCProtocol& exported, const Request& request);

// Serves the helper's operations on a listening Unix stream socket: one thread per connection,
// the requests of a connection in order, connections at the same time. Every peer is checked by
// its kernel credentials; an unauthorized peer is answered (false, "Not authorized.") to every
// request. A malformed, truncated or oversized frame closes only its connection, with a log line.
class Server {
public:
    Server(UniqueFd listeningSocket, ListenerDelegate& delegate,
           BatteryMetricsXPCProtocol& exported, const PeerAuthorizer& authorizer);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts accepting connections on a thread of its own.
    void resume();
    // Stops accepting, ends every connection (a request being handled finishes first) and joins
    // every thread. Idempotent.
    void stop();
    // Blocks until stop() has been called.
    void wait();

    // Connections being served now.
    std::size_t connectionCount() const;

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
    };

    void acceptLoop();
    void serve(std::uint64_t id, int fd);
    void serveRequests(int fd, const PeerCredentials& peer, bool authorized);
    void finish(std::uint64_t id);
    void reapFinished();

    UniqueFd listening_;
    UniqueFd wake_;
    ListenerDelegate& delegate_;
    BatteryMetricsXPCProtocol& exported_;
    const PeerAuthorizer& authorizer_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Connection> connections_;
    std::vector<std::thread> finished_;
    std::uint64_t nextConnectionId_ = 0;
    bool resumed_ = false;
    bool stopping_ = false;
    std::thread acceptThread_;
};

} // namespace voltaro::ipc
