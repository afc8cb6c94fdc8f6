#pragma once

#include "platform/system_events.h"
#include "platform/unique_fd.h"
#include "platform/watch_thread.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace voltaro {

// Reports powerSourceDidChange when a power supply under <sysRoot>/class/power_supply comes or
// goes, or an adapter's `online` or a battery's `status` changes. A peripheral's supply (scope
// "Device", a wireless mouse's battery) is none of the machine's and is left out. The kernel
// announces such changes as power_supply uevents; each one makes the watch read the folder again,
// and only a real change is reported (batteries also send uevents as their charge moves).
class PowerSupplyWatch final : public SystemEventSource {
public:
    // Each of the machine's supplies' name with its `online` and `status` values.
    using State = std::map<std::string, std::string>;

    explicit PowerSupplyWatch(std::string sysRoot = "/sys");
    // Reads uevents from `events` instead of the kernel's netlink socket (datagrams of the same
    // form), for tests.
    PowerSupplyWatch(std::string sysRoot, UniqueFd events);
    ~PowerSupplyWatch() override;
    void start(SystemEventHandlers handlers) override;

    // Whether one uevent datagram ("action@devpath", then NUL-separated KEY=value lines) is
    // about a power supply.
    static bool isPowerSupplyUevent(std::string_view datagram);
    // The supplies' state now; absent when an attribute reads empty (a file being rewritten).
    static std::optional<State> readState(const std::string& sysRoot);

private:
    void loop(int stopFd, const SystemEventHandlers& handlers, State last);

    std::string sysRoot_;
    UniqueFd events_;
    int openError_ = 0;
    bool fromKernel_ = true;
    WatchThread thread_;
};

} // namespace voltaro
