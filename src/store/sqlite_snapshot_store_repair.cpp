// Damage: checking a file, rebuilding its indexes, and keeping every readable row of one that
// cannot be mended.

#include "store/sqlite_snapshot_store.h"

#include "runtime/runtime_log.h"
#include "store/snapshot_schema.h"
#include "store/snapshot_sql.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sqlite3.h>
#include <unistd.h>

namespace voltaro {

namespace {

constexpr std::string_view kRepairLogComponent = "SQLiteSnapshotStore";

// Row ids tried one by one in a table before the rest of a failing stretch is given up: a week
// of rows is far below it, a stretch of ids nobody wrote (a huge id planted in the file) is not.
constexpr std::int64_t kSingleRowBudget = 200000;

// How one table of a damaged file is copied. `onlyWith` keeps a child row only when its parent
// came across; `indexes` can give the id bounds when the table's own pages on the way to them
// are bad, and so can `sequence`, the entry of sqlite_sequence its ids never exceed (none for a
// table whose ids are simply the next free one).
struct TableCopy {
    const char* table;
    const char* onlyWith;
    std::array<const char*, 2> indexes;
    const char* sequence;
};

// Parents before children.
constexpr TableCopy kTables[] = {
    {"snapshots", "1", {"idx_snapshots_timestamp", nullptr}, "snapshots"},
    {"process_samples",
     "t.snapshot_id IN (SELECT id FROM main.snapshots)",
     {"sqlite_autoindex_process_samples_1", "idx_process_samples_snapshot"},
     nullptr},
    {"process_source_flags",
     "EXISTS (SELECT 1 FROM main.process_samples AS s WHERE s.snapshot_id = t.snapshot_id "
     "AND s.pid = t.pid AND s.process_name = t.process_name)",
     {"sqlite_autoindex_process_source_flags_1", nullptr},
     nullptr},
    {"hidden_drains",
     "t.snapshot_id IN (SELECT id FROM main.snapshots)",
     {"sqlite_autoindex_hidden_drains_1", nullptr},
     nullptr},
    // Keyed by its snapshot's id.
    {"battery_status_samples", "t.snapshot_id IN (SELECT id FROM main.snapshots)", {}, "snapshots"},
    {"estimate_tracking", "1", {"idx_estimate_tracking_estimate_ts", nullptr}, "estimate_tracking"},
};

std::optional<std::int64_t> optionalValue(sqlite3* db, const std::string& sql) {
    try {
        sqlite::Statement statement(db, sql);
        if (statement.step() && !statement.isNull(0)) {
            return statement.columnInt64(0);
        }
    } catch (const SnapshotStoreError&) {
    }
    return std::nullopt;
}

std::optional<std::string> optionalText(sqlite3* db, const std::string& sql) {
    try {
        sqlite::Statement statement(db, sql);
        if (statement.step() && !statement.isNull(0)) {
            return statement.columnText(0);
        }
    } catch (const SnapshotStoreError&) {
    }
    return std::nullopt;
}

// Whether a table of the damaged file has the columns of this program's, in the same order:
// its rows are copied column by column. False when its definition cannot be read.
bool sameColumns(sqlite3* db, const char* table) {
    const auto columns = [&](const char* schema) {
        return optionalText(db, fmt::format("SELECT group_concat(name || ' ' || type, ', ') FROM "
                                            "(SELECT name, type FROM pragma_table_info('{}', '{}') "
                                            "ORDER BY cid);",
                                            table, schema));
    };
    const auto theirs = columns("damaged");
    return theirs && theirs == columns("main");
}

// The lowest row id of a table of the damaged file: from the table itself, else from any of
// its indexes (every index entry carries its row's id), else the first id this program writes.
std::int64_t lowestID(sqlite3* db, const TableCopy& copy) {
    if (auto value = optionalValue(
            db, fmt::format("SELECT min(rowid) FROM damaged.{} NOT INDEXED;", copy.table))) {
        return *value;
    }
    std::optional<std::int64_t> bound;
    for (const char* index : copy.indexes) {
        if (index == nullptr) {
            continue;
        }
        const auto value = optionalValue(
            db, fmt::format("SELECT min(rowid) FROM damaged.{} INDEXED BY {};", copy.table, index));
        if (value && (!bound || *value < *bound)) {
            bound = value;
        }
    }
    return bound.value_or(1);
}

// Reads of a table's ids from a given one on, through the table alone.
class ForwardProbe {
public:
    enum class Outcome { row, none, failed };
    struct Result {
        Outcome outcome;
        std::int64_t id;
    };

    ForwardProbe(sqlite3* db, const char* table)
        : next_(db, fmt::format("SELECT rowid FROM damaged.{} NOT INDEXED WHERE rowid >= ?1 "
                                "ORDER BY rowid LIMIT 1;",
                                table)) {}

    // The first id at or above `id`. A failure means no row of that id can be read.
    Result firstFrom(std::int64_t id) {
        --budget_;
        next_.reset();
        try {
            next_.bindInt64(1, id);
            if (next_.step()) {
                return {Outcome::row, next_.columnInt64(0)};
            }
            return {Outcome::none, 0};
        } catch (const SnapshotStoreError&) {
            return {Outcome::failed, 0};
        }
    }
    bool exhausted() const { return budget_ <= 0; }

private:
    sqlite::Statement next_;
    // Reads before the search settles for what it found: a few dozen per unreadable stretch.
    int budget_ = 4096;
};

// How far `high` lies above `low`, whatever their signs.
std::uint64_t gap(std::int64_t low, std::int64_t high) {
    return static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
}

// `from` + `stride`, or none past the largest id (or for a stride that has run out).
std::optional<std::int64_t> ahead(std::int64_t from, std::uint64_t stride) {
    if (stride == 0 || stride > gap(from, std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(from) + stride);
}

// The highest id worth trying in a table at or after `from`, from the table's own rows: stepping
// forward in growing strides, narrowing down where a read fails, and going on past an unreadable
// stretch wherever a row beyond it can still be reached. One read when `from` is the last row.
std::int64_t reachableEnd(sqlite3* db, const char* table, std::int64_t from) {
    using Outcome = ForwardProbe::Outcome;
    ForwardProbe probe(db, table);
    std::int64_t end = from;
    while (!probe.exhausted()) {
        // Past the rows that read.
        std::optional<std::int64_t> failing;
        for (std::uint64_t stride = 1; !failing; stride *= 2) {
            const auto at = ahead(end, stride);
            if (!at) {
                return end;
            }
            const auto found = probe.firstFrom(*at);
            if (found.outcome == Outcome::none) {
                return *at - 1;
            }
            if (found.outcome == Outcome::failed) {
                failing = at;
            } else {
                end = found.id;
            }
        }
        // Down to the first id that fails after `end`, unless a row past it turns up.
        bool passed = false;
        while (gap(end, *failing) > 1 && !passed) {
            const std::int64_t middle = *ahead(end, gap(end, *failing) / 2);
            const auto found = probe.firstFrom(middle);
            if (found.outcome == Outcome::none) {
                return middle - 1;
            }
            if (found.outcome == Outcome::failed) {
                failing = middle;
            } else {
                passed = found.id >= *failing;
                end = found.id;
            }
        }
        if (passed) {
            continue;
        }
        // Across the unreadable stretch: the first row found beyond it goes on from there.
        bool across = false;
        for (std::uint64_t stride = 1; !across; stride *= 2) {
            const auto at = ahead(*failing, stride);
            if (!at) {
                return end;
            }
            const auto found = probe.firstFrom(*at);
            if (found.outcome == Outcome::none) {
                return *at - 1;
            }
            if (found.outcome == Outcome::row) {
                end = found.id;
                across = true;
            }
        }
    }
    return end;
}

// The highest row id of a table of the damaged file: from the table itself; when its last pages
// are bad, the highest its indexes or its sequence give; and beyond that as far as its own rows
// can be reached. A file cut inside a page reads the rest of that page as zeros, which can pass
// for a last row below the first.
std::int64_t highestID(sqlite3* db, const TableCopy& copy, std::int64_t lowest) {
    std::int64_t bound = lowest > std::numeric_limits<std::int64_t>::min() ? lowest - 1 : lowest;
    const auto widen = [&](std::optional<std::int64_t> value) {
        if (value && *value > bound) {
            bound = *value;
        }
    };
    const auto last = optionalValue(
        db, fmt::format("SELECT max(rowid) FROM damaged.{} NOT INDEXED;", copy.table));
    if (last && *last >= lowest) {
        bound = *last;
    } else {
        for (const char* index : copy.indexes) {
            if (index != nullptr) {
                widen(optionalValue(db,
                                    fmt::format("SELECT max(rowid) FROM damaged.{} INDEXED BY {};",
                                                copy.table, index)));
            }
        }
        if (copy.sequence != nullptr) {
            widen(optionalValue(db, fmt::format("SELECT seq FROM damaged.sqlite_sequence WHERE "
                                                "name = '{}';",
                                                copy.sequence)));
        }
    }
    widen(reachableEnd(db, copy.table, bound));
    return bound;
}

// Copies one table by ranges of row ids, halving each range whose read fails and trying the
// ids of a failing range of one by themselves: a range read also steps onto the page after its
// last row, a read of one id does not.
class RangeCopier {
public:
    RangeCopier(sqlite3* db, const TableCopy& copy)
        : range_(db, fmt::format("INSERT OR IGNORE INTO main.{0} SELECT * FROM damaged.{0} AS t "
                                 "NOT INDEXED WHERE t.rowid BETWEEN ?1 AND ?2 AND ({1});",
                                 copy.table, copy.onlyWith)),
          single_(db, fmt::format("INSERT OR IGNORE INTO main.{0} SELECT * FROM damaged.{0} AS t "
                                  "NOT INDEXED WHERE t.rowid = ?1 AND ({1});",
                                  copy.table, copy.onlyWith)) {}

    void copy(std::int64_t low, std::int64_t high) {
        if (low == high) {
            copyOne(low);
            return;
        }
        if (run(range_, low, high)) {
            return;
        }
        // Halved without overflow, whatever the signs.
        const std::int64_t middle = static_cast<std::int64_t>(
            static_cast<std::uint64_t>(low) +
            (static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low)) / 2);
        copy(low, middle);
        copy(middle + 1, high);
    }

    std::int64_t unreadable() const { return unreadable_; }
    bool gaveUp() const { return gaveUp_; }

private:
    void copyOne(std::int64_t id) {
        if (budget_ <= 0) {
            gaveUp_ = true;
            return;
        }
        --budget_;
        if (!run(single_, id, id)) {
            ++unreadable_;
        }
    }

    bool run(sqlite::Statement& statement, std::int64_t low, std::int64_t high) {
        statement.reset();
        try {
            statement.bindInt64(1, low);
            if (&statement == &range_) {
                statement.bindInt64(2, high);
            }
            statement.stepDone();
            return true;
        } catch (const SnapshotStoreError&) {
            // A failed statement undoes its own rows, and only those.
            return false;
        }
    }

    sqlite::Statement range_;
    sqlite::Statement single_;
    std::int64_t budget_ = kSingleRowBudget;
    std::int64_t unreadable_ = 0;
    bool gaveUp_ = false;
};

std::int64_t countOf(sqlite3* db, const std::string& sql) {
    return optionalValue(db, sql).value_or(0);
}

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

std::int64_t SQLiteSnapshotStore::copyReadableRowsFrom(const std::string& damagedPath) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    // A file cut short is read as far as it goes: SQLite otherwise refuses one shorter than its
    // header says. Nothing here writes the schema; the setting ends with the copy.
    sqlite::execIgnoringResult(db, "PRAGMA writable_schema = ON;");
    try {
        sqlite::Statement attach(db, snapshot_sql::kAttachDamagedSql);
        attach.bindText(1, damagedPath);
        attach.stepDone();
    } catch (const SnapshotStoreError& error) {
        RuntimeLog::warn(kRepairLogComponent, fmt::format("Nothing could be read from the damaged "
                                                          "history {}: {}",
                                                          damagedPath, error.what()));
        sqlite::execIgnoringResult(db, "PRAGMA writable_schema = OFF;");
        return 0;
    }
    // The snapshot tables are copied only from a file of this format: their columns are taken
    // in order. Where the version cannot be read, each table's own definition tells. The
    // estimate table has not changed.
    const auto version = optionalText(db, "SELECT value FROM damaged.schema_metadata WHERE key = "
                                          "'snapshot_schema_version';");
    const auto copied = [&](const TableCopy& copy) {
        if (std::string_view(copy.table) == "estimate_tracking") {
            return true;
        }
        if (version) {
            return snapshot_schema::parseVersionText(*version) == snapshot_schema::kCurrentVersion;
        }
        return sameColumns(db, copy.table);
    };
    // Each range is its own transaction: once a read of the damaged file fails, every later
    // read in the same transaction fails too. While the copy runs the log is synced at its
    // checkpoints, not at each of those many commits: a power loss may take the newest of
    // them (the damaged file still holds them), never the file's soundness.
    sqlite::execIgnoringResult(db, "PRAGMA main.synchronous = NORMAL;");
    for (const TableCopy& copy : kTables) {
        if (!copied(copy)) {
            continue;
        }
        const std::int64_t low = lowestID(db, copy);
        const std::int64_t high = highestID(db, copy, low);
        if (high < low) {
            continue;
        }
        try {
            RangeCopier copier(db, copy);
            copier.copy(low, high);
            if (copier.unreadable() > 0 || copier.gaveUp()) {
                RuntimeLog::warn(
                    kRepairLogComponent,
                    fmt::format("{} ids of {} in the damaged history {} could not be "
                                "read{}.",
                                copier.unreadable(), copy.table, damagedPath,
                                copier.gaveUp() ? ", and the rest were not tried" : ""));
            }
        } catch (const SnapshotStoreError& error) {
            RuntimeLog::warn(kRepairLogComponent,
                             fmt::format("The rows of {} in the damaged history {} could not be "
                                         "copied: {}",
                                         copy.table, damagedPath, error.what()));
        }
    }
    sqlite::execIgnoringResult(db, snapshot_sql::kDetachDamagedSql.data());
    sqlite::execIgnoringResult(db, "PRAGMA writable_schema = OFF;");
    sqlite::execIgnoringResult(db, "PRAGMA main.synchronous = FULL;");
    windowKeys_.reset();
    return countOf(db, "SELECT COUNT(*) FROM snapshots;");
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
