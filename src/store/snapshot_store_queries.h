#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/aggregation_page.h"
#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "store/snapshot_store_rows.h"
#include "store/sqlite_database.h"

struct sqlite3;

// The store's read statements. Each runs on a connection whose store mutex the caller holds and
// throws SnapshotStoreError; a step that fails part-way throws rather than returning a short
// result.
namespace voltaro::snapshot_queries {

using ProcessMap = std::unordered_map<std::int64_t, std::vector<ProcessDrain>>;
using FlagMap = std::unordered_map<std::string, std::vector<std::string>>;
using HiddenMap = std::unordered_map<std::int64_t, std::vector<HiddenDrain>>;
using BatteryMap = std::unordered_map<std::int64_t, BatteryStatusSample>;

// Limits of the history and window reads: at least 1, at most 10000.
std::int64_t clampedLimit(std::int64_t limit);

// The newest snapshot stamped at or before `notAfter`. Rows stamped later (a clock that was
// ahead) or not with a number are left out by this and the newest-rows reads below.
std::optional<LatestSnapshotSummaryRow>
latestSnapshotSummaryRow(sqlite3* db, double notAfter = std::numeric_limits<double>::infinity());
// How many rows those reads leave out at `notAfter`.
std::int64_t countUnreadableStamps(sqlite3* db, double notAfter);

SnapshotHeaderRow decodeSnapshotHeader(const sqlite::Statement& statement);
std::vector<SnapshotHeaderRow>
fetchSnapshotHeaders(sqlite3* db, std::int64_t limit, SnapshotFetchOrder order,
                     double notAfter = std::numeric_limits<double>::infinity());
std::optional<SnapshotHeaderRow> fetchSnapshotHeader(sqlite3* db, std::int64_t id);

ProcessMap fetchProcessesBySnapshot(sqlite3* db, const std::vector<std::int64_t>& snapshotIDs);
FlagMap fetchSourceFlagsBySnapshot(sqlite3* db, const std::vector<std::int64_t>& snapshotIDs);
HiddenMap fetchHiddenBySnapshot(sqlite3* db, const std::vector<std::int64_t>& snapshotIDs);
BatteryMap fetchBatteryStatusBySnapshot(sqlite3* db, const std::vector<std::int64_t>& snapshotIDs);

// The energy summary of the newest `limit` snapshots. Tracker energy comes from each
// snapshot's stored tracker total, which insertion computed with the same rule.
EnergyUsageSummary
fetchEnergyUsageSummary(sqlite3* db, std::int64_t limit,
                        double notAfter = std::numeric_limits<double>::infinity());

// One snapshot from its header and the child maps; its children are moved out of the maps.
DrainSnapshot assembleSnapshot(const SnapshotHeaderRow& header, ProcessMap& processesBySnapshot,
                               HiddenMap& hiddenBySnapshot, BatteryMap& batteryBySnapshot);

// Windowed reads: the window is [cutoff, anchor] in Unix seconds, thinned to every stride-th row.
std::int64_t countSnapshotsInWindow(sqlite3* db, double cutoffTimestamp, double anchorTimestamp);
std::vector<SnapshotHeaderRow> fetchWindowSnapshotHeaders(sqlite3* db, double cutoffTimestamp,
                                                          double anchorTimestamp,
                                                          std::int64_t stride);

// A stored row's place in time order: by timestamp, then id.
struct SnapshotRowKey {
    double timestamp = 0.0;
    std::int64_t id = 0;

    friend bool operator<(const SnapshotRowKey& a, const SnapshotRowKey& b) {
        return a.timestamp < b.timestamp || (a.timestamp == b.timestamp && a.id < b.id);
    }
    friend bool operator==(const SnapshotRowKey&, const SnapshotRowKey&) = default;
};
// The keys of the rows in [cutoff, anchor], and of the rows with an id above `id`; unordered.
std::vector<SnapshotRowKey> fetchWindowRowKeys(sqlite3* db, double cutoffTimestamp,
                                               double anchorTimestamp);
std::vector<SnapshotRowKey> fetchRowKeysAfterID(sqlite3* db, std::int64_t id);
// Whether the row of `key` is still stored.
bool rowKeyExists(sqlite3* db, const SnapshotRowKey& key);
// The headers of these ids, in no particular order.
std::vector<SnapshotHeaderRow> fetchSnapshotHeadersByID(sqlite3* db,
                                                        const std::vector<std::int64_t>& ids);

// Details read model queries over [cutoff, anchor].
std::vector<WindowSnapshotRow> fetchWindowSnapshotRows(sqlite3* db, double cutoffTimestamp,
                                                       double anchorTimestamp);
DetailsWindowSummaryRow fetchDetailsWindowSummary(sqlite3* db, double cutoffTimestamp,
                                                  double anchorTimestamp);
std::vector<GroupedProcessWindowRow>
fetchGroupedProcessWindowRows(sqlite3* db, double cutoffTimestamp, double anchorTimestamp);
std::vector<GroupedHiddenWindowRow>
fetchGroupedHiddenWindowRows(sqlite3* db, double cutoffTimestamp, double anchorTimestamp);
// Every row of [cutoff, anchor] as the energy aggregation reads it (no thinning), its process rows
// in the order fetchProcessesBySnapshot gives them, without their source flags.
AggregationPage fetchAggregationPage(sqlite3* db, double cutoffTimestamp, double anchorTimestamp);
// The source flags of each stored process row, in the order they were stored; empty for a row
// that is gone or has none.
std::vector<std::vector<std::string>> fetchSourceFlags(sqlite3* db,
                                                       const std::vector<ProcessRowKey>& keys);
// One whole stored snapshot, or none when it is gone.
std::optional<DrainSnapshot> fetchSnapshot(sqlite3* db, std::int64_t id);

} // namespace voltaro::snapshot_queries
