/*
 * Opens the snapshot database and writes to it: snapshots singly or in groups, purges of old ones,
 * and battery estimates with their later evaluation. A snapshot is first validated, merged and
 * summed in memory by prepareInsert. Inside a transaction it is then weighed against the newest
 * stored row by nearDuplicateToReplace, and writePrepared stores the header followed by the rows
 * that carry its id, so it is stored whole or not at all. Once the store is constructed, the
 * methods here that use the connection hold mutex_ throughout; the static ones work on paths and
 * errors alone.
 */
#include "store/sqlite_snapshot_store.h"

#include "core/text.h"
#include "naming/tracker_process.h"
#include "runtime/app_configuration.h"
#include "runtime/runtime_log.h"
#include "store/snapshot_schema.h"
#include "store/snapshot_sql.h"
#include "store/snapshot_store_queries.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <iterator>
#include <map>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace voltaro {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kLogComponent = "SQLiteSnapshotStore";
// The bound is inclusive: stamps exactly 0.5 s apart still count as near duplicates.
constexpr double kNearDuplicateSeconds = 0.5;

// SQLite resolves links in the database path unless told not to. A database below a
// world-writable folder must not be reached through a link someone else planted there.
bool liesBelowWorldWritableFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::path current = std::filesystem::absolute(path, ec);
    if (ec) {
        // A path that cannot be made absolute is treated as exposed, so the open falls back to the
        // stricter flag.
        return true;
    }
    // Normalizing works on the text alone and follows no links. For /tmp/a/db the loop then checks
    // /tmp/a, /tmp and /, the file itself being left out.
    current = current.lexically_normal().parent_path();
    while (true) {
        struct stat st {};
        // A folder that cannot be examined, for instance one that does not exist, is passed over
        // and the walk goes on with its parent.
        if (::stat(current.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
            return true;
        }
        // The root has no relative part. Its parent is the root again, so without this check the
        // loop would not end.
        if (!current.has_relative_path()) {
            return false;
        }
        current = current.parent_path();
    }
}

// The write side keeps its disk writes near what the history grows by. Each commit syncs the
// log (a commit is a group of snapshots, so that is rare), which bounds what a power loss can
// take to the group being gathered. The log is copied into the database only every few thousand
// pages: an index page that many commits touch is then written there once, not each time. After
// a copy the log file is cut back to a bounded size. (Smaller pages would log less of each
// partly filled page per commit, but make the details window's reads of a week slower.)
//
// Each connection's page cache is kept small: writes touch the few newest pages of each table and
// index, and the details window keeps the rows it has read, so a larger cache mostly holds pages
// of a walk over the whole history that the next walk reads again in any case.
void configureConnection(sqlite3* db, SQLiteSnapshotStore::Mode mode) {
    // SQLite keeps these settings per connection, so they are set on each open, for readers too. A
    // negative cache size is in KiB: -512 allows 512 KiB, whatever the page size.
    sqlite::exec(db, "PRAGMA busy_timeout = 5000;\nPRAGMA foreign_keys = ON;\nPRAGMA cache_size = "
                     "-512;");
    if (mode == SQLiteSnapshotStore::Mode::readWriteCreate) {
        // Only the writer sets these. The checkpoint threshold counts pages and the size limit
        // counts bytes: 33554432 is 32 MiB.
        sqlite::exec(db, "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = FULL;\nPRAGMA "
                         "wal_autocheckpoint = 4000;\nPRAGMA journal_size_limit = 33554432;");
    }
}

std::int64_t pragmaValue(sqlite3* db, const char* sql) {
    sqlite::Statement statement(db, sql);
    return statement.step() ? statement.columnInt64(0) : 0;
}

bool freePagesOutnumberUsed(sqlite3* db) {
    try {
        const std::int64_t pages = pragmaValue(db, "PRAGMA page_count;");
        const std::int64_t free = pragmaValue(db, "PRAGMA freelist_count;");
        // With 1000 pages of which 600 are free, 600 > 400 holds; with 500 free, 500 > 500 does
        // not, so an even split is left alone.
        return free > pages - free;
    } catch (const SnapshotStoreError&) {
        // This only decides on an optional compaction after a purge whose deletions already stand,
        // so a failed read means "do not compact" instead of failing the purge.
        return false;
    }
}

// (1 when processes carry more than 0.05 W) + their share of the total, the total taken as at
// least 0.1 W. Between 0 and 2.
double snapshotQuality(double totalWatts, double processTotalWatts) {
    // The comparisons are written so that NaN takes the fallback: a NaN process total counts as 0
    // and a NaN total as 0.1.
    const double processTotal = processTotalWatts > 0 ? processTotalWatts : 0.0;
    const double denominator = totalWatts >= 0.1 ? totalWatts : 0.1;
    const double share = processTotal / denominator;
    // For 10 W in total and 4 W in processes this gives 1 + 0.4 = 1.4. For a total of 0 W and 0.03
    // W in processes it gives 0 + 0.03 / 0.1 = 0.3.
    return (processTotalWatts > 0.05 ? 1.0 : 0.0) + (share < 1.0 ? share : 1.0);
}

// An absent value, an empty one and one of white space alone all fail alike. The process name only
// serves the error message, and the caller stores the trimmed text that is returned.
std::string validatedPublishedText(const std::optional<std::string>& value,
                                   std::string_view fieldName, const std::string& processName) {
    std::string trimmed = value ? text::trimmed(*value) : std::string();
    if (trimmed.empty()) {
        throw SnapshotStoreError::invalidPublishedSnapshot(
            fmt::format("Missing {} for published process row: {}", fieldName, processName));
    }
    return trimmed;
}

// A process row as it is written: presentation names trimmed, repeats of one (pid, name) merged.
struct PublishedProcessRow {
    // Points into the snapshot's own process list, which must outlive this row. For merged repeats
    // it is the first of them, so pid, parent, name and bundle id come from that one.
    const ProcessDrain* source = nullptr;
    std::string displayName;
    std::string canonicalName;
    std::string processGroupKey;
    // Summed over the merged repeats, as is energyShare, so it can differ from the source's own
    // value.
    double drainW = 0.0;
    double energyShare = 0.0;
    std::vector<std::string> sourceFlags;
};

// Keeps the order in which flags first appear. Called with an empty target it also removes repeats
// within a single list. The linear search suits short lists.
void appendDistinctFlags(std::vector<std::string>& into, const std::vector<std::string>& flags) {
    for (const auto& flag : flags) {
        if (std::find(into.begin(), into.end(), flag) == into.end()) {
            into.push_back(flag);
        }
    }
}

// Validates every row first (the first failing field of the first failing row is reported),
// then merges rows that would collide on the table keys: a collision would otherwise reject the
// whole snapshot. Repeats add their drain and share and unite their flags.
std::vector<PublishedProcessRow> publishedProcessRows(const std::vector<ProcessDrain>& processes) {
    std::vector<PublishedProcessRow> rows;
    rows.reserve(processes.size());
    // The keys view the names in `processes`, which stays unchanged during the loop. The values
    // are positions in `rows`, which keep their meaning as the vector grows.
    std::map<std::pair<std::int64_t, std::string_view>, std::size_t> indexByKey;
    for (const auto& process : processes) {
        PublishedProcessRow row;
        row.source = &process;
        // Repeats go through these checks too, before they are merged, so a repeat with a missing
        // name still rejects the snapshot even though its own names would not be stored.
        row.displayName = validatedPublishedText(process.displayName, "display_name", process.name);
        row.canonicalName =
            validatedPublishedText(process.canonicalName, "canonical_name", process.name);
        row.processGroupKey =
            validatedPublishedText(process.processGroupKey, "process_group_key", process.name);
        row.drainW = process.drainW;
        row.energyShare = process.energyShare;
        appendDistinctFlags(row.sourceFlags, process.sourceFlags);

        const auto key = std::make_pair(process.pid, std::string_view(process.name));
        // Two rows of pid 42 with the same name, at 1.5 W and 0.5 W, become one of 2.0 W that
        // keeps the first row's presentation names. The same pid under another name stays a row of
        // its own.
        if (auto it = indexByKey.find(key); it != indexByKey.end()) {
            auto& first = rows[it->second];
            first.drainW += row.drainW;
            first.energyShare += row.energyShare;
            appendDistinctFlags(first.sourceFlags, row.sourceFlags);
            continue;
        }
        indexByKey.emplace(key, rows.size());
        rows.push_back(std::move(row));
    }
    return rows;
}

// Rows with the same kind and identifier become one, at the place of the first and with the drains
// added. As above, the map's keys view the input and not the copies in `rows`.
std::vector<HiddenDrain> mergedHiddenDrains(const std::vector<HiddenDrain>& hidden) {
    std::vector<HiddenDrain> rows;
    rows.reserve(hidden.size());
    std::map<std::pair<HiddenDrainKind, std::string_view>, std::size_t> indexByKey;
    for (const auto& drain : hidden) {
        const auto key = std::make_pair(drain.kind, std::string_view(drain.identifier));
        if (auto it = indexByKey.find(key); it != indexByKey.end()) {
            rows[it->second].drainW += drain.drainW;
            continue;
        }
        indexByKey.emplace(key, rows.size());
        rows.push_back(drain);
    }
    return rows;
}

// The parameter numbers follow the order of the placeholders in kInsertSnapshotHeaderSql, so a
// column added there moves the numbers here. The two totals come from prepareInsert and are not
// taken from the snapshot.
std::int64_t insertSnapshotHeader(sqlite3* db, const DrainSnapshot& snapshot, double processTotal,
                                  double trackerTotal) {
    sqlite::Statement statement(db, snapshot_sql::kInsertSnapshotHeaderSql);
    statement.bindDouble(1, snapshot.timestamp.unixSeconds());
    statement.bindDouble(2, snapshot.totalDischargeW);
    statement.bindDouble(3, processTotal);
    statement.bindDouble(4, trackerTotal);
    if (snapshot.powerContext) {
        statement.bindBool(5, snapshot.powerContext->onBatteryPower);
        statement.bindOptionalDouble(6, snapshot.powerContext->batteryLevelPercent);
    } else {
        // Without a power context both columns are NULL, which keeps "unknown" apart from "not on
        // battery". With a context, the level alone may still be NULL.
        statement.bindNull(5);
        statement.bindNull(6);
    }
    if (const auto& telemetry = snapshot.telemetry) {
        statement.bindBool(7, telemetry->powermetricsCommandOK);
        statement.bindInt64(8, telemetry->powermetricsParsedProcessCount);
        statement.bindBool(9, telemetry->powermetricsHasPackagePower);
        statement.bindBool(10, telemetry->powermetricsHasSystemPower);
        statement.bindBool(11, telemetry->usedEstimatedTotalPower);
        statement.bindBool(12, telemetry->screenModelAvailable);
        statement.bindBool(13, telemetry->usbModelAvailable);
    } else {
        // The seven telemetry columns are NULL together, so a snapshot without telemetry differs
        // from one whose checks all came out false.
        for (int index = 7; index <= 13; ++index) {
            statement.bindNull(index);
        }
    }
    const auto& components = snapshot.components;
    statement.bindDouble(14, components.screenW);
    statement.bindDouble(15, components.usbW);
    statement.bindDouble(16, components.cpuW);
    statement.bindDouble(17, components.gpuW);
    statement.bindDouble(18, components.aneW);
    statement.bindDouble(19, components.ramW);
    statement.bindDouble(20, components.pciW);
    statement.bindOptionalDouble(21, components.confidence);
    statement.bindDouble(22, snapshot.unattributedW);
    statement.stepDone();
    // Valid only until the next insert on this connection, so it is read at once. The process,
    // hidden and battery rows all carry this id.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
}

void insertProcessRows(sqlite3* db, const std::vector<PublishedProcessRow>& rows,
                       std::int64_t snapshotID) {
    // Both statements are prepared once and reused for all rows; the reset before each round makes
    // them ready to bind again.
    sqlite::Statement processStatement(db, snapshot_sql::kInsertProcessSampleSql);
    sqlite::Statement flagStatement(db, snapshot_sql::kInsertSourceFlagSql);
    for (const auto& row : rows) {
        const ProcessDrain& process = *row.source;
        processStatement.reset();
        processStatement.bindInt64(1, snapshotID);
        processStatement.bindInt64(2, process.pid);
        processStatement.bindOptionalInt64(3, process.parentPID);
        // The name is stored as it came, not trimmed, since it is part of the key on which repeats
        // were merged. The flag rows below carry the same snapshot id, pid and name, so they match
        // their process row exactly.
        processStatement.bindText(4, process.name);
        processStatement.bindOptionalText(5, process.bundleID);
        processStatement.bindText(6, row.displayName);
        processStatement.bindText(7, row.canonicalName);
        processStatement.bindText(8, row.processGroupKey);
        processStatement.bindDouble(9, row.drainW);
        processStatement.bindDouble(10, row.energyShare);
        processStatement.stepDone();

        // The flags were made distinct during preparation, so no flag is written twice for one
        // process row.
        for (const auto& flag : row.sourceFlags) {
            flagStatement.reset();
            flagStatement.bindInt64(1, snapshotID);
            flagStatement.bindInt64(2, process.pid);
            flagStatement.bindText(3, process.name);
            flagStatement.bindText(4, flag);
            flagStatement.stepDone();
        }
    }
}

void insertHiddenRows(sqlite3* db, const std::vector<HiddenDrain>& hidden,
                      std::int64_t snapshotID) {
    // Prepared even without rows: a database that lost the table fails every insert, rather
    // than storing snapshots that no read can return.
    sqlite::Statement statement(db, snapshot_sql::kInsertHiddenDrainSql);
    for (const auto& drain : hidden) {
        statement.reset();
        statement.bindInt64(1, snapshotID);
        statement.bindText(2, rawValue(drain.kind));
        statement.bindText(3, drain.identifier);
        statement.bindDouble(4, drain.drainW);
        statement.stepDone();
    }
}

void insertBatteryStatus(sqlite3* db, const std::optional<BatteryStatusSample>& battery,
                         std::int64_t snapshotID) {
    // A snapshot without a battery sample gets no row at all, so a reader tells "no sample" by the
    // missing row and not by NULL columns.
    if (!battery) {
        return;
    }
    sqlite::Statement statement(db, snapshot_sql::kInsertBatteryStatusSql);
    statement.bindInt64(1, snapshotID);
    statement.bindDouble(2, battery->levelPercent);
    statement.bindOptionalDouble(3, battery->remainingWh);
    statement.bindBool(4, battery->isCharging);
    statement.bindBool(5, battery->externalPowerConnected);
    statement.bindOptionalInt64(6, battery->systemTimeRemainingMinutes);
    statement.bindOptionalDouble(7, battery->dischargeWatts);
    statement.bindOptionalInt64(8, battery->cycleCount);
    statement.bindOptionalInt64(9, battery->voltageMV);
    statement.bindOptionalInt64(10, battery->amperageMa);
    statement.bindOptionalInt64(11, battery->temperatureCentiC);
    statement.bindOptionalInt64(12, battery->designCapacityMah);
    statement.bindOptionalInt64(13, battery->maxCapacityMah);
    statement.bindOptionalInt64(14, battery->currentCapacityMah);
    statement.bindOptionalInt64(15, battery->nominalChargeCapacityMah);
    statement.bindOptionalInt64(16, battery->designCycleCount);
    statement.bindOptionalText(17, battery->serialNumber);
    statement.bindOptionalText(18, battery->deviceName);
    statement.bindOptionalBool(19, battery->fullyCharged);
    statement.bindOptionalBool(20, battery->isACPowered);
    statement.bindOptionalInt64(21, battery->adapterWatts);
    statement.bindOptionalText(22, battery->adapterName);
    statement.stepDone();
}

// Shared by fetchEstimateRows and fetchPendingEstimates, so both statements have to select the
// same columns in this order. Nullable columns go through the optional readers, so a missing
// measurement stays empty and does not become 0.
EstimateTrackingRow decodeEstimateRow(const sqlite::Statement& statement) {
    EstimateTrackingRow row;
    row.id = statement.columnInt64(0);
    row.estimatedAt = Date::fromUnixSeconds(statement.columnDouble(1));
    row.horizonSeconds = statement.columnInt64(2);
    row.estimateSource = statement.columnText(3);
    row.onBatteryPower = statement.columnBool(4);
    row.startingBatteryLevelPercent = statement.columnDouble(5);
    row.estimatedPowerW = statement.columnDouble(6);
    row.estimatedDrainRatePctPerHour = statement.columnOptionalDouble(7);
    row.estimatedTimeRemainingMinutes = statement.columnOptionalInt64(8);
    // A status text that is not recognized reads as pending, so one odd row does not fail the
    // whole read.
    row.status = estimateTrackingStatusFromRaw(statement.columnText(9))
                     .value_or(EstimateTrackingStatus::pending);
    // NULL leaves the date empty, as for an estimate that has not been evaluated.
    if (const auto evaluatedAt = statement.columnOptionalDouble(10)) {
        row.evaluatedAt = Date::fromUnixSeconds(*evaluatedAt);
    }
    row.sampleDurationSeconds = statement.columnOptionalDouble(11);
    row.actualBatteryLevelPercent = statement.columnOptionalDouble(12);
    row.actualAveragePowerW = statement.columnOptionalDouble(13);
    row.actualDrainRatePctPerHour = statement.columnOptionalDouble(14);
    row.actualTimeRemainingMinutes = statement.columnOptionalDouble(15);
    row.powerErrorW = statement.columnOptionalDouble(16);
    row.drainRateErrorPctPerHour = statement.columnOptionalDouble(17);
    row.timeRemainingErrorMinutes = statement.columnOptionalDouble(18);
    return row;
}

} // namespace

SQLiteSnapshotStore::SQLiteSnapshotStore(const std::string& path, Mode mode)
    : SQLiteSnapshotStore(path, mode, Options{}) {}

// Everything that can fail works on a local connection, which closes itself when a later step
// throws. The members are set only at the end, once the connection is configured and, for the
// writer, the schema is in place.
SQLiteSnapshotStore::SQLiteSnapshotStore(const std::string& path, Mode mode, Options options)
    : options_(std::move(options)) {
    if (path.empty()) {
        throw SnapshotStoreError::invalidPath();
    }
    if (mode == Mode::readWriteCreate) {
        // Done before the open and only for the writer; a read-only store leaves the file system
        // unprepared.
        SQLiteSnapshotStoreLocation::prepareFilesystem(path);
    }
    // The read-only connection skips SQLite's per-call mutex: every use of it already holds
    // mutex_, and reads decode tens of thousands of columns.
    int flags = mode == Mode::readWriteCreate
                    ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX
                    : SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    if (liesBelowWorldWritableFolder(path)) {
        flags |= SQLITE_OPEN_NOFOLLOW;
    }
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    // SQLite usually hands out a handle even when the open fails, and that handle must be closed
    // too. So ownership is taken before the result is checked, and the error text is still read
    // from the open handle.
    sqlite::Connection connection(handle);
    if (rc != SQLITE_OK) {
        throw SnapshotStoreError::sqlite(sqlite::errorMessage(handle), rc & 0xff);
    }
    if (!connection) {
        throw SnapshotStoreError::sqlite("Failed to open SQLite database.");
    }
    sqlite3_busy_timeout(connection.get(), kBusyTimeoutMs);
    configureConnection(connection.get(), mode);
    if (mode == Mode::readWriteCreate) {
        // Runs after configureConnection, so the schema work already has foreign keys and
        // write-ahead logging in effect.
        snapshot_schema::ensureSchema(connection.get());
    }
    db_ = std::move(connection);
    path_ = path;
}

SQLiteSnapshotStore::~SQLiteSnapshotStore() = default;

void SQLiteSnapshotStore::ensureSharedSnapshotSidecarPermissions(const std::string& databasePath) {
    SQLiteSnapshotStoreLocation::closeToOthers(databasePath);
}

// Tells whether the file behind the open connection still is the one at its path. SQLite goes on
// using a file that was renamed or deleted, so later writes would otherwise land in a file no new
// reader finds.
bool SQLiteSnapshotStore::databaseFileHasMoved() const {
    std::lock_guard lock(mutex_);
    int moved = 0;
    if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
        // Without the answer, look for the name ourselves.
        struct stat st {};
        // lstat looks at the name itself, so a link whose target is gone still counts as present.
        return ::lstat(path_.c_str(), &st) != 0;
    }
    return moved != 0;
}

// Only these two codes mean the file's content is unusable; a busy or full database does not
// count. The comparison needs primary codes, which resultCode() supplies: 267
// (SQLITE_CORRUPT_VTAB) arrives here as 11 (SQLITE_CORRUPT).
bool SQLiteSnapshotStore::isDamagedDatabaseError(const SnapshotStoreError& error) {
    return error.kind() == SnapshotStoreError::Kind::sqlite &&
           (error.resultCode() == SQLITE_NOTADB || error.resultCode() == SQLITE_CORRUPT);
}

// Returns the new path of the database, or nothing with `error` filled in. The steps are to find a
// name that is free together with its companions, move the companions, and move the database last.
std::optional<std::string> SQLiteSnapshotStore::moveDamagedDatabaseAside(const std::string& path,
                                                                         Date now,
                                                                         std::string& error) {
    // Rounded down to whole seconds and formatted in UTC, so the name does not depend on the
    // machine's time zone. Two calls within one second get the same stamp, which the numbered
    // names below keep apart.
    const auto seconds = static_cast<std::time_t>(std::floor(now.unixSeconds()));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &utc);
    static constexpr const char* kCompanions[] = {"-wal", "-shm"};
    // A name is free when nothing (not even a dangling link) is there, nor at its companions'.
    const auto isFree = [](const std::string& name) {
        struct stat st {};
        for (const std::string& candidate : {name, name + "-wal", name + "-shm"}) {
            // Only "no such file" counts as free. Any other failure, such as a folder that may not
            // be searched, counts as taken.
            if (::lstat(candidate.c_str(), &st) == 0 || errno != ENOENT) {
                return false;
            }
        }
        return true;
    };
    std::string target = path + ".damaged-" + stamp;
    // Tries the plain name first and then the suffixes -2 to -100, which makes 100 names before it
    // gives up.
    for (int n = 2; !isFree(target); ++n) {
        if (n > 100) {
            error = "no free name beside " + path;
            return std::nullopt;
        }
        target = fmt::format("{}.damaged-{}-{}", path, stamp, n);
    }
    // The companions go first: a log left at the path would be read into the next database as
    // its own. rename() never follows a link at either name; RENAME_NOREPLACE keeps whatever is
    // there. Nothing is ever deleted: on any failure what was moved goes back.
    std::vector<const char*> moved;
    // Undoes the moves recorded in `moved`. Results are ignored because the first failure is the
    // one reported, and a name that has been taken meanwhile is left as it is.
    const auto putBack = [&] {
        for (const char* suffix : moved) {
            (void)::renameat2(AT_FDCWD, (target + suffix).c_str(), AT_FDCWD,
                              (path + suffix).c_str(), RENAME_NOREPLACE);
        }
    };
    for (const char* suffix : kCompanions) {
        if (::renameat2(AT_FDCWD, (path + suffix).c_str(), AT_FDCWD, (target + suffix).c_str(),
                        RENAME_NOREPLACE) == 0) {
            // Only what was really moved is recorded, so putBack leaves a companion that was
            // absent from the start alone.
            moved.push_back(suffix);
        } else if (errno != ENOENT) {
            // The message is built before putBack runs, since its renames may overwrite errno.
            error = fmt::format("cannot rename {}{}: {}", path, suffix, std::strerror(errno));
            putBack();
            return std::nullopt;
        }
    }
    // Here a missing file is a failure too, unlike for the companions: without the database there
    // is nothing to set aside, and the companions return to their places.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        error = fmt::format("cannot rename {}: {}", path, std::strerror(errno));
        putBack();
        return std::nullopt;
    }
    return target;
}

// Carries the text and code SQLite itself uses for a corrupt file, so code that checks for
// SQLITE_CORRUPT handles it like a reported one.
SnapshotStoreError SQLiteSnapshotStore::damagedFileError() {
    return SnapshotStoreError::sqlite(sqlite3_errstr(SQLITE_CORRUPT), SQLITE_CORRUPT);
}

std::string SQLiteSnapshotStore::bundleIdentifierPrefix() const {
    // Asked again for each insert or group and not cached, so a changed prefix applies from the
    // next write on. Both callers hold mutex_ during the call.
    if (options_.bundleIdentifierPrefix) {
        return options_.bundleIdentifierPrefix();
    }
    return AppConfiguration::bundleIdentifierPrefix();
}

namespace {

// A snapshot checked and reduced to the rows it is written as.
struct PreparedInsert {
    // Borrowed, as are the sources inside processRows: the caller's snapshot must stay alive and
    // unchanged until writePrepared is done.
    const DrainSnapshot* snapshot = nullptr;
    std::vector<PublishedProcessRow> processRows;
    std::vector<HiddenDrain> hiddenRows;
    double processTotal = 0.0;
    double trackerTotal = 0.0;
};

// Touches no database, so an invalid snapshot throws before any transaction begins. `prefix` is
// expected in lower case, as both callers pass it.
PreparedInsert prepareInsert(const DrainSnapshot& snapshot, const std::string& prefix) {
    PreparedInsert prepared;
    prepared.snapshot = &snapshot;
    prepared.processRows = publishedProcessRows(snapshot.processes);
    prepared.hiddenRows = mergedHiddenDrains(snapshot.hidden);
    // The sums are taken after merging: repeats of one process at 3 W and -1 W count as one row of
    // 2 W, not as 3 W. The totals therefore match the rows that are written.
    for (const auto& row : prepared.processRows) {
        // Negative and NaN drains add nothing.
        if (row.drainW > 0) {
            prepared.processTotal += row.drainW;
            // The tracker total is a part of the process total, not an addition to it. A merged
            // row is judged by the bundle id of its first source.
            if (isTrackerProcess(row.source->name, row.source->bundleID, prefix)) {
                prepared.trackerTotal += row.drainW;
            }
        }
    }
    return prepared;
}

// Within 0.5 s of the newest stored row the better of the two stays: the id of the row to
// replace, or the drop. Runs inside the write transaction, so a group sees its own rows.
std::optional<std::int64_t> nearDuplicateToReplace(sqlite3* db, const PreparedInsert& prepared,
                                                   bool& drop) {
    drop = false;
    // Read without an upper time limit, so the newest row is used even if its stamp lies ahead of
    // the present clock.
    const auto latest = snapshot_queries::latestSnapshotSummaryRow(db);
    if (!latest) {
        return std::nullopt;
    }
    const DrainSnapshot& snapshot = *prepared.snapshot;
    // The absolute difference also catches a snapshot stamped slightly before the stored one.
    const double difference = std::fabs(snapshot.timestamp.unixSeconds() - latest->timestamp);
    // Written as a negation so that a NaN difference counts as "not near" and the snapshot is
    // inserted as a new one.
    if (!(difference <= kNearDuplicateSeconds)) {
        return std::nullopt;
    }
    const double newQuality = snapshotQuality(snapshot.totalDischargeW, prepared.processTotal);
    // Uses the totals stored in the header, so no process rows have to be read for the comparison.
    const double storedQuality = snapshotQuality(latest->totalWatts, latest->processTotalWatts);
    // On equal quality the newer snapshot wins. A stored 1.4 gives way to a new 1.4 or 1.6, while
    // a new 1.2 is dropped.
    if (!(storedQuality <= newQuality)) {
        drop = true;
        return std::nullopt;
    }
    return latest->id;
}

// Must run inside the caller's transaction: the delete and the inserts that follow belong
// together, and a failure between them would otherwise lose the stored snapshot without storing
// its replacement.
SnapshotInsertOutcome writePrepared(sqlite3* db, const PreparedInsert& prepared) {
    bool drop = false;
    const auto replacedID = nearDuplicateToReplace(db, prepared, drop);
    if (drop) {
        return SnapshotInsertOutcome::droppedNearDuplicate;
    }
    if (replacedID) {
        sqlite::Statement statement(db, snapshot_sql::kDeleteSnapshotSql);
        statement.bindInt64(1, *replacedID);
        statement.stepDone();
    }
    const DrainSnapshot& snapshot = *prepared.snapshot;
    // The header goes first, because the other rows need the id it is given.
    const std::int64_t snapshotID =
        insertSnapshotHeader(db, snapshot, prepared.processTotal, prepared.trackerTotal);
    insertProcessRows(db, prepared.processRows, snapshotID);
    insertHiddenRows(db, prepared.hiddenRows, snapshotID);
    insertBatteryStatus(db, snapshot.batteryStatus, snapshotID);
    return replacedID ? SnapshotInsertOutcome::replacedNearDuplicate
                      : SnapshotInsertOutcome::inserted;
}

} // namespace

SnapshotInsertOutcome SQLiteSnapshotStore::insert(const DrainSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    // Validation and merging happen before the transaction begins, so the database's write lock is
    // not held for them.
    const PreparedInsert prepared =
        prepareInsert(snapshot, text::lowercased(bundleIdentifierPrefix()));
    // IMMEDIATE takes the write lock at the start. No other connection can then add a row between
    // the look at the newest snapshot and the write that depends on it.
    sqlite::Transaction transaction(db, "BEGIN IMMEDIATE TRANSACTION;");
    const auto outcome = writePrepared(db, prepared);
    if (outcome == SnapshotInsertOutcome::droppedNearDuplicate) {
        // Nothing was written, so leaving without a commit just lets the destructor end the
        // transaction.
        return outcome;
    }
    transaction.commit();
    return outcome;
}

// Stores several snapshots with a single commit. One that fails validation is reported in its own
// result and left out, but a database error while writing throws and rolls back the whole group.
std::vector<SQLiteSnapshotStore::GroupInsertResult>
SQLiteSnapshotStore::insertGroup(std::span<const DrainSnapshot> snapshots) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    const std::string prefix = text::lowercased(bundleIdentifierPrefix());
    // One result per input snapshot, at the same position.
    std::vector<GroupInsertResult> results(snapshots.size());
    std::vector<PreparedInsert> prepared;
    // Maps a prepared entry back to its input. If the second of three snapshots is invalid, this
    // holds 0 and 2, so the outcome of prepared entry 1 lands in results[2].
    std::vector<std::size_t> preparedIndex;
    prepared.reserve(snapshots.size());
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        try {
            prepared.push_back(prepareInsert(snapshots[i], prefix));
            // Reached only when preparation did not throw, which keeps the two vectors the same
            // length.
            preparedIndex.push_back(i);
        } catch (const SnapshotStoreError& error) {
            // One snapshot that cannot be stored keeps none of the others out.
            results[i].error = error.what();
        }
    }
    // With no valid snapshot there is nothing to write, so the write lock is not taken. This also
    // covers an empty input.
    if (prepared.empty()) {
        return results;
    }
    sqlite::Transaction transaction(db, "BEGIN IMMEDIATE TRANSACTION;");
    for (std::size_t k = 0; k < prepared.size(); ++k) {
        // Each snapshot is compared with the rows written before it, so two near duplicates within
        // one group leave only one stored. A drop does not end the loop, and the others are still
        // committed.
        results[preparedIndex[k]].outcome = writePrepared(db, prepared[k]);
    }
    transaction.commit();
    return results;
}

// Returns the number of snapshots the statement itself deleted; SQLite's count leaves out rows
// removed through foreign key actions.
std::int64_t SQLiteSnapshotStore::purgeSnapshots(Date olderThan) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    std::int64_t deleted = 0;
    {
        // The inner scope finalizes the delete before the maintenance below, since VACUUM fails
        // while another statement is active on the connection.
        sqlite::Statement statement(db, snapshot_sql::kPurgeSql);
        statement.bindDouble(1, olderThan.unixSeconds());
        statement.stepDone();
        // Read right away, because the next write statement on the connection would replace the
        // count.
        deleted = sqlite3_changes(db);
    }
    if (deleted > 0) {
        // Copies the log into the database and cuts the log file to zero length. Another
        // connection can keep it from finishing; the result is ignored, as the deletion is already
        // committed.
        sqlite::execIgnoringResult(db, "PRAGMA wal_checkpoint(TRUNCATE);");
        // Rows that follow reuse the freed pages, so a steady history needs no compaction, and
        // one rewrites the whole file. Only a history that shrank to less than half its file is
        // compacted: that costs at most what was freed.
        if (freePagesOutnumberUsed(db)) {
            sqlite::execIgnoringResult(db, "VACUUM;");
        }
    }
    return deleted;
}

// A single statement is its own transaction in SQLite, so none is opened here. The returned id is
// what applyEvaluation later takes as recordID.
std::int64_t SQLiteSnapshotStore::insert(const EstimateTrackingEstimateInput& estimate) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    sqlite::Statement statement(db, snapshot_sql::kInsertEstimateSql);
    statement.bindDouble(1, estimate.estimatedAt.unixSeconds());
    // A horizon of zero or less is stored as 1 second.
    statement.bindInt64(2, estimate.horizonSeconds < 1 ? 1 : estimate.horizonSeconds);
    statement.bindText(3, estimate.estimateSource);
    statement.bindBool(4, estimate.onBatteryPower);
    statement.bindDouble(5, estimate.startingBatteryLevelPercent);
    statement.bindDouble(6, estimate.estimatedPowerW);
    statement.bindOptionalDouble(7, estimate.estimatedDrainRatePctPerHour);
    statement.bindOptionalInt64(8, estimate.estimatedTimeRemainingMinutes);
    // Each estimate starts with the status that fetchPendingEstimates asks for, and
    // applyEvaluation later writes the status given with the evaluation.
    statement.bindText(9, rawValue(EstimateTrackingStatus::pending));
    statement.stepDone();
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
}

// Writes all measured values in one statement, so a reader never sees half an evaluation. A value
// the evaluation lacks is bound as NULL. The number of changed rows is not checked.
void SQLiteSnapshotStore::applyEvaluation(std::int64_t recordID,
                                          const EstimateTrackingEvaluationInput& evaluation) {
    std::lock_guard lock(mutex_);
    sqlite::Statement statement(db_.get(), snapshot_sql::kApplyEvaluationSql);
    statement.bindDouble(1, evaluation.evaluatedAt.unixSeconds());
    statement.bindOptionalDouble(2, evaluation.sampleDurationSeconds);
    statement.bindOptionalDouble(3, evaluation.actualBatteryLevelPercent);
    statement.bindOptionalDouble(4, evaluation.actualAveragePowerW);
    statement.bindOptionalDouble(5, evaluation.actualDrainRatePctPerHour);
    statement.bindOptionalDouble(6, evaluation.actualTimeRemainingMinutes);
    statement.bindOptionalDouble(7, evaluation.powerErrorW);
    statement.bindOptionalDouble(8, evaluation.drainRateErrorPctPerHour);
    statement.bindOptionalDouble(9, evaluation.timeRemainingErrorMinutes);
    statement.bindText(10, rawValue(evaluation.status));
    statement.bindInt64(11, recordID);
    statement.stepDone();
}

std::vector<EstimateTrackingRow> SQLiteSnapshotStore::fetchEstimateRows(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    // Checked before the statement is prepared, since preparing against absent tables would throw;
    // the caller gets an empty list instead.
    if (!hasTablesLocked()) {
        return {};
    }
    sqlite::Statement statement(db_.get(), snapshot_sql::kFetchEstimateRowsSql);
    // The limit is held between 1 and 10000, so 0 still asks for one row and 50000 for 10000.
    statement.bindInt64(1, snapshot_queries::clampedLimit(limit));
    std::vector<EstimateTrackingRow> rows;
    // A step that fails part-way throws, so a list that is returned is complete up to the limit.
    while (statement.step()) {
        rows.push_back(decodeEstimateRow(statement));
    }
    return rows;
}

std::vector<EstimateTrackingRow> SQLiteSnapshotStore::fetchPendingEstimates(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    if (!hasTablesLocked()) {
        return {};
    }
    sqlite::Statement statement(db_.get(), snapshot_sql::kFetchPendingEstimatesSql);
    // The status is a parameter and not part of the SQL text, so it stays the same text that
    // insert() stores. It takes the first place here, which moves the limit to the second.
    statement.bindText(1, rawValue(EstimateTrackingStatus::pending));
    statement.bindInt64(2, snapshot_queries::clampedLimit(limit));
    std::vector<EstimateTrackingRow> rows;
    while (statement.step()) {
        rows.push_back(decodeEstimateRow(statement));
    }
    return rows;
}

} // namespace voltaro
