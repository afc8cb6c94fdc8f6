#include "update/update_availability_evaluator.h"

#include "core/text.h"

namespace voltaro {

namespace {

bool channelAllowed(const AppcastItem& item, const std::set<std::string>& allowedChannels) {
    if (!item.channel) {
        return true;
    }
    const std::string channel = text::trimmed(*item.channel);
    return channel.empty() || allowedChannels.contains(channel);
}

bool systemAllowed(const AppcastItem& item, const std::optional<std::string>& currentOSVersion) {
    if (!currentOSVersion) {
        return true;
    }
    // Both bounds are inclusive; a present bound counts even when blank.
    if (item.minimumSystemVersion &&
        AppVersionComparator::compareVersionStrings(
            *currentOSVersion, *item.minimumSystemVersion) == ComparisonResult::ascending) {
        return false;
    }
    if (item.maximumSystemVersion &&
        AppVersionComparator::compareVersionStrings(
            *currentOSVersion, *item.maximumSystemVersion) == ComparisonResult::descending) {
        return false;
    }
    return true;
}

// Higher versions first; for the same version a dated item before an undated one, the later
// date first.
bool goesBefore(const AppcastItem& a, const AppcastItem& b) {
    const auto order = AppVersionComparator::compare(a.version, b.version);
    if (order != ComparisonResult::same) {
        return order == ComparisonResult::descending;
    }
    if (!a.publicationDate) {
        return false;
    }
    if (!b.publicationDate) {
        return true;
    }
    return *a.publicationDate > *b.publicationDate;
}

} // namespace

std::optional<AvailableAppUpdate> UpdateAvailabilityEvaluator::latestAvailableUpdate(
    const AppcastFeed& feed, const AppVersion& installedVersion,
    const std::optional<std::string>& currentOSVersion,
    const std::set<std::string>& allowedChannels) const {
    const AppcastItem* best = nullptr;
    for (const auto& item : feed.items) {
        if (!channelAllowed(item, allowedChannels) || !systemAllowed(item, currentOSVersion) ||
            !AppVersionComparator::isNewer(item.version, installedVersion)) {
            continue;
        }
        // Replacing only on a strict win keeps the earliest of equals, as a stable sort would.
        if (best == nullptr || goesBefore(item, *best)) {
            best = &item;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return AvailableAppUpdate{*best, installedVersion};
}

} // namespace voltaro
