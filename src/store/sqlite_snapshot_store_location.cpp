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

constexpr std::string_view kLogComponent = "SnapshotStore";

void logRefusal(const std::string& path, std::string_view reason) {
    RuntimeLog::warn(kLogComponent,
                     fmt::format("Not widening permissions of {}: {}", path, reason));
}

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

// Open to its owner only: somebody's private copy, never widened.
bool isPrivate(mode_t mode) {
    return (mode & 077) == 0;
}

// Sets the mode of one regular file of `dirFd`, by descriptor. A link, a non-regular file or a
// file with more than one name (a hard link planted to reach a file elsewhere) is left alone.
void widenFileMode(int dirFd, const std::string& folder, const std::string& name, mode_t mode) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return; // missing companions are normal
    }
    if (S_ISLNK(st.st_mode)) {
        logRefusal(path, "it is a symbolic link");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        logRefusal(path, "it is not a regular file");
        return;
    }
    // O_NONBLOCK: a FIFO swapped in after the check must not block the open.
    UniqueFd fd(openNoFollow(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ELOOP) {
            logRefusal(path, "it is a symbolic link");
        }
        return;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    if (isPrivate(st.st_mode)) {
        return;
    }
    if (st.st_nlink != 1) {
        logRefusal(path, "it has more than one name");
        return;
    }
    if ((st.st_mode & 07777) != mode) {
        (void)::fchmod(fd.get(), mode);
    }
}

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
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (!part.empty() && part != "/") {
            if (::mkdir(part.c_str(), mode) == 0) {
                setDirectoryMode(part, mode);
            } else if (errno != EEXIST) {
                throwFileSystemError("Unable to create the database folder", part, errno);
            }
        }
        if (pos == std::string::npos) {
            break;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throwFileSystemError("Unable to create the database folder", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        throwFileSystemError("Unable to create the database folder", path, ENOTDIR);
    }
}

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

bool hasDotDotComponent(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::string_view part = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

std::string SQLiteSnapshotStoreLocation::directoryName() {
    return std::string(AppConfiguration::dataDirectoryName);
}

std::string SQLiteSnapshotStoreLocation::sharedDirectoryPath(std::string_view root) {
    return SharedDataFolder(std::string(root)).path();
}

std::string SQLiteSnapshotStoreLocation::sharedSnapshotDatabaseURL() {
    return SharedDataFolder(std::string(sharedRoot)).filePath(databaseFileName);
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
    const auto dir = openSharedFolder(folder.empty() ? std::string(".") : folder, &error);
    if (!dir) {
        RuntimeLog::warn(kLogComponent, fmt::format("Not creating the database: {}", error));
        return;
    }
    const std::string leaf = databasePath.substr(databasePath.rfind('/') + 1);
    struct stat st {};
    if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        auto fd = openSharedFileAt(dir->get(), leaf, O_WRONLY | O_CREAT | O_EXCL,
                                   SharedDataFolder::fileMode);
        if (fd) {
            (void)::fchmod(fd->get(), SharedDataFolder::fileMode);
        }
    }
    createMissingCompanions(dir->get(), leaf);
}

bool SQLiteSnapshotStoreLocation::folderIsWorldWritable(const std::string& databasePath) {
    const std::string folder = parentPath(databasePath);
    struct stat st {};
    return ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

void SQLiteSnapshotStoreLocation::createMissingCompanions(int dirFd, const std::string& leaf) {
    // In a folder everyone writes to, SQLite's own "-wal" and "-shm" would come and go with the
    // last connection, and anyone could plant one in the gap that the owner, with the sticky
    // bit, could then never remove. So they are made with the database, with its mode, and the
    // writer keeps them (persistent write-ahead log).
    struct stat folder {};
    struct stat database {};
    if (::fstat(dirFd, &folder) != 0 || (folder.st_mode & S_IWOTH) == 0 ||
        ::fstatat(dirFd, leaf.c_str(), &database, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(database.st_mode) || database.st_uid != ::geteuid()) {
        return;
    }
    const mode_t mode = database.st_mode & 0666;
    for (const char* suffix : {"-wal", "-shm"}) {
        auto fd = openSharedFileAt(dirFd, leaf + suffix, O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd) {
            (void)::fchmod(fd->get(), mode);
        }
    }
}

void SQLiteSnapshotStoreLocation::ensureSharedPermissions(const std::string& databasePath,
                                                          const std::string& sharedDirectory) {
    if (sharedDirectory.empty()) {
        return;
    }
    std::string prefix = sharedDirectory;
    if (prefix.back() != '/') {
        prefix += '/';
    }
    // The prefix test is textual, so "..", which could climb out of the folder, is refused.
    if (!databasePath.starts_with(prefix) || hasDotDotComponent(databasePath)) {
        return;
    }
    const auto slash = databasePath.rfind('/');
    const std::string folder = parentPath(databasePath);
    const std::string leaf = databasePath.substr(slash + 1);
    if (leaf.empty() || leaf == ".") {
        return;
    }
    // Everything below happens through this descriptor, so a folder swapped for a link after the
    // open is never reached.
    UniqueFd dir = openDirectoryNoFollow(folder);
    if (!dir) {
        if (errno == ELOOP || errno == ENOTDIR) {
            logRefusal(folder, "it is not a folder (a symbolic link is never followed)");
        }
        return;
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || isPrivate(st.st_mode)) {
        return;
    }
    if ((st.st_mode & 07777) != sharedDirectoryMode) {
        (void)::fchmod(dir.get(), sharedDirectoryMode);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        widenFileMode(dir.get(), folder, leaf + suffix, sharedFileMode);
    }
}

} // namespace voltaro
