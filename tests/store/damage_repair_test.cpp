// Damaged files: what a check finds and mends in place, and what is kept of one that cannot be
// mended.
#include "store/sqlite_snapshot_store.h"

#include "damaged_history_rows.h"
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
#include <map>
#include <stdexcept>

namespace voltaro {
namespace {

using Mode = SQLiteSnapshotStore::Mode;
using testing::historyTables;
using testing::leafPage;
using testing::RawDatabase;
using testing::seededFile;
using testing::TemporaryFolder;
using testing::testOptions;

struct Damage {
    std::string name;
    std::function<void(const std::string&)> apply;
    // The table that loses some of its rows, but not all; none when every row still reads.
    const char* losing;
    // The whole file the damage is done to.
    const std::string& (*base)() = seededFile;
};

std::vector<Damage> damages() {
    std::vector<Damage> result;
    // One bad leaf page of one table (in the middle of it, or its last) used to lose the whole
    // table, and with the snapshots every child row.
    for (const auto& table : historyTables()) {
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
    // left to find where they end.
    result.push_back({"process_samples and its indexes, last leaves",
                      [](const std::string& path) {
                          for (const char* tree :
                               {"process_samples", "sqlite_autoindex_process_samples_1",
                                "idx_process_samples_snapshot"}) {
                              testing::overwritePage(path, leafPage(path, tree, true));
                          }
                      },
                      "process_samples"});
    // An interior page of the snapshots: every row below it is out of reach.
    result.push_back({"snapshots, an interior page",
                      [](const std::string& path) {
                          std::int64_t page = 0;
                          {
                              RawDatabase raw(path);
                              page = raw.integer("SELECT pageno FROM dbstat WHERE name = "
                                                 "'snapshots' AND pagetype = 'internal' AND "
                                                 "path != '/' ORDER BY path LIMIT 1");
                          }
                          ASSERT_GT(page, 0);
                          testing::overwritePage(path, page);
                      },
                      "snapshots", testing::smallPageFile});
    return result;
}

// Whatever the damage, the new file holds exactly the rows that can still be read by their id,
// each with its parent.
TEST(DamageRepairTest, EveryRowThatReadsByItsIdIsKept) {
    for (const Damage& damage : damages()) {
        SCOPED_TRACE(damage.name);
        TemporaryFolder tmp;
        const std::string path = tmp.file("damaged.sqlite");
        std::filesystem::copy_file(damage.base(), path);
        const auto allIDs = testing::idsOf(path);
        damage.apply(path);
        if (HasFatalFailure()) {
            return;
        }

        auto expected = testing::readableRows(path, allIDs);
        for (const auto& table : historyTables()) {
            if (damage.losing == nullptr) {
                EXPECT_EQ(expected[table.name].size(), allIDs.at(table.name).size()) << table.name;
            }
        }
        if (damage.losing != nullptr) {
            // The damage took rows, and not all of them.
            EXPECT_LT(expected[damage.losing].size(), allIDs.at(damage.losing).size());
            EXPECT_GT(expected[damage.losing].size(), 0u);
        }

        const std::string before = testing::contentsOf(path);
        const std::string fresh = tmp.file("new.sqlite");
        SQLiteSnapshotStore::Salvage kept;
        {
            SQLiteSnapshotStore store(fresh, Mode::readWriteCreate, testOptions());
            kept = store.copyReadableRowsFrom(path);
            EXPECT_FALSE(store.pendingSalvage().has_value());
        }
        EXPECT_TRUE(kept.finished) << kept.problem;
        // The damaged file stays as it was set aside.
        EXPECT_TRUE(testing::contentsOf(path) == before);
        EXPECT_EQ(kept.snapshots, static_cast<std::int64_t>(expected["snapshots"].size()));
        EXPECT_EQ(kept.unreadable.empty(), damage.losing == nullptr)
            << fmt::format("{}", fmt::join(kept.unreadable, ", "));
        for (const auto& table : historyTables()) {
            SCOPED_TRACE(table.name);
            EXPECT_EQ(
                testing::rowDifference(testing::tableText(fresh, table.name), expected[table.name]),
                "");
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
        testing::copyWithCompanions(live, path);
    });
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(live + suffix);
    }
}

// Runs the reading, asking it to stop should it still run after a minute (far beyond what it
// takes): one that does not end fails here instead of hanging the suite.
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
// ends in a number of reads bounded by the file's pages, not by the span of its ids or the size
// of its table list; keeps every row of the other tables that reads by its id; and leaves the
// set-aside file, its log and its shared memory as they were.
TEST(DamageRepairTest, AHostileFileIsReadInBoundedReadsAndLeftAsItWas) {
    struct Case {
        const char* name;
        // Damage that changes which rows read; taken into what is expected.
        std::function<void(const std::string&)> damage;
        // What makes the file hostile to read; the rows stay as they were.
        std::function<void(const std::string&)> hostile;
        // The table that is not this program's (or not there), left in the set-aside file.
        const char* left;
    };
    const auto none = [](const std::string&) {};
    const std::vector<Case> cases = {
        {"the sequence at the largest id and the last two snapshot leaves spoilt",
         testing::spoilLastSnapshotLeaves, testing::raiseSnapshotSequenceToTheTop, nullptr},
        {"the version table replaced by an endless recursive view", none,
         [](const std::string& path) {
             testing::withConnection(path, [](sqlite3* db) {
                 testing::execOn(db, "DROP TABLE schema_metadata;"
                                     "CREATE VIEW schema_metadata(key, value) AS "
                                     "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                     "FROM n) SELECT 'snapshot_schema_version', x FROM n;");
             });
         },
         nullptr},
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
         "hidden_drains"},
        {"a table defined by an endless query", none,
         [](const std::string& path) {
             testing::withConnection(path, [](sqlite3* db) {
                 testing::execOn(db, "PRAGMA writable_schema = ON;"
                                     "UPDATE sqlite_master SET sql = 'CREATE TABLE "
                                     "process_source_flags AS WITH RECURSIVE n(x) AS (SELECT 1 "
                                     "UNION ALL SELECT x + 1 FROM n) SELECT x FROM n' WHERE "
                                     "name = 'process_source_flags';"
                                     "PRAGMA writable_schema = OFF;");
             });
         },
         "process_source_flags"},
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
         nullptr},
        {"a table missing", none,
         [](const std::string& path) {
             testing::withConnection(path, [](sqlite3* db) {
                 testing::execOn(db, "DROP TABLE process_source_flags;");
             });
         },
         "process_source_flags"},
        {"rows only in its log, and a bad estimate page",
         [](const std::string& path) {
             testing::overwritePage(path, leafPage(path, "estimate_tracking", false));
             addRowsOnlyInTheLog(path);
         },
         none, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder tmp;
        const std::string path = tmp.file("h.sqlite.damaged-2026-01-01-000000");
        std::filesystem::copy_file(seededFile(), path);
        const auto allIDs = testing::idsOf(path);
        c.damage(path);
        if (HasFatalFailure()) {
            return;
        }
        auto expected = testing::readableRowsOfCopy(path, tmp.file("looked.sqlite"), allIDs);
        if (c.left != nullptr) {
            expected[c.left].clear();
        }
        c.hostile(path);
        const auto before = testing::setAsideBytes(path);

        const std::string fresh = tmp.file("h.sqlite");
        SQLiteSnapshotStore::Salvage kept;
        {
            SQLiteSnapshotStore store(fresh, Mode::readWriteCreate, testOptions());
            bool ended = false;
            kept = salvageBounded(store, path, ended);
            EXPECT_TRUE(ended);
        }
        EXPECT_TRUE(kept.finished) << kept.problem;
        // A few reads per batch of rows, and a few dozen per unreadable stretch, whatever its
        // ids or its table list.
        std::size_t rows = 0;
        for (const auto& [table, texts] : expected) {
            rows += texts.size();
        }
        const auto readBound =
            static_cast<std::int64_t>(6 * 40 + rows / 32 + 200 * kept.unreadable.size());
        EXPECT_LE(kept.reads, readBound);
        std::printf("[ salvage  ] %s: %lld reads (bound %lld), %llu pages read\n", c.name,
                    static_cast<long long>(kept.reads), static_cast<long long>(readBound),
                    static_cast<unsigned long long>(kept.pagesRead));

        EXPECT_TRUE(testing::setAsideBytes(path) == before);
        // Nothing of the reading's own is left beside it.
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.rfind("h.sqlite", 0) == 0) << name;
        }
        for (const auto& table : historyTables()) {
            SCOPED_TRACE(table.name);
            EXPECT_EQ(
                testing::rowDifference(testing::tableText(fresh, table.name), expected[table.name]),
                "");
        }
        EXPECT_EQ(kept.snapshots, static_cast<std::int64_t>(expected["snapshots"].size()));
    }
}

// A stop asked for before anything ends the reading with nothing copied: the history keeps its
// note of the salvage, and nothing of the reading's own is left beside the file.
TEST(DamageRepairTest, AStopEndsTheReadingAndKeepsItsNote) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("h.sqlite.damaged-2026-01-01-000000");
    testing::makeRunawayHistory(path, testing::kSeedStart);
    const auto before = testing::setAsideBytes(path);
    SQLiteSnapshotStore store(tmp.file("h.sqlite"), Mode::readWriteCreate, testOptions());
    const auto kept = store.copyReadableRowsFrom(path, [] { return true; });
    EXPECT_FALSE(kept.finished);
    EXPECT_TRUE(kept.problem.empty()) << kept.problem;
    EXPECT_EQ(store.pendingSalvage(), std::optional<std::string>(path));
    EXPECT_EQ(testing::countIn(tmp.file("h.sqlite"), "SELECT COUNT(*) FROM snapshots"), 0);
    EXPECT_TRUE(testing::setAsideBytes(path) == before);
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("h.sqlite", 0), 0u) << entry.path();
    }
}

// Copies of damaged files that earlier versions read from were left beside the history when the
// program was ended mid-way, and removed only when the same set-aside file was read again, which
// never happened. They go at the next start, whichever set-aside file they came from; nothing
// else of the folder does.
TEST(DamageRepairTest, CopiesLeftByEarlierReadingsAreRemoved) {
    TemporaryFolder tmp;
    const std::string history = tmp.file("h.sqlite");
    std::vector<std::string> left;
    for (const char* setAside :
         {"h.sqlite.damaged-2026-01-01-000000", "h.sqlite.damaged-2026-02-03-101010-2"}) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            left.push_back(tmp.file(fmt::format(".{}.reading-AbC123{}", setAside, suffix)));
            std::ofstream(left.back()) << "left";
        }
    }
    const std::vector<std::string> kept = {
        tmp.file("h.sqlite.damaged-2026-01-01-000000"), tmp.file(".other.sqlite.reading-AbC123"),
        tmp.file(".h.sqlite.reading-AbC123"), tmp.file("h.sqlite")};
    for (const auto& file : kept) {
        std::ofstream(file) << "kept";
    }
    // A link of that name is not this program's copy: it stays, and so does what it names.
    const std::string target = tmp.file("target");
    std::ofstream(target) << "kept";
    const std::string link = tmp.file(".h.sqlite.damaged-1.reading-link");
    std::filesystem::create_symlink(target, link);

    SQLiteSnapshotStore::removeLeftSalvageCopies(history);
    for (const auto& file : left) {
        EXPECT_FALSE(testing::exists(file)) << file;
    }
    for (const auto& file : kept) {
        EXPECT_TRUE(testing::exists(file)) << file;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(testing::contentsOf(target), "kept");
}

} // namespace
} // namespace voltaro
