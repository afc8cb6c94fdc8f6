#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace voltaro {

// What a desktop entry says about an application.
struct DesktopApplication {
    std::string id;
    // The Name key of the [Desktop Entry] group; empty when absent.
    std::string name;
    // The Icon key; empty when absent.
    std::string icon;

    bool operator==(const DesktopApplication&) const = default;
};

// Whether `id` can be a desktop file id: a plain file name (no folder separator, backslash or
// NUL, not hidden, not an option) of at most 255 bytes. Anything else never reaches a file.
bool isValidDesktopID(std::string_view id);

// The name and icon of a ".desktop" file's text; absent when it has no [Desktop Entry] group.
std::optional<DesktopApplication> parseDesktopApplication(std::string_view text);

// Desktop entries by desktop file id, looked up in the applications folders (the user's first)
// and remembered, found or not. Thread-safe.
class DesktopApplications {
public:
    explicit DesktopApplications(std::vector<std::string> applicationFolders);

    std::optional<DesktopApplication> byID(const std::string& id) const;

    // The folders of XDG_DATA_HOME and XDG_DATA_DIRS (with their defaults) and the flatpak
    // exports, each followed by "/applications".
    static std::vector<std::string> systemFolders();
    static const DesktopApplications& shared();

private:
    std::optional<DesktopApplication> load(const std::string& id) const;

    std::vector<std::string> folders_;
    mutable std::mutex lock_;
    mutable std::unordered_map<std::string, std::optional<DesktopApplication>> byID_;
};

} // namespace voltaro
