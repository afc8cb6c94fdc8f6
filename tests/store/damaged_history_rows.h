#pragma once

// Damaged histories for the salvage's tests, and what can be read of them one row at a time:
// the rows a salvage must keep.

#include "store_test_support.h"
#include "support/sqlite_damage.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace voltaro::testing {

inline constexpr double kSeedStart = 1700000000.0;
inline constexpr int kSeedSnapshots = 501;
inline constexpr int kSeedEstimates = 300;

// Full snapshots ten seconds apart (two process rows, two flags, two hidden drains and a battery
// row each) and estimate records: every table spans several pages.
inline void seedHistory(const std::string& path, int snapshotCount = kSeedSnapshots,
                        int pageSize = 0) {
    if (pageSize != 0) {
        std::ofstream(path, std::ios::app).flush();
        withConnection(path, [&](sqlite3* db) {
            execOn(db, fmt::format("PRAGMA page_size = {}; VACUUM;", pageSize));
        });
    }
    SQLiteSnapshotStore store(path, SQLiteSnapshotStore::Mode::readWriteCreate, testOptions());
    std::vector<DrainSnapshot> snapshots;
    for (int i = 0; i < snapshotCount; ++i) {
        snapshots.push_back(fullSnapshot(kSeedStart + 10.0 * i));
    }
    store.insertGroup(snapshots);
    // The estimates as the store writes them, in one transaction rather than hundreds.
    withConnection(path, [](sqlite3* db) {
        execOn(db, fmt::format("INSERT INTO estimate_tracking(estimate_timestamp, "
                               "horizon_seconds, estimate_source, on_battery, "
                               "start_battery_percent, estimated_power_w, evaluation_status) "
                               "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n "
                               "WHERE x < {}) SELECT {} + 10.0 * x, 600, 'drain', 0, 80.0, 9.0, "
                               "'pending' FROM n;",
                               kSeedEstimates - 1, kSeedStart));
    });
}

// A seeded file to copy: seeding costs hundreds of synced commits.
inline const std::string& seededFile() {
    static TemporaryFolder folder;
    static const std::string path = [] {
        std::string file = folder.file("whole.sqlite");
        seedHistory(file);
        withConnection(file, [](sqlite3* db) { execOn(db, "PRAGMA wal_checkpoint(TRUNCATE)"); });
        return file;
    }();
    return path;
}

// The same with pages of 512 bytes: the snapshots' tree has interior pages below its root.
inline const std::string& smallPageFile() {
    static TemporaryFolder folder;
    static const std::string path = [] {
        std::string file = folder.file("small-pages.sqlite");
        seedHistory(file, kSeedSnapshots, 512);
        withConnection(file, [](sqlite3* db) { execOn(db, "PRAGMA wal_checkpoint(TRUNCATE)"); });
        return file;
    }();
    return path;
}

// A table's rows as text, the key its children name it by, and the key of its parent. The
// text does not depend on the ids a salvage gives: a snapshot's and an estimate's own id are
// left out, and a child names its snapshot by the snapshot's time.
struct TableShape {
    const char* name;
    const char* key;
    const char* parent;
    const char* parentKey;
};

inline constexpr const char* kParentTime =
    "(SELECT quote(p.timestamp) FROM snapshots AS p WHERE p.id = t.snapshot_id)";

inline const std::vector<TableShape>& historyTables() {
    static const std::string processKey = fmt::format("{} || '/' || t.pid || '/' || "
                                                      "t.process_name",
                                                      kParentTime);
    static const std::vector<TableShape> tables = {
        {"snapshots", "quote(t.timestamp)", nullptr, nullptr},
        {"process_samples", processKey.c_str(), "snapshots", kParentTime},
        {"process_source_flags", "''", "process_samples", processKey.c_str()},
        {"hidden_drains", "''", "snapshots", kParentTime},
        {"battery_status_samples", "''", "snapshots", kParentTime},
        {"estimate_tracking", "''", nullptr, nullptr},
    };
    return tables;
}

inline std::string rowTextSql(RawDatabase& raw, const std::string& table) {
    std::vector<std::string> columns;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw.get(), fmt::format("PRAGMA table_info({})", table).c_str(), -1, &stmt,
                       nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const std::string column = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        if (column == "id") {
            continue;
        }
        columns.push_back(column == "snapshot_id" ? std::string(kParentTime)
                                                  : fmt::format("quote(t.{})", column));
    }
    sqlite3_finalize(stmt);
    return fmt::format("{}", fmt::join(columns, " || ',' || "));
}

struct RowText {
    std::string text;
    std::string key;
    std::string parentKey;
};

// Each row read by itself, by its id; a row whose read fails is not readable.
inline std::vector<RowText> readableByID(RawDatabase& raw, const TableShape& table,
                                         const std::vector<std::int64_t>& ids) {
    const std::string sql =
        fmt::format("SELECT {}, {}, {} FROM {} AS t WHERE t.rowid = ?", rowTextSql(raw, table.name),
                    table.key, table.parentKey ? table.parentKey : "''", table.name);
    std::vector<RowText> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(raw.get()));
    }
    for (const auto id : ids) {
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, id);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto column = [&](int i) {
                const auto* text = sqlite3_column_text(stmt, i);
                return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
            };
            rows.push_back({column(0), column(1), column(2)});
        }
    }
    sqlite3_finalize(stmt);
    return rows;
}

inline std::vector<std::int64_t> rowIDs(RawDatabase& raw, const std::string& table) {
    std::vector<std::int64_t> result;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw.get(), fmt::format("SELECT rowid FROM {}", table).c_str(), -1, &stmt,
                       nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        result.push_back(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return result;
}

using TableIDs = std::map<std::string, std::vector<std::int64_t>>;
using TableRows = std::map<std::string, std::vector<std::string>>;

// Every row id of every table of a whole file, to ask for one at a time once it is damaged.
inline TableIDs idsOf(const std::string& path) {
    TableIDs result;
    RawDatabase raw(path);
    for (const auto& table : historyTables()) {
        result[table.name] = rowIDs(raw, table.name);
    }
    return result;
}

// What can be read, one id at a time, of a damaged file, parents first; a file cut short as far
// as it goes. Child rows count only with their parent.
inline TableRows readableRows(const std::string& path, const TableIDs& allIDs) {
    TableRows expected;
    RawDatabase raw(path);
    raw.exec("PRAGMA writable_schema = ON");
    std::map<std::string, std::set<std::string>> keys;
    for (const auto& table : historyTables()) {
        for (const auto& row : readableByID(raw, table, allIDs.at(table.name))) {
            if (table.parent && keys[table.parent].count(row.parentKey) == 0) {
                continue;
            }
            keys[table.name].insert(row.key);
            expected[table.name].push_back(row.text);
        }
        std::sort(expected[table.name].begin(), expected[table.name].end());
    }
    return expected;
}

// Every row of a table of a whole file, as readableRows() gives them.
inline std::vector<std::string> tableText(const std::string& path, const std::string& table) {
    RawDatabase raw(path);
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw.get(),
                       fmt::format("SELECT {} FROM {} AS t", rowTextSql(raw, table), table).c_str(),
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The rows one list has and the other lacks, at most a few of each: empty when they agree.
inline std::string rowDifference(const std::vector<std::string>& kept,
                                 const std::vector<std::string>& expected) {
    std::vector<std::string> lost;
    std::vector<std::string> extra;
    std::set_difference(expected.begin(), expected.end(), kept.begin(), kept.end(),
                        std::back_inserter(lost));
    std::set_difference(kept.begin(), kept.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    if (lost.empty() && extra.empty()) {
        return {};
    }
    const auto some = [](const std::vector<std::string>& rows) {
        return fmt::format(
            "{}", fmt::join(rows.begin(),
                            rows.begin() +
                                static_cast<std::ptrdiff_t>(std::min<std::size_t>(rows.size(), 3)),
                            " | "));
    };
    return fmt::format("{} of {} kept; {} lost ({}), {} not expected ({})", kept.size(),
                       expected.size(), lost.size(), some(lost), extra.size(), some(extra));
}

inline std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One leaf page of `tree`: its last, which holds its highest ids, or one in the middle.
inline std::int64_t leafPage(const std::string& path, const char* tree, bool last) {
    RawDatabase raw(path);
    const auto leaves = raw.integer(
        fmt::format("SELECT COUNT(*) FROM dbstat WHERE name = '{}' AND pagetype = 'leaf'", tree));
    if (leaves < (last ? 2 : 3)) {
        throw std::runtime_error(fmt::format("{} spans only {} leaves", tree, leaves));
    }
    return raw.integer(fmt::format("SELECT pageno FROM dbstat WHERE name = '{}' AND pagetype = "
                                   "'leaf' ORDER BY path LIMIT 1 OFFSET {}",
                                   tree, last ? leaves - 1 : leaves / 2));
}

// The file as a crash or a full disk leaves it: only its first `share` written.
inline void cutTo(const std::string& path, double share) {
    withConnection(path, [](sqlite3* db) { execOn(db, "PRAGMA wal_checkpoint(TRUNCATE)"); });
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path,
                                 static_cast<std::uintmax_t>(static_cast<double>(size) * share));
}

// A file's bytes as a digest of its size and of each stretch it holds data in (a sparse
// file's holes are not read), or none when it is not there.
inline std::optional<std::string> fileDigest(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    ::fstat(fd, &st);
    std::string digest = std::to_string(st.st_size);
    std::vector<char> buffer(1 << 16);
    for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < st.st_size;) {
        const off_t end = ::lseek(fd, at, SEEK_HOLE);
        std::size_t hash = 0;
        for (off_t done = at; done < end;) {
            const ssize_t got = ::pread(fd, buffer.data(),
                                        static_cast<std::size_t>(std::min<off_t>(
                                            end - done, static_cast<off_t>(buffer.size()))),
                                        done);
            if (got <= 0) {
                break;
            }
            hash = hash * 31 + std::hash<std::string_view>()(
                                   std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            done += got;
        }
        digest += fmt::format(" {}-{}:{}", at, end, hash);
        at = ::lseek(fd, end, SEEK_DATA);
    }
    ::close(fd);
    return digest;
}

// The set-aside file and its companions, byte for byte (none for a companion that is not there).
inline std::map<std::string, std::optional<std::string>> setAsideBytes(const std::string& path) {
    std::map<std::string, std::optional<std::string>> bytes;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        bytes[suffix] = fileDigest(path + suffix);
    }
    return bytes;
}

// A copy that keeps a sparse file's holes.
inline void copySparse(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) {
        throw std::runtime_error("cannot copy " + from);
    }
    struct stat st {};
    ::fstat(in, &st);
    std::vector<char> buffer(1 << 16);
    for (off_t at = ::lseek(in, 0, SEEK_DATA); at >= 0 && at < st.st_size;) {
        const off_t end = ::lseek(in, at, SEEK_HOLE);
        for (off_t done = at; done < end;) {
            const ssize_t got = ::pread(in, buffer.data(),
                                        static_cast<std::size_t>(std::min<off_t>(
                                            end - done, static_cast<off_t>(buffer.size()))),
                                        done);
            if (got <= 0 ||
                ::pwrite(out, buffer.data(), static_cast<std::size_t>(got), done) != got) {
                throw std::runtime_error("cannot copy " + from);
            }
            done += got;
        }
        at = ::lseek(in, end, SEEK_DATA);
    }
    if (::ftruncate(out, st.st_size) != 0) {
        throw std::runtime_error("cannot copy " + from);
    }
    ::close(in);
    ::close(out);
}

inline void copyWithCompanions(const std::string& from, const std::string& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(to + suffix);
        if (exists(from + suffix)) {
            copySparse(from + suffix, to + suffix);
        }
    }
}

// The rows of a damaged file that read one at a time, taken from a copy (opening the file
// itself would write its companions). `known` holds the ids of the whole file; ids only the
// damaged file's log holds are added.
inline TableRows readableRowsOfCopy(const std::string& path, const std::string& scratch,
                                    TableIDs known) {
    copyWithCompanions(path, scratch);
    {
        RawDatabase raw(scratch);
        raw.exec("PRAGMA writable_schema = ON");
        for (const auto& table : historyTables()) {
            auto& ids = known[table.name];
            const auto more = rowIDs(raw, table.name);
            ids.insert(ids.end(), more.begin(), more.end());
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        }
    }
    auto rows = readableRows(scratch, known);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(scratch + suffix);
    }
    return rows;
}

} // namespace voltaro::testing
