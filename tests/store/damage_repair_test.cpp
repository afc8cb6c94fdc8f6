// Damaged files: what a check finds and mends in place, and what is kept of one that cannot be
// mended.
#include "store/sqlite_snapshot_store.h"

#include "store_test_support.h"
#include "support/sqlite_damage.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <functional>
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

        // What can be read, one id at a time, of the damaged file, parents first; a file cut
        // short as far as it goes.
        std::map<std::string, std::vector<std::string>> expected;
        {
            RawDatabase raw(path);
            raw.exec("PRAGMA writable_schema = ON");
            std::map<std::string, std::set<std::string>> keys;
            for (const auto& table : kTables) {
                for (const auto& row : readableByID(raw, table, allIDs[table.name])) {
                    if (table.parent && keys[table.parent].count(row.parentKey) == 0) {
                        continue;
                    }
                    keys[table.name].insert(row.key);
                    expected[table.name].push_back(row.text);
                }
                std::sort(expected[table.name].begin(), expected[table.name].end());
            }
        }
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

} // namespace
} // namespace voltaro
