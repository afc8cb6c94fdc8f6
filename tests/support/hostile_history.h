#pragma once

// Histories that are hard to salvage, for the store's tests and the program's own.

#include "core/drain_snapshot.h"
#include "store/sqlite_snapshot_store.h"
#include "support/sqlite_damage.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace voltaro::testing {

// The leaf pages of one tree of the file (a table or an index), in key order.
inline std::vector<std::int64_t> leafPagesOf(const std::string& path, const std::string& tree) {
    std::vector<std::int64_t> pages;
    withConnection(path, [&](sqlite3* db) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' "
                               "ORDER BY path",
                               -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
        sqlite3_bind_text(stmt, 1, tree.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            pages.push_back(sqlite3_column_int64(stmt, 0));
        }
        sqlite3_finalize(stmt);
    });
    return pages;
}

// Spoils the snapshot table's last two leaf pages, so that no read of the table says where its
// ids end.
inline void spoilLastSnapshotLeaves(const std::string& path) {
    const auto leaves = leafPagesOf(path, "snapshots");
    if (leaves.size() < 3) {
        throw std::runtime_error("the snapshots span fewer than three leaves");
    }
    overwritePage(path, leaves[leaves.size() - 1]);
    overwritePage(path, leaves[leaves.size() - 2]);
}

// Makes the snapshot ids' sequence say the largest id there is: with the table's last leaves
// spoilt, every id up to it is a candidate.
inline void raiseSnapshotSequenceToTheTop(const std::string& path) {
    withConnection(path, [](sqlite3* db) {
        execOn(db, "UPDATE sqlite_sequence SET seq = " +
                       std::to_string(std::numeric_limits<std::int64_t>::max()) +
                       " WHERE name = 'snapshots'; PRAGMA wal_checkpoint(TRUNCATE);");
    });
}

// A new history at `path` with `count` snapshots ten seconds apart from `firstUnixSeconds`, then
// damaged as above: the sequence at the largest id and the last two leaves of the snapshots
// spoilt. Its salvage once never ended.
inline void makeRunawayHistory(const std::string& path, double firstUnixSeconds, int count = 600) {
    {
        SQLiteSnapshotStore store(path, SQLiteSnapshotStore::Mode::readWriteCreate);
        std::vector<DrainSnapshot> snapshots;
        for (int i = 0; i < count; ++i) {
            DrainSnapshot s;
            s.timestamp = Date::fromUnixSeconds(firstUnixSeconds + 10.0 * i);
            s.totalDischargeW = 8.0 + (i % 7);
            ProcessDrain p;
            p.pid = 100 + i % 5;
            p.name = "worker";
            p.displayName = "worker";
            p.canonicalName = "worker";
            p.processGroupKey = "worker";
            p.drainW = 2.0;
            s.processes = {p};
            snapshots.push_back(s);
        }
        store.insertGroup(snapshots);
    }
    spoilLastSnapshotLeaves(path);
    raiseSnapshotSequenceToTheTop(path);
}

// Gives the first and the last snapshot (and estimate) of a history the smallest and the largest
// id there is, their child rows following them: a walk through the ids would never end.
inline void moveIdsToTheEnds(const std::string& path) {
    withConnection(path, [](sqlite3* db) {
        const auto move = [&](const std::string& table, const char* key, const std::string& from,
                              const char* to) {
            execOn(db, "UPDATE " + table + " SET " + key + " = " + to + " WHERE " + key + " = " +
                           from + ";");
        };
        execOn(db, "PRAGMA foreign_keys = OFF;");
        const std::string first = std::to_string(integerOf(db, "SELECT MIN(id) FROM snapshots"));
        const std::string last = std::to_string(integerOf(db, "SELECT MAX(id) FROM snapshots"));
        for (const auto& [id, to] :
             {std::pair{first, "-9223372036854775808"}, std::pair{last, "9223372036854775807"}}) {
            move("snapshots", "id", id, to);
            for (const char* child : {"process_samples", "process_source_flags", "hidden_drains",
                                      "battery_status_samples"}) {
                move(child, "snapshot_id", id, to);
            }
        }
        move("estimate_tracking", "id",
             std::to_string(integerOf(db, "SELECT MIN(id) FROM estimate_tracking")),
             "-9223372036854775808");
        move("estimate_tracking", "id",
             std::to_string(integerOf(db, "SELECT MAX(id) FROM estimate_tracking")),
             "9223372036854775807");
        execOn(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    });
}

// Multiplies every row id of a history (the snapshots' and their children's alike) by `factor`:
// ids that far apart leave almost every id between them unused.
inline void spreadIds(const std::string& path, std::int64_t factor) {
    withConnection(path, [factor](sqlite3* db) {
        const std::string f = std::to_string(factor);
        execOn(db, "PRAGMA foreign_keys = OFF;");
        execOn(db, "UPDATE snapshots SET id = id * " + f + ";");
        for (const char* child : {"process_samples", "process_source_flags", "hidden_drains",
                                  "battery_status_samples"}) {
            execOn(db,
                   std::string("UPDATE ") + child + " SET snapshot_id = snapshot_id * " + f + ";");
        }
        for (const char* table : {"process_samples", "process_source_flags", "hidden_drains"}) {
            execOn(db, std::string("UPDATE ") + table + " SET rowid = rowid * " + f + ";");
        }
        execOn(db, "UPDATE estimate_tracking SET id = id * " + f + ";");
        execOn(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    });
}

} // namespace voltaro::testing
