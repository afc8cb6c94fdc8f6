#pragma once

#include "platform/bundle_info.h"
#include "platform/environment.h"

#include <string>

namespace voltaro {

// Which snapshot database the history writer and reader share: decided here, once, for both.
struct SnapshotDatabaseLocation {
    SnapshotDatabaseLocation() = delete;

    // The shared database (/var/tmp/Voltaro/battery_history.sqlite) when the program runs as an
    // installed bundle; otherwise the user's own ($XDG_DATA_HOME, else ~/.local/share, then
    // Voltaro/battery_history.sqlite), never a predictable path in a world-writable folder.
    // Empty when neither exists (no absolute data folder in the environment).
    static std::string defaultDatabasePath(const BundleInfo& bundle,
                                           const Environment& environment);
    // The same for the running program.
    static std::string defaultDatabasePath();

    // Whether `path` lies in the shared data folder, whose files are meant for every user.
    static bool isShared(const std::string& path);

    // For a private database: creates its missing folders owner-only (0700) and the file itself
    // owner-only (0600, without following a link), so the store's own preparation, which widens
    // what it creates for the shared folder, finds them in place. Returns false with `error`
    // set when that fails.
    static bool preparePrivateDatabase(const std::string& path, std::string& error);
};

} // namespace voltaro
