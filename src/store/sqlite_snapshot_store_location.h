#pragma once

#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/shared_data_folder.h"

namespace voltaro {

// Where the snapshot database lives, and the file-system preparation around it.
struct SQLiteSnapshotStoreLocation {
    // The root of the folder every user once shared; only a user's own history there is still
    // read, once, to bring it into the user's folder.
    static constexpr std::string_view sharedRoot = "/var/tmp";
    static constexpr std::string_view databaseFileName = "battery_history.sqlite";
    // The modes an earlier version gave the shared folder and its database (sticky, like
    // /var/tmp).
    static constexpr unsigned sharedDirectoryMode = 01777;
    static constexpr unsigned sharedFileMode = 0666;

    // The data-directory name, "Voltaro".
    static std::string directoryName();
    // The formerly shared folder: `root` + "/" + the data-directory name ("/var/tmp/Voltaro").
    static std::string sharedDirectoryPath(std::string_view root = sharedRoot);
    // "/var/tmp/Voltaro/battery_history.sqlite".
    static std::string sharedSnapshotDatabaseURL();
    // The user's own: $XDG_STATE_HOME (default ~/.local/state) + "/Voltaro/battery_history.sqlite".
    // Throws SQLiteSnapshotStoreLocationError when neither variable gives an absolute folder.
    static std::string localAppDatabaseURL(const Environment& environment);

    // Creates the database's folder (with intermediate folders) and an empty database file when
    // missing, owner-only (0700 and 0600) whatever the umask; in a world-writable folder also the
    // companions (createMissingCompanions). Throws std::filesystem::filesystem_error when the
    // folder cannot be created; a file that cannot be created is left for the open to report.
    static void prepareFilesystem(const std::string& databasePath);

    // Whether the database's own folder is writable by everyone (the shared folder).
    static bool folderIsWorldWritable(const std::string& databasePath);
    // In a world-writable folder, creates the missing "-wal" and "-shm" of our own database
    // `leaf` of the open folder `dirFd`, with the database's mode, so nobody else can plant them.
    static void createMissingCompanions(int dirFd, const std::string& leaf);

    // Widens the folder of a database inside `sharedDirectory` to 01777 and the database with its
    // "-wal" and "-shm" companions to 0666, so every local user and the privileged helper can use
    // them. Does nothing for a path outside that folder. Only what is already shared changes: a
    // folder or file open to nobody but its owner (mode & 077 == 0) is someone's private copy and
    // keeps its mode, and a private folder keeps its files' modes too. Runs as root in the helper
    // inside a world-writable folder, so it never follows a link: the folder and each file are
    // opened without following links, checked to be a folder or a regular file with a single link,
    // and changed through the descriptor. Anything else is skipped and logged; nothing is reported
    // to the caller.
    static void ensureSharedPermissions(const std::string& databasePath,
                                        const std::string& sharedDirectory);
};

} // namespace voltaro
