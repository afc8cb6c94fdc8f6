/*
 * Brings the rows of an earlier history database into the user's own one, once, and can resume
 * after a stop. A mark file in the user's data folder says that an import is due: begin sets it
 * while no history is there yet, and run works only while it exists. run measures the old file and
 * its log, copies both into the folder, checks the copy's schema and moves the rows over in
 * batches, parents before children. Ids are shifted by an offset stored in the new history, so a
 * resumed run maps each row to the same id.
 */
#include "sampling/shared_history_import.h"

#include "core/error_text.h"
#include "platform/shared_data_folder.h"
#include "platform/shared_file.h"
#include "runtime/runtime_log.h"
#include "sampling/snapshot_database_location.h"
#include "store/snapshot_schema.h"
#include "store/snapshot_store_error.h"
#include "store/sqlite_database.h"
#include "store/sqlite_snapshot_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace voltaro {
namespace {

constexpr std::string_view kImportComponent = "HistoryImport";
// The private copy SQLite reads, and the mark of an import that is due.
constexpr std::string_view kCopyName = ".import-battery_history.sqlite";
// Lies in the data folder beside the history. It outlives the process, which is how a later start
// learns that an import was stopped halfway.
constexpr std::string_view kMarkName = ".import-battery_history.pending";
constexpr double kWeekSeconds = 7.0 * 86400.0;
// Longer texts than any name or key the program stores are forged.
constexpr int kLongestText = 4096;
// Old ids above this are forged; it keeps every moved id far from overflowing.
constexpr std::int64_t kLargestOldId = std::int64_t{1} << 40;

// What a column may hold for its row to be taken.
enum class Kind {
    stamp,   // seconds since 1970 within the past week
    measure, // a finite number, not negative
    number,  // a finite number (differences and errors may be negative)
    percent, // a finite number in [0, 100]
    count,   // a whole number, not negative
    integer, // a whole number
    flag,    // 0 or 1
    // a text of at most kLongestText bytes
    text,
};

// The name is pasted into SQL text by columnList, so it must be a constant of this program and
// never something read from the old file.
struct Column {
    const char* name;
    Kind kind;
    bool nullable;
};

// A table as the old file has it: its columns read in this order. The first column of a child
// table is its snapshot's id; `parentCheck` is the condition on the new file under which a
// child row is kept (its parent was brought in), with ?1.. the row's first columns.
struct Table {
    const char* name;
    std::span<const Column> columns;
    const char* parentCheck;
};

// The snapshot's id is not listed: a parent table's id is read as the rowid ahead of these
// columns. The order here sets both the SELECT list and the numbers of the insert's parameters.
constexpr Column kSnapshotColumns[] = {
    {"timestamp", Kind::stamp, false},
    {"total_watts", Kind::measure, false},
    {"process_total_w", Kind::measure, false},
    {"tracker_total_w", Kind::measure, false},
    {"on_battery_power", Kind::flag, true},
    {"battery_level_percent", Kind::percent, true},
    {"pm_command_ok", Kind::flag, true},
    {"pm_parsed_process_count", Kind::count, true},
    {"pm_has_package_power", Kind::flag, true},
    {"pm_has_system_power", Kind::flag, true},
    {"used_estimated_total_power", Kind::flag, true},
    {"screen_model_available", Kind::flag, true},
    {"usb_model_available", Kind::flag, true},
    {"components_screen_w", Kind::measure, false},
    {"components_usb_w", Kind::measure, false},
    {"components_cpu_w", Kind::measure, false},
    {"components_gpu_w", Kind::measure, false},
    {"components_ane_w", Kind::measure, false},
    {"components_ram_w", Kind::measure, false},
    {"components_pci_w", Kind::measure, false},
    {"components_confidence", Kind::measure, true},
    // The remainder is stored as computed and may fall below zero.
    {"unattributed_w", Kind::number, false},
};

constexpr Column kProcessColumns[] = {
    {"snapshot_id", Kind::integer, false}, {"pid", Kind::count, false},
    {"parent_pid", Kind::count, true},     {"process_name", Kind::text, false},
    {"bundle_id", Kind::text, true},       {"display_name", Kind::text, false},
    {"canonical_name", Kind::text, false}, {"process_group_key", Kind::text, false},
    {"drain_w", Kind::measure, false},     {"energy_share", Kind::measure, false},
};

// The parent check of this table uses ?1, ?2 and ?3 as snapshot_id, pid and process_name, so these
// three must stay first and in this order.
constexpr Column kSourceFlagColumns[] = {
    {"snapshot_id", Kind::integer, false},
    {"pid", Kind::count, false},
    {"process_name", Kind::text, false},
    {"source_flag", Kind::text, false},
};

constexpr Column kHiddenDrainColumns[] = {
    {"snapshot_id", Kind::integer, false},
    {"kind", Kind::text, false},
    {"identifier", Kind::text, false},
    {"drain_w", Kind::measure, false},
};

constexpr Column kBatteryColumns[] = {
    {"snapshot_id", Kind::integer, false},
    {"level_percent", Kind::percent, false},
    {"remaining_wh", Kind::measure, true},
    {"is_charging", Kind::flag, false},
    {"external_power_connected", Kind::flag, false},
    {"system_time_remaining_minutes", Kind::integer, true},
    {"discharge_watts", Kind::number, true},
    {"cycle_count", Kind::count, true},
    {"voltage_mv", Kind::count, true},
    // Signed: the current flows either way, and a cold battery reads below zero.
    {"amperage_ma", Kind::integer, true},
    {"temperature_centi_c", Kind::integer, true},
    {"design_capacity_mah", Kind::count, true},
    {"max_capacity_mah", Kind::count, true},
    {"current_capacity_mah", Kind::count, true},
    {"nominal_charge_capacity_mah", Kind::count, true},
    {"design_cycle_count", Kind::count, true},
    {"serial_number", Kind::text, true},
    {"device_name", Kind::text, true},
    {"fully_charged", Kind::flag, true},
    {"is_ac_powered", Kind::flag, true},
    {"adapter_watts", Kind::count, true},
    {"adapter_name", Kind::text, true},
};

constexpr Column kEstimateColumns[] = {
    {"estimate_timestamp", Kind::stamp, false},
    {"horizon_seconds", Kind::count, false},
    {"estimate_source", Kind::text, false},
    {"on_battery", Kind::flag, false},
    {"start_battery_percent", Kind::percent, false},
    {"estimated_power_w", Kind::measure, false},
    {"estimated_drain_rate_pct_hr", Kind::number, true},
    {"estimated_time_left_min", Kind::integer, true},
    {"evaluation_status", Kind::text, false},
    {"evaluated_at", Kind::stamp, true},
    {"sample_duration_seconds", Kind::measure, true},
    {"actual_battery_percent", Kind::percent, true},
    {"actual_avg_power_w", Kind::measure, true},
    {"actual_drain_rate_pct_hr", Kind::number, true},
    {"actual_time_left_min", Kind::number, true},
    {"power_error_w", Kind::number, true},
    {"drain_rate_error_pct_hr", Kind::number, true},
    {"time_left_error_min", Kind::number, true},
};

// ?1 is the id after moving. With an offset of 50, a child of old snapshot 7 is kept only if
// snapshot 57 is in the new history. The ids were reserved by idOffset, so a row the program wrote
// meanwhile cannot stand in for a snapshot that was skipped.
constexpr const char* kSnapshotExists = "EXISTS (SELECT 1 FROM snapshots WHERE id = ?1)";

// Parents before children: a child is kept only when its parent was.
const Table kSnapshots{"snapshots", kSnapshotColumns, nullptr};
const Table kEstimates{"estimate_tracking", kEstimateColumns, nullptr};
// process_source_flags looks for its row in process_samples, not only for the snapshot, so it has
// to come after that table.
const Table kChildren[] = {
    {"process_samples", kProcessColumns, kSnapshotExists},
    {"process_source_flags", kSourceFlagColumns,
     "EXISTS (SELECT 1 FROM process_samples WHERE snapshot_id = ?1 AND pid = ?2 AND "
     "process_name = ?3)"},
    {"hidden_drains", kHiddenDrainColumns, kSnapshotExists},
    {"battery_status_samples", kBatteryColumns, kSnapshotExists},
};

// The user's folder and the names in it, when `newDatabase` is a history in a data folder.
struct Place {
    SharedDataFolder folder;
    std::string name;
};

// For "/a/b/h.sqlite" the folder is "/a/b" and the data folder is built from "/a"; its own path
// must then come back as "/a/b". Any other layout gives nullopt, and both begin and run answer
// that with nothingToImport.
std::optional<Place> placeOf(const std::string& newDatabase) {
    const auto slash = newDatabase.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return std::nullopt;
    }
    const std::string folderPath = newDatabase.substr(0, slash);
    SharedDataFolder folder(folderPath.substr(0, folderPath.rfind('/')));
    if (folder.path() != folderPath) {
        return std::nullopt;
    }
    return Place{std::move(folder), newDatabase.substr(slash + 1)};
}

// The old file when it is this user's own regular file with a single name, opened without
// following a link and without blocking on a FIFO.
std::optional<UniqueFd> openOwnOldFile(const std::string& path) {
    auto fd = openSharedFile(path, O_RDONLY | O_NOCTTY, 0);
    struct stat st {};
    // The owner is asked of the descriptor, so a file swapped in at the path after the opening
    // does not change the answer.
    if (!fd || ::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    return fd;
}

// A link counts as present even when its target is gone, because the link itself is examined.
bool exists(int folder, std::string_view name) {
    struct stat st {};
    return ::fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the folder holds the database or anything set aside from it.
bool holdsHistory(int folder, const std::string& databaseName) {
    // closedir closes the descriptor it was given, so the listing gets a duplicate and the
    // caller's folder stays open.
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

// Removes the copy with the files SQLite may keep beside it. Names that are not there are passed
// over, so it can be called at any point of an import.
void removeCopies(int folder) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        (void)::unlinkat(folder, (std::string(kCopyName) + suffix).c_str(), 0);
    }
}

// Reads `count` bytes, at most 4, with the highest first: 0x10 0x00 gives 16 * 256 = 4096.
std::uint32_t bigEndian(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The size the file's own header gives it (page size times page count); none when the header
// is not a database's.
std::optional<std::uint64_t> sizeByHeader(int fd) {
    std::array<unsigned char, 100> header{};
    if (::pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        std::string_view(reinterpret_cast<const char*>(header.data()), 16) !=
            std::string_view("SQLite format 3\0", 16)) {
        return std::nullopt;
    }
    // The format keeps the page size in two bytes at offset 16, where 65536 does not fit and is
    // written as 1. The page count takes four bytes at offset 28. A page size of 4096 with 256
    // pages gives 1048576 bytes.
    std::uint64_t pageSize = bigEndian(&header[16], 2);
    if (pageSize == 1) {
        pageSize = 65536;
    }
    // A page size is a power of two from 512 up; x & (x - 1) is zero just for powers of two, so
    // 4096 passes and 5000 does not.
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) {
        return std::nullopt;
    }
    return pageSize * bigEndian(&header[28], 4);
}

// Copies the first `size` bytes of `from` into the new file `name` of `folder`, checking `stop`
// between chunks.
bool copyInto(int from, std::uint64_t size, int folder, const std::string& name,
              const std::stop_token& stop, std::string& error) {
    // O_EXCL makes an existing name an error, so run clears old copies before it calls this.
    const auto to = openSharedFileAt(folder, name, O_WRONLY | O_CREAT | O_EXCL,
                                     SharedDataFolder::fileMode, &error);
    if (!to) {
        return false;
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t done = 0;
    while (done < size) {
        if (stop.stop_requested()) {
            error = "stopped";
            return false;
        }
        // Never asks for more than is left of `size`: 2.5 MiB is read as 1, 1 and 0.5 MiB. A
        // source that grows during the copy therefore cannot use more room than measureOld allowed
        // for.
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
        const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Shorter than measured: what was read is what there is.
            if (n < 0) {
                error = errorText(errno);
            }
            return n == 0;
        }
        if (!writeAll(to->get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            error = errorText(errno);
            return false;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

struct Refusal {
    std::string reason;
};

// The old file and its log, measured and checked; a refusal says why.
struct OldFiles {
    UniqueFd database;
    std::uint64_t databaseSize = 0;
    std::optional<UniqueFd> log;
    std::uint64_t logSize = 0;
};

// Takes over `database` and hands it back inside OldFiles; with a refusal it is closed. The log is
// optional: when it cannot be opened as the user's own file or measured, the import goes on
// without it.
std::variant<OldFiles, Refusal> measureOld(UniqueFd database, const std::string& path, int folder,
                                           const SharedHistoryImport::Limits& limits) {
    OldFiles old;
    struct stat st {};
    if (::fstat(database.get(), &st) != 0) {
        return Refusal{"it cannot be examined"};
    }
    old.databaseSize = static_cast<std::uint64_t>(st.st_size);
    const auto byHeader = sizeByHeader(database.get());
    if (!byHeader) {
        return Refusal{"it is not a history database"};
    }
    // Only a file longer than its header says is refused. A shorter one passes here, since pages
    // counted in the header may still be in the log.
    if (old.databaseSize > *byHeader) {
        return Refusal{fmt::format("it is larger ({} bytes) than its own header says ({} bytes)",
                                   old.databaseSize, *byHeader)};
    }
    old.database = std::move(database);
    if (auto log = openOwnOldFile(path + "-wal")) {
        if (::fstat(log->get(), &st) == 0) {
            old.logSize = static_cast<std::uint64_t>(st.st_size);
            old.log = std::move(log);
        }
    }
    // Database and log count together, both against the limit and for the free space. For a total
    // of 300 bytes, 600 bytes plus the spare space must be free.
    const std::uint64_t total = old.databaseSize + old.logSize;
    if (total > limits.largestFile) {
        return Refusal{fmt::format("it is larger ({} bytes) than a week of history can be ({} "
                                   "bytes)",
                                   total, limits.largestFile)};
    }
    // The copy, and about as much again for the rows brought in.
    struct statvfs fs {};
    if (::fstatvfs(folder, &fs) != 0) {
        return Refusal{"the free space cannot be measured"};
    }
    // f_bavail counts the blocks an ordinary user may still take, in units of f_frsize, so blocks
    // held back for the superuser are not relied on.
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free < 2 * total + limits.spareSpace) {
        return Refusal{
            fmt::format("{} bytes are free, {} are needed", free, 2 * total + limits.spareSpace)};
    }
    return old;
}

// Reading the private copy of a file others could write: no trigger, view or function of its
// schema may run, nothing is ever written to it, and a long read stops when asked.
sqlite::Connection openCopy(const std::string& path, const std::stop_token& stop) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW |
                                       SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE,
                                   nullptr);
    // sqlite3_open_v2 can hand back a handle even when it fails, and the error text is read from
    // it, so it is wrapped before `rc` is looked at. The mask with 0xff reduces an extended code
    // to its primary one.
    sqlite::Connection connection(handle);
    if (rc != SQLITE_OK) {
        throw SnapshotStoreError::sqlite(sqlite::errorMessage(handle), rc & 0xff);
    }
    for (const auto& [option, value] :
         {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}, std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
          std::pair{SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
          std::pair{SQLITE_DBCONFIG_ENABLE_VIEW, 0}}) {
        (void)sqlite3_db_config(handle, option, value, nullptr);
    }
    // No text or row longer than 1 MiB is read from the copy, and no other database can be
    // attached to this connection.
    sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, 1 << 20);
    sqlite3_limit(handle, SQLITE_LIMIT_ATTACHED, 0);
    // Called about every 10000 steps of SQLite's virtual machine; a result other than 0 interrupts
    // the running statement. This lets a stop through even during one long query, where the checks
    // between batches are not reached.
    sqlite3_progress_handler(
        handle, 10000,
        [](void* token) -> int {
            return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
        },
        const_cast<std::stop_token*>(&stop));
    sqlite::exec(handle, "PRAGMA query_only = ON; PRAGMA mmap_size = 0; PRAGMA "
                         "cell_size_check = ON; PRAGMA trusted_schema = OFF;");
    return connection;
}

// The old file's tables must be plain tables of this program's present schema.
std::optional<std::string> schemaProblem(sqlite3* db) {
    // The tables are listed one by one here, so a table added to kChildren must be added here too,
    // or it would be read without this check.
    for (const Table* table :
         {&kSnapshots, &kEstimates, &kChildren[0], &kChildren[1], &kChildren[2], &kChildren[3]}) {
        sqlite::Statement statement(
            db, "SELECT type, sql FROM sqlite_master WHERE name = ? COLLATE NOCASE;");
        statement.bindText(1, table->name);
        // Views fail on the type. Virtual tables have the type "table" as well, but their SQL
        // begins with "CREATE VIRTUAL TABLE", so the second test turns them away.
        if (!statement.step() || statement.columnText(0) != "table" ||
            !statement.columnText(1).starts_with("CREATE TABLE")) {
            return fmt::format("it has no table {}", table->name);
        }
    }
    sqlite::Statement version(
        db, "SELECT value FROM schema_metadata WHERE key = 'snapshot_schema_version';");
    if (!version.step() || sqlite3_column_type(version.get(), 0) != SQLITE_TEXT ||
        snapshot_schema::parseVersionText(version.columnText(0)) !=
            snapshot_schema::kCurrentVersion) {
        return std::string("it was written in another format");
    }
    return std::nullopt;
}

// Gives "a, b, c" in the order of `columns`. copyTable uses the same list for reading and
// inserting, which keeps each value under its own column.
std::string columnList(std::span<const Column> columns) {
    std::string list;
    for (const auto& column : columns) {
        list += list.empty() ? "" : ", ";
        list += column.name;
    }
    return list;
}

// Whether column `index` of `row` holds what `column` may, within the week before `now`.
bool acceptable(sqlite3_stmt* row, int index, const Column& column, double now) {
    const int type = sqlite3_column_type(row, index);
    if (type == SQLITE_NULL) {
        return column.nullable;
    }
    if (column.kind == Kind::text) {
        return type == SQLITE_TEXT && sqlite3_column_bytes(row, index) <= kLongestText;
    }
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
        return false;
    }
    // Whole numbers must be stored as integers: a count of 3 passes, one stored as 3.0 does not.
    // The other number kinds take either form.
    const bool whole = type == SQLITE_INTEGER;
    const double value = sqlite3_column_double(row, index);
    const std::int64_t integer = sqlite3_column_int64(row, index);
    switch (column.kind) {
    case Kind::stamp:
        // With `now` at 1000000, stamps from 395200 to 1000000 pass. Later ones are refused too,
        // so no row from the future comes in.
        return std::isfinite(value) && value >= now - kWeekSeconds && value <= now;
    case Kind::measure:
        return std::isfinite(value) && value >= 0.0;
    case Kind::number:
        return std::isfinite(value);
    case Kind::percent:
        return std::isfinite(value) && value >= 0.0 && value <= 100.0;
    case Kind::count:
        return whole && integer >= 0;
    case Kind::integer:
        return whole;
    case Kind::flag:
        return whole && (integer == 0 || integer == 1);
    case Kind::text:
        break;
    }
    return false;
}

// Expects a value that acceptable has passed and does not check it again. SQLite's text pointer
// holds until the read statement steps on, and copyTable runs the insert before that.
void bindValue(sqlite::Statement& insert, int parameter, sqlite3_stmt* row, int index,
               const Column& column) {
    if (sqlite3_column_type(row, index) == SQLITE_NULL) {
        insert.bindNull(parameter);
        return;
    }
    switch (column.kind) {
    case Kind::text:
        insert.bindText(
            parameter,
            std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(row, index)),
                             static_cast<std::size_t>(sqlite3_column_bytes(row, index))));
        return;
    case Kind::count:
    case Kind::integer:
    case Kind::flag:
        insert.bindInt64(parameter, sqlite3_column_int64(row, index));
        return;
    default:
        insert.bindDouble(parameter, sqlite3_column_double(row, index));
        return;
    }
}

// Gives nullopt when the key is not there, which idOffset takes as the first run.
std::optional<std::int64_t> metadataValue(sqlite3* db, const std::string& key) {
    sqlite::Statement statement(db, "SELECT value FROM schema_metadata WHERE key = ?;");
    statement.bindText(1, key);
    if (!statement.step()) {
        return std::nullopt;
    }
    return snapshot_schema::parseVersionText(statement.columnText(0));
}

// What is added to an old id of `table` to give its id in the user's history. Fixed at the
// first run and kept in the history: ids above every id there when the import began, with the
// table's sequence moved past them, so rows the program writes meanwhile never take one, and a
// second run after an interruption gives each row the same id again.
std::int64_t idOffset(sqlite3* db, sqlite3* old, const Table& table) {
    const std::string key = fmt::format("import_{}_id_offset", table.name);
    // IMMEDIATE takes the write lock at once. No other connection can then add rows between
    // finding the highest id and moving the sequence past the reserved range.
    sqlite::Transaction transaction(db, "BEGIN IMMEDIATE TRANSACTION;");
    if (const auto kept = metadataValue(db, key)) {
        // Leaves the transaction without a commit, as nothing was written in it.
        return *kept;
    }
    std::int64_t highest = 0;
    {
        // The sequence also remembers ids whose rows were deleted, so the larger of it and the
        // highest id present is taken. coalesce is needed because max of two values is NULL when
        // either one is.
        sqlite::Statement statement(
            db, fmt::format("SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = "
                            "'{0}'), 0), coalesce((SELECT max(id) FROM {0}), 0));",
                            table.name));
        if (statement.step()) {
            highest = statement.columnInt64(0);
        }
    }
    std::int64_t oldHighest = 0;
    {
        sqlite::Statement statement(old, fmt::format("SELECT max(rowid) FROM {};", table.name));
        if (statement.step() && !statement.isNull(0)) {
            // copyTable refuses ids above the same bound, so every row it keeps falls within the
            // reserved range, and one forged huge id cannot push the sequence up without limit. An
            // empty table leaves this at 0.
            oldHighest = std::clamp<std::int64_t>(statement.columnInt64(0), 0, kLargestOldId);
        }
    }
    // With a highest id of 50 here and 200 in the old file, the offset is 50 and the sequence
    // moves to 250. Old rows 1 to 200 become 51 to 250, and the program's next own row gets 251.
    const std::int64_t offset = highest;
    const std::int64_t reserved = offset + oldHighest;
    {
        sqlite::Statement update(db, "UPDATE sqlite_sequence SET seq = ? WHERE name = ?;");
        update.bindInt64(1, reserved);
        update.bindText(2, table.name);
        update.stepDone();
    }
    // sqlite_sequence has no row for a table that never had an insert, and no unique key to build
    // an upsert on. So the update is tried first and a row is added when it changed nothing.
    if (sqlite3_changes(db) == 0) {
        sqlite::Statement insert(db, "INSERT INTO sqlite_sequence(name, seq) VALUES (?, ?);");
        insert.bindText(1, table.name);
        insert.bindInt64(2, reserved);
        insert.stepDone();
    }
    // Stored in the same transaction as the moved sequence: either both are there after an
    // interruption or neither is, and a later run never reserves a second range on top of a kept
    // one.
    sqlite::Statement keep(db, "INSERT INTO schema_metadata(key, value) VALUES (?, ?) ON "
                               "CONFLICT(key) DO UPDATE SET value = excluded.value;");
    keep.bindText(1, key);
    keep.bindText(2, fmt::format("{}", offset));
    keep.stepDone();
    transaction.commit();
    return offset;
}

struct Counts {
    std::int64_t taken = 0;
    std::int64_t skipped = 0;
};

// Copies the acceptable rows of one table, in batches. A parent table's rows keep their old id
// moved by `offset`; a child's first column, its snapshot id, is moved the same way. False when
// asked to stop.
bool copyTable(sqlite3* old, sqlite3* db, const Table& table, std::int64_t offset, double now,
               const std::stop_token& stop, int batchRows, Counts& counts) {
    const bool parent = table.parentCheck == nullptr;
    const int columns = static_cast<int>(table.columns.size());
    // A parent's rows are read with the rowid in front, so its columns start at index 1; a child's
    // own first column is the id, and its columns start at 0. `first` below carries this
    // difference.
    sqlite::Statement read(old, fmt::format("SELECT {}{} FROM {};", parent ? "rowid, " : "",
                                            columnList(table.columns), table.name));
    std::string parameters;
    for (int i = 1; i <= columns + (parent ? 1 : 0); ++i) {
        parameters += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
    }
    // IGNORE passes over rows that meet one already there under a unique key, as after a resumed
    // run. It does not cover foreign keys, whose breach would be an error, so a child is inserted
    // through a SELECT that yields no row when its parent is missing.
    sqlite::Statement insert(
        db, parent ? fmt::format("INSERT OR IGNORE INTO {}(id, {}) VALUES ({});", table.name,
                                 columnList(table.columns), parameters)
                   : fmt::format("INSERT OR IGNORE INTO {}({}) SELECT {} WHERE {};", table.name,
                                 columnList(table.columns), parameters, table.parentCheck));
    const int first = parent ? 1 : 0;
    bool more = true;
    while (more) {
        if (stop.stop_requested()) {
            return false;
        }
        // One transaction for each batch: the write lock is let go in between, so the program's
        // own writes get their turn, and a stop loses no more than the batch under way. Skipped
        // rows count towards the batch. `batchRows` must be at least 1, or no row would ever be
        // read.
        sqlite::Transaction transaction(db, "BEGIN IMMEDIATE TRANSACTION;");
        for (int n = 0; n < batchRows; ++n) {
            if (!read.step()) {
                more = false;
                break;
            }
            sqlite3_stmt* row = read.get();
            // The id (a parent's own, or a child's snapshot) comes first.
            const std::int64_t id = sqlite3_column_int64(row, 0);
            // The id is checked before `offset` is added, which keeps the sum from overflowing.
            // One bad column is enough to drop the whole row; no value is repaired.
            bool ok =
                sqlite3_column_type(row, 0) == SQLITE_INTEGER && id >= 1 && id <= kLargestOldId;
            for (int c = 0; ok && c < columns; ++c) {
                ok = acceptable(row, c + first, table.columns[static_cast<std::size_t>(c)], now);
            }
            if (!ok) {
                ++counts.skipped;
                continue;
            }
            insert.reset();
            insert.bindInt64(1, id + offset);
            // ?1 is already bound to the moved id. For a parent, column 0 goes from row index 1 to
            // ?2; for a child, column 0 is that id, so the loop starts at column 1, which goes
            // from row index 1 to ?2.
            for (int c = parent ? 0 : 1; c < columns; ++c) {
                bindValue(insert, c + 1 + first, row, c + first,
                          table.columns[static_cast<std::size_t>(c)]);
            }
            insert.stepDone();
            // No change means that the row was ignored or its parent is missing. In a resumed run,
            // rows ignored because they were brought in before therefore show up as skipped.
            if (sqlite3_changes(db) > 0) {
                ++counts.taken;
            } else {
                ++counts.skipped;
            }
        }
        transaction.commit();
    }
    return true;
}

// Opens the user's history for adding rows beside the program's own writes.
sqlite::Connection openHistory(const std::string& path) {
    std::string error;
    // The order matters: the file is prepared first, then the store is opened and closed again so
    // that the schema exists, and only then is the plain handle opened, which has no flag to
    // create a file.
    if (!SnapshotDatabaseLocation::preparePrivateDatabase(path, error)) {
        throw std::runtime_error(error);
    }
    // This program's own schema, as the store makes it.
    { SQLiteSnapshotStore store(path, SQLiteSnapshotStore::Mode::readWriteCreate); }
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    sqlite::Connection connection(handle);
    if (rc != SQLITE_OK) {
        throw SnapshotStoreError::sqlite(sqlite::errorMessage(handle), rc & 0xff);
    }
    // Waits up to 5000 ms for another writer's lock before a statement fails as busy. SQLite sets
    // foreign key checks for each connection, so they are turned on here as well.
    sqlite::exec(handle, "PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;");
    return connection;
}

} // namespace

// Has to be called before the program makes its new database, since a database found without a
// mark means alreadyHasHistory. It only decides and sets the mark; no row is read here.
SharedHistoryImport::Outcome SharedHistoryImport::begin(const std::string& oldDatabase,
                                                        const std::string& newDatabase) {
    const auto place = placeOf(newDatabase);
    if (!place) {
        return Outcome::nothingToImport;
    }
    struct stat st {};
    const bool oldPresent = ::lstat(oldDatabase.c_str(), &st) == 0;
    std::string error;
    const auto dir = place->folder.open(&error);
    if (!dir) {
        if (oldPresent) {
            RuntimeLog::warn(kImportComponent, "Not importing the earlier history: " + error);
        }
        return Outcome::failed;
    }
    // Checked before looking for a history: a run that was stopped has already made the new
    // database, and with the tests the other way round it would be taken for finished.
    if (exists(dir->get(), kMarkName)) {
        return Outcome::pending;
    }
    if (holdsHistory(dir->get(), place->name)) {
        return Outcome::alreadyHasHistory;
    }
    // `st` came from lstat, so a link in the old file's place is not a regular file here and
    // nothing is imported through it.
    if (!oldPresent || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return Outcome::nothingToImport;
    }
    // The descriptor is closed at once; the mark counts by being there, not by its content.
    if (!openSharedFileAt(dir->get(), std::string(kMarkName), O_WRONLY | O_CREAT | O_EXCL,
                          SharedDataFolder::fileMode, &error)) {
        RuntimeLog::warn(kImportComponent, "Not importing the earlier history: " + error);
        return Outcome::failed;
    }
    return Outcome::pending;
}

SharedHistoryImport::Outcome SharedHistoryImport::run(const std::string& oldDatabase,
                                                      const std::string& newDatabase, Date now,
                                                      std::stop_token stop, const Limits& limits) {
    const auto place = placeOf(newDatabase);
    if (!place) {
        return Outcome::nothingToImport;
    }
    std::string error;
    const auto dir = place->folder.open(&error);
    if (!dir) {
        RuntimeLog::warn(kImportComponent, "Not importing the earlier history: " + error);
        return Outcome::failed;
    }
    if (!exists(dir->get(), kMarkName)) {
        return Outcome::alreadyHasHistory;
    }
    // Used for each return from here on. Only a stopped import keeps its mark, so that a later run
    // goes on with it; success, refusal and failure all take the mark away. The copies go in every
    // case and are made anew by the next run.
    const auto finish = [&](Outcome outcome) {
        removeCopies(dir->get());
        if (outcome != Outcome::stopped) {
            (void)::unlinkat(dir->get(), std::string(kMarkName).c_str(), 0);
        }
        return outcome;
    };
    auto database = openOwnOldFile(oldDatabase);
    if (!database) {
        return finish(Outcome::nothingToImport);
    }
    auto measured = measureOld(std::move(*database), oldDatabase, dir->get(), limits);
    if (auto* refusal = std::get_if<Refusal>(&measured)) {
        RuntimeLog::warn(kImportComponent, fmt::format("Not importing the earlier history {}: {}.",
                                                       oldDatabase, refusal->reason));
        return finish(Outcome::refused);
    }
    auto& old = std::get<OldFiles>(measured);

    // SQLite reads a private copy: it would otherwise open the old path again, which whoever owns
    // the old folder could swap after the checks above.
    removeCopies(dir->get());
    const std::string copy(kCopyName);
    bool copied = copyInto(old.database.get(), old.databaseSize, dir->get(), copy, stop, error);
    if (copied && old.log) {
        copied = copyInto(old.log->get(), old.logSize, dir->get(), copy + "-wal", stop, error);
    }
    // Looked at before `copied`, because a stop also makes copyInto return false and must not be
    // logged as a failed copy.
    if (stop.stop_requested()) {
        return finish(Outcome::stopped);
    }
    if (!copied) {
        RuntimeLog::warn(kImportComponent, fmt::format("Could not copy the earlier history {}: {}",
                                                       oldDatabase, error));
        return finish(Outcome::failed);
    }

    // Snapshots are counted apart from the rows of the other tables for the log line at the end.
    Counts snapshots;
    Counts others;
    try {
        const auto source = openCopy(place->folder.filePath(copy), stop);
        if (const auto problem = schemaProblem(source.get())) {
            RuntimeLog::warn(
                kImportComponent,
                fmt::format("Not importing the earlier history {}: {}.", oldDatabase, *problem));
            return finish(Outcome::refused);
        }
        const auto history = openHistory(newDatabase);
        const double nowSeconds = now.unixSeconds();
        // One read of the whole copy: it stays as it was while the batches go in.
        sqlite::Transaction reading(source.get(), "BEGIN;");
        // Both offsets are fixed before the first row is copied. Taken later, the highest id would
        // already include rows brought in by this import.
        const std::int64_t snapshotOffset = idOffset(history.get(), source.get(), kSnapshots);
        const std::int64_t estimateOffset = idOffset(history.get(), source.get(), kEstimates);
        bool going = copyTable(source.get(), history.get(), kSnapshots, snapshotOffset, nowSeconds,
                               stop, limits.batchRows, snapshots);
        // Children take the snapshots' offset because their first column is a snapshot id: with an
        // offset of 50, snapshot 12 and its rows all get 62. Estimates have ids of their own and
        // so an offset of their own. Once `going` is false, the remaining tables are passed over.
        for (const auto& table : kChildren) {
            going = going && copyTable(source.get(), history.get(), table, snapshotOffset,
                                       nowSeconds, stop, limits.batchRows, others);
        }
        going = going && copyTable(source.get(), history.get(), kEstimates, estimateOffset,
                                   nowSeconds, stop, limits.batchRows, others);
        if (!going) {
            return finish(Outcome::stopped);
        }
    } catch (const std::exception& e) {
        // The progress handler's interruption reaches this place as an error like any other.
        // Asking the token tells it apart, so the mark stays and the import can go on later.
        if (stop.stop_requested()) {
            return finish(Outcome::stopped);
        }
        RuntimeLog::warn(
            kImportComponent,
            fmt::format("Could not import the earlier history {}: {}", oldDatabase, e.what()));
        return finish(Outcome::failed);
    }
    RuntimeLog::info(kImportComponent,
                     fmt::format("Imported {} snapshots and {} other rows of {} into {}; {} rows "
                                 "were skipped.",
                                 snapshots.taken, others.taken, oldDatabase, newDatabase,
                                 snapshots.skipped + others.skipped));
    return finish(Outcome::imported);
}

// Runs the import only when begin says one is due, whether newly marked or left from a stopped
// run; any other outcome of begin is returned as it is.
SharedHistoryImport::Outcome SharedHistoryImport::importOnce(const std::string& oldDatabase,
                                                             const std::string& newDatabase,
                                                             Date now, std::stop_token stop,
                                                             const Limits& limits) {
    const Outcome started = begin(oldDatabase, newDatabase);
    return started == Outcome::pending ? run(oldDatabase, newDatabase, now, stop, limits) : started;
}

} // namespace voltaro
