#include "sampling/snapshot_history_writer.h"

#include "core/snapshot_publication_policy.h"
#include "runtime/runtime_log.h"
#include "sampling/snapshot_database_location.h"

#include <exception>
#include <fmt/format.h>

namespace voltaro {
namespace {

constexpr std::string_view kComponent = "SnapshotHistoryWriter";

double secondsBetween(std::chrono::steady_clock::time_point later,
                      std::chrono::steady_clock::time_point earlier) {
    return std::chrono::duration<double>(later - earlier).count();
}

} // namespace

SnapshotHistoryWriter::SnapshotHistoryWriter(double minimumPersistIntervalSeconds,
                                             std::string databasePath, const Clock& clock)
    : minimumPersistIntervalSeconds_(
          minimumPersistIntervalSeconds >= 1.0 ? minimumPersistIntervalSeconds : 1.0),
      databaseURL_(std::move(databasePath)), clock_(clock) {}

SnapshotHistoryWriter::~SnapshotHistoryWriter() {
    queue_.waitIdle();
    flush();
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

void SnapshotHistoryWriter::flush() {
    std::lock_guard lock(mutex_);
    flushLocked(clock_.steadyNow());
}

void SnapshotHistoryWriter::flushIfDue(SteadyTime now) {
    if (pendingSince_ && secondsBetween(now, *pendingSince_) >= writeGroupingSeconds_) {
        flushLocked(now);
    }
}

void SnapshotHistoryWriter::flushLocked(SteadyTime now) {
    if (pending_.empty()) {
        pendingSince_.reset();
        return;
    }
    std::vector<DrainSnapshot> group;
    group.swap(pending_);
    pendingSince_.reset();
    store(group, now);
}

std::string SnapshotHistoryWriter::defaultDatabaseURL() {
    return SnapshotDatabaseLocation::defaultDatabasePath();
}

void SnapshotHistoryWriter::setDatabaseReplacedHandler(
    std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    databaseReplacedHandler_ = std::move(handler);
}

void SnapshotHistoryWriter::startOverAfterDamage(const SnapshotStoreError& error) {
    store_.reset();
    std::string reason;
    const auto movedTo =
        SQLiteSnapshotStore::moveDamagedDatabaseAside(databaseURL_, clock_.now(), reason);
    if (!movedTo) {
        RuntimeLog::error(kComponent, fmt::format("History database {} is damaged ({}) and cannot "
                                                  "be set aside: {}",
                                                  databaseURL_, error.what(), reason));
        return;
    }
    const std::string message =
        fmt::format("The battery history was damaged ({}). It was kept as {} and a new history "
                    "was started.",
                    error.what(), *movedTo);
    RuntimeLog::error(kComponent, message);
    // Reopen at once: the damaged file no longer blocks the path.
    lastOpenAttemptAt_.reset();
    if (databaseReplacedHandler_) {
        databaseReplacedHandler_(message);
    }
}

SQLiteSnapshotStore* SnapshotHistoryWriter::storeIfAvailable(SteadyTime now) {
    if (store_ && store_->databaseFileHasMoved()) {
        // Deleted or replaced under us: the old connection would keep writing into a file
        // nobody can open again.
        RuntimeLog::warn(kComponent, fmt::format("History database {} was removed or replaced; "
                                                 "opening it again.",
                                                 databaseURL_));
        store_.reset();
        lastOpenAttemptAt_.reset();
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
        if (!SnapshotDatabaseLocation::isShared(databaseURL_) &&
            !SnapshotDatabaseLocation::preparePrivateDatabase(databaseURL_, error)) {
            throw std::runtime_error(error);
        }
        store_ = openStore();
        return store_.get();
    } catch (const SnapshotStoreError& e) {
        if (SQLiteSnapshotStore::isDamagedDatabaseError(e)) {
            startOverAfterDamage(e);
            if (!lastOpenAttemptAt_) {
                lastOpenAttemptAt_ = now;
                try {
                    store_ = openStore();
                    return store_.get();
                } catch (const std::exception& again) {
                    RuntimeLog::error(kComponent,
                                      fmt::format("DB open failed (will retry in {}s): {}",
                                                  openRetryIntervalSeconds, again.what()));
                }
            }
            return nullptr;
        }
        RuntimeLog::error(kComponent, fmt::format("DB open failed (will retry in {}s): {}",
                                                  openRetryIntervalSeconds, e.what()));
        return nullptr;
    } catch (const std::exception& e) {
        RuntimeLog::error(kComponent, fmt::format("DB open failed (will retry in {}s): {}",
                                                  openRetryIntervalSeconds, e.what()));
        return nullptr;
    }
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
    if (SnapshotPublicationPolicy::decision(snapshot) != SnapshotPublicationDecision::publishable) {
        flushIfDue(now);
        return;
    }
    if (!force && lastPersistAt_ &&
        secondsBetween(now, *lastPersistAt_) < minimumPersistIntervalSeconds_) {
        flushIfDue(now);
        return;
    }
    if (writeGroupingSeconds_ > 0.0) {
        pending_.push_back(snapshot);
        if (!pendingSince_) {
            pendingSince_ = now;
        }
        // Counts as stored now: the interval runs from when the snapshot was taken.
        lastPersistAt_ = now;
        flushIfDue(now);
        return;
    }
    store(std::span<const DrainSnapshot>(&snapshot, 1), now);
}

void SnapshotHistoryWriter::store(std::span<const DrainSnapshot> snapshots, SteadyTime now) {
    const auto write = [&](SQLiteSnapshotStore& target) {
        if (snapshots.size() == 1) {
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
            RuntimeLog::error(kComponent, std::string("Persist failed: ") + e.what());
            return;
        }
        startOverAfterDamage(e);
        if (auto* fresh = storeIfAvailable(now)) {
            try {
                write(*fresh);
            } catch (const std::exception& again) {
                RuntimeLog::error(kComponent, std::string("Persist failed: ") + again.what());
            }
        }
    } catch (const std::exception& e) {
        RuntimeLog::error(kComponent, std::string("Persist failed: ") + e.what());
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
            RuntimeLog::error(kComponent, "Persist failed: " + *result.error);
        }
    }
    runRetentionCleanupIfNeeded(store, now);
}

void SnapshotHistoryWriter::schedulePersist(DrainSnapshot snapshot, bool force) {
    queue_.post(
        [this, snapshot = std::move(snapshot), force] { persistIfNeeded(snapshot, force); });
}

void SnapshotHistoryWriter::waitUntilIdle() {
    queue_.waitIdle();
}

} // namespace voltaro
