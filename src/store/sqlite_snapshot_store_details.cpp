/*
 * Builds the data for a details view from the snapshots stored in one time window. The mutex is
 * held until the return. Under it, one read transaction collects the window's rows, the last row's
 * snapshot, the summary and the grouped rows, and the output is assembled from those results after
 * the commit. When there are no tables, or no rows in the window, the caller's fallback snapshot
 * supplies a model without chart points.
 */
#include "store/details_read_model_builders.h"
#include "store/snapshot_store_queries.h"
#include "store/sqlite_snapshot_store.h"

namespace voltaro {

namespace {

// The read model of a window without stored snapshots.
DetailsPipelineOutput emptyDetailsReadModel(const DrainSnapshot& snapshot) {
    DetailsPipelineOutput output;
    output.onBatteryPower = snapshot.powerContext && snapshot.powerContext->onBatteryPower;
    output.hiddenDrains = snapshot.hidden;
    output.componentAverages = details_builders::instantaneousAverages(snapshot);
    output.rangeSnapshot = snapshot;
    output.snapshotCount = 0;
    output.windowStart = snapshot.timestamp;
    output.windowEnd = snapshot.timestamp;
    return output;
}

// The x value counts seconds from the reference, which is the window's first row: a row at 1060
// with a reference of 1000 sits at 60.
ChartPoint chartPoint(const WindowSnapshotRow& row, double referenceTimestamp, double y) {
    return ChartPoint{Date::fromUnixSeconds(row.timestamp),
                      details_builders::chartFloat(row.timestamp - referenceTimestamp),
                      details_builders::chartFloat(y)};
}

} // namespace

DetailsPipelineOutput
SQLiteSnapshotStore::fetchDetailsReadModel(double windowSeconds, std::int64_t maxAppSeries,
                                           std::optional<Date> anchorTimestamp,
                                           const DrainSnapshot& fallbackSnapshot) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    if (!hasTablesLocked()) {
        return emptyDetailsReadModel(fallbackSnapshot);
    }
    // One read transaction: the rows, the summary and the grouped rows see the same data.
    sqlite::Transaction transaction(db, "BEGIN;");

    const auto newest = snapshot_queries::latestSnapshotSummaryRow(db, readHorizonLocked());
    double anchor = 0.0;
    // A given anchor wins over the newest stored row, and the fallback's own time serves when
    // there is neither.
    if (anchorTimestamp) {
        anchor = anchorTimestamp->unixSeconds();
    } else if (newest) {
        anchor = newest->timestamp;
    } else {
        anchor = fallbackSnapshot.timestamp.unixSeconds();
    }
    // At least one second; NaN counts as less.
    const double cutoff = anchor - (windowSeconds >= 1.0 ? windowSeconds : 1.0);

    // With an anchor of 1000, a 600 s window starts at 400 and a window of 0 starts at 999.
    const auto rows = snapshot_queries::fetchWindowSnapshotRows(db, cutoff, anchor);
    if (rows.empty()) {
        return emptyDetailsReadModel(fallbackSnapshot);
    }
    // Relies on the rows being in time order: the first is the origin of the charts, the last
    // stands for the current state.
    const WindowSnapshotRow& first = rows.front();
    const WindowSnapshotRow& last = rows.back();
    const DrainSnapshot latest =
        snapshot_queries::fetchSnapshot(db, last.id).value_or(fallbackSnapshot);
    // The same bounds as the rows above, so totals and charts cover the same stretch of time.
    const auto summary = snapshot_queries::fetchDetailsWindowSummary(db, cutoff, anchor);
    const auto processRows = snapshot_queries::fetchGroupedProcessWindowRows(db, cutoff, anchor);
    const auto hiddenRows = snapshot_queries::fetchGroupedHiddenWindowRows(db, cutoff, anchor);
    transaction.commit();

    DetailsPipelineOutput output;
    const std::size_t count = rows.size();
    output.systemPowerPoints.reserve(count);
    output.processPowerPoints.reserve(count);
    output.componentPowerPoints.reserve(count);
    output.unattributedPowerPoints.reserve(count);
    for (const auto& row : rows) {
        const double component = row.screenWatts + row.usbWatts;
        output.systemPowerPoints.push_back(chartPoint(row, first.timestamp, row.totalWatts));
        output.processPowerPoints.push_back(
            chartPoint(row, first.timestamp, row.processTotalWatts));
        // A negative or NaN sum is charted as 0; 2.0 W of screen and 0.5 W of USB give 2.5.
        output.componentPowerPoints.push_back(
            chartPoint(row, first.timestamp, component >= 0 ? component : 0.0));
        output.unattributedPowerPoints.push_back(
            chartPoint(row, first.timestamp, row.unattributedWatts));
        // A row without a level adds no point, so a missing reading is not taken for 0% in the
        // drain rate computed from these points below.
        if (row.batteryLevelPercent) {
            output.batteryLevelPoints.push_back(
                chartPoint(row, first.timestamp, *row.batteryLevelPercent));
        }
    }

    output.processGroups =
        details_builders::buildGroupedProcessData(latest, processRows).processGroups;
    auto hidden = details_builders::buildHiddenData(latest.hidden, hiddenRows);
    // Takes the same time origin as the points above, so the app series line up with them.
    auto appSeries =
        details_builders::buildAppSeries(latest, processRows, first.timestamp, maxAppSeries);
    output.componentAverages = details_builders::buildComponentAverages(summary, latest);
    output.batteryDrainRatePerHour =
        details_builders::calculateBatteryDrainRate(output.batteryLevelPoints);

    output.onBatteryPower = last.onBatteryPower.value_or(false);
    output.appPowerSeries = std::move(appSeries.appPowerSeries);
    output.appEnergySeries = std::move(appSeries.appEnergySeries);
    output.hiddenDrains = std::move(hidden.hiddenDrains);
    output.hiddenTotalWhByID = std::move(hidden.hiddenTotalWhByID);
    output.energySummary = EnergyUsageSummary{summary.totalWh, summary.batteryWh,
                                              summary.trackedHours, summary.trackerWh};
    output.rangeSnapshot = latest;
    output.snapshotCount = static_cast<std::int64_t>(count);
    // The bounds are those of the rows found, not of the window asked for: rows at 430 and 990 in
    // a window from 400 to 1000 report 430 and 990.
    output.windowStart = Date::fromUnixSeconds(first.timestamp);
    output.windowEnd = Date::fromUnixSeconds(last.timestamp);
    return output;
}

} // namespace voltaro
