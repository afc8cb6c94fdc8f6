#pragma once

// Bringing the readable rows of a damaged history, set aside, into the new one that took its
// place, while the new one is written to: a row at a time where it must, in batches where it
// can, and from where it stopped after a stop.

#include "store/damaged_file_view.h"
#include "store/sqlite_snapshot_store.h"

#include <optional>
#include <string>

struct sqlite3;

namespace voltaro::salvage {

// Notes in the history `db` that the rows of `damagedPath` are to be brought into it, from the
// start; a salvage of the same file already under way goes on where it is. One of another file
// is given up (its rows stay in that file only, and the log says so).
void begin(sqlite3* db, const std::string& damagedPath);

// The damaged file whose rows the history `db` has still to take in, if any.
std::optional<std::string> pendingSource(sqlite3* db);

// Runs the salvage noted in the history at `historyPath`, on a connection of its own, until
// every table is read or `stop` says so. Every step commits the rows it copied together with
// where the next one starts, so a stop or a kill at any moment neither loses nor repeats a row.
// Never throws.
SQLiteSnapshotStore::Salvage run(const std::string& historyPath, const StopCheck& stop);

// Removes the private copies of damaged histories that earlier versions read from and left
// beside the history at `historyPath` when they were ended mid-way: this user's regular files
// of that name only, whichever set-aside file they came from.
void removeLeftCopies(const std::string& historyPath);

} // namespace voltaro::salvage
