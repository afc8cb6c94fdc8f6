#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace voltaro {

// Whether a process is one of the monitor's own: its name, one space and its bundle identifier,
// lower-cased, contain "voltaro", "joulestatd" or `lowercasedPrefix` (the lower-cased bundle
// identifier prefix; an empty prefix adds nothing, rather than matching every process).
bool isTrackerProcess(std::string_view name, const std::optional<std::string>& bundleID,
                      std::string_view lowercasedPrefix);

} // namespace voltaro
