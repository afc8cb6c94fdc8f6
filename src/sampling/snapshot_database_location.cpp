/*
 * Decides where the history database lives and gets its folder and file ready before a store opens
 * it. preparePrivateDatabase() works from the outside in: path, folders, the database's own
 * folder, then the file, which is reached through that folder's descriptor. The first step that
 * fails ends it with a message in `error`.
 */
#include "sampling/snapshot_database_location.h"

#include "core/error_text.h"
#include "platform/shared_data_folder.h"
#include "platform/shared_file.h"
#include "store/snapshot_store_error.h"
#include "store/sqlite_snapshot_store_location.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {

std::string SnapshotDatabaseLocation::defaultDatabasePath(const Environment& environment) {
    try {
        // A missing location becomes an empty path, which the reader takes as no file and
        // preparePrivateDatabase() refuses.
        return SQLiteSnapshotStoreLocation::localAppDatabaseURL(environment);
    } catch (const SQLiteSnapshotStoreLocationError&) {
        return {};
    }
}

std::string SnapshotDatabaseLocation::defaultDatabasePath() {
    return defaultDatabasePath(ProcessEnvironment::shared());
}

bool SnapshotDatabaseLocation::preparePrivateDatabase(const std::string& path, std::string& error) {
    const auto slash = path.rfind('/');
    // Needs an absolute path with a file name: "h.sqlite" and "/a/b/" are both refused.
    if (path.empty() || path.front() != '/' || slash == std::string::npos ||
        slash + 1 == path.size()) {
        error = "Invalid database path";
        return false;
    }
    // For "/a/b/h.sqlite" this makes "/a", then "/a/b", and stops before the file name. Folders
    // already there are passed over with their modes unchanged.
    for (auto pos = path.find('/', 1); pos != std::string::npos && pos <= slash;
         pos = path.find('/', pos + 1)) {
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), SharedDataFolder::folderMode) != 0 && errno != EEXIST) {
            error = "Unable to create the database folder " + part + ": " + errorText(errno);
            return false;
        }
    }
    // Its own folder must be this user's alone: otherwise whoever owns, writes or enters it could
    // read, replace or block the history. Wherever it is (/var/tmp too).
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    std::string why;
    const auto dir = SharedDataFolder::openPrivate(folder, &why);
    if (!dir) {
        error = "The battery history cannot be kept: " + why;
        return false;
    }
    struct stat st {};
    // Looked up relative to the checked folder's descriptor, so renaming a folder on the path
    // meanwhile cannot lead elsewhere.
    const std::string leaf = path.substr(slash + 1);
    const bool missing =
        ::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    // O_EXCL makes creation fail if something took the name after the lookup. An existing file is
    // opened for reading only, enough to check its owner and mode.
    const auto file =
        openSharedFileAt(dir->get(), leaf, missing ? O_WRONLY | O_CREAT | O_EXCL : O_RDONLY,
                         SharedDataFolder::fileMode, &why);
    if (!file || ::fstat(file->get(), &st) != 0) {
        error = "Unable to create the database " + path + ": " + why;
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = "Refusing the database " + path + ": it belongs to another user";
        return false;
    }
    // A mode of 0644 leaves 044 under this mask and is narrowed to fileMode; 0600 leaves 0 and is
    // not touched.
    if ((st.st_mode & 077) != 0) {
        (void)::fchmod(file->get(), SharedDataFolder::fileMode);
    }
    return true;
}

} // namespace voltaro
