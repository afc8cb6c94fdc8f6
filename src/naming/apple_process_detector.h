#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

// Recognises processes that belong to the operating system: by bundle identifier, by a folder
// that holds only the system's programs, or by a table of system daemons, desktop-session
// services and kernel threads. /usr/bin, /bin, /usr/sbin and /sbin hold every installed
// program, the user's shells, interpreters, editors and browsers too, so a path there says
// nothing.
namespace voltaro::AppleProcessDetector {

// The row that folds the system's processes into one, and the bundle identifier by which the
// interface recognises that row.
inline constexpr std::string_view systemProcessesRowName = "System Processes";
inline constexpr std::string_view systemProcessesBundleID = "com.apple.system";
inline constexpr std::string_view systemProcessesSubtitle = "Kernel and system services";

// Folders that hold only the system's programs, tested in this order.
inline constexpr std::array<std::string_view, 4> systemPathPrefixes = {
    "/usr/lib/systemd/",
    "/lib/systemd/",
    "/usr/libexec/",
    "/usr/lib/xorg/",
};

// Lower-case names of system processes, spaces written as "_". Built once, on first use.
const std::unordered_set<std::string>& systemProcessNames();

// `applicationUnit`: the process is the application its unit runs (an "app-<id>" slice, scope or
// service), so a system folder it lies in says nothing: an application may keep its program in
// /usr/libexec.
bool isAppleSystemProcess(std::string_view name, const std::optional<std::string>& bundleID,
                          std::string_view displayName, bool applicationUnit = false);

} // namespace voltaro::AppleProcessDetector
