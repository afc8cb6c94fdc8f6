// Damage: checking a file, rebuilding its indexes, and keeping every readable row of one that
// cannot be mended.

#include "store/sqlite_snapshot_store.h"

#include "runtime/runtime_log.h"
#include "store/history_salvage.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

namespace voltaro {

namespace {

constexpr std::string_view kRepairLogComponent = "SQLiteSnapshotStore";

// The lines of an integrity check, "ok" for a whole file; empty when the check cannot run.
std::string integrityReport(sqlite3* db) {
    try {
        sqlite::Statement statement(db, "PRAGMA integrity_check(20);");
        std::string report;
        while (statement.step()) {
            if (!report.empty()) {
                report += "; ";
            }
            report += statement.columnText(0);
        }
        return report;
    } catch (const SnapshotStoreError&) {
        return {};
    }
}

} // namespace

SQLiteSnapshotStore::Condition SQLiteSnapshotStore::checkAndRepair() {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    const std::string report = integrityReport(db);
    if (report == "ok") {
        return Condition::whole;
    }
    RuntimeLog::warn(kRepairLogComponent,
                     fmt::format("History database {} failed its check: {}", path_,
                                 report.empty() ? "the check could not run" : report));
    if (report.empty()) {
        return Condition::damaged;
    }
    // Rebuilding reads every table whole: it succeeds, and the file then checks whole, only
    // where nothing but indexes was wrong. Otherwise it is undone and the file stays as it was.
    try {
        sqlite::Transaction transaction(db, "BEGIN IMMEDIATE TRANSACTION;");
        sqlite::exec(db, "REINDEX;");
        if (integrityReport(db) != "ok") {
            return Condition::damaged;
        }
        transaction.commit();
    } catch (const SnapshotStoreError&) {
        return Condition::damaged;
    }
    windowKeys_.reset();
    RuntimeLog::info(kRepairLogComponent, fmt::format("Rebuilt the indexes of {}.", path_));
    return Condition::indexesRebuilt;
}

void SQLiteSnapshotStore::beginSalvage(const std::string& damagedPath) {
    std::lock_guard lock(mutex_);
    salvage::begin(db_.get(), damagedPath);
}

std::optional<std::string> SQLiteSnapshotStore::pendingSalvage() {
    std::lock_guard lock(mutex_);
    return salvage::pendingSource(db_.get());
}

SQLiteSnapshotStore::Salvage
SQLiteSnapshotStore::continueSalvage(const std::string& path, std::function<bool()> stopRequested) {
    return salvage::run(path, stopRequested);
}

SQLiteSnapshotStore::Salvage
SQLiteSnapshotStore::copyReadableRowsFrom(const std::string& damagedPath,
                                          std::function<bool()> stopRequested) {
    try {
        beginSalvage(damagedPath);
    } catch (const SnapshotStoreError& error) {
        Salvage result;
        result.problem = error.what();
        return result;
    }
    auto result = continueSalvage(path_, std::move(stopRequested));
    std::lock_guard lock(mutex_);
    windowKeys_.reset();
    return result;
}

void SQLiteSnapshotStore::removeLeftSalvageCopies(const std::string& path) {
    salvage::removeLeftCopies(path);
}

bool SQLiteSnapshotStore::copyEverythingTo(const std::string& target, std::string& error) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    // The log goes into the file this connection has open, wherever that now is, and the log at
    // the path is cut to nothing: a new file there would otherwise take its pages as its own.
    int logFrames = -1;
    int copied = -1;
    if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copied) !=
        SQLITE_OK) {
        RuntimeLog::warn(kRepairLogComponent,
                         fmt::format("The log of {} could not be copied into it: {}", path_,
                                     sqlite::errorMessage(db)));
    }
    // Made here, private and new; the copy then fills it.
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = fmt::format("cannot create {}: {}", target, std::strerror(errno));
        return false;
    }
    ::close(fd);
    try {
        sqlite::Statement vacuum(db, "VACUUM INTO ?;");
        vacuum.bindText(1, target);
        vacuum.stepDone();
    } catch (const SnapshotStoreError& failure) {
        error = failure.what();
        (void)::unlink(target.c_str());
        return false;
    }
    return true;
}

} // namespace voltaro
