#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace voltaro {

// One application entry of a ".desktop" file.
struct DesktopEntry {
    // The desktop file id: the path below its applications folder, "/" turned into "-", without
    // ".desktop" ("org.gnome.Nautilus").
    std::string id;
    std::string path;
    // The Icon key: a theme icon name or an absolute file; empty when absent.
    std::string icon;
    // The program of the Exec key (first word, quotes removed, an "env VAR=..." prefix skipped).
    std::string program;
    std::string tryExec;

    bool operator==(const DesktopEntry&) const = default;
};

// The Exec program of a desktop entry's Exec value; empty when there is none.
std::string desktopExecProgram(std::string_view exec);
// Parses the [Desktop Entry] group of a file's text; absent for anything but a visible
// application entry (Type=Application, not Hidden).
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);

// The application entries of the given applications folders, read once on first use (earlier
// folders win for the same id, as the user's own folder comes first). Thread-safe.
class DesktopEntryIndex {
public:
    // `programFolders` are the folders a program named without a path is looked up in.
    DesktopEntryIndex(std::vector<std::string> applicationFolders,
                      std::vector<std::string> programFolders);

    std::optional<DesktopEntry> byID(const std::string& id) const;
    std::optional<DesktopEntry> byPath(const std::string& path) const;
    // The entry that starts the executable at `path`: an entry whose program is that file (after
    // resolving links), else one whose program or TryExec has the same file name.
    std::optional<DesktopEntry> forExecutable(const std::string& path) const;

private:
    void load() const;

    std::vector<std::string> applicationFolders_;
    std::vector<std::string> programFolders_;
    mutable std::once_flag loaded_;
    mutable std::vector<DesktopEntry> entries_;
    mutable std::unordered_map<std::string, std::size_t> byID_;
    mutable std::unordered_map<std::string, std::size_t> byPath_;
    mutable std::unordered_map<std::string, std::size_t> byProgramFile_;
    mutable std::unordered_map<std::string, std::size_t> byProgramName_;
};

} // namespace voltaro
