#pragma once

#include <optional>
#include <set>
#include <string>

#include "update/app_version.h"
#include "update/appcast_feed.h"

namespace voltaro {

// Picks the one update to offer: the newest item that the allowed channels admit, that the
// running system may run and that is newer than the installed version. Pure.
class UpdateAvailabilityEvaluator {
public:
    std::optional<AvailableAppUpdate>
    latestAvailableUpdate(const AppcastFeed& feed, const AppVersion& installedVersion,
                          const std::optional<std::string>& currentOSVersion,
                          const std::set<std::string>& allowedChannels) const;
};

} // namespace voltaro
