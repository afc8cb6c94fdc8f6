#include "store/snapshot_store_queries.h"
#include "store/sqlite_snapshot_store.h"

namespace voltaro {

namespace {

// Multi-statement reads run in one read transaction, so a purge or insert through another
// connection cannot land between the header and the child statements.
constexpr const char* kBeginRead = "BEGIN;";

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

std::vector<DrainSnapshot> fetchNewest(sqlite3* db, std::int64_t limit, SnapshotFetchOrder order) {
    const auto headers = snapshot_queries::fetchSnapshotHeaders(db, limit, order);
    if (headers.empty()) {
        return {};
    }
    const auto ids = idsOf(headers);
    auto processes = snapshot_queries::fetchProcessesBySnapshot(db, ids);
    auto hidden = snapshot_queries::fetchHiddenBySnapshot(db, ids);
    auto battery = snapshot_queries::fetchBatteryStatusBySnapshot(db, ids);
    return assembleAll(headers, processes, hidden, battery);
}

} // namespace

SnapshotHistoryReadModel SQLiteSnapshotStore::fetchHistoryReadModel(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    const std::int64_t n = snapshot_queries::clampedLimit(limit);

    sqlite::Transaction transaction(db, kBeginRead);
    SnapshotHistoryReadModel model;
    model.snapshots = fetchNewest(db, n, SnapshotFetchOrder::chronological);
    if (!model.snapshots.empty()) {
        model.energyUsageSummary = snapshot_queries::fetchEnergyUsageSummary(db, n);
    }
    transaction.commit();
    return model;
}

std::vector<DrainSnapshot> SQLiteSnapshotStore::fetchLatest(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    sqlite::Transaction transaction(db, kBeginRead);
    auto snapshots =
        fetchNewest(db, snapshot_queries::clampedLimit(limit), SnapshotFetchOrder::newestFirst);
    transaction.commit();
    return snapshots;
}

std::vector<DrainSnapshot>
SQLiteSnapshotStore::fetchWindowSnapshots(double windowSeconds, std::int64_t maxRows,
                                          std::optional<Date> anchorTimestamp) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    const std::int64_t m = snapshot_queries::clampedLimit(maxRows);

    sqlite::Transaction transaction(db, kBeginRead);
    const auto latest = snapshot_queries::latestSnapshotSummaryRow(db);
    double anchor = 0.0;
    if (anchorTimestamp) {
        anchor = anchorTimestamp->unixSeconds();
    } else if (latest) {
        anchor = latest->timestamp;
    } else {
        anchor = (options_.clock ? *options_.clock : SystemClock::shared()).now().unixSeconds();
    }
    // At least one second; NaN counts as less.
    const double span = windowSeconds >= 1.0 ? windowSeconds : 1.0;
    const double cutoff = anchor - span;

    const std::int64_t count = snapshot_queries::countSnapshotsInWindow(db, cutoff, anchor);
    if (count < 1) {
        return {};
    }
    const std::int64_t stride = count / m > 0 ? count / m : 1;
    const auto headers = snapshot_queries::fetchWindowSnapshotHeaders(db, cutoff, anchor, stride);
    if (headers.empty()) {
        return {};
    }
    // The children of the chosen rows by their ids: inside the read transaction these are the
    // rows the header statement chose, and the window is numbered only once.
    const auto ids = idsOf(headers);
    auto processes = snapshot_queries::fetchProcessesBySnapshot(db, ids);
    auto hidden = snapshot_queries::fetchHiddenBySnapshot(db, ids);
    auto battery = snapshot_queries::fetchBatteryStatusBySnapshot(db, ids);
    auto snapshots = assembleAll(headers, processes, hidden, battery);
    transaction.commit();
    return snapshots;
}

} // namespace voltaro
