/*
 * Answers history queries through one read-only store connection kept in store_. Every fetch hands
 * read() a log prefix, the result to return on failure and a lambda for the store; read() takes
 * mutex_, runs beforeRead_, gets the connection from storeIfAvailable() and runs the lambda. If
 * the store reports damage, askForRepair() may run damageHandler_, after which the lambda gets one
 * more try. Failed opens and repair requests are spaced by separate steady-clock times, so neither
 * holds the other back.
 */
#include "sampling/shared_snapshot_history.h"

#include "runtime/runtime_log.h"
#include "sampling/snapshot_database_location.h"

#include <exception>
#include <fmt/format.h>
#include <sys/stat.h>

namespace voltaro {
namespace {

constexpr std::string_view kSharedHistoryComponent = "SharedSnapshotHistory";

} // namespace

// Nothing is opened here, so a path whose file does not exist yet is accepted and found by a later
// read.
SharedSnapshotHistory::SharedSnapshotHistory(std::string databasePath, const Clock& clock)
    : databaseURL_(std::move(databasePath)), clock_(clock) {}

std::string SharedSnapshotHistory::defaultDatabaseURL() {
    return SnapshotDatabaseLocation::defaultDatabasePath();
}

// Expects mutex_ to be held, as read() does. The pointer belongs to store_ and may dangle after
// the next call, which can replace the connection.
SQLiteSnapshotStore* SharedSnapshotHistory::storeIfAvailable() {
    if (store_ && store_->databaseFileHasMoved()) {
        // The writer started a new file (the old one was removed or set aside as damaged): the
        // old connection would go on reading a file nobody writes.
        RuntimeLog::info(kSharedHistoryComponent,
                         fmt::format("History database {} was removed or replaced; "
                                     "reading the new one.",
                                     databaseURL_));
        store_.reset();
        // Forgets the time of the old file's open; otherwise a file replaced within 30 s of it
        // could not be opened further down in this same call.
        lastOpenAttemptAt_.reset();
    }
    if (store_) {
        return store_.get();
    }
    struct stat st {};
    // Comes before the attempt is timed: a file that does not exist yet costs no retry interval
    // and is opened by the first read after it appears.
    if (databaseURL_.empty() || ::stat(databaseURL_.c_str(), &st) != 0) {
        return nullptr;
    }
    const auto now = clock_.steadyNow();
    // After an open that failed at 100 s, a read at 110 s gets null at once and one at 130 s tries
    // again, as 30 is not less than 30.
    if (lastOpenAttemptAt_ && std::chrono::duration<double>(now - *lastOpenAttemptAt_).count() <
                                  openRetryIntervalSeconds) {
        return nullptr;
    }
    // Noted before the open, so that one that throws also starts the interval.
    lastOpenAttemptAt_ = now;
    try {
        SQLiteSnapshotStore::Options options;
        options.clock = &clock_;
        store_ = std::make_unique<SQLiteSnapshotStore>(
            databaseURL_, SQLiteSnapshotStore::Mode::readOnly, std::move(options));
        return store_.get();
    } catch (const std::exception& e) {
        RuntimeLog::error(kSharedHistoryComponent,
                          fmt::format("DB open failed (will retry in {}s): {}",
                                      openRetryIntervalSeconds, e.what()));
        return nullptr;
    }
}

void SharedSnapshotHistory::releaseReadCaches() {
    std::lock_guard lock(mutex_);
    // Acts on an open connection only; opening one just to empty its caches would be wasted work.
    if (store_) {
        store_->releaseReadCaches();
    }
}

void SharedSnapshotHistory::setBeforeRead(std::function<void(std::optional<Date>)> beforeRead) {
    std::lock_guard lock(mutex_);
    beforeRead_ = std::move(beforeRead);
}

// `body` can run twice, so it must give a full result from a fresh start each time. `empty` is
// what the caller gets from each path that fails.
template <typename Result, typename Read>
Result SharedSnapshotHistory::read(std::string_view failurePrefix, Result empty, Read&& body,
                                   bool readsSnapshots, std::optional<Date> readsBefore) {
    std::lock_guard lock(mutex_);
    // Runs before the store is looked up, so a file the callback creates is found by this same
    // read. mutex_ is held and not recursive: the callback must not call back into this object.
    if (beforeRead_ && readsSnapshots) {
        beforeRead_(readsBefore);
    }
    auto* store = storeIfAvailable();
    if (store == nullptr) {
        return empty;
    }
    try {
        return body(*store);
    } catch (const SnapshotStoreError& e) {
        RuntimeLog::error(kSharedHistoryComponent, std::string(failurePrefix) + e.what());
        // The order matters: askForRepair() is reached only for damage, so other errors neither
        // start a check nor use up its interval.
        if (!SQLiteSnapshotStore::isDamagedDatabaseError(e) || !askForRepair()) {
            return empty;
        }
    } catch (const std::exception& e) {
        RuntimeLog::error(kSharedHistoryComponent, std::string(failurePrefix) + e.what());
        return empty;
    }
    // The writer set the damaged file aside and started a new one with its readable rows.
    store = storeIfAvailable();
    // The pointer is fetched anew because the repair may have replaced the file, and with it the
    // connection the first try used.
    if (store == nullptr) {
        return empty;
    }
    // The last try: damage found again is only logged, so one read asks for at most one repair.
    try {
        return body(*store);
    } catch (const std::exception& e) {
        RuntimeLog::error(kSharedHistoryComponent, std::string(failurePrefix) + e.what());
        return empty;
    }
}

// Needs mutex_ held, and so runs the handler under it. True means that the handler ran, not that
// the file is whole again.
bool SharedSnapshotHistory::askForRepair() {
    if (!damageHandler_) {
        return false;
    }
    // A check reads the whole file: at most one per retry interval.
    const auto now = clock_.steadyNow();
    if (lastRepairAt_ &&
        std::chrono::duration<double>(now - *lastRepairAt_).count() < openRetryIntervalSeconds) {
        return false;
    }
    // Set before the handler runs, so a repair that did not help is not repeated at once: after
    // one at 0 s, damage found at 12 s gives the empty result, and at 30 s the handler runs again.
    lastRepairAt_ = now;
    damageHandler_();
    return true;
}

void SharedSnapshotHistory::setDamageHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    damageHandler_ = std::move(handler);
}

SnapshotHistoryReadModel SharedSnapshotHistory::fetchHistoryReadModel(std::int64_t limit) {
    return read("History read-model fetch failed: ", SnapshotHistoryReadModel{},
                [&](SQLiteSnapshotStore& store) { return store.fetchHistoryReadModel(limit); });
}

std::vector<DrainSnapshot>
SharedSnapshotHistory::fetchSnapshotsInWindow(double windowSeconds, std::int64_t maxRows,
                                              std::optional<Date> anchorTimestamp) {
    return read("Window snapshots fetch failed: ", std::vector<DrainSnapshot>{},
                [&](SQLiteSnapshotStore& store) {
                    return store.fetchWindowSnapshots(windowSeconds, maxRows, anchorTimestamp);
                });
}

std::vector<DrainSnapshot>
SharedSnapshotHistory::fetchNewestWindowBefore(double windowSeconds, std::int64_t maxRows,
                                               std::optional<Date> chosenBefore) {
    // The writer keeps holding rows stamped from `chosenBefore` on: this read takes none of them.
    return read(
        "Window snapshots fetch failed: ", std::vector<DrainSnapshot>{},
        [&](SQLiteSnapshotStore& store) {
            // The bound given to the store must be the one given to read(): with a later one here,
            // rows the writer still holds would be missed.
            return store.fetchWindowSnapshots(windowSeconds, maxRows, std::nullopt, chosenBefore);
        },
        true, chosenBefore);
}

AggregationPage SharedSnapshotHistory::fetchAggregationPage(double windowSeconds,
                                                            Date anchorTimestamp) {
    return read("Aggregation page fetch failed: ", AggregationPage{},
                [&](SQLiteSnapshotStore& store) {
                    return store.fetchAggregationPage(windowSeconds, anchorTimestamp);
                });
}

std::vector<std::vector<std::string>>
SharedSnapshotHistory::fetchSourceFlags(const std::vector<ProcessRowKey>& keys) {
    // The failure result keeps one empty list per key, so three keys still give three entries and
    // callers can match them by position.
    return read("Source flags fetch failed: ", std::vector<std::vector<std::string>>(keys.size()),
                [&](SQLiteSnapshotStore& store) { return store.fetchSourceFlags(keys); });
}

std::vector<EstimateTrackingRow> SharedSnapshotHistory::fetchEstimateRows(std::int64_t limit) {
    // The writer holds back snapshots only, so the group it gathers is left to its own time.
    return read(
        "Estimate row fetch failed: ", std::vector<EstimateTrackingRow>{},
        [&](SQLiteSnapshotStore& store) { return store.fetchEstimateRows(limit); }, false);
}

std::vector<DrainSnapshot> SharedSnapshotHistory::fetchLatest(std::int64_t limit) {
    return read("Latest snapshots fetch failed: ", std::vector<DrainSnapshot>{},
                [&](SQLiteSnapshotStore& store) { return store.fetchLatest(limit); });
}

std::optional<DrainSnapshot> SharedSnapshotHistory::latestSnapshot() {
    // Takes no lock here: fetchLatest() locks mutex_ itself, and a second lock on the same thread
    // would deadlock.
    auto latest = fetchLatest(1);
    if (latest.empty()) {
        return std::nullopt;
    }
    return std::move(latest.front());
}

std::optional<Date> SharedSnapshotHistory::latestTimestamp() {
    if (auto latest = latestSnapshot()) {
        return latest->timestamp;
    }
    return std::nullopt;
}

DetailsPipelineOutput
SharedSnapshotHistory::fetchDetailsReadModel(const GraphPeriodSpec& period,
                                             const DrainSnapshot& fallbackSnapshot,
                                             std::optional<Date> anchorTimestamp) {
    DetailsPipelineOutput empty;
    // Set before the read, so a failure still carries a snapshot to show.
    empty.rangeSnapshot = fallbackSnapshot;
    return read("Details read-model fetch failed: ", std::move(empty),
                [&](SQLiteSnapshotStore& store) {
                    return store.fetchDetailsReadModel(period.seconds, defaultMaxAppSeries,
                                                       anchorTimestamp, fallbackSnapshot);
                });
}

} // namespace voltaro
