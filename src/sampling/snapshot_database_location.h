#pragma once

#include "platform/environment.h"

#include <string>

namespace voltaro {

// Which snapshot database the history writer and reader share: decided here, once, for both.
struct SnapshotDatabaseLocation {
    SnapshotDatabaseLocation() = delete;

    // The user's own database, in the user's data folder ($XDG_STATE_HOME, else
    // ~/.local/state, then Voltaro/battery_history.sqlite): never a file another user can reach.
    // Empty when there is no such folder (no absolute folder in the environment).
    static std::string defaultDatabasePath(const Environment& environment);
    // The same for the running program.
    static std::string defaultDatabasePath();

    // Creates the database's missing folders owner-only (0700), checks that its own folder is
    // this user's and that no one else can write to it, closes it to others, and creates the file
    // itself owner-only (0600) without following a link. Returns false with `error` set when that
    // fails.
    static bool preparePrivateDatabase(const std::string& path, std::string& error);
};

} // namespace voltaro
