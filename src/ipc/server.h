#pragma once

#include "core/battery_metrics_protocol.h"
#include "ipc/log_rate_limiter.h"
#include "ipc/message.h"
#include "ipc/peer_credentials.h"
#include "platform/energy_counters.h"
#include "platform/shared_file.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

// What one local user can take of the helper. Each connection costs a thread, and the helper's
// unit caps its tasks (TasksMax=64): these bounds keep the threads below that, and keep room for
// root and the administrators whatever other users do.
struct ServerLimits {
    // Connections of any one user at a time.
    std::size_t connectionsPerUser = 8;
    // Connections of all unauthorized peers together; the rest is the administrators' room.
    std::size_t unauthorizedConnections = 16;
    // Connections of everyone together.
    std::size_t connections = 48;
    // From a frame's first byte to its last. An unauthorized peer must also send its one request
    // this soon after connecting.
    std::chrono::milliseconds frameTimeout{std::chrono::seconds(5)};
    // An authorized connection with no request begun for this long is closed; the client
    // connects again for its next request.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    // A reply the peer does not take within this time ends the connection.
    std::chrono::milliseconds sendTimeout{std::chrono::seconds(5)};
    // Energy counters are answered to each user at most once per this interval: fine-grained
    // readings are a side channel, which is why the kernel keeps them from other users.
    std::chrono::milliseconds energyReadInterval{250};
    // Lines any local user can cause (refused connections and requests, bad or stalled frames):
    // at most `logBurst` of each kind per `logInterval`, the rest counted into the next one.
    // Refused connections are reported once per interval.
    std::chrono::milliseconds logInterval{std::chrono::seconds(10)};
    std::size_t logBurst = 5;
    // The clock of those intervals; steady_clock when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// Serves the helper's operations on a listening Unix stream socket: one thread per connection,
// the requests of a connection in order, connections at the same time. Every peer is checked by
// its kernel credentials when it connects; an unauthorized peer is answered (false,
// "Not authorized.") to its first request and its connection closed. A connection past the
// limits is closed at once. A malformed, truncated, oversized or stalled frame closes only its
// connection, with a log line.
class Server {
public:
    // `energyCounters`, when given, answers readEnergyCounters; it must outlive the server.
    Server(UniqueFd listeningSocket, ListenerDelegate& delegate,
           BatteryMetricsXPCProtocol& exported, const PeerAuthorizer& authorizer,
           ServerLimits limits = {}, EnergyCounters* energyCounters = nullptr);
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
        uid_t uid = 0;
        bool authorized = false;
        std::thread thread;
    };

    void acceptLoop();
    // Takes the accepted `fd` (closing it when refused).
    void admit(int fd);
    // Why a new connection of this peer is refused now, or empty. Called with mutex_ held.
    std::string refusalLocked(const PeerCredentials& peer, bool authorized) const;
    // The part of that known before the peer is authorized: its user's share and the total.
    std::string capacityRefusalLocked(const PeerCredentials& peer) const;
    void logRefusal(const PeerCredentials& peer, const std::string& reason);
    // Writes `line` at warn (or info) level unless `limiter` holds it back; a line let through
    // after others were held back says how many.
    void logLimited(LogRateLimiter& limiter, std::string line, bool warn = true);
    void serve(std::uint64_t id, int fd, PeerCredentials peer, bool authorized);
    void serveRequests(int fd, const PeerCredentials& peer, bool authorized);
    Reply readEnergyCounters(std::uint64_t id, const PeerCredentials& peer);
    void finish(std::uint64_t id);
    // Takes one connection of `uid` off the counts; `mutex_` is held.
    void releaseCountsLocked(uid_t uid, bool authorized);
    void reapFinished();

    UniqueFd listening_;
    UniqueFd wake_;
    ListenerDelegate& delegate_;
    BatteryMetricsXPCProtocol& exported_;
    const PeerAuthorizer& authorizer_;
    const ServerLimits limits_;
    EnergyCounters* energyCounters_;
    // Guards the counters (one reader at a time) and when each user was last answered.
    std::mutex energyMutex_;
    std::map<uid_t, std::chrono::steady_clock::time_point> lastEnergyAnswer_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Connection> connections_;
    std::map<uid_t, std::size_t> connectionsByUser_;
    std::size_t unauthorizedCount_ = 0;
    // Refusals are logged at most once per interval, with the number held back.
    LogRateLimiter refusalLog_;
    LogRateLimiter unknownPeerLog_;
    LogRateLimiter unauthorizedLog_;
    LogRateLimiter closingLog_;
    // Connections that ended idle, an ordinary end logged at info level.
    LogRateLimiter idleLog_;
    std::vector<std::thread> finished_;
    std::uint64_t nextConnectionId_ = 0;
    bool resumed_ = false;
    bool stopping_ = false;
    std::thread acceptThread_;
};

} // namespace voltaro::ipc
