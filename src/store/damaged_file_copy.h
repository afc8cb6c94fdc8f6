#pragma once

// What reading a damaged history needs before its rows are copied: one budget of time for the
// whole reading, a private copy of the file (the one set aside is never written), and a table
// list for that copy made of this program's own definitions, so that nothing the damaged file
// declares (views, triggers, generated columns, a schema of any size) is ever parsed or run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace voltaro::salvage {

// Time shared by every step of one reading, handed out in slices (one per table, so that a
// table that never ends leaves time for the others), and a stop the caller can ask for.
class Budget {
public:
    using Clock = std::chrono::steady_clock;

    // `reserve` is the least time kept back for each step still to come.
    Budget(Clock::duration total, Clock::duration reserve, std::function<bool()> stopRequested);

    // Starts a step with `later` steps after it: it may use all that is left but their
    // reserve, or, once that is short, an equal share with them.
    void beginSlice(int later);
    // Past the end of the current slice, past the whole budget, or asked to stop.
    bool sliceSpent() const;
    bool spent() const;

private:
    bool stopped() const { return stopRequested_ && stopRequested_(); }

    Clock::time_point deadline_;
    Clock::duration reserve_;
    Clock::time_point sliceEnd_;
    std::function<bool()> stopRequested_;
};

// Interrupts every statement of `db` once the budget's slice is spent, for its own lifetime.
class ProgressGuard {
public:
    ProgressGuard(sqlite3* db, const Budget& budget);
    ProgressGuard(const ProgressGuard&) = delete;
    ProgressGuard& operator=(const ProgressGuard&) = delete;
    ~ProgressGuard();

private:
    sqlite3* db_;
};

// One object of the damaged file's table list, as stored (nothing of it is parsed by SQLite).
struct SchemaEntry {
    std::string type;
    std::string name;
    std::string table;
    std::int64_t rootPage = 0;
    std::optional<std::string> sql;
};

// The file's table list entries whose names `wanted` holds, read from its pages directly. An
// unreadable page of the list loses only the entries on it. A name found twice is dropped.
// Empty with `error` set when the file is no database or the budget ran out.
std::vector<SchemaEntry> readSchemaEntries(const std::string& path,
                                           const std::vector<std::string>& wanted,
                                           const Budget& budget, std::string& error);

// A private copy of a damaged history ("-wal" included) beside it, with its log folded in and
// its table list replaced: removed with its companions when destroyed.
class PrivateCopy {
public:
    // Copies `source` (and `source`-wal when there) to a new file of this user's only. Nothing
    // is written at the source. `failure()` tells when no copy could be made.
    PrivateCopy(const std::string& source, const Budget& budget);
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    ~PrivateCopy();

    const std::string& path() const { return path_; }
    const std::string& failure() const { return failure_; }

    // Folds the copied log into the copy and gives it, in place of its own table list, `own`
    // (this program's definitions) at the root pages of the objects of the same name and kind
    // in the damaged file. Returns the names of the objects it took; `failure()` tells when
    // none could be.
    std::vector<std::string> replaceSchema(const std::vector<SchemaEntry>& own,
                                           const Budget& budget);

private:
    bool applyLog(const Budget& budget);

    std::string path_;
    std::string failure_;
    bool hasLog_ = false;
};

// Whether `theirSql`, a damaged file's definition of `table`, has exactly the columns of
// `ownSql` (names, types, keys, none generated), so its rows read with the program's own.
bool sameTableShape(const std::string& table, const std::string& ownSql,
                    const std::string& theirSql, const Budget& budget);

} // namespace voltaro::salvage
