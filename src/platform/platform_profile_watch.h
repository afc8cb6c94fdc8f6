#pragma once

#include "platform/platform_profile.h"
#include "platform/system_events.h"
#include "platform/watch_thread.h"

#include <optional>
#include <string>

namespace voltaro {

// Reports lowPowerModeDidChange whenever <sysRoot>/firmware/acpi/platform_profile reads
// differently. The kernel wakes pollers of the attribute with POLLPRI when the profile changes
// (a hot key, power-profiles-daemon, the helper); a file rewritten in an ordinary folder is seen
// through inotify.
class PlatformProfileWatch final : public SystemEventSource {
public:
    explicit PlatformProfileWatch(std::string sysRoot = "/sys");
    ~PlatformProfileWatch() override;
    void start(SystemEventHandlers handlers) override;

private:
    void loop(int stopFd, const SystemEventHandlers& handlers);

    PlatformProfile profile_;
    UniqueFd attribute_;
    UniqueFd notify_;
    std::optional<std::string> last_;
    WatchThread thread_;
};

} // namespace voltaro
