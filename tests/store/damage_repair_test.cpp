// Damaged files: what a check finds and mends in place, and what is kept of one that cannot be
// mended.
#include "store/sqlite_snapshot_store.h"

#include "store_test_support.h"
#include "support/hostile_history.h"
#include "support/sqlite_damage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

namespace voltaro {
namespace {

constexpr double kStart = 1700000000.0;
constexpr int kSnapshots = 501;
constexpr int kEstimates = 300;

using Mode = SQLiteSnapshotStore::Mode;
using testing::RawDatabase;
using testing::TemporaryFolder;
using testing::testOptions;

// Full snapshots ten seconds apart (two process rows, two flags, two hidden drains and a battery
// row each) and estimate records: every table spans several pages.
void seed(const std::string& path) {
    SQLiteSnapshotStore store(path, Mode::readWriteCreate, testOptions());
    std::vector<DrainSnapshot> snapshots;
    for (int i = 0; i < kSnapshots; ++i) {
        snapshots.push_back(testing::fullSnapshot(kStart + 10.0 * i));
    }
    store.insertGroup(snapshots);
    for (int i = 0; i < kEstimates; ++i) {
        EstimateTrackingEstimateInput estimate;
        estimate.estimatedAt = Date::fromUnixSeconds(kStart + 10.0 * i);
        estimate.horizonSeconds = 600;
        estimate.estimateSource = "drain";
        estimate.startingBatteryLevelPercent = 80.0;
        estimate.estimatedPowerW = 9.0;
        store.insert(estimate);
    }
}

// A seeded file to copy: seeding costs hundreds of synced commits.
const std::string& seededFile() {
    static TemporaryFolder folder;
    static const std::string path = [] {
        std::string file = folder.file("whole.sqlite");
        seed(file);
        return file;
    }();
    return path;
}

// A table's rows as text, with the key its children name it by and the key of its parent.
struct TableShape {
    const char* name;
    const char* key;
    const char* parent;
    const char* parentKey;
};

const TableShape kTables[] = {
    {"snapshots", "id", nullptr, nullptr},
    {"process_samples", "snapshot_id || '/' || pid || '/' || process_name", "snapshots",
     "snapshot_id"},
    {"process_source_flags", "''", "process_samples",
     "snapshot_id || '/' || pid || '/' || process_name"},
    {"hidden_drains", "''", "snapshots", "snapshot_id"},
    {"battery_status_samples", "''", "snapshots", "snapshot_id"},
    {"estimate_tracking", "''", nullptr, nullptr},
};

std::string rowTextSql(RawDatabase& raw, const std::string& table) {
    std::vector<std::string> columns;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw.get(), fmt::format("PRAGMA table_info({})", table).c_str(), -1, &stmt,
                       nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        columns.push_back(
            fmt::format("quote({})", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))));
    }
    sqlite3_finalize(stmt);
    return fmt::format("{}", fmt::join(columns, " || ',' || "));
}

struct Row {
    std::string text;
    std::string key;
    std::string parentKey;
};

// Each row read by itself, by its id; a row whose read fails is not readable.
std::vector<Row> readableByID(RawDatabase& raw, const TableShape& table,
                              const std::vector<std::int64_t>& ids) {
    const std::string sql =
        fmt::format("SELECT {}, {}, {} FROM {} WHERE rowid = ?", rowTextSql(raw, table.name),
                    table.key, table.parentKey ? table.parentKey : "''", table.name);
    std::vector<Row> rows;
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

std::vector<std::string> tableText(const std::string& path, const std::string& table) {
    RawDatabase raw(path);
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw.get(),
                       fmt::format("SELECT {} FROM {}", rowTextSql(raw, table), table).c_str(), -1,
                       &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<std::int64_t> ids(RawDatabase& raw, const std::string& table) {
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

std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What can be read, one id at a time, of a damaged file, parents first; a file cut short as far
// as it goes.
std::map<std::string, std::vector<std::string>>
readableRows(const std::string& path,
             const std::map<std::string, std::vector<std::int64_t>>& allIDs) {
    std::map<std::string, std::vector<std::string>> expected;
    RawDatabase raw(path);
    raw.exec("PRAGMA writable_schema = ON");
    std::map<std::string, std::set<std::string>> keys;
    for (const auto& table : kTables) {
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

// One leaf page of `table`: its last, which holds its highest ids, or one in the middle.
std::int64_t leafPage(const std::string& path, const char* table, bool last) {
    RawDatabase raw(path);
    const auto leaves = raw.integer(
        fmt::format("SELECT COUNT(*) FROM dbstat WHERE name = '{}' AND pagetype = 'leaf'", table));
    if (leaves < (last ? 2 : 3)) {
        throw std::runtime_error(fmt::format("{} spans only {} leaves", table, leaves));
    }
    return raw.integer(fmt::format("SELECT pageno FROM dbstat WHERE name = '{}' AND pagetype = "
                                   "'leaf' ORDER BY path LIMIT 1 OFFSET {}",
                                   table, last ? leaves - 1 : leaves / 2));
}

// The file as a crash or a full disk leaves it: only its first `share` written.
void cutTo(const std::string& path, double share) {
    testing::withConnection(
        path, [](sqlite3* db) { testing::execOn(db, "PRAGMA wal_checkpoint(TRUNCATE)"); });
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path,
                                 static_cast<std::uintmax_t>(static_cast<double>(size) * share));
}

struct Damage {
    std::string name;
    std::function<void(const std::string&)> apply;
    // The table that loses some of its rows, but not all; none when every row still reads.
    const char* losing;
};

std::vector<Damage> damages() {
    std::vector<Damage> result;
    // One bad leaf page of one table (in the middle of it, or its last) used to lose the whole
    // table, and with the snapshots every child row.
    for (const TableShape& table : kTables) {
        for (const bool last : {false, true}) {
            result.push_back({fmt::format("{}, {} leaf", table.name, last ? "last" : "a middle"),
                              [name = table.name, last](const std::string& path) {
                                  testing::overwritePage(path, leafPage(path, name, last));
                              },
                              table.name});
        }
    }
    // The version record (page 2) used to make every snapshot table look foreign.
    result.push_back({"a bad page 2",
                      [](const std::string& path) {
                          {
                              RawDatabase raw(path);
                              ASSERT_EQ(raw.integer("SELECT rootpage FROM sqlite_master WHERE "
                                                    "name = 'schema_metadata'"),
                                        2);
                          }
                          testing::overwritePage(path, 2);
                      },
                      nullptr});
    // The last pages of the process rows and of both their indexes: the rows' own reads are
    // left to find where they end (the snapshots' sequence, half as high, once stood in).
    result.push_back({"process_samples and its indexes, last leaves",
                      [](const std::string& path) {
                          for (const char* tree :
                               {"process_samples", "sqlite_autoindex_process_samples_1",
                                "idx_process_samples_snapshot"}) {
                              testing::overwritePage(path, leafPage(path, tree, true));
                          }
                      },
                      "process_samples"});
    // A file shorter than its header says used to be refused whole. Cut at 90 %, the hidden
    // drains' last page is cut inside and reads as zeros.
    for (const double share : {0.6, 0.9}) {
        result.push_back({fmt::format("cut to {:.0f} %", share * 100),
                          [share](const std::string& path) { cutTo(path, share); }, "snapshots"});
    }
    return result;
}

// Whatever the damage, the new file holds exactly the rows that can still be read by their id,
// each with its parent.
TEST(DamageRepairTest, EveryRowThatReadsByItsIdIsKept) {
    for (const Damage& damage : damages()) {
        SCOPED_TRACE(damage.name);
        TemporaryFolder tmp;
        const std::string path = tmp.file("damaged.sqlite");
        std::filesystem::copy_file(seededFile(), path);
        std::map<std::string, std::vector<std::int64_t>> allIDs;
        {
            RawDatabase raw(path);
            for (const auto& table : kTables) {
                allIDs[table.name] = ids(raw, table.name);
            }
        }
        damage.apply(path);
        if (HasFatalFailure()) {
            return;
        }

        auto expected = readableRows(path, allIDs);
        for (const auto& table : kTables) {
            if (damage.losing == nullptr) {
                EXPECT_EQ(expected[table.name].size(), allIDs[table.name].size()) << table.name;
            }
        }
        if (damage.losing != nullptr) {
            // The damage took rows, and not all of them.
            EXPECT_LT(expected[damage.losing].size(), allIDs[damage.losing].size());
            EXPECT_GT(expected[damage.losing].size(), 0u);
        }

        const std::string before = contentsOf(path);
        const std::string fresh = tmp.file("new.sqlite");
        std::int64_t kept = 0;
        {
            SQLiteSnapshotStore store(fresh, Mode::readWriteCreate, testOptions());
            kept = store.copyReadableRowsFrom(path).snapshots;
        }
        // The damaged file stays as it was set aside.
        EXPECT_TRUE(contentsOf(path) == before);
        EXPECT_EQ(kept, static_cast<std::int64_t>(expected["snapshots"].size()));
        for (const auto& table : kTables) {
            SCOPED_TRACE(table.name);
            EXPECT_EQ(tableText(fresh, table.name), expected[table.name]);
        }
    }
}

// The check reads every index against its table. An index naming deleted rows passed the quick
// check while every window read failed; it is rebuilt in place and nothing is set aside. A bad
// table page cannot be mended so.
TEST(DamageRepairTest, TheCheckMendsWhatOnlyIndexesGotWrong) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        SQLiteSnapshotStore::Condition condition;
        std::size_t readable;
    };
    const std::vector<Case> cases = {
        {"whole", [](const std::string&) {}, SQLiteSnapshotStore::Condition::whole, 501},
        {"an index naming deleted rows",
         [](const std::string& path) {
             testing::leaveStaleIndex(path, "idx_snapshots_timestamp", "snapshots", "id % 3 = 0");
         },
         SQLiteSnapshotStore::Condition::indexesRebuilt, 334},
        {"a bad page of the snapshots",
         [](const std::string& path) {
             std::int64_t page = 0;
             {
                 RawDatabase raw(path);
                 page = raw.integer("SELECT pageno FROM dbstat WHERE name = 'snapshots' AND "
                                    "pagetype = 'leaf' ORDER BY path LIMIT 1 OFFSET 2");
             }
             testing::overwritePage(path, page);
         },
         SQLiteSnapshotStore::Condition::damaged, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder tmp;
        const std::string path = tmp.file("h.sqlite");
        std::filesystem::copy_file(seededFile(), path);
        c.damage(path);
        if (c.condition == SQLiteSnapshotStore::Condition::indexesRebuilt) {
            RawDatabase raw(path);
            ASSERT_EQ(raw.text("PRAGMA quick_check"), "ok");
        }
        SQLiteSnapshotStore store(path, Mode::readWriteCreate, testOptions());
        if (c.condition != SQLiteSnapshotStore::Condition::whole) {
            EXPECT_THROW(store.fetchWindowSnapshots(7 * 86400.0, 10000, std::nullopt),
                         SnapshotStoreError);
        }
        EXPECT_EQ(store.checkAndRepair(), c.condition);
        if (c.condition == SQLiteSnapshotStore::Condition::damaged) {
            continue;
        }
        EXPECT_EQ(store.checkAndRepair(), SQLiteSnapshotStore::Condition::whole);
        EXPECT_EQ(store.fetchWindowSnapshots(7 * 86400.0, 10000, std::nullopt).size(), c.readable);
    }
}

// The set-aside file and its companions, byte for byte (none for a companion that is not there).
std::map<std::string, std::optional<std::string>> setAsideBytes(const std::string& path) {
    std::map<std::string, std::optional<std::string>> bytes;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path + suffix;
        bytes[suffix] = testing::exists(file) ? std::optional(contentsOf(file)) : std::nullopt;
    }
    return bytes;
}

void copyWithCompanions(const std::string& from, const std::string& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(to + suffix);
        if (testing::exists(from + suffix)) {
            std::filesystem::copy_file(from + suffix, to + suffix);
        }
    }
}

// Twenty more snapshots with their battery rows, committed only to the log: the file is left as
// a running program leaves it, main file, log and shared memory side by side.
void addRowsOnlyInTheLog(const std::string& path) {
    const std::string live = path + ".live";
    std::filesystem::copy_file(path, live);
    testing::withConnection(live, [&](sqlite3* db) {
        testing::execOn(db, "PRAGMA wal_autocheckpoint = 0;"
                            "CREATE TEMP TABLE s AS SELECT * FROM snapshots WHERE id <= 20;"
                            "CREATE TEMP TABLE b AS SELECT * FROM battery_status_samples "
                            "WHERE snapshot_id <= 20;"
                            "UPDATE s SET id = id + 100000, timestamp = timestamp + 100000;"
                            "UPDATE b SET snapshot_id = snapshot_id + 100000;"
                            "INSERT INTO snapshots SELECT * FROM s;"
                            "INSERT INTO battery_status_samples SELECT * FROM b;");
        ASSERT_GT(std::filesystem::file_size(live + "-wal"), 0u);
        copyWithCompanions(live, path);
    });
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(live + suffix);
    }
}

// Runs the reading, asking it to stop should it still run after a minute (far beyond its
// budget): one that does not end fails here instead of hanging the suite.
SQLiteSnapshotStore::Salvage salvageBounded(SQLiteSnapshotStore& store, const std::string& path,
                                            bool& ended) {
    std::atomic<bool> stop = false;
    auto reading = std::async(std::launch::async, [&] {
        return store.copyReadableRowsFrom(path, [&] { return stop.load(); });
    });
    ended = reading.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    stop = true;
    return reading.get();
}

// Files made to be hard to read, or damaged where no read says where the rows end. Each reading
// ends within its budget (bounded here far above it, only to catch one that does not end), keeps
// every row of the other tables that reads by its id, and leaves the set-aside file, its log and
// its shared memory as they were.
TEST(DamageRepairTest, AHostileFileIsReadWithinItsBudgetAndLeftAsItWas) {
    struct Case {
        const char* name;
        // Damage that changes which rows read; taken into what is expected.
        std::function<void(const std::string&)> damage;
        // What makes the file hostile to read; the rows stay as they were.
        std::function<void(const std::string&)> hostile;
        // The table that is not this program's (or not there), left in the set-aside file.
        const char* left;
        // Whether the reading runs out of its time on the snapshots.
        bool snapshotsCutShort;
    };
    const auto none = [](const std::string&) {};
    const std::vector<Case> cases = {
        {"the sequence at the largest id and the last two snapshot leaves spoilt",
         testing::spoilLastSnapshotLeaves, testing::raiseSnapshotSequenceToTheTop, nullptr, true},
        {"the version table replaced by an endless recursive view", none,
         [](const std::string& path) {
             testing::withConnection(path, [](sqlite3* db) {
                 testing::execOn(db, "DROP TABLE schema_metadata;"
                                     "CREATE VIEW schema_metadata(key, value) AS "
                                     "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                     "FROM n) SELECT 'snapshot_schema_version', x FROM n;");
             });
         },
         nullptr, false},
        {"a generated column of megabyte blobs", none,
         [](const std::string& path) {
             testing::withConnection(path, [](sqlite3* db) {
                 testing::execOn(
                     db, "ALTER TABLE hidden_drains RENAME TO old_drains;"
                         "CREATE TABLE hidden_drains (snapshot_id INTEGER NOT NULL, kind TEXT NOT "
                         "NULL, identifier TEXT GENERATED ALWAYS AS (zeroblob(1000000)) VIRTUAL, "
                         "drain_w REAL NOT NULL, PRIMARY KEY (snapshot_id, kind));"
                         "INSERT INTO hidden_drains(snapshot_id, kind, drain_w) "
                         "SELECT snapshot_id, kind, drain_w FROM old_drains;"
                         "DROP TABLE old_drains;");
             });
         },
         "hidden_drains", false},
        {"100,000 views", none,
         [](const std::string& path) {
             testing::withConnection(path, [](sqlite3* db) {
                 testing::execOn(
                     db, "PRAGMA writable_schema = ON; BEGIN;"
                         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x "
                         "< 100000) INSERT INTO sqlite_master(type, name, tbl_name, rootpage, "
                         "sql) SELECT 'view', 'v' || x, 'v' || x, 0, 'CREATE VIEW v' || x || "
                         "' AS SELECT * FROM snapshots' FROM n;"
                         "COMMIT; PRAGMA writable_schema = OFF;");
             });
         },
         nullptr, false},
        {"a table missing", none,
         [](const std::string& path) {
             testing::withConnection(path, [](sqlite3* db) {
                 testing::execOn(db, "DROP TABLE process_source_flags;");
             });
         },
         "process_source_flags", false},
        {"rows only in its log, and a bad estimate page",
         [](const std::string& path) {
             testing::overwritePage(path, leafPage(path, "estimate_tracking", false));
             addRowsOnlyInTheLog(path);
         },
         none, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder tmp;
        const std::string path = tmp.file("h.sqlite.damaged-2026-01-01-000000");
        std::filesystem::copy_file(seededFile(), path);
        std::map<std::string, std::vector<std::int64_t>> allIDs;
        {
            RawDatabase raw(path);
            for (const auto& table : kTables) {
                allIDs[table.name] = ids(raw, table.name);
            }
        }
        c.damage(path);
        if (HasFatalFailure()) {
            return;
        }
        // What reads is taken from a copy: opening the file itself would write its companions.
        const std::string looked = tmp.file("looked.sqlite");
        copyWithCompanions(path, looked);
        {
            RawDatabase raw(looked);
            raw.exec("PRAGMA writable_schema = ON");
            for (const auto& table : kTables) {
                auto& known = allIDs[table.name];
                const auto more = ids(raw, table.name);
                known.insert(known.end(), more.begin(), more.end());
                std::sort(known.begin(), known.end());
                known.erase(std::unique(known.begin(), known.end()), known.end());
            }
        }
        auto expected = readableRows(looked, allIDs);
        if (c.left != nullptr) {
            expected[c.left].clear();
        }
        c.hostile(path);
        const auto before = setAsideBytes(path);

        const std::string fresh = tmp.file("h.sqlite");
        SQLiteSnapshotStore::Salvage kept;
        {
            // Each table after the hostile one is given time enough to be read whole on a
            // loaded machine with sanitizers; the hostile one still runs out of its share.
            auto options = testOptions();
            options.salvageTime = std::chrono::seconds(10);
            options.salvageTableReserve = std::chrono::milliseconds(1500);
            SQLiteSnapshotStore store(fresh, Mode::readWriteCreate, options);
            bool ended = false;
            kept = salvageBounded(store, path, ended);
            EXPECT_TRUE(ended);
        }

        EXPECT_TRUE(setAsideBytes(path) == before);
        // Nothing of the reading's own is left beside it.
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.rfind("h.sqlite", 0) == 0 || name.rfind("looked.sqlite", 0) == 0)
                << name;
        }
        for (const auto& table : kTables) {
            SCOPED_TRACE(table.name);
            EXPECT_EQ(tableText(fresh, table.name), expected[table.name]);
        }
        EXPECT_EQ(kept.snapshots, static_cast<std::int64_t>(expected["snapshots"].size()));
        // What the time did not reach is said, and only that.
        EXPECT_EQ(!kept.notReached.empty(), c.snapshotsCutShort)
            << fmt::format("{}", fmt::join(kept.notReached, ", "));
        if (c.snapshotsCutShort && !kept.notReached.empty()) {
            EXPECT_EQ(kept.notReached.front().rfind("snapshots from id ", 0), 0u);
        }
    }
}

// A stop asked for ends the reading before it copies anything: every table is named as not
// reached, and nothing of the reading's own is left beside the file.
TEST(DamageRepairTest, AStopEndsTheReadingAndNamesWhatItLeft) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("h.sqlite.damaged-2026-01-01-000000");
    testing::makeRunawayHistory(path, kStart);
    const auto before = setAsideBytes(path);
    SQLiteSnapshotStore store(tmp.file("h.sqlite"), Mode::readWriteCreate, testOptions());
    const auto kept = store.copyReadableRowsFrom(path, [] { return true; });
    EXPECT_EQ(kept.snapshots, 0);
    std::vector<std::string> names;
    for (const auto& table : kTables) {
        names.emplace_back(table.name);
    }
    EXPECT_EQ(kept.notReached, names);
    EXPECT_TRUE(setAsideBytes(path) == before);
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("h.sqlite", 0), 0u) << entry.path();
    }
}

// A reading ended by a kill leaves its private copy behind; the next reading removes it, and
// nothing else of the folder.
TEST(DamageRepairTest, ACopyLeftByAnEndedReadingIsRemovedByTheNext) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("h.sqlite.damaged-2026-01-01-000000");
    testing::makeRunawayHistory(path, kStart);
    const std::string left = tmp.file(".h.sqlite.damaged-2026-01-01-000000.reading-AbC123");
    for (const char* suffix : {"", "-wal"}) {
        std::ofstream(left + suffix) << "left";
    }
    std::ofstream(tmp.file(".other.reading-AbC123")) << "kept";
    SQLiteSnapshotStore store(tmp.file("h.sqlite"), Mode::readWriteCreate, testOptions());
    (void)store.copyReadableRowsFrom(path, [] { return true; });
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_FALSE(std::filesystem::exists(left + "-wal"));
    EXPECT_TRUE(std::filesystem::exists(tmp.file(".other.reading-AbC123")));
}

} // namespace
} // namespace voltaro
