#pragma once

#include "platform/unique_fd.h"

#include <optional>
#include <string>
#include <string_view>

namespace voltaro {

// The machine-wide folder both programs share (history database, runtime log): the folder
// "Voltaro" inside a world-writable, sticky and persistent root, /var/tmp on Linux.
class SharedDataFolder {
public:
    static constexpr std::string_view defaultRoot = "/var/tmp";
    // Writable by everyone, sticky: nobody may delete or replace another user's files.
    static constexpr unsigned sharedMode = 01777;

    // The folder under `root`; tests pass a temporary folder.
    explicit SharedDataFolder(std::string root = std::string(defaultRoot));

    // The folder under /var/tmp.
    static const SharedDataFolder& system();

    const std::string& root() const { return root_; }
    // <root>/Voltaro
    const std::string& path() const { return path_; }
    // <root>/Voltaro/<name>
    std::string filePath(std::string_view name) const;

    // Creates the folder (mode sharedMode whatever the umask) and any missing parents (default
    // attributes). True when it exists afterwards as a real folder: a symbolic link or another
    // kind of file in its place is refused, since the root is writable by everyone. An existing
    // folder keeps its mode.
    bool ensureExists() const;

    // Creates the folder when missing and opens it without following a link, for creating and
    // opening files relative to it (openSharedFileAt). A link or file in its place is refused,
    // with the reason in `error`.
    std::optional<UniqueFd> open(std::string* error = nullptr) const;

private:
    std::string root_;
    std::string path_;
};

} // namespace voltaro
