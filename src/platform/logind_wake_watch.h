#pragma once

#include "platform/system_events.h"
#include "platform/watch_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace voltaro {

// Reports systemDidWake when systemd-logind announces the end of a sleep: its PrepareForSleep
// signal with the argument false, broadcast by the unique name that owns logind's bus name at the
// time. A signal sent to this program alone, or by anyone else, is ignored: any local user can
// send one. The owner is asked for once and followed through the bus's NameOwnerChanged.
class LogindWakeWatch final : public SystemEventSource {
public:
    static constexpr const char* serviceName = "org.freedesktop.login1";
    static constexpr const char* objectPath = "/org/freedesktop/login1";
    static constexpr const char* interfaceName = "org.freedesktop.login1.Manager";
    static constexpr const char* signalName = "PrepareForSleep";

    // On the system bus, or on the bus at `busAddress` (a D-Bus address, for tests).
    explicit LogindWakeWatch(std::optional<std::string> busAddress = std::nullopt);
    ~LogindWakeWatch() override;
    // Connects and asks for the subscriptions and logind's owner without waiting for any answer
    // (a busy bus can take seconds); the watch thread takes them. Without a bus the watch reports
    // itself unavailable and does nothing more.
    void start(SystemEventHandlers handlers) override;

    // Tests: waits until the subscriptions are in place and logind's owner (or its absence) is
    // known; false when `timeout` passed first or the watch does not run.
    bool waitUntilWatching(std::chrono::milliseconds timeout);

    struct Bus;

private:
    std::optional<std::string> busAddress_;
    SystemEventHandlers handlers_;
    Bus* bus_ = nullptr;
    WatchThread thread_;
};

} // namespace voltaro
