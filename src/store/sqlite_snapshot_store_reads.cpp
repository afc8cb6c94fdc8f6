#include "store/snapshot_store_queries.h"
#include "store/sqlite_snapshot_store.h"

#include "runtime/runtime_log.h"
#include "store/snapshot_sql.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace voltaro {

namespace {

// Multi-statement reads run in one read transaction, so a purge or insert through another
// connection cannot land between the header and the child statements.
constexpr const char* kBeginRead = "BEGIN;";

// A followed window's rows are counted on every this many reads (a minute on a 4 s reload).
constexpr int kReadsBetweenWindowCounts = 15;

// Rows stamped after now are counted at most this often (seconds): the details window reads
// every few seconds, and the count only decides a line that is written once.
constexpr double kUnreadableStampsCountSpacing = 60.0;

// Keys are kept a 64th of the span past the cutoff (and past the time chosen rows are taken
// before), and extended by as much again when the cutoff comes within that of their end.
constexpr double kKeptMarginShare = 1.0 / 64.0;

constexpr double kForever = std::numeric_limits<double>::infinity();

// The least time through which a window's keys must be kept: all of them when every row may be
// chosen; else a margin past the cutoff, and a second past the time chosen rows are taken
// before (a Date and a stored stamp may round apart).
double neededKeptThrough(double span, double cutoff, std::optional<Date> chosenBefore) {
    if (!chosenBefore) {
        return kForever;
    }
    const double needed =
        std::max(chosenBefore->unixSeconds() + 1.0, cutoff + span * kKeptMarginShare);
    return std::isfinite(needed) ? needed : kForever;
}

// Where kept keys end once brought to `needed`: a margin beyond, so the next reads need not
// extend them.
double keptThroughFor(double span, double needed) {
    return needed == kForever ? kForever : needed + span * kKeptMarginShare;
}

std::vector<std::int64_t> idsOf(const std::vector<SnapshotHeaderRow>& headers) {
    std::vector<std::int64_t> ids;
    ids.reserve(headers.size());
    for (const auto& header : headers) {
        ids.push_back(header.id);
    }
    return ids;
}

std::vector<DrainSnapshot> assembleAll(const std::vector<SnapshotHeaderRow>& headers,
                                       snapshot_queries::ProcessMap& processes,
                                       snapshot_queries::HiddenMap& hidden,
                                       snapshot_queries::BatteryMap& battery) {
    std::vector<DrainSnapshot> snapshots;
    snapshots.reserve(headers.size());
    for (const auto& header : headers) {
        snapshots.push_back(snapshot_queries::assembleSnapshot(header, processes, hidden, battery));
    }
    return snapshots;
}

// The snapshots of `headers` with their process, hidden-workload and battery rows (those of `ids`).
std::vector<DrainSnapshot> assembleWithChildren(sqlite3* db,
                                                const std::vector<SnapshotHeaderRow>& headers,
                                                const std::vector<std::int64_t>& ids) {
    auto processes = snapshot_queries::fetchProcessesBySnapshot(db, ids);
    auto hidden = snapshot_queries::fetchHiddenBySnapshot(db, ids);
    auto battery = snapshot_queries::fetchBatteryStatusBySnapshot(db, ids);
    return assembleAll(headers, processes, hidden, battery);
}

std::vector<DrainSnapshot> fetchNewest(sqlite3* db, std::int64_t limit, SnapshotFetchOrder order,
                                       double notAfter) {
    const auto headers = snapshot_queries::fetchSnapshotHeaders(db, limit, order, notAfter);
    if (headers.empty()) {
        return {};
    }
    return assembleWithChildren(db, headers, idsOf(headers));
}

constexpr std::string_view kReadsLogComponent = "SQLiteSnapshotStore";

} // namespace

bool SQLiteSnapshotStore::hasTablesLocked() {
    if (!tablesSeen_) {
        sqlite::Statement statement(db_.get(), snapshot_sql::kSnapshotTablesPresentSql);
        tablesSeen_ = statement.step() && statement.columnInt64(0) > 0;
    }
    return tablesSeen_;
}

double SQLiteSnapshotStore::readHorizonLocked() {
    const double now =
        (options_.clock ? *options_.clock : SystemClock::shared()).now().unixSeconds();
    // A clock set back counts again at once.
    if (!unreadableStampsLogged_ &&
        !(std::abs(now - unreadableStampsCountedAt_) < kUnreadableStampsCountSpacing)) {
        unreadableStampsCountedAt_ = now;
        if (const auto count = snapshot_queries::countUnreadableStamps(db_.get(), now); count > 0) {
            unreadableStampsLogged_ = true;
            RuntimeLog::warn(kReadsLogComponent,
                             fmt::format("{} stored snapshots are stamped after now or not with a "
                                         "time; they are left out of the history.",
                                         count));
        }
    }
    return now;
}

SnapshotHistoryReadModel SQLiteSnapshotStore::fetchHistoryReadModel(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    const std::int64_t n = snapshot_queries::clampedLimit(limit);

    SnapshotHistoryReadModel model;
    if (!hasTablesLocked()) {
        return model;
    }
    sqlite::Transaction transaction(db, kBeginRead);
    const double horizon = readHorizonLocked();
    model.snapshots = fetchNewest(db, n, SnapshotFetchOrder::chronological, horizon);
    if (!model.snapshots.empty()) {
        model.energyUsageSummary = snapshot_queries::fetchEnergyUsageSummary(db, n, horizon);
    }
    transaction.commit();
    return model;
}

std::vector<DrainSnapshot> SQLiteSnapshotStore::fetchLatest(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    if (!hasTablesLocked()) {
        return {};
    }
    sqlite::Transaction transaction(db, kBeginRead);
    auto snapshots = fetchNewest(db, snapshot_queries::clampedLimit(limit),
                                 SnapshotFetchOrder::newestFirst, readHorizonLocked());
    transaction.commit();
    return snapshots;
}

void SQLiteSnapshotStore::releaseReadCaches() {
    std::lock_guard lock(mutex_);
    windowKeys_.reset();
    // The pages a week's read left in the connection's cache; the writes need only a few.
    sqlite3_db_release_memory(db_.get());
}

// Brings the kept keys to the window [cutoff, anchor]: the rows added since the last read are
// merged in and those now before the cutoff dropped. False when the kept keys cannot be brought
// up to date (another span, a window reaching further back, a cutoff past the kept keys, or rows
// that went away): the caller then reads the window's keys whole.
bool SQLiteSnapshotStore::refreshWindowKeys(double span, double cutoff, double anchor) {
    sqlite3* db = db_.get();
    if (!windowKeys_ || windowKeys_->span != span || cutoff < windowKeys_->cutoff ||
        !(cutoff <= windowKeys_->keptThrough)) {
        return false;
    }
    auto& cache = *windowKeys_;
    const std::optional<snapshot_queries::SnapshotRowKey> newestBefore = cache.newest;
    auto added = snapshot_queries::fetchRowKeysAfterID(db, cache.maxID);
    std::sort(added.begin(), added.end());
    for (const auto& key : added) {
        cache.maxID = std::max(cache.maxID, key.id);
        if (!(key.timestamp >= cutoff && key.timestamp <= anchor)) {
            continue;
        }
        if (!cache.newest || *cache.newest < key) {
            cache.newest = key;
        }
        if (!(key.timestamp <= cache.keptThrough)) {
            ++cache.later;
        } else if (cache.keys.size() == cache.start || cache.keys.back() < key) {
            cache.keys.push_back(key);
        } else {
            // Stamped before rows already kept (a clock set back): its place in time order.
            const auto at =
                std::upper_bound(cache.keys.begin() + static_cast<std::ptrdiff_t>(cache.start),
                                 cache.keys.end(), key);
            cache.keys.insert(at, key);
        }
    }
    while (cache.start < cache.keys.size() && !(cache.keys[cache.start].timestamp >= cutoff)) {
        ++cache.start;
    }
    if (cache.start > cache.keys.size() / 2) {
        cache.keys.erase(cache.keys.begin(),
                         cache.keys.begin() + static_cast<std::ptrdiff_t>(cache.start));
        cache.start = 0;
    }
    cache.cutoff = cutoff;
    // Rows are only ever added with a higher id. This program removes rows in two ways only: a
    // purge takes every row before a time, so it reaches the kept rows through the oldest; a
    // near-duplicate replaces the newest row, which is the newest one seen or one added since.
    // Counting the window's rows (a walk over the whole index) catches any other removal, so it
    // runs only every so many reads.
    const std::int64_t counted = cache.count();
    if (counted == 0 || !cache.newest || cache.newest->timestamp != anchor) {
        return false;
    }
    if ((cache.keys.size() > cache.start &&
         !snapshot_queries::rowKeyExists(db, cache.keys[cache.start])) ||
        (newestBefore && !snapshot_queries::rowKeyExists(db, *newestBefore))) {
        return false;
    }
    if (++cache.readsSinceCount < kReadsBetweenWindowCounts) {
        return true;
    }
    cache.readsSinceCount = 0;
    return snapshot_queries::countSnapshotsInWindow(db, cutoff, anchor) == counted;
}

bool SQLiteSnapshotStore::fitKeptWindowKeys(double cutoff, double anchor,
                                            std::optional<Date> chosenBefore) {
    auto& cache = *windowKeys_;
    const double needed = neededKeptThrough(cache.span, cutoff, chosenBefore);
    if (cache.keptThrough < needed) {
        // The counted rows up to the new end become kept ones.
        const double through = keptThroughFor(cache.span, needed);
        auto moved = snapshot_queries::fetchWindowRowKeys(
            db_.get(), std::nextafter(cache.keptThrough, kForever), std::min(through, anchor));
        std::sort(moved.begin(), moved.end());
        const auto count = static_cast<std::int64_t>(moved.size());
        if (count > cache.later) {
            return false;
        }
        cache.keys.insert(cache.keys.end(), moved.begin(), moved.end());
        cache.later -= count;
        cache.keptThrough = through;
    } else if (needed != kForever &&
               cache.keptThrough > needed + 4.0 * cache.span * kKeptMarginShare) {
        // Keys no read will choose are only counted.
        const double through = keptThroughFor(cache.span, needed);
        const auto first = std::upper_bound(
            cache.keys.begin() + static_cast<std::ptrdiff_t>(cache.start), cache.keys.end(),
            through, [](double t, const snapshot_queries::SnapshotRowKey& key) {
                return t < key.timestamp;
            });
        cache.later += static_cast<std::int64_t>(cache.keys.end() - first);
        cache.keys.erase(first, cache.keys.end());
        cache.keys.shrink_to_fit();
        cache.keptThrough = through;
    }
    return true;
}

std::vector<DrainSnapshot>
SQLiteSnapshotStore::fetchWindowSnapshots(double windowSeconds, std::int64_t maxRows,
                                          std::optional<Date> anchorTimestamp,
                                          std::optional<Date> chosenBefore) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    const std::int64_t m = snapshot_queries::clampedLimit(maxRows);

    if (!hasTablesLocked()) {
        return {};
    }
    sqlite::Transaction transaction(db, kBeginRead);
    const double horizon = readHorizonLocked();
    const auto latest = snapshot_queries::latestSnapshotSummaryRow(db, horizon);
    double anchor = 0.0;
    if (anchorTimestamp) {
        anchor = anchorTimestamp->unixSeconds();
    } else if (latest) {
        anchor = latest->timestamp;
    } else {
        anchor = horizon;
    }
    // At least one second; NaN counts as less.
    const double span = windowSeconds >= 1.0 ? windowSeconds : 1.0;
    const double cutoff = anchor - span;
    // Compared as the snapshot's own time, as the caller compares it.
    const auto wanted = [&](double timestamp) {
        return !chosenBefore || Date::fromUnixSeconds(timestamp) < *chosenBefore;
    };

    if (anchorTimestamp || !latest) {
        // A window at a given time is read once, not followed: no keys are kept for it.
        const std::int64_t count = snapshot_queries::countSnapshotsInWindow(db, cutoff, anchor);
        if (count < 1) {
            return {};
        }
        const std::int64_t stride = count / m > 0 ? count / m : 1;
        auto headers = snapshot_queries::fetchWindowSnapshotHeaders(db, cutoff, anchor, stride);
        std::erase_if(headers,
                      [&](const SnapshotHeaderRow& header) { return !wanted(header.timestamp); });
        if (headers.empty()) {
            return {};
        }
        // The children of the chosen rows by their ids: inside the read transaction these are
        // the rows the header statement chose, and the window is numbered only once.
        auto snapshots = assembleWithChildren(db, headers, idsOf(headers));
        transaction.commit();
        return snapshots;
    }

    // The window up to the newest row, as the details window reads it again and again: its rows'
    // time order is kept, so each read asks only for the rows added since the one before, and
    // thins the kept order exactly as the statement above numbers the rows. A chosen row the last
    // read returned is taken from it; only the others are read.
    if (!refreshWindowKeys(span, cutoff, anchor) ||
        !fitKeptWindowKeys(cutoff, anchor, chosenBefore)) {
        WindowKeys fresh;
        fresh.span = span;
        fresh.cutoff = cutoff;
        fresh.maxID = latest->id;
        fresh.newest = snapshot_queries::SnapshotRowKey{latest->timestamp, latest->id};
        fresh.keptThrough = keptThroughFor(span, neededKeptThrough(span, cutoff, chosenBefore));
        fresh.keys =
            snapshot_queries::fetchWindowRowKeys(db, cutoff, std::min(fresh.keptThrough, anchor));
        std::sort(fresh.keys.begin(), fresh.keys.end());
        if (fresh.keptThrough < anchor) {
            fresh.later = snapshot_queries::countSnapshotsInWindow(
                db, std::nextafter(fresh.keptThrough, kForever), anchor);
        }
        for (const auto& key : fresh.keys) {
            fresh.maxID = std::max(fresh.maxID, key.id);
        }
        for (const auto& key : snapshot_queries::fetchRowKeysAfterID(db, fresh.maxID)) {
            fresh.maxID = std::max(fresh.maxID, key.id);
        }
        windowKeys_ = std::move(fresh);
    }
    auto& cache = *windowKeys_;
    const std::int64_t count = cache.count();
    if (count < 1) {
        cache.assembled.clear();
        return {};
    }
    const std::int64_t stride = count / m > 0 ? count / m : 1;
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(count / stride + 1));
    std::vector<std::int64_t> unread;
    for (std::size_t i = cache.start; i < cache.keys.size();
         i += static_cast<std::size_t>(stride)) {
        // The kept keys run in time order: every later one is unwanted too.
        if (!wanted(cache.keys[i].timestamp)) {
            break;
        }
        ids.push_back(cache.keys[i].id);
        if (!cache.assembled.contains(ids.back())) {
            unread.push_back(ids.back());
        }
    }
    std::unordered_map<std::int64_t, DrainSnapshot> read;
    if (!unread.empty()) {
        const auto headers = snapshot_queries::fetchSnapshotHeadersByID(db, unread);
        auto snapshots = assembleWithChildren(db, headers, unread);
        read.reserve(snapshots.size());
        for (std::size_t i = 0; i < snapshots.size(); ++i) {
            read.emplace(headers[i].id, std::move(snapshots[i]));
        }
    }
    transaction.commit();
    // The rows no longer chosen are let go; a chosen row gone from the file is left out.
    std::unordered_map<std::int64_t, DrainSnapshot> kept;
    kept.reserve(ids.size());
    std::vector<DrainSnapshot> result;
    result.reserve(ids.size());
    for (const std::int64_t id : ids) {
        auto found = cache.assembled.find(id);
        if (found == cache.assembled.end()) {
            found = read.find(id);
            if (found == read.end()) {
                continue;
            }
        }
        result.push_back(found->second);
        kept.emplace(id, std::move(found->second));
    }
    cache.assembled = std::move(kept);
    return result;
}

AggregationPage SQLiteSnapshotStore::fetchAggregationPage(double windowSeconds,
                                                          Date anchorTimestamp) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    if (!hasTablesLocked()) {
        return {};
    }
    sqlite::Transaction transaction(db, kBeginRead);
    const double anchor = anchorTimestamp.unixSeconds();
    const double span = windowSeconds >= 1.0 ? windowSeconds : 1.0;
    auto page = snapshot_queries::fetchAggregationPage(db, anchor - span, anchor);
    transaction.commit();
    return page;
}

std::vector<std::vector<std::string>>
SQLiteSnapshotStore::fetchSourceFlags(const std::vector<ProcessRowKey>& keys) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    if (keys.empty() || !hasTablesLocked()) {
        return std::vector<std::vector<std::string>>(keys.size());
    }
    sqlite::Transaction transaction(db, kBeginRead);
    auto flags = snapshot_queries::fetchSourceFlags(db, keys);
    transaction.commit();
    return flags;
}

} // namespace voltaro
