#pragma once

#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/shared_data_folder.h"

namespace voltaro {

// Where the snapshot database lives, and the file-system preparation around it.
struct SQLiteSnapshotStoreLocation {
    static constexpr std::string_view databaseFileName = "battery_history.sqlite";

    // The data-directory name, "Voltaro".
    static std::string directoryName();
    // The user's own: $XDG_STATE_HOME (default ~/.local/state) + "/Voltaro/battery_history.sqlite".
    // Throws SQLiteSnapshotStoreLocationError when neither variable gives an absolute folder.
    static std::string localAppDatabaseURL(const Environment& environment);

    // Creates the database's folder (with intermediate folders) and an empty database file when
    // missing, owner-only (0700 and 0600) whatever the umask. Throws
    // std::filesystem::filesystem_error when the folder cannot be created; a file that cannot be
    // created is left for the open to report.
    static void prepareFilesystem(const std::string& databasePath);

    // Closes this user's database, its "-wal" and "-shm" and their folder to everyone else
    // (0600 and 0700); nothing is made wider, and what belongs to another user is left alone.
    // Never follows a link: the folder and each file are opened without following one, checked
    // to be a folder or a regular file with a single name, and changed through the descriptor.
    static void closeToOthers(const std::string& databasePath);
};

} // namespace voltaro
