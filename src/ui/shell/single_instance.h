#pragma once

#include "ipc/log_rate_limiter.h"
#include "platform/environment.h"
#include "platform/unique_fd.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace voltaro {

// One running program per user and display. The first start holds a lock in the user's private
// runtime folder ($XDG_RUNTIME_DIR, which only its user may enter) and listens on a socket
// beside it; a later start finds the lock held, asks the running program to open its popover
// and ends. Nobody else can take the name or reach the socket, and a start that gets no answer
// in a short time runs without the guard rather than wait.
class SingleInstance final : public QObject {
public:
    enum class Outcome {
        // Nothing else runs: this program listens from now on.
        first,
        // The running program opened its popover; this one should end.
        handedOver,
        // No claim could be made (no private runtime folder, no answer from the running program,
        // or the socket failed): run without the guard.
        unclaimed,
    };

    // What a later start says on its terminal before it ends.
    static constexpr std::string_view handedOverMessage =
        "Voltaro is already running; opened its popover.";

    // The socket for the display of `environment` (WAYLAND_DISPLAY, else DISPLAY) in its
    // XDG_RUNTIME_DIR; none without an absolute XDG_RUNTIME_DIR.
    static std::optional<std::string> socketPath(const Environment& environment);

    // `path` is the socket; its lock is `path` + ".lock". Without a path no claim is made.
    explicit SingleInstance(std::optional<std::string> path, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Connects to a running program or starts listening. Needs no application object; `listen`
    // must be called once one exists, for `first` to hear later starts.
    Outcome claim();
    // Starts answering later starts: each calls `onActivate` on this thread. Requests are read
    // as they arrive, never waited for: a peer that connects and says nothing holds up nothing.
    void listen(std::function<void()> onActivate);

    // Connections of this user kept while their request is awaited; a newer one drops the
    // oldest. A later start writes its request at once, so few are ever waiting.
    static constexpr std::size_t maxWaitingPeers = 4;

private:
    // A connection whose request has not arrived (in full) yet.
    struct Peer {
        UniqueFd fd;
        QSocketNotifier* notifier = nullptr;
        std::string received;
        std::chrono::steady_clock::time_point acceptedAt;
    };

    Outcome handOver();
    void acceptPending();
    // Reads what `peer` sent so far; answers a whole request, drops a closed or wrong one.
    void readFrom(Peer* peer);
    void drop(Peer* peer);
    // Drops peers that kept silent too long.
    void dropSilent();

    std::optional<std::string> path_;
    UniqueFd lock_;
    UniqueFd listening_;
    QSocketNotifier* notifier_ = nullptr;
    std::vector<std::unique_ptr<Peer>> waiting_;
    QTimer* silenceTimer_ = nullptr;
    std::function<void()> onActivate_;
    // Connections of another user are refused; a flood of them is reported, not logged each.
    ipc::LogRateLimiter refusalLog_;
};

} // namespace voltaro
