#include "sampling/snapshot_history_writer.h"

#include "core/snapshot_publication_policy.h"
#include "runtime/runtime_log.h"
#include "sampling/snapshot_database_location.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdio.h>
#include <sys/stat.h>

namespace voltaro {
namespace {

constexpr std::string_view kWriterComponent = "SnapshotHistoryWriter";

double secondsBetween(std::chrono::steady_clock::time_point later,
                      std::chrono::steady_clock::time_point earlier) {
    return std::chrono::duration<double>(later - earlier).count();
}

} // namespace

SnapshotHistoryWriter::SnapshotHistoryWriter(double minimumPersistIntervalSeconds,
                                             std::string databasePath, const Clock& clock)
    : minimumPersistIntervalSeconds_(
          minimumPersistIntervalSeconds >= 1.0 ? minimumPersistIntervalSeconds : 1.0),
      databaseURL_(std::move(databasePath)), clock_(clock) {
    // The store is opened at the first write, unless the history notes a salvage that an
    // earlier run did not finish: that goes on from the start.
    queue_.post([this] { resumeNotedSalvage(); });
}

void SnapshotHistoryWriter::resumeNotedSalvage() {
    std::lock_guard lock(mutex_);
    struct stat st {};
    if (store_ || ::stat(databaseURL_.c_str(), &st) != 0) {
        return;
    }
    try {
        if (!SQLiteSnapshotStore(databaseURL_, SQLiteSnapshotStore::Mode::readOnly)
                 .pendingSalvage()) {
            return;
        }
    } catch (const SnapshotStoreError&) {
        return;
    }
    (void)storeIfAvailable(clock_.steadyNow());
}

SnapshotHistoryWriter::~SnapshotHistoryWriter() {
    // Stopped first: it ends within moments, and goes on at the next start from where it was.
    stopSalvage();
    if (timerLink_) {
        std::lock_guard link(timerLink_->mutex);
        timerLink_->writer = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        groupTimer_.cancel();
    }
    queue_.waitIdle();
    flush();
    // One a last queued request started.
    stopSalvage();
}

void SnapshotHistoryWriter::setGroupTimer(MainExecutor& timers) {
    std::lock_guard lock(mutex_);
    timers_ = &timers;
    groupTimerDue_.reset();
    if (!timerLink_) {
        timerLink_ = std::make_shared<TimerLink>();
        timerLink_->writer = this;
    }
    if (pendingSince_) {
        armGroupTimer(*pendingSince_);
    }
}

// Set while a group is held: due when its oldest has waited the hold time.
void SnapshotHistoryWriter::armGroupTimer(SteadyTime since) {
    if (timers_ == nullptr || !pendingSince_) {
        return;
    }
    const auto due = since + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(holdSeconds()));
    // A timer armed for no later is kept: one that fires early arms again for the rest. Armed
    // anew for every snapshot, each would wake the main thread twice, to arm it and when the
    // cancelled one ran out.
    if (groupTimerDue_ && *groupTimerDue_ <= due) {
        return;
    }
    groupTimer_.cancel();
    groupTimerDue_ = due;
    const auto now = clock_.steadyNow();
    const auto delay = due > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(due - now)
                                 : std::chrono::nanoseconds(0);
    groupTimer_ = timers_->postDelayed(delay, [link = timerLink_] {
        std::lock_guard guard(link->mutex);
        if (link->writer != nullptr) {
            SnapshotHistoryWriter* writer = link->writer;
            writer->queue_.post([writer] { writer->groupTimerFired(); });
        }
    });
}

// A crash loses the group being held and the interval before the next snapshot would have
// come: together at most maximumLossSeconds, however long the polling interval. At intervals of
// that length or more each snapshot is written as it comes.
double SnapshotHistoryWriter::holdSeconds() const {
    const double room = maximumLossSeconds - offerIntervalSeconds_;
    if (!(room > 0.0)) {
        return 0.0;
    }
    return room < writeGroupingSeconds_ ? room : writeGroupingSeconds_;
}

void SnapshotHistoryWriter::groupTimerFired() {
    std::lock_guard lock(mutex_);
    groupTimerDue_.reset();
    if (!pendingSince_) {
        return;
    }
    const auto now = clock_.steadyNow();
    if (groupDue(now)) {
        flushLocked(now);
    } else {
        armGroupTimer(*pendingSince_);
    }
}

void SnapshotHistoryWriter::setWriteGroupingSeconds(double seconds) {
    std::lock_guard lock(mutex_);
    writeGroupingSeconds_ = seconds > 0.0 ? seconds : 0.0;
    if (writeGroupingSeconds_ == 0.0) {
        flushLocked(clock_.steadyNow());
    }
}

double SnapshotHistoryWriter::writeGroupingSeconds() const {
    std::lock_guard lock(mutex_);
    return writeGroupingSeconds_;
}

void SnapshotHistoryWriter::flush(std::optional<Date> before) {
    std::lock_guard lock(mutex_);
    if (before && std::none_of(pending_.begin(), pending_.end(), [&](const DrainSnapshot& held) {
            return held.timestamp < *before;
        })) {
        return;
    }
    flushLocked(clock_.steadyNow());
}

bool SnapshotHistoryWriter::groupDue(SteadyTime now) const {
    return pendingSince_ && secondsBetween(now, *pendingSince_) >= holdSeconds();
}

void SnapshotHistoryWriter::flushIfDue(SteadyTime now) {
    if (groupDue(now)) {
        flushLocked(now);
    }
}

void SnapshotHistoryWriter::flushLocked(SteadyTime now) {
    groupTimer_.cancel();
    groupTimerDue_.reset();
    if (pending_.empty()) {
        pendingSince_.reset();
        return;
    }
    std::vector<DrainSnapshot> group;
    group.swap(pending_);
    pendingSince_.reset();
    store(group, now, true);
}

std::string SnapshotHistoryWriter::defaultDatabaseURL() {
    return SnapshotDatabaseLocation::defaultDatabasePath();
}

void SnapshotHistoryWriter::setDatabaseReplacedHandler(
    std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    databaseReplacedHandler_ = std::move(handler);
}

void SnapshotHistoryWriter::setHistoryChangedHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    historyChangedHandler_ = std::move(handler);
}

SQLiteSnapshotStore::Condition SnapshotHistoryWriter::checkAndRepair(SQLiteSnapshotStore& store) {
    const auto condition = store.checkAndRepair();
    if (condition == SQLiteSnapshotStore::Condition::indexesRebuilt && historyChangedHandler_) {
        historyChangedHandler_();
    }
    return condition;
}

void SnapshotHistoryWriter::startOverAfterDamage(const SnapshotStoreError& error) {
    // A salvage into this file stops before it is set aside; the new file takes up the one it
    // was set aside for, and the rows that one had not yet brought back stay in its source.
    stopSalvage();
    if (store_) {
        try {
            if (const auto source = store_->pendingSalvage()) {
                RuntimeLog::warn(kWriterComponent,
                                 fmt::format("The rows of {} not yet brought back stay in that "
                                             "file only.",
                                             *source));
            }
        } catch (const SnapshotStoreError&) {
        }
    }
    store_.reset();
    std::string reason;
    const auto movedTo =
        SQLiteSnapshotStore::moveDamagedDatabaseAside(databaseURL_, clock_.now(), reason);
    if (!movedTo) {
        RuntimeLog::error(kWriterComponent,
                          fmt::format("History database {} is damaged ({}) and cannot "
                                      "be set aside: {}",
                                      databaseURL_, error.what(), reason));
        return;
    }
    const std::string message =
        fmt::format("The battery history was damaged ({}). It was kept as {} and a new history "
                    "was started.",
                    error.what(), *movedTo);
    RuntimeLog::error(kWriterComponent, message);
    // Reopen at once: the damaged file no longer blocks the path. The user hears of the new
    // history once it is open.
    lastOpenAttemptAt_.reset();
    replacedNotice_ = message;
    setAsideAt_ = *movedTo;
}

void SnapshotHistoryWriter::tellOfNewHistory() {
    if (!replacedNotice_) {
        return;
    }
    const std::string message = std::move(*replacedNotice_);
    replacedNotice_.reset();
    if (databaseReplacedHandler_) {
        databaseReplacedHandler_(message);
    }
    if (historyChangedHandler_) {
        historyChangedHandler_();
    }
}

void SnapshotHistoryWriter::afterOpen() {
    if (!leftCopiesRemoved_) {
        leftCopiesRemoved_ = true;
        SQLiteSnapshotStore::removeLeftSalvageCopies(databaseURL_);
    }
    startSalvageIfNoted();
    tellOfNewHistory();
}

void SnapshotHistoryWriter::startSalvageIfNoted() {
    if (!store_) {
        return;
    }
    std::optional<std::string> source;
    try {
        if (setAsideAt_) {
            // Noted in the new file itself, so that the next start goes on with it should this
            // one end before it is done.
            store_->beginSalvage(*setAsideAt_);
        }
        source = store_->pendingSalvage();
    } catch (const SnapshotStoreError& e) {
        RuntimeLog::error(kWriterComponent,
                          fmt::format("The readable rows of {} cannot be brought back: {}",
                                      setAsideAt_.value_or(databaseURL_), e.what()));
    }
    setAsideAt_.reset();
    if (!source) {
        return;
    }
    std::lock_guard lock(salvageMutex_);
    // One that still runs goes on from its notes in the new thread.
    if (salvage_.joinable()) {
        salvage_.request_stop();
        salvage_.join();
    }
    salvage_ = std::jthread([path = databaseURL_, from = *source,
                             changed = historyChangedHandler_](std::stop_token stop) {
        RuntimeLog::info(kWriterComponent,
                         fmt::format("Bringing the readable rows of {} into {}.", from, path));
        const auto result =
            SQLiteSnapshotStore::continueSalvage(path, [&stop] { return stop.stop_requested(); });
        if (result.finished) {
            RuntimeLog::info(
                kWriterComponent,
                fmt::format("Kept {} readable snapshots of {}{}.", result.snapshots, from,
                            result.unreadable.empty()
                                ? std::string()
                                : fmt::format("; {} stretches of rows could not be read",
                                              result.unreadable.size())));
        } else if (!result.problem.empty()) {
            RuntimeLog::error(kWriterComponent,
                              fmt::format("Not every readable row of {} could be brought back "
                                          "yet ({}); the rest follow at the next start.",
                                          from, result.problem));
        } else {
            RuntimeLog::info(kWriterComponent,
                             fmt::format("Stopped bringing back the rows of {}; the rest follow "
                                         "at the next start.",
                                         from));
        }
        if (result.finished && changed) {
            changed();
        }
    });
}

void SnapshotHistoryWriter::stopSalvage() {
    std::lock_guard lock(salvageMutex_);
    if (salvage_.joinable()) {
        salvage_.request_stop();
        salvage_.join();
    }
}

void SnapshotHistoryWriter::waitForSalvage() {
    std::lock_guard lock(salvageMutex_);
    if (salvage_.joinable()) {
        salvage_.join();
    }
}

// The file was moved or removed under the connection. When only the main file went, its log
// (still at the path) holds rows that are nowhere else: every row the connection sees goes on
// at the path, unless another file was put there, which is left as it is with the rows kept
// beside it.
void SnapshotHistoryWriter::followMovedFile() {
    // A salvage into the file stops first: its rows go on with the rest, and so does its notes'
    // place, from which it goes on.
    stopSalvage();
    struct stat st {};
    if (::lstat((databaseURL_ + "-wal").c_str(), &st) != 0) {
        // The history went as a whole, its log too: the next file starts empty.
        store_.reset();
        lastOpenAttemptAt_.reset();
        RuntimeLog::warn(kWriterComponent,
                         fmt::format("History database {} was removed or replaced; "
                                     "opening it again.",
                                     databaseURL_));
        return;
    }
    std::string carried;
    for (int n = 1; n <= 100 && carried.empty(); ++n) {
        std::string candidate = fmt::format("{}.carried-{}", databaseURL_, n);
        if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
            carried = std::move(candidate);
        }
    }
    std::string reason = "no free name beside it";
    const bool copied = !carried.empty() && store_->copyEverythingTo(carried, reason);
    store_.reset();
    lastOpenAttemptAt_.reset();
    if (!copied) {
        RuntimeLog::warn(kWriterComponent,
                         fmt::format("History database {} was removed or replaced and "
                                     "its rows could not be carried over ({}); "
                                     "opening it again.",
                                     databaseURL_, reason));
        return;
    }
    if (::renameat2(AT_FDCWD, carried.c_str(), AT_FDCWD, databaseURL_.c_str(), RENAME_NOREPLACE) ==
        0) {
        RuntimeLog::warn(kWriterComponent,
                         fmt::format("History database {} was removed or replaced; "
                                     "its rows go on in a new file there.",
                                     databaseURL_));
        return;
    }
    RuntimeLog::warn(kWriterComponent,
                     fmt::format("History database {} was replaced; the rows it held "
                                 "are kept in {}.",
                                 databaseURL_, carried));
}

SQLiteSnapshotStore* SnapshotHistoryWriter::storeIfAvailable(SteadyTime now) {
    if (store_ && store_->databaseFileHasMoved()) {
        // Deleted or replaced under us: the old connection would keep writing into a file
        // nobody can open again.
        followMovedFile();
    }
    if (store_) {
        return store_.get();
    }
    if (lastOpenAttemptAt_ && secondsBetween(now, *lastOpenAttemptAt_) < openRetryIntervalSeconds) {
        return nullptr;
    }
    lastOpenAttemptAt_ = now;
    try {
        std::string error;
        if (!SnapshotDatabaseLocation::preparePrivateDatabase(databaseURL_, error)) {
            if (!toldHistoryNotKept_ && databaseReplacedHandler_) {
                toldHistoryNotKept_ = true;
                databaseReplacedHandler_(error + ".");
            }
            throw std::runtime_error(error);
        }
        store_ = openStore();
        afterOpen();
        return store_.get();
    } catch (const SnapshotStoreError& e) {
        if (SQLiteSnapshotStore::isDamagedDatabaseError(e)) {
            startOverAfterDamage(e);
            if (!lastOpenAttemptAt_) {
                lastOpenAttemptAt_ = now;
                try {
                    store_ = openStore();
                    afterOpen();
                    return store_.get();
                } catch (const std::exception& again) {
                    RuntimeLog::error(kWriterComponent,
                                      fmt::format("DB open failed (will retry in {}s): {}",
                                                  openRetryIntervalSeconds, again.what()));
                }
            }
            return nullptr;
        }
        RuntimeLog::error(kWriterComponent, fmt::format("DB open failed (will retry in {}s): {}",
                                                        openRetryIntervalSeconds, e.what()));
        return nullptr;
    } catch (const std::exception& e) {
        RuntimeLog::error(kWriterComponent, fmt::format("DB open failed (will retry in {}s): {}",
                                                        openRetryIntervalSeconds, e.what()));
        return nullptr;
    }
}

void SnapshotHistoryWriter::checkForDamage() {
    std::lock_guard lock(mutex_);
    const auto now = clock_.steadyNow();
    auto* current = storeIfAvailable(now);
    if (current == nullptr) {
        return;
    }
    if (checkAndRepair(*current) != SQLiteSnapshotStore::Condition::damaged) {
        return;
    }
    startOverAfterDamage(SQLiteSnapshotStore::damagedFileError());
    (void)storeIfAvailable(now);
}

void SnapshotHistoryWriter::runRetentionCleanupIfNeeded(SQLiteSnapshotStore& store,
                                                        SteadyTime now) {
    if (lastCleanupAt_ && secondsBetween(now, *lastCleanupAt_) < cleanupIntervalSeconds) {
        return;
    }
    lastCleanupAt_ = now;
    const double retentionSeconds = static_cast<double>(snapshotRetentionDays) * 86400.0;
    (void)store.purgeSnapshots(clock_.now().addingSeconds(-retentionSeconds));
}

void SnapshotHistoryWriter::persistIfNeeded(const DrainSnapshot& snapshot, bool force) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.steadyNow();
    if (dropsOffer(snapshot, force, now)) {
        flushIfDue(now);
        return;
    }
    if (writeGroupingSeconds_ > 0.0) {
        if (lastPersistAt_) {
            offerIntervalSeconds_ = secondsBetween(now, *lastPersistAt_);
        }
        pending_.push_back(snapshot);
        // Counts as stored now: the interval runs from when the snapshot was taken.
        lastPersistAt_ = now;
        if (!pendingSince_) {
            pendingSince_ = now;
        }
        flushIfDue(now);
        if (pendingSince_) {
            // Set again each time: the hold follows the interval between snapshots.
            armGroupTimer(*pendingSince_);
        }
        return;
    }
    store(std::span<const DrainSnapshot>(&snapshot, 1), now, false);
}

void SnapshotHistoryWriter::store(std::span<const DrainSnapshot> snapshots, SteadyTime now,
                                  bool held) {
    const auto write = [&](SQLiteSnapshotStore& target) {
        // A held snapshot counted as stored when it was taken, not when its group is written.
        if (snapshots.size() == 1 && !held) {
            insertOnce(target, snapshots.front(), now);
        } else {
            insertGroupOnce(target, snapshots, now);
        }
    };
    auto* target = storeIfAvailable(now);
    if (target == nullptr) {
        return;
    }
    try {
        write(*target);
    } catch (const SnapshotStoreError& e) {
        if (!SQLiteSnapshotStore::isDamagedDatabaseError(e)) {
            RuntimeLog::error(kWriterComponent, std::string("Persist failed: ") + e.what());
            return;
        }
        SQLiteSnapshotStore* fresh = nullptr;
        if (checkAndRepair(*target) == SQLiteSnapshotStore::Condition::indexesRebuilt) {
            fresh = target;
        } else {
            startOverAfterDamage(e);
            fresh = storeIfAvailable(now);
        }
        if (fresh != nullptr) {
            try {
                write(*fresh);
            } catch (const std::exception& again) {
                RuntimeLog::error(kWriterComponent, std::string("Persist failed: ") + again.what());
            }
        }
    } catch (const std::exception& e) {
        RuntimeLog::error(kWriterComponent, std::string("Persist failed: ") + e.what());
    }
}

std::unique_ptr<SQLiteSnapshotStore> SnapshotHistoryWriter::openStore() const {
    return std::make_unique<SQLiteSnapshotStore>(databaseURL_,
                                                 SQLiteSnapshotStore::Mode::readWriteCreate);
}

void SnapshotHistoryWriter::insertOnce(SQLiteSnapshotStore& store, const DrainSnapshot& snapshot,
                                       SteadyTime now) {
    (void)store.insert(snapshot);
    lastPersistAt_ = now;
    runRetentionCleanupIfNeeded(store, now);
}

void SnapshotHistoryWriter::insertGroupOnce(SQLiteSnapshotStore& store,
                                            std::span<const DrainSnapshot> snapshots,
                                            SteadyTime now) {
    for (const auto& result : store.insertGroup(snapshots)) {
        if (result.error) {
            RuntimeLog::error(kWriterComponent, "Persist failed: " + *result.error);
        }
    }
    runRetentionCleanupIfNeeded(store, now);
}

bool SnapshotHistoryWriter::dropsOffer(const DrainSnapshot& snapshot, bool force,
                                       SteadyTime now) const {
    if (SnapshotPublicationPolicy::decision(snapshot) != SnapshotPublicationDecision::publishable) {
        return true;
    }
    return !force && lastPersistAt_ &&
           secondsBetween(now, *lastPersistAt_) < minimumPersistIntervalSeconds_;
}

void SnapshotHistoryWriter::schedulePersist(const DrainSnapshot& snapshot, bool force) {
    {
        // Most offers come before the interval is up, and the writer's thread would only drop
        // them: dropped here they cost no copy and no wake-up. A busy writer gets them queued.
        std::unique_lock lock(mutex_, std::try_to_lock);
        // With nothing queued before it, the state read here is the one the writer would see.
        if (lock.owns_lock() && queued_ == 0) {
            const auto now = clock_.steadyNow();
            if (!groupDue(now) && dropsOffer(snapshot, force, now)) {
                return;
            }
        }
        ++queued_;
    }
    queue_.post([this, snapshot, force] {
        persistIfNeeded(snapshot, force);
        --queued_;
    });
}

void SnapshotHistoryWriter::waitUntilIdle() {
    queue_.waitIdle();
}

} // namespace voltaro
