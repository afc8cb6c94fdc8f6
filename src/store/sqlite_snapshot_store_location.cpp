/*
 * Works out where the snapshot database lives and keeps its folder and files private to their
 * owner. Preparation makes the missing folders first, then an empty database file inside the
 * opened folder, so the file has its mode before anything is stored in it. Closing to others
 * handles what already exists and only takes permission bits away. Modes are changed through open
 * descriptors rather than paths, so the object that was checked is the one that changes.
 */
#include "store/sqlite_snapshot_store_location.h"

#include "platform/shared_data_folder.h"
#include "platform/shared_file.h"
#include "runtime/app_configuration.h"
#include "runtime/runtime_log.h"
#include "store/snapshot_store_error.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace voltaro {

namespace {

constexpr std::string_view kLocationLogComponent = "SnapshotStore";

// Returns a raw descriptor the caller must own, or -1 with errno set. O_NOFOLLOW covers just the
// last component of the name; links in earlier components are still followed.
int openNoFollow(int dirFd, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens a folder without following a link at its last component.
UniqueFd openDirectoryNoFollow(const std::string& path) {
    UniqueFd fd(openNoFollow(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY));
    if (!fd) {
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return UniqueFd();
    }
    return fd;
}

// Narrows an open file or folder of this user's to `mode`; never widens, never touches another
// user's.
void narrowTo(int fd, mode_t mode) {
    struct stat st {};
    // Masking the current mode can only clear bits: with a target of 0700, 0755 becomes 0700 while
    // 0500 stays as it is.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777 & ~mode) != 0) {
        (void)::fchmod(fd, st.st_mode & 07777 & mode);
    }
}

// Sets the mode exactly, so it can also add bits; it is meant for a folder this process has just
// made. A failure is silent.
void setDirectoryMode(const std::string& path, mode_t mode) {
    UniqueFd fd = openDirectoryNoFollow(path);
    if (fd) {
        (void)::fchmod(fd.get(), mode);
    }
}

[[noreturn]] void throwFileSystemError(const std::string& what, const std::string& path, int err) {
    throw std::filesystem::filesystem_error(what, std::filesystem::path(path),
                                            std::error_code(err, std::generic_category()));
}

// mkdir -p, giving every folder it creates `mode` exactly (the umask masks mkdir's mode).
void createDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) {
        return;
    }
    std::string::size_type pos = 0;
    while (true) {
        // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a", then "/a/b".
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (!part.empty() && part != "/") {
            if (::mkdir(part.c_str(), mode) == 0) {
                // Reached just for a folder made here; one that already existed keeps its mode.
                setDirectoryMode(part, mode);
            } else if (errno != EEXIST) {
                throwFileSystemError("Unable to create the database folder", part, errno);
            }
        }
        if (pos == std::string::npos) {
            break;
        }
    }
    // EEXIST above may also mean a plain file, so the end result is checked. stat follows links,
    // so a link to a folder passes this check.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throwFileSystemError("Unable to create the database folder", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        throwFileSystemError("Unable to create the database folder", path, ENOTDIR);
    }
}

// "/a/b" gives "/a" and "/b" gives "/". A bare name gives an empty string, which the callers open
// as ".".
std::string parentPath(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

} // namespace

std::string SQLiteSnapshotStoreLocation::directoryName() {
    return std::string(AppConfiguration::dataDirectoryName);
}

std::string SQLiteSnapshotStoreLocation::localAppDatabaseURL(const Environment& environment) {
    const auto folder = SharedDataFolder::forUser(environment);
    if (!folder) {
        throw SQLiteSnapshotStoreLocationError::missingApplicationSupportDirectory();
    }
    return folder->filePath(databaseFileName);
}

void SQLiteSnapshotStoreLocation::prepareFilesystem(const std::string& databasePath) {
    const std::string folder = parentPath(databasePath);
    createDirectories(folder, SharedDataFolder::folderMode);

    // The file is created through the folder's descriptor: a link in the folder's place would
    // otherwise receive the database.
    std::string error;
    // A folder that cannot be opened is logged and not thrown, unlike one that cannot be created.
    const auto dir = openSharedFolder(folder.empty() ? std::string(".") : folder, &error);
    if (!dir) {
        RuntimeLog::warn(kLocationLogComponent,
                         fmt::format("Not creating the database: {}", error));
        return;
    }
    // Without a slash, rfind's npos plus 1 wraps to 0 and the whole path is the name.
    const std::string leaf = databasePath.substr(databasePath.rfind('/') + 1);
    struct stat st {};
    // The link itself is examined, so a dangling one counts as present and nothing is created.
    // O_EXCL makes the open fail if the name appears after this check, which leaves that file and
    // its mode alone.
    if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        auto fd = openSharedFileAt(dir->get(), leaf, O_WRONLY | O_CREAT | O_EXCL,
                                   SharedDataFolder::fileMode);
        if (fd) {
            (void)::fchmod(fd->get(), SharedDataFolder::fileMode);
        }
    }
}

void SQLiteSnapshotStoreLocation::closeToOthers(const std::string& databasePath) {
    const auto slash = databasePath.rfind('/');
    const std::string leaf =
        slash == std::string::npos ? databasePath : databasePath.substr(slash + 1);
    // These leaves name no file: a path ending in a slash gives an empty one, and "." and ".." are
    // folders.
    if (leaf.empty() || leaf == "." || leaf == "..") {
        return;
    }
    const std::string folder = parentPath(databasePath);
    // Everything below happens through this descriptor, so a folder swapped for a link after the
    // open is never reached.
    UniqueFd dir = openDirectoryNoFollow(folder.empty() ? std::string(".") : folder);
    if (!dir) {
        return;
    }
    narrowTo(dir.get(), SharedDataFolder::folderMode);
    // The empty suffix is the database itself; a companion that does not exist fails to open and
    // is skipped.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // O_NONBLOCK: a FIFO in a file's place must not block the open.
        UniqueFd fd(
            openNoFollow(dir.get(), (leaf + suffix).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
        struct stat st {};
        // A link count above 1 means the file has another name elsewhere, whose permissions would
        // change with it.
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
            narrowTo(fd.get(), SharedDataFolder::fileMode);
        }
    }
}

} // namespace voltaro
