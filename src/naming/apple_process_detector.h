#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

// Recognises processes that belong to the operating system, by bundle identifier, install path or
// a table of well-known service names.
namespace voltaro::AppleProcessDetector {

// Install locations of system executables, tested in this order.
inline constexpr std::array<std::string_view, 9> systemPathPrefixes = {
    "/usr/libexec/",
    "/usr/sbin/",
    "/usr/bin/",
    "/sbin/",
    "/System/Library/",
    "/System/iOSSupport/",
    "/System/Applications/",
    "/System/Cryptexes/",
    "/Library/Apple/",
};

// Lower-case names of system processes, spaces written as "_". Built once, on first use.
const std::unordered_set<std::string>& systemProcessNames();

bool isAppleSystemProcess(std::string_view name, const std::optional<std::string>& bundleID,
                          std::string_view displayName);

} // namespace voltaro::AppleProcessDetector
