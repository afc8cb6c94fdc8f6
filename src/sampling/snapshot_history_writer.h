#pragma once

#include "core/clock.h"
#include "core/drain_snapshot.h"
#include "core/executors.h"
#include "store/sqlite_snapshot_store.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace voltaro {

// The write side of the snapshot history: stores a sampled snapshot at most once per minimum
// interval (at once, or held for a grouped write) and purges rows older than seven days every
// six hours. The store is opened on first
// use; a failed open is retried at most every 30 s. No database failure reaches the caller: it
// is logged and the snapshot is not stored. Thread-safe; schedulePersist() requests run one at a
// time, in the order they were made, on the writer's own queue.
class SnapshotHistoryWriter {
public:
    static constexpr std::int64_t snapshotRetentionDays = 7;
    static constexpr double cleanupIntervalSeconds = 21600.0;
    static constexpr double openRetryIntervalSeconds = 30.0;
    // The application's write grouping: with a snapshot every 5 s a group spans at most 25 s of
    // history, all a crash can lose.
    static constexpr double applicationWriteGroupingSeconds = 25.0;
    // What a crash may lose at most while snapshots are grouped: the snapshots held and the wait
    // for the next one. A group is held for less than its grouping time when snapshots come
    // further apart (not at all from 30 s apart on).
    static constexpr double maximumLossSeconds = 30.0;
    // Posted (with the sentence under messageUserInfoKey) by the application's writer when a
    // damaged database was set aside.
    static constexpr std::string_view databaseReplacedNotification =
        "VTR.snapshotHistoryDatabaseReplaced";
    static constexpr std::string_view messageUserInfoKey = "message";
    // Posted by the application's writer when the stored history changed other than by new
    // snapshots (a damaged file was replaced by a new one with its readable rows, or its indexes
    // were rebuilt): what was read of it before may lack rows.
    static constexpr std::string_view historyChangedNotification = "VTR.snapshotHistoryChanged";

    // A minimum interval below 1 s (or NaN) counts as 1 s. `clock` must outlive the writer.
    explicit SnapshotHistoryWriter(double minimumPersistIntervalSeconds,
                                   std::string databasePath = defaultDatabaseURL(),
                                   const Clock& clock = SystemClock::shared());
    // Runs the requests still queued.
    ~SnapshotHistoryWriter();
    SnapshotHistoryWriter(const SnapshotHistoryWriter&) = delete;
    SnapshotHistoryWriter& operator=(const SnapshotHistoryWriter&) = delete;

    // SnapshotDatabaseLocation::defaultDatabasePath(): the database the reader reads too.
    static std::string defaultDatabaseURL();

    double minimumPersistIntervalSeconds() const { return minimumPersistIntervalSeconds_; }
    const std::string& databaseURL() const { return databaseURL_; }

    // Stores the snapshot unless it carries 0.1 W or less, or (unless forced) the last stored
    // one is younger than the minimum interval. Blocks while the store works.
    void persistIfNeeded(const DrainSnapshot& snapshot, bool force);
    // persistIfNeeded on the writer's queue; returns at once. An offer the writer would only
    // drop (too soon after the last stored one, nothing held due) is dropped at once.
    void schedulePersist(const DrainSnapshot& snapshot, bool force);
    // Blocks until every request scheduled before this call has run.
    void waitUntilIdle();

    // Holds stored snapshots in memory and writes them together, in one transaction, once the
    // oldest has waited `seconds` (0, the default, writes each at once; NaN or less counts as 0).
    // Grouping spares the disk: a commit rewrites every index page it touches, nearly as many
    // for one snapshot as for several. A crash loses at most the group being gathered.
    void setWriteGroupingSeconds(double seconds);
    // Where the writer sets the timer that writes a held group once its oldest snapshot has
    // waited the grouping time, whether or not another snapshot comes: at long polling intervals
    // the next one comes too late. Without a timer a group is written only when a later offer,
    // a flush or the writer's end finds it due. `timers` must outlive the writer; the timer's work
    // runs on the writer's queue.
    void setGroupTimer(MainExecutor& timers);
    double writeGroupingSeconds() const;
    // Writes the snapshots being held now; for a reader that must see every stored snapshot.
    // With `before`, only when one of them is stamped before it: a reader that takes only the
    // rows from before that time needs none of the later ones, and the group goes on gathering.
    void flush(std::optional<Date> before = std::nullopt);

    // For a reader that met a damaged file: the file is checked whole (every index against its
    // table too). Where only indexes are wrong they are rebuilt; otherwise the file is set aside
    // as a damaged one is on a write, and the new history keeps every row that can be read.
    void checkForDamage();

    // Called on the thread that was writing (the writer's queue, or the caller of flush()), once
    // each time a damaged database was set aside and a new one started, with the sentence to show
    // the user; only once the new file is open. Also once when the history's folder is refused
    // (another user's, or others may write to it), with the reason: no history is kept then.
    void setDatabaseReplacedHandler(std::function<void(const std::string&)> handler);
    // Called after a damaged file was replaced by a new one, mended in place, or when the rows
    // brought back from a replaced one are all in: a reader should read the history again (and
    // count again what it counted before). On the thread that was writing, or for the rows
    // brought back on the salvage's own thread; it must not wait for the writer.
    void setHistoryChangedHandler(std::function<void()> handler);

    // Blocks until the salvage of a damaged history that runs now (bringing its readable rows
    // into the new one, beside the writes) has ended.
    void waitForSalvage();

private:
    using SteadyTime = std::chrono::steady_clock::time_point;

    SQLiteSnapshotStore* storeIfAvailable(SteadyTime now);
    std::unique_ptr<SQLiteSnapshotStore> openStore() const;
    void insertOnce(SQLiteSnapshotStore& store, const DrainSnapshot& snapshot, SteadyTime now);
    void insertGroupOnce(SQLiteSnapshotStore& store, std::span<const DrainSnapshot> snapshots,
                         SteadyTime now);
    void store(std::span<const DrainSnapshot> snapshots, SteadyTime now, bool held);
    void flushLocked(SteadyTime now);
    void flushIfDue(SteadyTime now);
    // Under the lock: the held group's oldest snapshot has waited its hold.
    bool groupDue(SteadyTime now) const;
    // Under the lock: the offer is not stored (not publishable, or unforced and too soon).
    bool dropsOffer(const DrainSnapshot& snapshot, bool force, SteadyTime now) const;
    void startOverAfterDamage(const SnapshotStoreError& error);
    // The store's check and repair; tells of indexes rebuilt.
    SQLiteSnapshotStore::Condition checkAndRepair(SQLiteSnapshotStore& store);
    void followMovedFile();
    void tellOfNewHistory();
    // After each open: copies earlier versions left are removed (once), a noted salvage goes
    // on, and the user hears of a new history.
    void afterOpen();
    // Starts bringing back, on a thread of its own, the rows of the damaged file the open
    // history notes, unless that runs already.
    void startSalvageIfNoted();
    void stopSalvage();
    // Opens the store at once when the history notes a salvage not yet finished.
    void resumeNotedSalvage();
    void armGroupTimer(SteadyTime since);
    void groupTimerFired();
    double holdSeconds() const;
    void runRetentionCleanupIfNeeded(SQLiteSnapshotStore& store, SteadyTime now);

    const double minimumPersistIntervalSeconds_;
    const std::string databaseURL_;
    const Clock& clock_;

    mutable std::mutex mutex_;
    std::unique_ptr<SQLiteSnapshotStore> store_;
    std::optional<SteadyTime> lastPersistAt_;
    std::optional<SteadyTime> lastCleanupAt_;
    std::optional<SteadyTime> lastOpenAttemptAt_;
    std::function<void(const std::string&)> databaseReplacedHandler_;
    std::function<void()> historyChangedHandler_;
    double writeGroupingSeconds_ = 0.0;
    std::vector<DrainSnapshot> pending_;
    std::optional<SteadyTime> pendingSince_;
    // Between the last two snapshots taken for storing; 0 until there are two.
    double offerIntervalSeconds_ = 0.0;
    // The sentence for the replaced-database handler, held until the new file is open.
    std::optional<std::string> replacedNotice_;
    // The damaged file set aside whose readable rows the next new file takes over.
    std::optional<std::string> setAsideAt_;
    // Offers posted to the queue and not yet run.
    std::atomic<int> queued_ = 0;
    // The user was told once that the history's folder is refused.
    bool toldHistoryNotKept_ = false;
    // Copies earlier versions left beside the history were looked for.
    bool leftCopiesRemoved_ = false;

    // The salvage's thread; its stop is asked for and it is joined before the history's file is
    // set aside or carried over, and when the writer goes. It takes no lock of the writer's.
    std::mutex salvageMutex_;
    std::jthread salvage_;

    // What a timer task reaches the writer through; cleared (under its lock) when the writer
    // goes, so a task that fires late does nothing.
    struct TimerLink {
        std::mutex mutex;
        SnapshotHistoryWriter* writer = nullptr;
    };
    MainExecutor* timers_ = nullptr;
    std::shared_ptr<TimerLink> timerLink_;
    DelayedTaskHandle groupTimer_;
    // When the armed group timer fires; none while no timer is armed.
    std::optional<SteadyTime> groupTimerDue_;

    // Last member: its thread ends before the state above goes away.
    SerialExecutor queue_;
};

} // namespace voltaro
