#include "store/history_salvage.h"

#include "runtime/runtime_log.h"
#include "store/snapshot_schema.h"
#include "store/sqlite_database.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <memory>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro::salvage {

namespace {

constexpr std::string_view kSalvageLogComponent = "SQLiteSnapshotStore";
constexpr std::int64_t kLowestID = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighestID = std::numeric_limits<std::int64_t>::max();
// Rows one step copies at most: its transaction keeps the writer waiting a fraction of a second
// at most (fewer, larger ones cost the salvage less), and every step commits where the next one
// starts.
constexpr std::int64_t kLargestBatch = 16384;
// The first step of a table, and the first after a stretch that could not be read, tries a few
// rows; each step that reads doubles it.
constexpr std::int64_t kFirstBatch = 64;
// A write waits this long for the writer's transaction before it looks at the stop again.
constexpr int kBusyWaitMs = 250;
// Pages the salvage's connection keeps of each file (KiB, as SQLite counts a negative size).
constexpr int kCacheKiB = 8192;
// Stretches named one by one in a table's log line; more are counted.
constexpr std::size_t kStretchesNamed = 8;

constexpr std::string_view kProgressScript =
    "CREATE TABLE IF NOT EXISTS salvage_progress (source TEXT NOT NULL, step INTEGER NOT NULL, "
    "next_id INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS salvage_ids (old_id INTEGER PRIMARY KEY, new_id INTEGER NOT "
    "NULL);";

// How a table's rows come across: a snapshot gets a new id in the history (the writer is adding
// rows meanwhile, and an id of the damaged file may be any number, the largest included), and
// its old id is kept beside the new one for its child rows, which come only with it.
enum class Kind {
    snapshots,
    childOfSnapshot,
    childOfProcessRow,
    standalone,
};

struct TableStep {
    const char* table;
    Kind kind;
};

// Parents before children.
constexpr TableStep kSteps[] = {
    {"snapshots", Kind::snapshots},
    {"process_samples", Kind::childOfSnapshot},
    {"process_source_flags", Kind::childOfProcessRow},
    {"hidden_drains", Kind::childOfSnapshot},
    {"battery_status_samples", Kind::childOfSnapshot},
    {"estimate_tracking", Kind::standalone},
};
constexpr int kStepCount = static_cast<int>(std::size(kSteps));

// The salvage was asked to stop.
struct Stopped {};
// The history could not take the rows (a full disk, a file that cannot be written): the salvage
// stops here and goes on from the same place next time.
struct HistoryTrouble {
    std::string message;
};

// A write transaction on the history, once the writer's own has ended.
std::unique_ptr<sqlite::Transaction> beginWrite(sqlite3* db, const StopCheck& stop) {
    while (true) {
        try {
            return std::make_unique<sqlite::Transaction>(db, "BEGIN IMMEDIATE TRANSACTION;");
        } catch (const SnapshotStoreError& error) {
            if (error.resultCode() == SQLITE_INTERRUPT) {
                throw Stopped{};
            }
            if (error.resultCode() != SQLITE_BUSY && error.resultCode() != SQLITE_LOCKED) {
                throw HistoryTrouble{error.what()};
            }
            if (stop && stop()) {
                throw Stopped{};
            }
        }
    }
}

void commit(sqlite::Transaction& transaction) {
    try {
        transaction.commit();
    } catch (const SnapshotStoreError& error) {
        if (error.resultCode() == SQLITE_INTERRUPT) {
            throw Stopped{};
        }
        throw HistoryTrouble{error.what()};
    }
}

bool tableExists(sqlite3* db, const char* schema, const char* table) {
    sqlite::Statement statement(
        db,
        fmt::format("SELECT 1 FROM {}.sqlite_master WHERE type = 'table' AND name = ?1;", schema));
    statement.bindText(1, table);
    return statement.step();
}

std::vector<std::string> columnsOf(sqlite3* db, const char* table) {
    std::vector<std::string> columns;
    sqlite::Statement statement(db, "SELECT name FROM pragma_table_info(?1, 'main') ORDER BY cid;");
    statement.bindText(1, table);
    while (statement.step()) {
        columns.push_back(statement.columnText(0));
    }
    return columns;
}

// This program's own tables as its history declares them, the salvage's own left out.
std::vector<SchemaEntry> ownTables(sqlite3* db) {
    std::vector<SchemaEntry> result;
    sqlite::Statement statement(db, "SELECT type, name, tbl_name, sql FROM main.sqlite_master "
                                    "WHERE type = 'table' AND name NOT IN ('salvage_progress', "
                                    "'salvage_ids') ORDER BY rowid;");
    while (statement.step()) {
        result.push_back({statement.columnText(0), statement.columnText(1), statement.columnText(2),
                          0, statement.columnOptionalText(3)});
    }
    return result;
}

// `from` + `stride`, or none past the largest id (or for a stride that has run out).
std::optional<std::int64_t> ahead(std::int64_t from, std::uint64_t stride) {
    const auto room = static_cast<std::uint64_t>(kHighestID) - static_cast<std::uint64_t>(from);
    if (stride == 0 || stride > room) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(from) + stride);
}

// Halfway from `low` to `high`, whatever their signs.
std::int64_t between(std::int64_t low, std::int64_t high) {
    const std::uint64_t gap = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + gap / 2);
}

std::string stretchText(std::int64_t first, std::optional<std::int64_t> last) {
    if (!last) {
        return fmt::format("ids from {}", first);
    }
    return first == *last ? fmt::format("id {}", first) : fmt::format("ids {} to {}", first, *last);
}

// One table of the damaged file, read in the order of its row ids through its own tree: each
// step asks for the id a batch of rows ends at (a seek, so the gaps between ids cost nothing),
// copies the batch, and notes where the next begins. Only a read that fails is split, down to
// one row; past a row whose own read fails, the next readable id is found by galloping and
// halving, so a stretch of bad pages costs reads by the logarithm of its width.
class TableScan {
public:
    TableScan(sqlite3* db, DamagedFileView& view, int step, const StopCheck& stop,
              SQLiteSnapshotStore::Salvage& result)
        : db_(db), view_(view), step_(step), spec_(kSteps[step]), stop_(stop), result_(result),
          probe_(db, fmt::format("SELECT rowid FROM damaged.{} NOT INDEXED WHERE rowid >= ?1 "
                                 "ORDER BY rowid LIMIT 1 OFFSET ?2;",
                                 spec_.table)),
          note_(db, "UPDATE main.salvage_progress SET step = ?1, next_id = ?2;") {
        prepareCopy();
    }

    // Reads the table from `from` to its end; throws Stopped or HistoryTrouble.
    void run(std::int64_t from) {
        std::int64_t batch = kFirstBatch;
        while (true) {
            if (stop_ && stop_()) {
                throw Stopped{};
            }
            std::int64_t next = 0;
            const Probe found = idAfter(from, batch, next);
            if (found != Probe::failed) {
                const auto until = found == Probe::row ? std::optional(next) : std::nullopt;
                if (copy(until ? Span::upTo : Span::toEnd, from, until, until)) {
                    if (!until) {
                        return;
                    }
                    from = *until;
                    batch = std::min(batch * 2, kLargestBatch);
                    continue;
                }
            }
            if (batch > 1) {
                batch /= 2;
                continue;
            }
            // One row: the first at or after `from`, by itself.
            std::int64_t first = 0;
            const Probe one = idAfter(from, 0, first);
            if (one == Probe::none) {
                notePlace(std::nullopt);
                return;
            }
            std::optional<std::int64_t> resume;
            if (one == Probe::row) {
                resume = ahead(first, 1);
                if (!copy(Span::one, first, std::nullopt, resume)) {
                    unreadable(first, first);
                    notePlace(resume);
                }
            } else {
                // The read of `from` itself fails: on past the stretch it lies in.
                resume = pastUnreadable(from);
                unreadable(from, resume ? std::optional(*resume - 1) : std::nullopt);
                notePlace(resume);
            }
            if (!resume) {
                return;
            }
            from = *resume;
            batch = 1;
        }
    }

    const std::vector<std::string>& stretches() const { return stretches_; }

private:
    enum class Probe { row, none, failed };

    void prepareCopy() {
        const std::vector<std::string> columns = columnsOf(db_, spec_.table);
        std::vector<std::string> targets;
        std::vector<std::string> sources;
        for (const std::string& column : columns) {
            // A snapshot's and an estimate's id is given by the history.
            if ((spec_.kind == Kind::snapshots || spec_.kind == Kind::standalone) &&
                column == "id") {
                continue;
            }
            targets.push_back(fmt::format("\"{}\"", column));
            sources.push_back(column == "snapshot_id" && spec_.kind != Kind::snapshots
                                  ? std::string("m.new_id")
                                  : fmt::format("t.\"{}\"", column));
        }
        const std::string into = fmt::format("INSERT OR IGNORE INTO main.{}({}) ", spec_.table,
                                             fmt::join(targets, ", "));
        std::string from;
        std::string join;
        switch (spec_.kind) {
        case Kind::snapshots:
            // Copied a row at a time, so each new id is known.
            from = fmt::format("SELECT t.rowid, {} FROM damaged.snapshots AS t NOT INDEXED ",
                               fmt::join(sources, ", "));
            break;
        case Kind::childOfSnapshot:
            // The parent is still there: the writer may have purged it since it came across.
            from = fmt::format("SELECT {} FROM damaged.{} AS t NOT INDEXED CROSS JOIN "
                               "main.salvage_ids AS m CROSS JOIN main.snapshots AS p ",
                               fmt::join(sources, ", "), spec_.table);
            join = " AND m.old_id = t.snapshot_id AND p.id = m.new_id";
            break;
        case Kind::childOfProcessRow:
            from = fmt::format("SELECT {} FROM damaged.{} AS t NOT INDEXED CROSS JOIN "
                               "main.salvage_ids AS m ",
                               fmt::join(sources, ", "), spec_.table);
            join = " AND m.old_id = t.snapshot_id AND EXISTS (SELECT 1 FROM "
                   "main.process_samples AS s WHERE s.snapshot_id = m.new_id AND s.pid = t.pid "
                   "AND s.process_name = t.process_name)";
            break;
        case Kind::standalone:
            from = fmt::format("SELECT {} FROM damaged.{} AS t NOT INDEXED ",
                               fmt::join(sources, ", "), spec_.table);
            break;
        }
        const std::string order = spec_.kind == Kind::snapshots ? " ORDER BY t.rowid;" : ";";
        const std::string prefix = spec_.kind == Kind::snapshots ? "" : into;
        bounded_.emplace(db_,
                         prefix + from + "WHERE t.rowid >= ?1 AND t.rowid < ?2" + join + order);
        open_.emplace(db_, prefix + from + "WHERE t.rowid >= ?1" + join + order);
        // A range read steps onto the row after its last to see that it ended; a read of one id
        // does not, so the last row before a bad page is read by itself.
        single_.emplace(db_, prefix + from + "WHERE t.rowid = ?1" + join + order);
        if (spec_.kind == Kind::snapshots) {
            std::vector<std::string> places;
            for (std::size_t i = 1; i <= targets.size(); ++i) {
                places.push_back(fmt::format("?{}", i));
            }
            insertSnapshot_.emplace(db_,
                                    into + fmt::format("VALUES({});", fmt::join(places, ", ")));
            known_.emplace(db_, "SELECT 1 FROM main.salvage_ids WHERE old_id = ?1;");
            map_.emplace(db_, "INSERT INTO main.salvage_ids(old_id, new_id) VALUES(?1, ?2);");
        }
    }

    // What a failed statement means: the damaged file's damage (false), a stop, or trouble
    // with the history (both thrown).
    bool damage(const SnapshotStoreError& error) {
        switch (error.resultCode()) {
        case SQLITE_INTERRUPT:
            throw Stopped{};
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
        case SQLITE_FORMAT:
            return true;
        case SQLITE_IOERR:
            if (view_.takeReadFailure()) {
                return true;
            }
            break;
        default:
            break;
        }
        throw HistoryTrouble{error.what()};
    }

    // The id of the row `offset` rows after the first at or after `from`. A page whose ids are
    // out of order (read as zeros) can answer with one that lies behind: that read failed too,
    // so the walk only ever goes forward.
    Probe idAfter(std::int64_t from, std::int64_t offset, std::int64_t& id) {
        ++result_.reads;
        probe_.reset();
        try {
            probe_.bindInt64(1, from);
            probe_.bindInt64(2, offset);
            const bool found = probe_.step();
            if (found) {
                id = probe_.columnInt64(0);
            }
            probe_.reset();
            if (found && (id < from || (offset > 0 && id == from))) {
                return Probe::failed;
            }
            return found ? Probe::row : Probe::none;
        } catch (const SnapshotStoreError& error) {
            (void)damage(error);
            return Probe::failed;
        }
    }

    // The lowest id above `failing` (whose read fails) from which a read succeeds: galloping up,
    // then halving back. None when no id past it reads.
    std::optional<std::int64_t> pastUnreadable(std::int64_t failing) {
        std::int64_t low = failing;
        std::int64_t high = 0;
        std::int64_t ignored = 0;
        for (std::uint64_t stride = 1;; stride *= 2) {
            auto at = ahead(low, stride);
            if (!at) {
                if (low == kHighestID) {
                    return std::nullopt;
                }
                at = kHighestID;
            }
            if (idAfter(*at, 0, ignored) != Probe::failed) {
                high = *at;
                break;
            }
            low = *at;
            if (low == kHighestID) {
                return std::nullopt;
            }
        }
        while (static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) > 1) {
            const std::int64_t middle = between(low, high);
            if (idAfter(middle, 0, ignored) == Probe::failed) {
                low = middle;
            } else {
                high = middle;
            }
        }
        return high;
    }

    // The rows a copy takes: those from an id up to another, from an id on, or of one id.
    enum class Span { upTo, toEnd, one };

    sqlite::Statement& statementFor(Span span, std::int64_t from,
                                    std::optional<std::int64_t> until) {
        auto& statement = span == Span::upTo ? *bounded_ : span == Span::toEnd ? *open_ : *single_;
        statement.reset();
        statement.bindInt64(1, from);
        if (span == Span::upTo) {
            statement.bindInt64(2, *until);
        }
        return statement;
    }

    // Copies the rows of the span and notes `next` as where the table goes on, in one
    // transaction. False, with nothing kept, where the damaged file failed the read.
    bool copy(Span span, std::int64_t from, std::optional<std::int64_t> until,
              std::optional<std::int64_t> next) {
        ++result_.reads;
        const auto transaction = beginWrite(db_, stop_);
        try {
            auto& statement = statementFor(span, from, until);
            if (spec_.kind == Kind::snapshots) {
                copySnapshots(statement);
            } else {
                statement.stepDone();
            }
        } catch (const SnapshotStoreError& error) {
            (void)damage(error);
            return false;
        }
        place(next);
        commit(*transaction);
        return true;
    }

    void copySnapshots(sqlite::Statement& rows) {
        sqlite3_stmt* insert = insertSnapshot_->get();
        const int columns = sqlite3_bind_parameter_count(insert);
        while (rows.step()) {
            const std::int64_t oldID = rows.columnInt64(0);
            known_->reset();
            known_->bindInt64(1, oldID);
            const bool copiedBefore = known_->step();
            known_->reset();
            if (copiedBefore) {
                continue;
            }
            insertSnapshot_->reset();
            for (int i = 1; i <= columns; ++i) {
                sqlite3_bind_value(insert, i, sqlite3_column_value(rows.get(), i));
            }
            insertSnapshot_->stepDone();
            // A row whose values break the table's rules (a page read as zeros) is left out.
            if (sqlite3_changes(db_) == 0) {
                continue;
            }
            const std::int64_t newID = sqlite3_last_insert_rowid(db_);
            map_->reset();
            map_->bindInt64(1, oldID);
            map_->bindInt64(2, newID);
            map_->stepDone();
        }
    }

    // Where the table goes on; none: it is done, and the next table starts at its beginning.
    void place(std::optional<std::int64_t> next) {
        try {
            note_.reset();
            if (next) {
                note_.bindInt64(1, step_);
                note_.bindInt64(2, *next);
            } else {
                note_.bindInt64(1, step_ + 1);
                note_.bindNull(2);
            }
            note_.stepDone();
        } catch (const SnapshotStoreError& error) {
            if (error.resultCode() == SQLITE_INTERRUPT) {
                throw Stopped{};
            }
            throw HistoryTrouble{error.what()};
        }
    }

    void notePlace(std::optional<std::int64_t> next) {
        const auto transaction = beginWrite(db_, stop_);
        place(next);
        commit(*transaction);
    }

    void unreadable(std::int64_t first, std::optional<std::int64_t> last) {
        stretches_.push_back(stretchText(first, last));
        result_.unreadable.push_back(fmt::format("{} {}", spec_.table, stretches_.back()));
    }

    sqlite3* db_;
    DamagedFileView& view_;
    int step_;
    const TableStep& spec_;
    const StopCheck& stop_;
    SQLiteSnapshotStore::Salvage& result_;
    sqlite::Statement probe_;
    sqlite::Statement note_;
    std::optional<sqlite::Statement> bounded_;
    std::optional<sqlite::Statement> open_;
    std::optional<sqlite::Statement> single_;
    std::optional<sqlite::Statement> insertSnapshot_;
    std::optional<sqlite::Statement> known_;
    std::optional<sqlite::Statement> map_;
    std::vector<std::string> stretches_;
};

struct Progress {
    std::string source;
    int step = 0;
    std::optional<std::int64_t> nextID;
};

std::optional<Progress> readProgress(sqlite3* db) {
    if (!tableExists(db, "main", "salvage_progress")) {
        return std::nullopt;
    }
    sqlite::Statement statement(db, "SELECT source, step, next_id FROM main.salvage_progress;");
    if (!statement.step()) {
        return std::nullopt;
    }
    Progress progress;
    progress.source = statement.columnText(0);
    const std::int64_t step = statement.columnInt64(1);
    progress.step = step < 0 ? 0 : step > kStepCount ? kStepCount : static_cast<int>(step);
    progress.nextID = statement.columnOptionalInt64(2);
    return progress;
}

// The salvage is over: its notes leave the history, and the count of what it kept is taken.
std::int64_t finish(sqlite3* db) {
    sqlite::Transaction transaction(db, "BEGIN IMMEDIATE TRANSACTION;");
    std::int64_t kept = 0;
    if (tableExists(db, "main", "salvage_ids")) {
        sqlite::Statement count(db, "SELECT COUNT(*) FROM main.salvage_ids;");
        kept = count.step() ? count.columnInt64(0) : 0;
    }
    sqlite::exec(db, "DROP TABLE IF EXISTS main.salvage_ids;\n"
                     "DROP TABLE IF EXISTS main.salvage_progress;");
    transaction.commit();
    return kept;
}

void logStretches(const char* table, const std::string& source,
                  const std::vector<std::string>& stretches) {
    if (stretches.empty()) {
        return;
    }
    std::vector<std::string> named(
        stretches.begin(), stretches.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min(stretches.size(), kStretchesNamed)));
    const std::string more =
        stretches.size() > kStretchesNamed
            ? fmt::format(" and {} more stretches", stretches.size() - kStretchesNamed)
            : std::string();
    RuntimeLog::warn(kSalvageLogComponent,
                     fmt::format("Rows of {} in the damaged history {} could not be read: {}{}.",
                                 table, source, fmt::join(named, ", "), more));
}

// The damaged file attached through its view, detached on every path.
class Attached {
public:
    Attached(sqlite3* db, const DamagedFileView& view) : db_(db) {
        sqlite::Statement attach(db_, "ATTACH DATABASE ?1 AS damaged;");
        attach.bindText(1, view.uri());
        attach.stepDone();
        sqlite::execIgnoringResult(
            db_, fmt::format("PRAGMA damaged.cache_size = -{};", kCacheKiB).c_str());
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    ~Attached() { sqlite::execIgnoringResult(db_, "DETACH DATABASE damaged;"); }

private:
    sqlite3* db_;
};

// Copies every table of the file that this program knows, parents first, from where the notes
// say; throws Stopped or HistoryTrouble.
void copyTables(sqlite3* db, DamagedFileView& view, const Progress& progress,
                const std::vector<std::string>& present, const StopCheck& stop,
                SQLiteSnapshotStore::Salvage& result) {
    const auto has = [&](const char* table) {
        return std::find(present.begin(), present.end(), table) != present.end();
    };
    // The snapshot tables are copied only from a file of this format: where the version
    // cannot be read, each table's own definition tells, as it does for the estimate table,
    // which has not changed.
    std::optional<std::string> version;
    if (has("schema_metadata")) {
        try {
            sqlite::Statement statement(db, "SELECT value FROM damaged.schema_metadata NOT "
                                            "INDEXED WHERE key = 'snapshot_schema_version';");
            if (statement.step() && !statement.isNull(0)) {
                version = statement.columnText(0);
            }
        } catch (const SnapshotStoreError&) {
        }
    }
    const bool sameVersion =
        !version || snapshot_schema::parseVersionText(*version) == snapshot_schema::kCurrentVersion;
    for (int step = progress.step; step < kStepCount; ++step) {
        const TableStep& spec = kSteps[step];
        const std::int64_t from =
            step == progress.step ? progress.nextID.value_or(kLowestID) : kLowestID;
        if (!has(spec.table) || (!sameVersion && spec.kind != Kind::standalone)) {
            RuntimeLog::warn(kSalvageLogComponent,
                             fmt::format("{} of the damaged history {} is missing or of another "
                                         "format; it was not read.",
                                         spec.table, progress.source));
            const auto transaction = beginWrite(db, stop);
            sqlite::Statement note(db, "UPDATE main.salvage_progress SET step = ?1, next_id = "
                                       "NULL;");
            note.bindInt64(1, step + 1);
            note.stepDone();
            commit(*transaction);
            continue;
        }
        TableScan scan(db, view, step, stop, result);
        try {
            scan.run(from);
        } catch (...) {
            logStretches(spec.table, progress.source, scan.stretches());
            throw;
        }
        logStretches(spec.table, progress.source, scan.stretches());
    }
}

} // namespace

void begin(sqlite3* db, const std::string& damagedPath) {
    sqlite::Transaction transaction(db, "BEGIN IMMEDIATE TRANSACTION;");
    sqlite::exec(db, kProgressScript.data());
    std::optional<std::string> under;
    {
        sqlite::Statement current(db, "SELECT source FROM main.salvage_progress;");
        if (current.step()) {
            under = current.columnText(0);
        }
    }
    if (under == damagedPath) {
        transaction.commit();
        return;
    }
    if (under) {
        RuntimeLog::warn(kSalvageLogComponent,
                         fmt::format("The rows of the damaged history {} not yet brought back "
                                     "stay in that file only.",
                                     *under));
    }
    sqlite::exec(db, "DELETE FROM main.salvage_progress;\nDELETE FROM main.salvage_ids;");
    sqlite::Statement insert(db, "INSERT INTO main.salvage_progress(source, step, next_id) "
                                 "VALUES(?1, 0, NULL);");
    insert.bindText(1, damagedPath);
    insert.stepDone();
    transaction.commit();
}

std::optional<std::string> pendingSource(sqlite3* db) {
    const auto progress = readProgress(db);
    return progress ? std::optional(progress->source) : std::nullopt;
}

SQLiteSnapshotStore::Salvage run(const std::string& historyPath, const StopCheck& stop) {
    SQLiteSnapshotStore::Salvage result;
    sqlite3* raw = nullptr;
    // A URI may name the damaged file's view; the history's own path is read as a plain name.
    const int rc = sqlite3_open_v2(historyPath.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
    const sqlite::Connection db(raw);
    if (rc != SQLITE_OK) {
        result.problem = fmt::format("cannot open {}: {}", historyPath, sqlite::errorMessage(raw));
        return result;
    }
    try {
        sqlite3_busy_timeout(db.get(), kBusyWaitMs);
        // The log is synced at checkpoints, not at each of the many commits: a power loss may
        // take the newest of them, and they are brought back again from the damaged file, whose
        // notes went with them. A checkpoint every few MiB keeps the log small on a nearly full
        // disk.
        sqlite::exec(db.get(), fmt::format("PRAGMA foreign_keys = OFF; PRAGMA synchronous = "
                                           "NORMAL; PRAGMA wal_autocheckpoint = 1000; PRAGMA "
                                           "cache_size = -{}; PRAGMA temp_store = MEMORY;",
                                           kCacheKiB)
                                   .c_str());
        const StopGuard guard(db.get(), stop);
        const auto progress = readProgress(db.get());
        if (!progress) {
            result.finished = true;
            return result;
        }
        {
            DamagedFileView view(progress->source, stop);
            std::vector<std::string> present;
            if (view.failure().empty()) {
                present = view.replaceSchema(ownTables(db.get()), stop);
            }
            if (stop && stop()) {
                result.pagesRead = view.pagesRead();
                return result;
            }
            if (!view.failure().empty()) {
                // Nothing of it can be read, now or later: the salvage ends with what it has.
                RuntimeLog::warn(kSalvageLogComponent,
                                 fmt::format("Nothing more could be read from the damaged "
                                             "history {}: {}",
                                             progress->source, view.failure()));
            } else {
                const Attached attached(db.get(), view);
                try {
                    copyTables(db.get(), view, *progress, present, stop, result);
                } catch (const Stopped&) {
                    result.pagesRead = view.pagesRead();
                    return result;
                } catch (const HistoryTrouble& trouble) {
                    result.pagesRead = view.pagesRead();
                    result.problem = trouble.message;
                    return result;
                }
            }
            result.pagesRead = view.pagesRead();
        }
        result.snapshots = finish(db.get());
        result.finished = true;
    } catch (const SnapshotStoreError& error) {
        if (error.resultCode() != SQLITE_INTERRUPT) {
            result.problem = error.what();
        }
    }
    return result;
}

void removeLeftCopies(const std::string& historyPath) {
    const auto slash = historyPath.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : historyPath.substr(0, slash);
    const std::string name =
        slash == std::string::npos ? historyPath : historyPath.substr(slash + 1);
    // "." + the set-aside file's name + ".reading-" + six characters, and its companions.
    const std::string prefix = "." + name + ".damaged-";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entryName(entry->d_name);
        if (!entryName.starts_with(prefix) ||
            entryName.find(".reading-", prefix.size()) == std::string_view::npos) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            (void)::unlinkat(dirFd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

} // namespace voltaro::salvage
