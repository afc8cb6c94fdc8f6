/*
 * Builds appcast items for tests from a short version, a build, and optionally a channel and a
 * publication date; the other optional fields stay empty and both trailing flags are false, so a
 * test states just what it compares.
 */
#pragma once

#include <optional>
#include <string>

#include "update/appcast_feed.h"

namespace voltaro::testing {

inline AppcastItem makeItem(const std::string& shortVersion, const std::string& build,
                            std::optional<std::string> channel = std::nullopt,
                            std::optional<Date> publicationDate = std::nullopt) {
    return AppcastItem(std::nullopt, publicationDate, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, AppVersion(shortVersion, build),
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(channel),
                       false, false);
}

} // namespace voltaro::testing
