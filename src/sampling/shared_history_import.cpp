#include "sampling/shared_history_import.h"

#include "core/error_text.h"
#include "platform/shared_data_folder.h"
#include "platform/shared_file.h"
#include "runtime/runtime_log.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {
namespace {

constexpr std::string_view kComponent = "HistoryImport";
constexpr std::string_view kCopyName = ".import-battery_history.sqlite";

// The old file when it is this user's own regular file with a single name, opened without
// following a link and without blocking on a FIFO.
std::optional<UniqueFd> openOwnOldFile(const std::string& path) {
    auto fd = openSharedFile(path, O_RDONLY | O_NOCTTY, 0);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    return fd;
}

bool copyInto(int from, int folder, const std::string& name) {
    const auto to =
        openSharedFileAt(folder, name, O_WRONLY | O_CREAT | O_EXCL, SharedDataFolder::fileMode);
    if (!to) {
        return false;
    }
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (!writeAll(to->get(), std::string_view(buffer, static_cast<std::size_t>(n)))) {
            return false;
        }
    }
}

// Whether the folder holds the database or anything set aside from it.
bool holdsHistory(int folder, const std::string& databaseName) {
    const int dup = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        return true;
    }
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
        ::close(dup);
        return true;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::string_view(entry->d_name).starts_with(databaseName)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

void removeCopies(int folder) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        (void)::unlinkat(folder, (std::string(kCopyName) + suffix).c_str(), 0);
    }
}

// SQLite's backup of `from` into `to`, whole.
bool backup(const std::string& from, const std::string& to, std::string& error) {
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(source);
    } else if (sqlite3_open_v2(to.c_str(), &target,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                               nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(target);
    } else if (sqlite3_backup* run = sqlite3_backup_init(target, "main", source, "main")) {
        const int step = sqlite3_backup_step(run, -1);
        const int finish = sqlite3_backup_finish(run);
        ok = step == SQLITE_DONE && finish == SQLITE_OK;
        if (!ok) {
            error = sqlite3_errmsg(target);
        }
    } else {
        error = sqlite3_errmsg(target);
    }
    sqlite3_close_v2(source);
    sqlite3_close_v2(target);
    return ok;
}

} // namespace

SharedHistoryImport::Outcome SharedHistoryImport::importOnce(const std::string& oldDatabase,
                                                             const std::string& newDatabase) {
    const auto slash = newDatabase.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return Outcome::nothingToImport;
    }
    const std::string folderPath = newDatabase.substr(0, slash);
    const std::string name = newDatabase.substr(slash + 1);
    const auto folder = SharedDataFolder(folderPath.substr(0, folderPath.rfind('/')));
    if (folder.path() != folderPath) {
        return Outcome::nothingToImport;
    }
    std::string error;
    const auto dir = folder.open(&error);
    if (!dir) {
        RuntimeLog::warn(kComponent, "Not importing the earlier history: " + error);
        return Outcome::failed;
    }
    if (holdsHistory(dir->get(), name)) {
        return Outcome::alreadyHasHistory;
    }
    const auto old = openOwnOldFile(oldDatabase);
    if (!old) {
        return Outcome::nothingToImport;
    }
    // SQLite reads a private copy: it would otherwise open the old path again, which whoever owns
    // the old folder could swap after the checks above.
    removeCopies(dir->get());
    const std::string copy(kCopyName);
    bool copied = copyInto(old->get(), dir->get(), copy);
    if (copied) {
        if (const auto wal = openOwnOldFile(oldDatabase + "-wal")) {
            copied = copyInto(wal->get(), dir->get(), copy + "-wal");
        }
    }
    Outcome outcome = Outcome::failed;
    if (!copied) {
        error = "cannot copy " + oldDatabase + ": " + errorText(errno);
    } else if (!openSharedFileAt(dir->get(), name, O_WRONLY | O_CREAT | O_EXCL,
                                 SharedDataFolder::fileMode, &error)) {
        // Made here first, so the history is owner-only whatever SQLite's default mode.
    } else if (backup(folder.filePath(copy), newDatabase, error)) {
        outcome = Outcome::imported;
    }
    removeCopies(dir->get());
    if (outcome == Outcome::imported) {
        RuntimeLog::info(kComponent,
                         fmt::format("Copied the history in {} to {}.", oldDatabase, newDatabase));
    } else {
        (void)::unlinkat(dir->get(), name.c_str(), 0);
        RuntimeLog::warn(kComponent,
                         fmt::format("Could not copy the history in {}: {}", oldDatabase, error));
    }
    return outcome;
}

} // namespace voltaro
