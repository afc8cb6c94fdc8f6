#pragma once

#include "platform/environment.h"
#include "platform/unique_fd.h"

#include <QObject>

#include <functional>
#include <string>
#include <sys/types.h>

class QSocketNotifier;

namespace voltaro {

// One running program per user and display. The first start listens on a local socket named
// by the user id and the display; a later start finds it there, asks it to open its menu and
// ends. Only a peer of the same user is listened to, either way.
class SingleInstance final : public QObject {
public:
    enum class Outcome {
        // Nothing else runs: this program listens from now on.
        first,
        // The running program was asked to show itself; this one should end.
        handedOver,
        // No claim could be made (the name is held by another user, or the socket failed): run
        // without the guard.
        unclaimed,
    };

    // The abstract socket name (without its leading NUL) for `uid` on the display of
    // `environment` (WAYLAND_DISPLAY, else DISPLAY).
    static std::string socketName(const Environment& environment, uid_t uid);

    explicit SingleInstance(std::string name, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Connects to a running program or starts listening. Needs no application object; `listen`
    // must be called once one exists, for `first` to hear later starts.
    Outcome claim();
    // Starts answering later starts: each calls `onActivate` on this thread.
    void listen(std::function<void()> onActivate);

    const std::string& name() const { return name_; }

private:
    void acceptPending();

    std::string name_;
    UniqueFd listening_;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void()> onActivate_;
};

} // namespace voltaro
