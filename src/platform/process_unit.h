#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace voltaro {

// The systemd unit a process runs in, from its control group. Desktops start each application
// in a unit of its own, so the unit tells which application a process belongs to.
struct ProcessUnit {
    enum class Kind {
        // No unit (a kernel thread, the root group) or one of the system's own groups.
        none,
        // An application started by the desktop: "app-[<launcher>-]<id>[-<n>].scope",
        // "app-[<launcher>-]<id>[@<n>].service", or a service in the application's slice
        // ("app-<id>.slice/<name>.service").
        application,
        // A service of the system manager or of a user's manager.
        service,
        // A login session ("session-3.scope").
        session,
        // Any other scope (a terminal's shell, a "systemd-run --scope" command).
        scope,
    };

    // The control group path ("/user.slice/user-1000.slice/...").
    std::string controlGroup;
    // The innermost unit of the path, as systemd names it ("ssh.service"); empty for none.
    std::string unit;
    Kind kind = Kind::none;
    // For an application: its desktop file id ("org.gnome.TextEditor").
    std::string applicationID;
    // The unit belongs to a user's service manager (below "user@<uid>.service").
    bool userManager = false;

    bool operator==(const ProcessUnit&) const = default;
};

// The unit of a process from the text of /proc/PID/cgroup: the unified hierarchy's line ("0::")
// or, on a hybrid layout, the "name=systemd" line. Absent when neither is there.
std::optional<ProcessUnit> parseProcessUnit(std::string_view cgroupText);

// The desktop file id of an application unit name, or empty when the unit is none.
std::string applicationIDOfUnit(std::string_view unit);

// A unit name with systemd's "\xNN" escapes decoded ("firefox\x2desr" is "firefox-esr").
std::string unescapeUnitName(std::string_view name);

} // namespace voltaro
