#include "sampling/snapshot_database_location.h"

#include "core/error_text.h"
#include "store/snapshot_store_error.h"
#include "store/sqlite_snapshot_store_location.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {

std::string SnapshotDatabaseLocation::defaultDatabasePath(const BundleInfo& bundle,
                                                          const Environment& environment) {
    if (bundle.isInstalledBundle()) {
        return SQLiteSnapshotStoreLocation::sharedSnapshotDatabaseURL();
    }
    try {
        return SQLiteSnapshotStoreLocation::localAppDatabaseURL(environment);
    } catch (const SQLiteSnapshotStoreLocationError&) {
        return {};
    }
}

std::string SnapshotDatabaseLocation::defaultDatabasePath() {
    return defaultDatabasePath(FileBundleInfo::main(), ProcessEnvironment::shared());
}

bool SnapshotDatabaseLocation::isShared(const std::string& path) {
    const std::string folder = SQLiteSnapshotStoreLocation::sharedDirectoryPath() + "/";
    return path.starts_with(folder);
}

bool SnapshotDatabaseLocation::preparePrivateDatabase(const std::string& path, std::string& error) {
    const auto slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == std::string::npos ||
        slash + 1 == path.size()) {
        error = "Invalid database path";
        return false;
    }
    for (auto pos = path.find('/', 1); pos != std::string::npos && pos <= slash;
         pos = path.find('/', pos + 1)) {
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "Unable to create the database folder " + part + ": " + errorText(errno);
            return false;
        }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EEXIST) {
        error = "Unable to create the database " + path + ": " + errorText(errno);
        return false;
    }
    return true;
}

} // namespace voltaro
