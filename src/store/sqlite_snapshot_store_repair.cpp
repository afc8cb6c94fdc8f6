// Damage: checking a file, rebuilding its indexes, and keeping every readable row of one that
// cannot be mended.

#include "store/sqlite_snapshot_store.h"

#include "runtime/runtime_log.h"
#include "store/damaged_file_copy.h"
#include "store/snapshot_schema.h"
#include "store/snapshot_sql.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <sqlite3.h>
#include <unistd.h>

namespace voltaro {

namespace {

constexpr std::string_view kRepairLogComponent = "SQLiteSnapshotStore";

// The most ids one range read covers before it is tried: a healthy table is copied in steps
// of about this many rows, so the time cuts a table short without undoing what it copied.
constexpr std::uint64_t kLargestRange = 65536;
// Reads of one table (a range or a single id each) before the rest of it is left: a week of
// rows with a few bad pages needs far fewer, a stretch of ids nobody wrote (a huge id planted in
// the file) needs more than there is time for.
constexpr std::int64_t kReadsPerTable = 200000;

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

// One table's share of the reading: its slice of the time and its number of reads.
class TableBudget {
public:
    explicit TableBudget(const salvage::Budget& budget) : budget_(budget) {}

    bool spent() const { return reads_ <= 0 || budget_.sliceSpent(); }
    void spend() { --reads_; }

private:
    const salvage::Budget& budget_;
    std::int64_t reads_ = kReadsPerTable;
};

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

    ForwardProbe(sqlite3* db, const char* table, TableBudget& budget)
        : budget_(budget),
          next_(db, fmt::format("SELECT rowid FROM damaged.{} NOT INDEXED WHERE rowid >= ?1 "
                                "ORDER BY rowid LIMIT 1;",
                                table)) {}

    // The first id at or above `id`. A failure means no row of that id can be read.
    Result firstFrom(std::int64_t id) {
        --reads_;
        budget_.spend();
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
    bool exhausted() const { return reads_ <= 0 || budget_.spent(); }

private:
    TableBudget& budget_;
    sqlite::Statement next_;
    // Reads before the search settles for what it found: a few dozen per unreadable stretch.
    int reads_ = 4096;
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
std::int64_t reachableEnd(sqlite3* db, const char* table, std::int64_t from, TableBudget& budget) {
    using Outcome = ForwardProbe::Outcome;
    ForwardProbe probe(db, table, budget);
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
std::int64_t highestID(sqlite3* db, const TableCopy& copy, std::int64_t lowest,
                       TableBudget& budget) {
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
    widen(reachableEnd(db, copy.table, bound, budget));
    return bound;
}

// Copies one table by ranges of row ids, halving each range that is too wide or whose read
// fails, and trying the ids of a failing range of one by themselves: a range read also steps
// onto the page after its last row, a read of one id does not. Ranges go upwards, so what the
// budget leaves is every id from one on.
class RangeCopier {
public:
    RangeCopier(sqlite3* db, const TableCopy& copy, TableBudget& budget)
        : budget_(budget),
          range_(db, fmt::format("INSERT OR IGNORE INTO main.{0} SELECT * FROM damaged.{0} AS t "
                                 "NOT INDEXED WHERE t.rowid BETWEEN ?1 AND ?2 AND ({1});",
                                 copy.table, copy.onlyWith)),
          single_(db, fmt::format("INSERT OR IGNORE INTO main.{0} SELECT * FROM damaged.{0} AS t "
                                  "NOT INDEXED WHERE t.rowid = ?1 AND ({1});",
                                  copy.table, copy.onlyWith)) {}

    void copy(std::int64_t low, std::int64_t high) {
        if (budget_.spent()) {
            leave(low);
            return;
        }
        if (low == high) {
            copyOne(low);
            return;
        }
        if (gap(low, high) < kLargestRange && run(range_, low, high)) {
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
    // The first id the budget did not reach, if any.
    std::optional<std::int64_t> leftFrom() const { return leftFrom_; }

private:
    void copyOne(std::int64_t id) {
        if (run(single_, id, id)) {
            return;
        }
        // A read stopped by the budget says nothing of the row.
        if (budget_.spent()) {
            leave(id);
        } else {
            ++unreadable_;
        }
    }

    void leave(std::int64_t id) {
        if (!leftFrom_) {
            leftFrom_ = id;
        }
    }

    bool run(sqlite::Statement& statement, std::int64_t low, std::int64_t high) {
        budget_.spend();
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

    TableBudget& budget_;
    sqlite::Statement range_;
    sqlite::Statement single_;
    std::int64_t unreadable_ = 0;
    std::optional<std::int64_t> leftFrom_;
};

// The damaged copy attached for the reading, detached and the settings put back on every path.
class AttachedCopy {
public:
    AttachedCopy(sqlite3* db, const std::string& path) : db_(db) {
        sqlite::Statement attach(db_, snapshot_sql::kAttachDamagedSql);
        attach.bindText(1, path);
        attach.stepDone();
        // While the copy runs the log is synced at its checkpoints, not at each of its many
        // commits: a power loss may take the newest of them (the damaged file still holds
        // them), never the file's soundness.
        sqlite::execIgnoringResult(db_, "PRAGMA main.synchronous = NORMAL;");
    }
    AttachedCopy(const AttachedCopy&) = delete;
    AttachedCopy& operator=(const AttachedCopy&) = delete;
    ~AttachedCopy() {
        sqlite::execIgnoringResult(db_, snapshot_sql::kDetachDamagedSql.data());
        sqlite::execIgnoringResult(db_, "PRAGMA main.synchronous = FULL;");
    }

private:
    sqlite3* db_;
};

// This program's own tables and indexes, in the order they were made (a table before its
// indexes).
std::vector<salvage::SchemaEntry> ownSchema(sqlite3* db) {
    std::vector<salvage::SchemaEntry> result;
    sqlite::Statement statement(db, "SELECT type, name, tbl_name, sql FROM main.sqlite_master "
                                    "WHERE type IN ('table', 'index') ORDER BY rowid;");
    while (statement.step()) {
        result.push_back({statement.columnText(0), statement.columnText(1), statement.columnText(2),
                          0, statement.columnOptionalText(3)});
    }
    return result;
}

// Copies what the budget reaches of each table the copy has, parents first; a table that is
// missing, of another format or unreadable skips only itself.
void copyTables(sqlite3* db, const std::string& damagedPath,
                const std::vector<std::string>& present, salvage::Budget& budget,
                SQLiteSnapshotStore::Salvage& result) {
    const auto has = [&](const char* table) {
        return std::find(present.begin(), present.end(), table) != present.end();
    };
    constexpr int kTableCount = static_cast<int>(std::size(kTables));
    // The snapshot tables are copied only from a file of this format: where the version
    // cannot be read, each table's own definition tells, as it does for the estimate table,
    // which has not changed.
    budget.beginSlice(kTableCount);
    const auto version =
        has("schema_metadata")
            ? optionalText(db, "SELECT value FROM damaged.schema_metadata NOT INDEXED WHERE key = "
                               "'snapshot_schema_version';")
            : std::nullopt;
    const bool sameVersion =
        !version || snapshot_schema::parseVersionText(*version) == snapshot_schema::kCurrentVersion;
    for (int i = 0; i < kTableCount; ++i) {
        const TableCopy& copy = kTables[i];
        if (!has(copy.table) ||
            (!sameVersion && std::string_view(copy.table) != "estimate_tracking")) {
            RuntimeLog::warn(kRepairLogComponent,
                             fmt::format("{} of the damaged history {} is missing or of another "
                                         "format; it was not read.",
                                         copy.table, damagedPath));
            continue;
        }
        if (budget.spent()) {
            result.notReached.emplace_back(copy.table);
            continue;
        }
        budget.beginSlice(kTableCount - i - 1);
        TableBudget tableBudget(budget);
        try {
            const std::int64_t low = lowestID(db, copy);
            const std::int64_t high = highestID(db, copy, low, tableBudget);
            if (high < low) {
                continue;
            }
            RangeCopier copier(db, copy, tableBudget);
            copier.copy(low, high);
            if (copier.unreadable() > 0) {
                RuntimeLog::warn(kRepairLogComponent,
                                 fmt::format("{} ids of {} in the damaged history {} could not be "
                                             "read.",
                                             copier.unreadable(), copy.table, damagedPath));
            }
            if (const auto left = copier.leftFrom()) {
                result.notReached.push_back(fmt::format("{} from id {}", copy.table, *left));
            }
        } catch (const SnapshotStoreError& error) {
            RuntimeLog::warn(kRepairLogComponent,
                             fmt::format("The rows of {} in the damaged history {} could not be "
                                         "copied: {}",
                                         copy.table, damagedPath, error.what()));
        }
    }
}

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

SQLiteSnapshotStore::Salvage
SQLiteSnapshotStore::copyReadableRowsFrom(const std::string& damagedPath,
                                          std::function<bool()> stopRequested) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    Salvage result;
    // The whole reading, its copy included: new rows wait for it, so it has a few seconds; what
    // it does not reach stays in the damaged file.
    salvage::Budget budget(options_.salvageTime, options_.salvageTableReserve,
                           std::move(stopRequested));
    const auto leaveAll = [&] {
        for (const TableCopy& copy : kTables) {
            result.notReached.emplace_back(copy.table);
        }
    };
    const auto kept = [&] { return countOf(db, "SELECT COUNT(*) FROM snapshots;"); };
    std::vector<std::string> present;
    {
        salvage::PrivateCopy copy(damagedPath, budget);
        std::vector<salvage::SchemaEntry> own;
        try {
            own = ownSchema(db);
        } catch (const SnapshotStoreError&) {
            // Without its own table list nothing is taken from the copy; it says so below.
        }
        if (copy.failure().empty()) {
            present = copy.replaceSchema(own, budget);
        }
        if (!copy.failure().empty()) {
            RuntimeLog::warn(kRepairLogComponent,
                             fmt::format("Nothing could be read from the damaged history {}: {}",
                                         damagedPath, copy.failure()));
            if (budget.spent()) {
                leaveAll();
            }
            result.snapshots = kept();
            return result;
        }
        try {
            budget.beginSlice(0);
            const AttachedCopy attached(db, copy.path());
            const salvage::ProgressGuard guard(db, budget);
            copyTables(db, damagedPath, present, budget, result);
        } catch (const SnapshotStoreError& error) {
            RuntimeLog::warn(kRepairLogComponent, fmt::format("Nothing could be read from the "
                                                              "damaged history {}: {}",
                                                              damagedPath, error.what()));
            if (budget.spent()) {
                leaveAll();
            }
        }
    }
    windowKeys_.reset();
    result.snapshots = kept();
    return result;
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
