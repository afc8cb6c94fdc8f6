#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/aggregation_page.h"
#include "core/clock.h"
#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "core/snapshot_history_read_model.h"
#include "store/estimate_tracking.h"
#include "store/snapshot_store_error.h"
#include "store/snapshot_store_queries.h"
#include "store/snapshot_store_rows.h"
#include "store/sqlite_database.h"
#include "store/sqlite_snapshot_store_location.h"

namespace voltaro {

enum class SnapshotInsertOutcome {
    inserted,
    replacedNearDuplicate,
    droppedNearDuplicate,
};

// The shared SQLite history of attributed snapshots. One instance is one connection, guarded by
// its own mutex for the whole of every public operation; every operation throws
// SnapshotStoreError.
class SQLiteSnapshotStore final {
public:
    enum class Mode {
        readOnly,
        readWriteCreate,
    };

    struct Options {
        // The bundle-identifier prefix, read at each use (the monitor's own processes contain it);
        // empty means AppConfiguration::bundleIdentifierPrefix().
        std::function<std::string()> bundleIdentifierPrefix;
        // Now for the reads: the time of a window read without an anchor on an empty table, and
        // the latest stamp a read takes; null means the system clock.
        const Clock* clock = nullptr;
    };

    // Opens (read-write: creating folder, file and schema as needed) and configures the
    // connection. Throws SnapshotStoreError, or std::filesystem::filesystem_error when the
    // folder cannot be created.
    SQLiteSnapshotStore(const std::string& path, Mode mode);
    SQLiteSnapshotStore(const std::string& path, Mode mode, Options options);
    SQLiteSnapshotStore(const SQLiteSnapshotStore&) = delete;
    SQLiteSnapshotStore& operator=(const SQLiteSnapshotStore&) = delete;
    ~SQLiteSnapshotStore();

    const std::string& path() const { return path_; }

    // Closes a database of this user's, its companions and its folder to other users (0600 and
    // 0700); nothing is ever made wider. Never fails.
    static void ensureSharedSnapshotSidecarPermissions(const std::string& databasePath);

    // True when the file this connection writes to is no longer at its path (deleted or
    // replaced): rows written now would go to a file nobody can open again.
    bool databaseFileHasMoved() const;

    // Whether an error says the file is not a database or is damaged, so that no later
    // attempt on the same file can succeed.
    static bool isDamagedDatabaseError(const SnapshotStoreError& error);

    // Renames a damaged database with its "-wal" and "-shm" companions to
    // "<path>.damaged-<UTC date and time>" (never replacing a file already there), so a new one
    // can start at `path` and the old one is kept for inspection. Returns the new name, or
    // nullopt with the reason in `error`.
    static std::optional<std::string> moveDamagedDatabaseAside(const std::string& path, Date now,
                                                               std::string& error);

    // The error of a file SQLite finds damaged (isDamagedDatabaseError holds for it).
    static SnapshotStoreError damagedFileError();

    enum class Condition {
        whole,
        // Only indexes disagreed with their tables; they were rebuilt and the file is whole.
        indexesRebuilt,
        damaged,
    };
    // Checks every page and that every index matches its table (an index naming deleted rows
    // passes the quick check, yet every read through it fails). Where only indexes are wrong
    // they are rebuilt in place. A check that cannot run counts as damage.
    Condition checkAndRepair();

    // What a salvage of a damaged history brought back.
    struct Salvage {
        // Every table was read to its end (or the damaged file can no longer be read at all);
        // otherwise the next salvage of this history goes on where this one stopped.
        bool finished = false;
        // The damaged file's snapshots this history took in, counted when it finished.
        std::int64_t snapshots = 0;
        // One phrase per stretch of ids whose rows could not be read ("process_samples ids
        // 5001 to 5040"): they are still in the damaged file, and only there.
        std::vector<std::string> unreadable;
        // Why it stopped before its end unasked: the history could not take the rows (a full
        // disk). Its notes stay, so it goes on from there next time.
        std::string problem;
        // Statements run on the damaged file, and the pages read of it and its log.
        std::int64_t reads = 0;
        std::uint64_t pagesRead = 0;
    };
    // Notes in this history (a new one, started when `damagedPath` was set aside) that the rows
    // of the damaged file that can still be read are to be brought into it; a salvage of the
    // same file already under way goes on where it is. Throws SnapshotStoreError.
    void beginSalvage(const std::string& damagedPath);
    // The damaged file whose rows this history has still to take in, if any.
    std::optional<std::string> pendingSalvage();
    // Brings the rows of the salvage this history at `path` notes into it, on a connection of its
    // own, beside the writer's: until every table is read, or `stopRequested` (asked often, on
    // this thread) says so. The damaged file is read where it lies and never written; nothing is
    // made beside it or the history, and nothing the damaged file declares is run: its tables
    // are read through this program's own definitions. Each table is read in the order of its
    // ids, a batch at a time; a read that fails is split down to one row, and an unreadable
    // stretch is passed in reads by the logarithm of its width, so one bad page loses only the
    // rows on it and no id, however far, costs more than a few reads. Snapshots take new ids
    // here; child rows come only with their snapshot. Every batch commits with where the next
    // begins, so a stop or a kill at any moment neither loses nor repeats a row. Never throws.
    static Salvage continueSalvage(const std::string& path,
                                   std::function<bool()> stopRequested = {});
    // beginSalvage(damagedPath), then continueSalvage() of this history.
    Salvage copyReadableRowsFrom(const std::string& damagedPath,
                                 std::function<bool()> stopRequested = {});
    // Removes the private copies of damaged histories that earlier versions of this program read
    // from, and left beside the history at `path` when they were ended mid-way.
    static void removeLeftSalvageCopies(const std::string& path);

    // Writes every row this connection sees, those still only in its log included, to
    // `target` (a new empty file), after copying the log into the database file so that no log
    // is left at the path for the next file to read as its own. For a file moved or removed
    // under the connection. False with the reason in `error` when no copy could be made.
    bool copyEverythingTo(const std::string& target, std::string& error);

    // Stores one snapshot with its child rows in one immediate transaction, replacing or dropping
    // it when it lies within 0.5 s of the newest stored row.
    SnapshotInsertOutcome insert(const DrainSnapshot& snapshot);

    struct GroupInsertResult {
        SnapshotInsertOutcome outcome = SnapshotInsertOutcome::inserted;
        // Set when the snapshot was refused (its outcome then means nothing).
        std::optional<std::string> error;
    };
    // Stores several snapshots, in order, in one immediate transaction: each as insert() would
    // store it after the ones before it. A snapshot that fails validation is left out with its
    // error; a database failure throws and stores none of them. One result per snapshot.
    std::vector<GroupInsertResult> insertGroup(std::span<const DrainSnapshot> snapshots);

    // Deletes the snapshots strictly older than the cut-off; returns how many.
    std::int64_t purgeSnapshots(Date olderThan);

    // Estimate records: insert returns the new id.
    std::int64_t insert(const EstimateTrackingEstimateInput& estimate);
    void applyEvaluation(std::int64_t recordID, const EstimateTrackingEvaluationInput& evaluation);
    // Newest first; the limit is held to 1...10000.
    std::vector<EstimateTrackingRow> fetchEstimateRows(std::int64_t limit);
    // Pending records, oldest first; the limit is held to 1...10000.
    std::vector<EstimateTrackingRow> fetchPendingEstimates(std::int64_t limit);

    // Reads of a database without tables yet return their empty results. Snapshots stamped
    // after now (by a clock that was ahead) or with something that is not a number are left out
    // of every read until now reaches them; the first read that leaves some out logs it once.

    // The newest `limit` (1...10000) snapshots, oldest first, with their energy summary.
    SnapshotHistoryReadModel fetchHistoryReadModel(std::int64_t limit);
    // The newest `limit` (1...10000) snapshots, newest first.
    std::vector<DrainSnapshot> fetchLatest(std::int64_t limit);

    // The snapshots of the `windowSeconds` up to the anchor (else the newest stored snapshot,
    // else now), thinned by a whole stride to about `maxRows` (1...10000), oldest first. With
    // `chosenBefore`, the rows are chosen over the whole window as without it, and only the
    // chosen ones stamped before that time are read and returned: for a caller that has the rest
    // of the window from elsewhere.
    std::vector<DrainSnapshot>
    fetchWindowSnapshots(double windowSeconds, std::int64_t maxRows,
                         std::optional<Date> anchorTimestamp,
                         std::optional<Date> chosenBefore = std::nullopt);

    // Every snapshot of the `windowSeconds` up to the anchor as the energy aggregation reads
    // it (AggregationPage), and the source flags of chosen process rows.
    AggregationPage fetchAggregationPage(double windowSeconds, Date anchorTimestamp);
    std::vector<std::vector<std::string>> fetchSourceFlags(const std::vector<ProcessRowKey>& keys);

    // The details read model of a window, computed from the database; the fallback snapshot
    // stands in when the window or its newest snapshot is missing.
    DetailsPipelineOutput fetchDetailsReadModel(double windowSeconds, std::int64_t maxAppSeries,
                                                std::optional<Date> anchorTimestamp,
                                                const DrainSnapshot& fallbackSnapshot);

    // Drops what the window reads keep between calls (the time order of the last window's rows,
    // the snapshots it returned, the pages they left in the connection's cache).
    void releaseReadCaches();

private:
    std::string bundleIdentifierPrefix() const;

    // The time order of the rows of the last window read without an anchor, so the next read of
    // the same span asks the database only for the rows added since. `keys[start..]` are the
    // window's rows stamped up to `keptThrough`; the `later` rows after it are only counted: a
    // caller that takes rows only before a time needs the order of those alone, and the count
    // for the stride (a week's keys would hold megabytes). `keptThrough` stays ahead of the
    // cutoff, so every row that leaves the window is a kept one. `maxID` is the highest id seen.
    // `assembled` holds the snapshots the last read returned, by id: a row chosen again is not
    // read again (ids are never reused, and a stored row never changes).
    struct WindowKeys {
        double span = 0.0;
        double cutoff = 0.0;
        std::int64_t maxID = 0;
        std::size_t start = 0;
        std::vector<snapshot_queries::SnapshotRowKey> keys;
        double keptThrough = 0.0;
        std::int64_t later = 0;
        std::optional<snapshot_queries::SnapshotRowKey> newest;
        // Follow-up reads since the window's rows were last counted.
        int readsSinceCount = 0;
        std::unordered_map<std::int64_t, DrainSnapshot> assembled;

        std::int64_t count() const {
            return static_cast<std::int64_t>(keys.size() - start) + later;
        }
    };
    bool refreshWindowKeys(double span, double cutoff, double anchor);
    // Brings `keptThrough` to what a read choosing rows before `chosenBefore` needs; false when
    // the counts no longer agree with the file.
    bool fitKeptWindowKeys(double cutoff, double anchor, std::optional<Date> chosenBefore);

    // Whether the writer has made the tables yet; a file it has only just created has none, and
    // reads of it give their empty results. Known once true.
    bool hasTablesLocked();
    // The time after which stored stamps are not read, now by the store's clock; the first read
    // that leaves rows out (stamped later, or not with a number) says so once.
    double readHorizonLocked();

    mutable std::mutex mutex_;
    sqlite::Connection db_;
    std::string path_;
    Options options_;
    std::optional<WindowKeys> windowKeys_;
    bool tablesSeen_ = false;
    bool unreadableStampsLogged_ = false;
    // When the rows stamped after now were last counted; none yet.
    double unreadableStampsCountedAt_ = std::numeric_limits<double>::quiet_NaN();
};

} // namespace voltaro
