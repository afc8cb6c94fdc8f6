#pragma once

#include "platform/system_events.h"
#include "platform/watch_thread.h"

#include <optional>
#include <string>

namespace voltaro {

// Reports systemDidWake when systemd-logind announces the end of a sleep: its PrepareForSleep
// signal with the argument false. Only the owner of logind's bus name is listened to.
class LogindWakeWatch final : public SystemEventSource {
public:
    static constexpr const char* serviceName = "org.freedesktop.login1";
    static constexpr const char* objectPath = "/org/freedesktop/login1";
    static constexpr const char* interfaceName = "org.freedesktop.login1.Manager";
    static constexpr const char* signalName = "PrepareForSleep";

    // On the system bus, or on the bus at `busAddress` (a D-Bus address, for tests).
    explicit LogindWakeWatch(std::optional<std::string> busAddress = std::nullopt);
    ~LogindWakeWatch() override;
    // Connects and subscribes before it returns, so a signal sent afterwards is seen. Without a
    // bus the watch reports itself unavailable and does nothing more.
    void start(SystemEventHandlers handlers) override;

private:
    struct Bus;

    std::optional<std::string> busAddress_;
    SystemEventHandlers handlers_;
    Bus* bus_ = nullptr;
    WatchThread thread_;
};

} // namespace voltaro
