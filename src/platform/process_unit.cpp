#include "platform/process_unit.h"

#include <algorithm>
#include <array>
#include <vector>

namespace voltaro {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isUnitName(std::string_view component) {
    return component.ends_with(".service") || component.ends_with(".scope");
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

bool allDigitsOrHex(std::string_view part) {
    if (part.empty()) {
        return false;
    }
    for (char c : part) {
        if (hexValue(c) < 0) {
            return false;
        }
    }
    return true;
}

// Launchers that put their name before the application's id.
constexpr std::array<std::string_view, 6> kLaunchers{"gnome", "kde",  "flatpak",
                                                     "xdg",   "dbus", "systemd"};

} // namespace

std::string unescapeUnitName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            const int high = hexValue(name[i + 2]);
            const int low = hexValue(name[i + 3]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 3;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

std::string applicationIDOfUnit(std::string_view unit) {
    std::string_view stem;
    bool scope = false;
    if (unit.ends_with(".scope")) {
        stem = unit.substr(0, unit.size() - 6);
        scope = true;
    } else if (unit.ends_with(".service")) {
        stem = unit.substr(0, unit.size() - 8);
    } else {
        return {};
    }
    if (!stem.starts_with("app-")) {
        return {};
    }
    stem.remove_prefix(4);
    if (!scope) {
        // A service instance: "app-<id>@<n>.service".
        stem = stem.substr(0, stem.find('@'));
    }
    std::vector<std::string_view> parts = split(stem, '-');
    const auto isLauncher = [](std::string_view part) {
        return std::find(kLaunchers.begin(), kLaunchers.end(), part) != kLaunchers.end();
    };
    // The scope's number is dropped only when an id stays before it.
    if (scope && parts.size() > 1 && allDigitsOrHex(parts.back()) &&
        (parts.size() > 2 || !isLauncher(parts.front()))) {
        parts.pop_back(); // the instance number that makes the scope unique
    }
    if (parts.size() > 1 && isLauncher(parts.front())) {
        parts.erase(parts.begin());
    }
    std::string id;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            id.push_back('-');
        }
        id.append(parts[i]);
    }
    id = unescapeUnitName(id);
    if (id.empty() || id.find('/') != std::string::npos) {
        return {};
    }
    return id;
}

namespace {

// The desktop file id of an application's slice ("app-org.gnome.Terminal.slice"), where a
// desktop starts the services an application is activated as; empty for other slices. A
// D-Bus activated application is named in reverse-DNS form, which tells it from the
// desktop's own slices ("app-gnome-session-manager.slice").
std::string applicationIDOfSlice(std::string_view slice) {
    if (!slice.starts_with("app-") || !slice.ends_with(".slice")) {
        return {};
    }
    std::string_view stem = slice.substr(4, slice.size() - 4 - 6);
    for (std::string_view launcher : kLaunchers) {
        if (stem.size() > launcher.size() + 1 && stem.starts_with(launcher) &&
            stem[launcher.size()] == '-') {
            stem.remove_prefix(launcher.size() + 1);
            break;
        }
    }
    // A dash of a slice name nests it in another slice: only a single name is an id.
    if (stem.find('-') != std::string_view::npos) {
        return {};
    }
    std::string id = unescapeUnitName(stem);
    if (id.find('.') == std::string::npos || id.find('/') != std::string::npos) {
        return {};
    }
    return id;
}

} // namespace

std::optional<ProcessUnit> parseProcessUnit(std::string_view cgroupText) {
    std::optional<std::string_view> path;
    std::optional<std::string_view> hybridPath;
    for (std::string_view line : split(cgroupText, '\n')) {
        if (line.starts_with("0::")) {
            path = line.substr(3);
        } else if (const auto at = line.find(":name=systemd:"); at != std::string_view::npos) {
            hybridPath = line.substr(at + 14);
        }
    }
    if ((!path || path->empty() || *path == "/") && hybridPath) {
        // On a hybrid layout the unified line can be present but empty.
        path = hybridPath;
    }
    if (!path) {
        return std::nullopt;
    }
    ProcessUnit result;
    result.controlGroup = std::string(*path);
    const std::vector<std::string_view> components = split(*path, '/');
    // The application slice the innermost unit lies in, if any.
    std::string_view slice;
    std::string_view unitSlice;
    for (std::string_view component : components) {
        if (component.starts_with("user@") && component.ends_with(".service")) {
            result.userManager = true;
            result.unit = std::string(component);
            slice = {};
            unitSlice = {};
            continue;
        }
        if (component.ends_with(".slice")) {
            slice = component;
        } else if (isUnitName(component)) {
            result.unit = std::string(component);
            unitSlice = slice;
        }
    }
    const std::string_view unit = result.unit;
    if (unit.empty()) {
        return result;
    }
    if (std::string id = applicationIDOfUnit(unit); !id.empty()) {
        result.kind = ProcessUnit::Kind::application;
        result.applicationID = std::move(id);
    } else if (unit.starts_with("user@") || unit == "init.scope") {
        result.kind = ProcessUnit::Kind::none; // the service managers themselves
    } else if (std::string sliceID =
                   unit.ends_with(".service") ? applicationIDOfSlice(unitSlice) : std::string();
               !sliceID.empty()) {
        // A service of an application's slice is that application (a D-Bus activated
        // terminal server); the scopes it starts for each shell stay the shells' own.
        result.kind = ProcessUnit::Kind::application;
        result.applicationID = std::move(sliceID);
    } else if (unit.ends_with(".service")) {
        result.kind = ProcessUnit::Kind::service;
    } else if (unit.starts_with("session-")) {
        result.kind = ProcessUnit::Kind::session;
    } else {
        result.kind = ProcessUnit::Kind::scope;
    }
    return result;
}

} // namespace voltaro
