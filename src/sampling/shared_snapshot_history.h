#pragma once

#include "core/clock.h"
#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "core/snapshot_history_read_model.h"
#include "sampling/sampling_coordinator_snapshot_history.h"
#include "store/estimate_tracking.h"
#include "store/sqlite_snapshot_store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {

// The read side of the snapshot history: a read-only connection to the database the writer
// fills, opened on first use once the file exists; a failed open is retried at most every 30 s.
// When the file at the path is no longer the one read (removed, or set aside as damaged and a
// new one started), the next read opens the new one.
// No database failure reaches the caller: it is logged and the read returns its empty result.
// Thread-safe; reads run one at a time.
class SharedSnapshotHistory final : public SamplingCoordinatorSnapshotHistory {
public:
    static constexpr double openRetryIntervalSeconds = 30.0;
    static constexpr std::int64_t defaultMaxAppSeries = 6;

    // `clock` must outlive the reader.
    explicit SharedSnapshotHistory(std::string databasePath = defaultDatabaseURL(),
                                   const Clock& clock = SystemClock::shared());

    // The database the writer writes: SnapshotDatabaseLocation::defaultDatabasePath().
    static std::string defaultDatabaseURL();
    const std::string& databaseURL() const { return databaseURL_; }

    // Run before every read of snapshots, with the time the read takes rows from before (none
    // when it may take any): the writer's flush, when it holds snapshots back, so that a read
    // returns every snapshot stored so far.
    void setBeforeRead(std::function<void(std::optional<Date>)> beforeRead);

    // Run when a read finds the file damaged (at most once per retry interval), before the read
    // is tried once more: the writer's check, which sets a damaged file aside and starts a new
    // one with every row that can still be read.
    void setDamageHandler(std::function<void()> handler);

    // The newest `limit` snapshots, oldest first, with their energy summary; empty on failure.
    SnapshotHistoryReadModel fetchHistoryReadModel(std::int64_t limit);
    // The stored snapshots of the `windowSeconds` up to the anchor, thinned to about `maxRows`.
    std::vector<DrainSnapshot> fetchSnapshotsInWindow(double windowSeconds, std::int64_t maxRows,
                                                      std::optional<Date> anchorTimestamp);
    // The same window up to the newest row, chosen over the whole window, of which only the
    // chosen rows stamped before `chosenBefore` are read (all when absent). Repeated reads of one
    // span read only what they did not return the time before.
    std::vector<DrainSnapshot> fetchNewestWindowBefore(double windowSeconds, std::int64_t maxRows,
                                                       std::optional<Date> chosenBefore);
    // Every stored snapshot of the `windowSeconds` up to the anchor, as the energy aggregation
    // reads it; empty on failure.
    AggregationPage fetchAggregationPage(double windowSeconds, Date anchorTimestamp);
    // The source flags of each stored process row (empty where it has none or is gone).
    std::vector<std::vector<std::string>> fetchSourceFlags(const std::vector<ProcessRowKey>& keys);
    // Estimate rows, newest first.
    std::vector<EstimateTrackingRow> fetchEstimateRows(std::int64_t limit);
    // Drops what window reads keep between calls; for when no window is shown.
    void releaseReadCaches();

    // The newest stored snapshot; absent when there is none or the read fails.
    std::optional<DrainSnapshot> latestSnapshot() override;
    // Pass-throughs that nothing calls at present.
    std::optional<Date> latestTimestamp();
    // Newest first.
    std::vector<DrainSnapshot> fetchLatest(std::int64_t limit);
    // The store's details read model of the period; on failure an empty model whose range
    // snapshot is the fallback.
    DetailsPipelineOutput fetchDetailsReadModel(const GraphPeriodSpec& period,
                                                const DrainSnapshot& fallbackSnapshot,
                                                std::optional<Date> anchorTimestamp);

private:
    SQLiteSnapshotStore* storeIfAvailable();
    bool askForRepair();
    template <typename Result, typename Read>
    Result read(std::string_view failurePrefix, Result empty, Read&& body,
                bool readsSnapshots = true, std::optional<Date> readsBefore = std::nullopt);

    const std::string databaseURL_;
    const Clock& clock_;
    std::mutex mutex_;
    std::unique_ptr<SQLiteSnapshotStore> store_;
    std::optional<std::chrono::steady_clock::time_point> lastOpenAttemptAt_;
    std::function<void(std::optional<Date>)> beforeRead_;
    std::function<void()> damageHandler_;
    std::optional<std::chrono::steady_clock::time_point> lastRepairAt_;
};

} // namespace voltaro
