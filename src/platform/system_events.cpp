/*
 * Assembles the machine's event source from three watches, which the combined source starts in the
 * order they are added here, handing each its own copy of the handlers.
 */
#include "platform/system_events.h"

#include "platform/logind_wake_watch.h"
#include "platform/platform_profile_watch.h"
#include "platform/power_supply_watch.h"

namespace voltaro {

std::unique_ptr<SystemEventSource> makeLinuxSystemEventSource(const std::string& sysRoot) {
    // Filled by push_back because an initializer list would have to copy the unique_ptrs.
    std::vector<std::unique_ptr<SystemEventSource>> sources;
    sources.push_back(std::make_unique<LogindWakeWatch>());
    sources.push_back(std::make_unique<PowerSupplyWatch>(sysRoot));
    sources.push_back(std::make_unique<PlatformProfileWatch>(sysRoot));
    return std::make_unique<CombinedSystemEventSource>(std::move(sources));
}

} // namespace voltaro
