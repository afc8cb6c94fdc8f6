#pragma once

#include "platform/environment.h"
#include "platform/unique_fd.h"

#include <optional>
#include <string>
#include <string_view>

namespace voltaro {

// The user's own data folder (history database, runtime log): "Voltaro" inside the user's state
// folder, $XDG_STATE_HOME (default ~/.local/state). Only its user may enter it, and every file in
// it is the user's alone: no other user can read, damage, replace or block the history.
class SharedDataFolder {
public:
    // The folder itself; its files are created with fileMode.
    static constexpr unsigned folderMode = 0700;
    static constexpr unsigned fileMode = 0600;

    // The folder "Voltaro" under `root` (the state folder; tests pass a temporary folder).
    explicit SharedDataFolder(std::string root);

    // The state folder of `environment`: $XDG_STATE_HOME when absolute, else $HOME/.local/state.
    // None without either.
    static std::optional<SharedDataFolder> forUser(const Environment& environment);
    // The same for the running program's environment, read once.
    static const std::optional<SharedDataFolder>& user();

    const std::string& root() const { return root_; }
    // <root>/Voltaro
    const std::string& path() const { return path_; }
    // <root>/Voltaro/<name>
    std::string filePath(std::string_view name) const;

    // Creates the folder (folderMode whatever the umask) and any missing parents (also owner-only)
    // and opens it without following a link, for creating and opening files relative to it
    // (openSharedFileAt). Anything openPrivate refuses is refused, with the reason in `error`.
    std::optional<UniqueFd> open(std::string* error = nullptr) const;

    // Opens the existing folder `path` without following a link when it is this user's own and
    // no other user can write to it, and closes it to other users (folderMode) when they could
    // enter or list it. A link, another kind of file, another user's folder or one that others
    // may write to is refused, with the reason in `error`.
    static std::optional<UniqueFd> openPrivate(const std::string& path,
                                               std::string* error = nullptr);

private:
    std::string root_;
    std::string path_;
};

} // namespace voltaro
