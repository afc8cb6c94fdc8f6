/*
 * Runs the read side of the snapshot store: each fetch function prepares a statement on the
 * caller's connection, binds its parameters by number and copies the rows into plain structs. A
 * full snapshot is put together from a header row plus maps of processes, hidden drains and
 * battery samples, read in separate queries and joined by snapshot id. Source flags are joined by
 * a text key of snapshot, pid and process name. For aggregation, a second path fills flat arrays
 * instead, in which snapshots refer to ranges of rows and process names are stored once. The
 * functions keep no state between calls.
 */
#include "store/snapshot_store_queries.h"

#include "core/text.h"
#include "store/snapshot_sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <unordered_set>

namespace voltaro::snapshot_queries {

namespace {

// Upper end of the range clampedLimit returns. The fetch functions bind the limit they are given,
// so it has no effect on a limit that did not pass through clampedLimit.
constexpr std::int64_t kMaximumLimit = 10000;

// Builds a statement with one placeholder per id: a count of 3 gives head, then ?,?,?, then tail.
// Callers return early on an empty id list, so the count here is at least 1.
std::string idListSql(std::string_view head, std::size_t count, std::string_view tail) {
    std::string sql;
    // Two characters per id cover the marks and the commas between them: 3 ids need 5 characters
    // and reserve 6.
    sql.reserve(head.size() + tail.size() + count * 2);
    sql.append(head);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            sql.push_back(',');
        }
        sql.push_back('?');
    }
    sql.append(tail);
    return sql;
}

// SQLite numbers parameters from 1, so ids[0] goes to parameter 1. The list has to be as long as
// the count given to idListSql, since SQLite treats an unbound parameter as NULL.
void bindIDs(sqlite::Statement& statement, const std::vector<std::int64_t>& ids) {
    int index = 1;
    for (std::int64_t id : ids) {
        statement.bindInt64(index++, id);
    }
}

// The window statements share this numbering, lower bound first, which lets one helper serve them
// all. Swapping the two would not raise an error, because both are plain doubles.
void bindWindow(sqlite::Statement& statement, double cutoff, double anchor) {
    statement.bindDouble(1, cutoff);
    statement.bindDouble(2, anchor);
}

// Extends the window numbering with the stride as parameter 3, so a thinned statement has to keep
// the bounds in places 1 and 2.
void bindThinnedWindow(sqlite::Statement& statement, double cutoff, double anchor,
                       std::int64_t stride) {
    bindWindow(statement, cutoff, anchor);
    statement.bindInt64(3, stride);
}

// Snapshot 12, pid 340 and name node give 12:340:node. The name comes last and the numbers hold no
// colon, so a colon inside a name cannot make two different rows share a key. Reading and looking
// up flags must both build keys here.
std::string flagKey(std::int64_t snapshotID, std::int64_t pid, std::string_view name) {
    return fmt::format("{}:{}:{}", snapshotID, pid, name);
}

// Highest drain first; equal drains keep the order in which they were stored. Sorting the short
// per-snapshot lists here is far cheaper than an ORDER BY over every row in SQL.
template <typename Row> void sortByDrainDescending(std::vector<Row>& rows) {
    // NaN compares false with everything, which would break the strict ordering the standard sort
    // requires. Mapping it to the lowest value gives a valid order and puts such rows at the end.
    const auto key = [](double drainW) { return std::isnan(drainW) ? -HUGE_VAL : drainW; };
    const auto descending = [&](const Row& a, const Row& b) {
        return key(a.drainW) > key(b.drainW);
    };
    // A list already in order is left untouched, with no allocation. The comparison is strict, so
    // equal neighbours such as 5, 5, 3 count as ordered.
    if (std::is_sorted(rows.begin(), rows.end(), descending)) {
        return;
    }
    // Sort positions, then move each row once: rows are large.
    std::vector<std::size_t> order(rows.size());
    // Positions start in stored order, which is what lets the stable sort below preserve that
    // order among ties.
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Drains 2, 7, 2 turn positions 0, 1, 2 into 1, 0, 2: the largest first, then the two equal
    // rows as they were stored.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return key(rows[a].drainW) > key(rows[b].drainW);
    });
    // Each position occurs once in the order, so no row is moved from twice. The old vector then
    // holds moved-from rows and is replaced as a whole.
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    for (std::size_t index : order) {
        sorted.push_back(std::move(rows[index]));
    }
    rows = std::move(sorted);
}

// Columns: snapshot_id, pid, parent_pid, process_name, bundle_id, display_name, canonical_name,
// process_group_key, drain_w, energy_share.
ProcessMap readProcessRows(sqlite::Statement& statement) {
    ProcessMap map;
    // Remembers the list of the snapshot last seen, which saves a map lookup per row. It is taken
    // from the map again at each change of id, before anything is appended.
    std::vector<ProcessDrain>* current = nullptr;
    std::int64_t currentID = 0;
    while (statement.step()) {
        ProcessDrain process;
        const std::int64_t snapshotID = statement.columnInt64(0);
        process.pid = statement.columnInt64(1);
        process.parentPID = statement.columnOptionalInt64(2);
        process.name = statement.columnText(3);
        process.bundleID = statement.columnOptionalText(4);
        process.displayName = statement.columnOptionalText(5);
        process.canonicalName = statement.columnOptionalText(6);
        process.processGroupKey = statement.columnOptionalText(7);
        process.drainW = statement.columnDouble(8);
        process.energyShare = statement.columnDouble(9);
        // Rows arrive grouped by snapshot, so the last list is usually the right one.
        if (current == nullptr || snapshotID != currentID) {
            // The size has to be read before the pointer moves on to the new list. After a
            // snapshot of 40 processes, the next list starts with room for 40.
            const std::size_t previousSize = current == nullptr ? 0 : current->size();
            // If an id turns up again after other snapshots, this returns its existing list and
            // the rows are appended, so the result does not depend on the rows being grouped.
            current = &map[snapshotID];
            currentID = snapshotID;
            // Snapshots in a row tend to hold as many processes as the one before.
            current->reserve(previousSize);
        }
        current->push_back(std::move(process));
    }
    // Sorting waits until the statement is exhausted, because only then is every list known to be
    // complete.
    for (auto& [snapshotID, list] : map) {
        sortByDrainDescending(list);
    }
    return map;
}

// Columns: snapshot_id, pid, process_name, source_flag, rowid. Each process's flags come back in
// the order they were stored.
FlagMap readFlagRows(sqlite::Statement& statement) {
    // Each flag is kept with its rowid in front, so the default ordering of pairs sorts by rowid.
    std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::string>>> stored;
    while (statement.step()) {
        stored[flagKey(statement.columnInt64(0), statement.columnInt64(1), statement.columnText(2))]
            .emplace_back(statement.columnInt64(4), statement.columnText(3));
    }
    FlagMap map;
    for (auto& [key, flags] : stored) {
        // Stored pairs (9, b) and (4, a) become a, b. The rowid has done its work after this and
        // only the text is passed on.
        std::sort(flags.begin(), flags.end());
        auto& list = map[key];
        list.reserve(flags.size());
        for (auto& flag : flags) {
            list.push_back(std::move(flag.second));
        }
    }
    return map;
}

// Matches on snapshot, pid and name together, so a flag row with the same pid but another name is
// not attached. Flags are copied rather than moved, so two rows with the same key both receive
// them. A process without a match keeps the list it has.
void attachFlags(ProcessMap& processes, const FlagMap& flags) {
    if (flags.empty()) {
        return;
    }
    for (auto& [snapshotID, list] : processes) {
        for (auto& process : list) {
            if (auto it = flags.find(flagKey(snapshotID, process.pid, process.name));
                it != flags.end()) {
                process.sourceFlags = it->second;
            }
        }
    }
}

// Columns: snapshot_id, kind, identifier, drain_w. Rows of an unknown kind are left out.
HiddenMap readHiddenRows(sqlite::Statement& statement) {
    HiddenMap map;
    while (statement.step()) {
        const auto kind = hiddenDrainKindFromRaw(statement.columnText(1));
        if (!kind) {
            continue;
        }
        // The map entry is created only after the kind is accepted, so a snapshot whose rows are
        // all of unknown kinds has no entry at all.
        map[statement.columnInt64(0)].push_back(
            HiddenDrain{*kind, statement.columnText(2), statement.columnDouble(3)});
    }
    for (auto& [snapshotID, list] : map) {
        sortByDrainDescending(list);
    }
    return map;
}

} // namespace

// Forces a requested limit into the range 1 to 10000: 0 and -5 become 1, 250 stays, 25000 becomes
// 10000.
std::int64_t clampedLimit(std::int64_t limit) {
    if (limit < 1) {
        return 1;
    }
    return limit > kMaximumLimit ? kMaximumLimit : limit;
}

// Takes the latest allowed timestamp as its only parameter. An empty result is a normal outcome
// and comes back as nullopt, not as an error.
std::optional<LatestSnapshotSummaryRow> latestSnapshotSummaryRow(sqlite3* db, double notAfter) {
    sqlite::Statement statement(db, snapshot_sql::kLatestSnapshotSummarySql);
    statement.bindDouble(1, notAfter);
    if (!statement.step()) {
        return std::nullopt;
    }
    // Filled by position, so the order of the struct's members has to match columns 0 to 3 of the
    // statement.
    return LatestSnapshotSummaryRow{
        statement.columnInt64(0),
        statement.columnDouble(1),
        statement.columnDouble(2),
        statement.columnDouble(3),
    };
}

// Decodes the row the statement currently stands on, so the caller must have had a successful step
// first. Four fetch functions share it, which means their statements must return the same 23
// columns, 0 to 22, in the same order.
SnapshotHeaderRow decodeSnapshotHeader(const sqlite::Statement& statement) {
    SnapshotHeaderRow row;
    row.id = statement.columnInt64(0);
    row.timestamp = statement.columnDouble(1);
    row.totalWatts = statement.columnDouble(2);
    row.processTotalWatts = statement.columnDouble(3);
    row.trackerTotalWatts = statement.columnDouble(4);
    row.onBatteryPower = statement.columnOptionalBool(5);
    row.batteryLevelPercent = statement.columnOptionalDouble(6);
    // Telemetry is all or nothing. If any of columns 7 to 13 is NULL, for instance only column 10,
    // the whole group is left unset rather than filled with made-up values.
    bool telemetryComplete = true;
    for (int column = 7; column <= 13; ++column) {
        telemetryComplete = telemetryComplete && !statement.isNull(column);
    }
    if (telemetryComplete) {
        // Seven values by position: column 8 is read as an integer and the other six as booleans,
        // so the order has to follow the members of SourceTelemetry.
        row.telemetry = SourceTelemetry{
            statement.columnBool(7),  statement.columnInt64(8), statement.columnBool(9),
            statement.columnBool(10), statement.columnBool(11), statement.columnBool(12),
            statement.columnBool(13),
        };
    }
    row.screenWatts = statement.columnDouble(14);
    row.usbWatts = statement.columnDouble(15);
    row.cpuWatts = statement.columnDouble(16);
    row.gpuWatts = statement.columnDouble(17);
    row.aneWatts = statement.columnDouble(18);
    row.ramWatts = statement.columnDouble(19);
    row.pciWatts = statement.columnDouble(20);
    // Kept optional, unlike the watt figures around it, so that an unknown confidence stays
    // distinct from a confidence of 0.
    row.componentsConfidence = statement.columnOptionalDouble(21);
    row.unattributedWatts = statement.columnDouble(22);
    return row;
}

// A result without a row counts as 0 here, whereas countSnapshotsInWindow treats the same case as
// an error.
std::int64_t countUnreadableStamps(sqlite3* db, double notAfter) {
    sqlite::Statement statement(db, snapshot_sql::kCountUnreadableStampsSql);
    statement.bindDouble(1, notAfter);
    return statement.step() ? statement.columnInt64(0) : 0;
}

// The order only selects the statement; binding and decoding are common to both. The rows are
// returned as the statement delivers them, with no sorting afterwards.
std::vector<SnapshotHeaderRow> fetchSnapshotHeaders(sqlite3* db, std::int64_t limit,
                                                    SnapshotFetchOrder order, double notAfter) {
    sqlite::Statement statement(db, order == SnapshotFetchOrder::chronological
                                        ? snapshot_sql::kChronologicalHeadersSql
                                        : snapshot_sql::kNewestFirstHeadersSql);
    statement.bindInt64(1, limit);
    statement.bindDouble(2, notAfter);
    std::vector<SnapshotHeaderRow> rows;
    while (statement.step()) {
        rows.push_back(decodeSnapshotHeader(statement));
    }
    return rows;
}

// An id without a row yields nullopt, which fetchSnapshot passes on to its caller.
std::optional<SnapshotHeaderRow> fetchSnapshotHeader(sqlite3* db, std::int64_t id) {
    sqlite::Statement statement(db, snapshot_sql::kSnapshotHeaderByIdSql);
    statement.bindInt64(1, id);
    if (!statement.step()) {
        return std::nullopt;
    }
    return decodeSnapshotHeader(statement);
}

// Reads processes and their flags with two statements over the same ids. An id without process
// rows gets no map entry, so callers should look it up with find.
ProcessMap fetchProcessesBySnapshot(sqlite3* db, const std::vector<std::int64_t>& snapshotIDs) {
    if (snapshotIDs.empty()) {
        return {};
    }
    sqlite::Statement statement(db, idListSql(snapshot_sql::kProcessesByIdsHead, snapshotIDs.size(),
                                              snapshot_sql::kProcessesByIdsTail));
    bindIDs(statement, snapshotIDs);
    ProcessMap processes = readProcessRows(statement);
    // The lists are already sorted by drain here, and attaching flags changes only the flag field,
    // so that order holds.
    attachFlags(processes, fetchSourceFlagsBySnapshot(db, snapshotIDs));
    return processes;
}

// The result is keyed by the text from flagKey, not by snapshot id as in the sibling functions.
FlagMap fetchSourceFlagsBySnapshot(sqlite3* db, const std::vector<std::int64_t>& snapshotIDs) {
    if (snapshotIDs.empty()) {
        return {};
    }
    sqlite::Statement statement(db,
                                idListSql(snapshot_sql::kSourceFlagsByIdsHead, snapshotIDs.size(),
                                          snapshot_sql::kSourceFlagsByIdsTail));
    bindIDs(statement, snapshotIDs);
    return readFlagRows(statement);
}

// The lists come back sorted by drain, highest first, so neither assembleSnapshot nor
// fetchAggregationPage sorts them again.
HiddenMap fetchHiddenBySnapshot(sqlite3* db, const std::vector<std::int64_t>& snapshotIDs) {
    if (snapshotIDs.empty()) {
        return {};
    }
    sqlite::Statement statement(db, idListSql(snapshot_sql::kHiddenByIdsHead, snapshotIDs.size(),
                                              snapshot_sql::kHiddenByIdsTail));
    bindIDs(statement, snapshotIDs);
    return readHiddenRows(statement);
}

// Gives at most one sample per snapshot id. An id without a battery row is absent from the map,
// which leaves the assembled snapshot's battery status as it was constructed.
BatteryMap fetchBatteryStatusBySnapshot(sqlite3* db, const std::vector<std::int64_t>& snapshotIDs) {
    if (snapshotIDs.empty()) {
        return {};
    }
    sqlite::Statement statement(db, idListSql(snapshot_sql::kBatteryByIdsHead, snapshotIDs.size(),
                                              snapshot_sql::kBatteryByIdsTail));
    bindIDs(statement, snapshotIDs);
    BatteryMap map;
    while (statement.step()) {
        BatteryStatusSample sample;
        // The level, charging and external power columns are read as plain values; the rest are
        // optional, so a reading that was not stored can be told from a zero.
        sample.levelPercent = statement.columnDouble(1);
        sample.remainingWh = statement.columnOptionalDouble(2);
        sample.isCharging = statement.columnBool(3);
        sample.externalPowerConnected = statement.columnBool(4);
        sample.systemTimeRemainingMinutes = statement.columnOptionalInt64(5);
        sample.dischargeWatts = statement.columnOptionalDouble(6);
        sample.cycleCount = statement.columnOptionalInt64(7);
        sample.voltageMV = statement.columnOptionalInt64(8);
        sample.amperageMa = statement.columnOptionalInt64(9);
        sample.temperatureCentiC = statement.columnOptionalInt64(10);
        sample.designCapacityMah = statement.columnOptionalInt64(11);
        sample.maxCapacityMah = statement.columnOptionalInt64(12);
        sample.currentCapacityMah = statement.columnOptionalInt64(13);
        sample.nominalChargeCapacityMah = statement.columnOptionalInt64(14);
        sample.designCycleCount = statement.columnOptionalInt64(15);
        sample.serialNumber = statement.columnOptionalText(16);
        sample.deviceName = statement.columnOptionalText(17);
        sample.fullyCharged = statement.columnOptionalBool(18);
        sample.isACPowered = statement.columnOptionalBool(19);
        sample.adapterWatts = statement.columnOptionalInt64(20);
        sample.adapterName = statement.columnOptionalText(21);
        // Assignment lets a later row for the same snapshot replace an earlier one.
        map[statement.columnInt64(0)] = std::move(sample);
    }
    return map;
}

// The limit is parameter 1 and the latest timestamp parameter 2, the same numbering as in
// fetchSnapshotHeaders.
EnergyUsageSummary fetchEnergyUsageSummary(sqlite3* db, std::int64_t limit, double notAfter) {
    sqlite::Statement statement(db, snapshot_sql::kEnergyUsageSummarySql);
    statement.bindInt64(1, limit);
    statement.bindDouble(2, notAfter);
    // The statement is expected to produce its summary row whatever the table holds, so no row at
    // all is reported as a failure and not as a summary of zeros.
    if (!statement.step()) {
        sqlite::throwError(db);
    }
    EnergyUsageSummary summary;
    summary.totalWh = statement.columnDouble(0);
    summary.batteryWh = statement.columnDouble(1);
    summary.trackerWh = statement.columnDouble(2);
    summary.trackedHours = statement.columnDouble(3);
    return summary;
}

// Joins one header with its details by id. Lists are moved out of the maps, so a map entry serves
// a single snapshot: assembling the same header twice from the same maps would not give the second
// one its lists.
DrainSnapshot assembleSnapshot(const SnapshotHeaderRow& header, ProcessMap& processesBySnapshot,
                               HiddenMap& hiddenBySnapshot, BatteryMap& batteryBySnapshot) {
    DrainSnapshot snapshot;
    snapshot.timestamp = Date::fromUnixSeconds(header.timestamp);
    snapshot.totalDischargeW = header.totalWatts;
    if (auto it = processesBySnapshot.find(header.id); it != processesBySnapshot.end()) {
        snapshot.processes = std::move(it->second);
    }
    if (auto it = hiddenBySnapshot.find(header.id); it != hiddenBySnapshot.end()) {
        snapshot.hidden = std::move(it->second);
    }
    snapshot.components.screenW = header.screenWatts;
    snapshot.components.usbW = header.usbWatts;
    snapshot.components.cpuW = header.cpuWatts;
    snapshot.components.gpuW = header.gpuWatts;
    snapshot.components.aneW = header.aneWatts;
    // decodeSnapshotHeader reads no separate figures for these two, so both are set to zero and
    // the stored RAM figure goes into ramW.
    snapshot.components.dramW = 0.0;
    snapshot.components.memoryFabricW = 0.0;
    snapshot.components.ramW = header.ramWatts;
    snapshot.components.pciW = header.pciWatts;
    snapshot.components.confidence = header.componentsConfidence;
    snapshot.unattributedW = header.unattributedWatts;
    snapshot.telemetry = header.telemetry;
    // The battery level is kept only along with a known power source. With a level of 80 but no
    // value for onBatteryPower, no power context is set and the level is dropped.
    if (header.onBatteryPower) {
        snapshot.powerContext =
            PowerUsageContext{*header.onBatteryPower, header.batteryLevelPercent};
    }
    if (auto it = batteryBySnapshot.find(header.id); it != batteryBySnapshot.end()) {
        snapshot.batteryStatus = std::move(it->second);
    }
    return snapshot;
}

// A count query answers with one row even when nothing matches, so an empty window gives 0, while
// the absence of a row is thrown as an error.
std::int64_t countSnapshotsInWindow(sqlite3* db, double cutoffTimestamp, double anchorTimestamp) {
    sqlite::Statement statement(db, snapshot_sql::kCountSnapshotsInWindowSql);
    bindWindow(statement, cutoffTimestamp, anchorTimestamp);
    if (!statement.step()) {
        sqlite::throwError(db);
    }
    return statement.columnInt64(0);
}

// Uses the same header layout as the other fetches, so its rows can go through the shared decoder.
// The stride goes to the statement, and the rows it selects are all kept.
std::vector<SnapshotHeaderRow> fetchWindowSnapshotHeaders(sqlite3* db, double cutoffTimestamp,
                                                          double anchorTimestamp,
                                                          std::int64_t stride) {
    sqlite::Statement statement(db, snapshot_sql::kWindowHeadersSql);
    bindThinnedWindow(statement, cutoffTimestamp, anchorTimestamp, stride);
    std::vector<SnapshotHeaderRow> rows;
    while (statement.step()) {
        rows.push_back(decodeSnapshotHeader(statement));
    }
    return rows;
}

namespace {

// The statements return the id in column 0 and the timestamp in column 1, while the key struct
// takes the timestamp first, hence the crossed order of reads.
std::vector<SnapshotRowKey> readRowKeys(sqlite::Statement& statement) {
    std::vector<SnapshotRowKey> keys;
    while (statement.step()) {
        keys.push_back(SnapshotRowKey{statement.columnDouble(1), statement.columnInt64(0)});
    }
    return keys;
}

} // namespace

std::vector<SnapshotRowKey> fetchWindowRowKeys(sqlite3* db, double cutoffTimestamp,
                                               double anchorTimestamp) {
    sqlite::Statement statement(db, snapshot_sql::kWindowRowKeysSql);
    bindWindow(statement, cutoffTimestamp, anchorTimestamp);
    return readRowKeys(statement);
}

// Binds an id instead of a time window but returns keys of the same form as fetchWindowRowKeys,
// since both use readRowKeys.
std::vector<SnapshotRowKey> fetchRowKeysAfterID(sqlite3* db, std::int64_t id) {
    sqlite::Statement statement(db, snapshot_sql::kRowKeysAfterIdSql);
    statement.bindInt64(1, id);
    return readRowKeys(statement);
}

// Binds the timestamp as well as the id, so the lookup concerns the pair and not the id alone. No
// column is read: whether a row comes back is the answer.
bool rowKeyExists(sqlite3* db, const SnapshotRowKey& key) {
    sqlite::Statement statement(db, snapshot_sql::kRowKeyExistsSql);
    statement.bindInt64(1, key.id);
    statement.bindDouble(2, key.timestamp);
    return statement.step();
}

// Rows come in the statement's order, and an id without a row leaves no gap, so results have to be
// matched by their id and not by their place in the input.
std::vector<SnapshotHeaderRow> fetchSnapshotHeadersByID(sqlite3* db,
                                                        const std::vector<std::int64_t>& ids) {
    if (ids.empty()) {
        return {};
    }
    sqlite::Statement statement(db, idListSql(snapshot_sql::kHeadersByIdsHead, ids.size(),
                                              snapshot_sql::kHeadersByIdsTail));
    bindIDs(statement, ids);
    std::vector<SnapshotHeaderRow> rows;
    while (statement.step()) {
        rows.push_back(decodeSnapshotHeader(statement));
    }
    return rows;
}

// This layout agrees with decodeSnapshotHeader only up to column 6. Here columns 7 to 9 are
// screen, USB and unattributed watts, where the header layout has telemetry, so the two decoders
// cannot be exchanged.
std::vector<WindowSnapshotRow> fetchWindowSnapshotRows(sqlite3* db, double cutoffTimestamp,
                                                       double anchorTimestamp) {
    sqlite::Statement statement(db, snapshot_sql::kWindowSnapshotRowsSql);
    bindWindow(statement, cutoffTimestamp, anchorTimestamp);
    std::vector<WindowSnapshotRow> rows;
    while (statement.step()) {
        WindowSnapshotRow row;
        row.id = statement.columnInt64(0);
        row.timestamp = statement.columnDouble(1);
        row.totalWatts = statement.columnDouble(2);
        row.processTotalWatts = statement.columnDouble(3);
        row.trackerTotalWatts = statement.columnDouble(4);
        row.onBatteryPower = statement.columnOptionalBool(5);
        row.batteryLevelPercent = statement.columnOptionalDouble(6);
        row.screenWatts = statement.columnDouble(7);
        row.usbWatts = statement.columnDouble(8);
        row.unattributedWatts = statement.columnDouble(9);
        rows.push_back(row);
    }
    return rows;
}

DetailsWindowSummaryRow fetchDetailsWindowSummary(sqlite3* db, double cutoffTimestamp,
                                                  double anchorTimestamp) {
    sqlite::Statement statement(db, snapshot_sql::kDetailsWindowSummarySql);
    bindWindow(statement, cutoffTimestamp, anchorTimestamp);
    // As with the energy summary, one row is required, so an empty answer is thrown and not
    // returned as zeros.
    if (!statement.step()) {
        sqlite::throwError(db);
    }
    DetailsWindowSummaryRow row;
    // Pairs fields with columns by position: totalWh is column 0, processWh column 5,
    // unattributedWh column 13. Reordering or adding an entry without the same change in the SQL
    // would shift every later value into the wrong field.
    double* fields[] = {
        &row.totalWh,   &row.batteryWh, &row.trackerWh, &row.trackedHours,   &row.sampleHours,
        &row.processWh, &row.screenWh,  &row.usbWh,     &row.cpuWh,          &row.gpuWh,
        &row.aneWh,     &row.ramWh,     &row.pciWh,     &row.unattributedWh,
    };
    int column = 0;
    for (double* field : fields) {
        *field = statement.columnDouble(column++);
    }
    return row;
}

std::vector<GroupedProcessWindowRow>
fetchGroupedProcessWindowRows(sqlite3* db, double cutoffTimestamp, double anchorTimestamp) {
    sqlite::Statement statement(db, snapshot_sql::kGroupedProcessWindowRowsSql);
    bindWindow(statement, cutoffTimestamp, anchorTimestamp);
    std::vector<GroupedProcessWindowRow> rows;
    while (statement.step()) {
        // Braced initialisation reads the columns from left to right into the members, so the
        // struct's member order has to match the statement.
        rows.push_back(GroupedProcessWindowRow{statement.columnDouble(0), statement.columnText(1),
                                               statement.columnText(2), statement.columnDouble(3)});
    }
    return rows;
}

std::vector<GroupedHiddenWindowRow>
fetchGroupedHiddenWindowRows(sqlite3* db, double cutoffTimestamp, double anchorTimestamp) {
    sqlite::Statement statement(db, snapshot_sql::kGroupedHiddenWindowRowsSql);
    bindWindow(statement, cutoffTimestamp, anchorTimestamp);
    std::vector<GroupedHiddenWindowRow> rows;
    while (statement.step()) {
        // Rows of an unrecognised kind are skipped, as in readHiddenRows, so both views of hidden
        // drains cover the same kinds.
        const auto kind = hiddenDrainKindFromRaw(statement.columnText(1));
        if (!kind) {
            continue;
        }
        GroupedHiddenWindowRow row;
        row.timestamp = statement.columnDouble(0);
        row.kind = *kind;
        row.identifier = statement.columnText(2);
        // Builds a temporary drain just to obtain its id, so the id is formed in one place. The
        // identifier must already be set on the row at this point.
        row.hiddenID = HiddenDrain{*kind, row.identifier, 0.0}.id();
        row.drainWatts = statement.columnDouble(3);
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// The text of a column as a view, absent for NULL.
std::optional<std::string_view> columnView(const sqlite::Statement& statement, int column) {
    sqlite3_stmt* stmt = statement.get();
    // The type is asked for first, because SQLite leaves its answer undefined once reading the
    // text has converted the value.
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    // The pointer belongs to SQLite and lasts only until the statement steps or is finalised, or
    // the column is converted again. A caller has to copy whatever it wants to keep before the
    // next step.
    const auto* text = sqlite3_column_text(stmt, column);
    // SQLite can also return null for a value that is not NULL, when it runs out of memory; this
    // too is reported as absent.
    if (text == nullptr) {
        return std::nullopt;
    }
    // The byte count is asked for after the text, so it measures the UTF-8 form just produced.
    return std::string_view(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// Puts a four-byte length before each part, so ab, c and a, bc give different keys. An absent part
// is marked by the largest length and no bytes, which keeps NULL apart from an empty string of
// length 0. The bytes follow the machine's own order, which is enough for keys used only in
// memory.
void appendKeyPart(std::string& key, std::optional<std::string_view> part) {
    const auto size = part ? static_cast<std::uint32_t>(part->size()) : 0xFFFFFFFFu;
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    if (part) {
        key.append(*part);
    }
}

// Makes a copy that outlives the statement's current row, keeping an absent text absent.
std::optional<std::string> ownedText(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

} // namespace

// Loads a whole window into flat arrays. Process rows come first, with shared name entries; then
// the rows of each snapshot are located as a range; last, snapshots are written in header order,
// pointing at their ranges. Source flags are not loaded here; fetchSourceFlags gets them for
// chosen rows.
AggregationPage fetchAggregationPage(sqlite3* db, double cutoffTimestamp, double anchorTimestamp) {
    AggregationPage page;
    const auto headers = fetchWindowSnapshotHeaders(db, cutoffTimestamp, anchorTimestamp, 1);
    // Also guarantees that the id list built below has at least one entry, which idListSql relies
    // on.
    if (headers.empty()) {
        return page;
    }
    std::vector<std::int64_t> ids;
    ids.reserve(headers.size());
    for (const auto& header : headers) {
        ids.push_back(header.id);
    }

    // Process rows straight into the page, snapshot by snapshot as the statement gives them;
    // the names of a row are kept once per distinct set, found again by the row at the same
    // place in the snapshot before (processes seldom change between readings) or by their key.
    struct Range {
        // Index into page.processes, not a pointer, so it stays meaningful when that vector is
        // replaced.
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };
    std::unordered_map<std::int64_t, Range> processRanges;
    {
        // The enclosing block ends the life of the statement and the lookup tables before hidden
        // drains are read.
        sqlite::Statement statement(db, idListSql(snapshot_sql::kProcessesByIdsHead, ids.size(),
                                                  snapshot_sql::kProcessesByIdsTail));
        bindIDs(statement, ids);
        // Maps a key to an index in page.names. keyOfNames holds the same keys by that index, so
        // the two vectors must grow together.
        std::unordered_map<std::string, std::uint32_t> namesByKey;
        std::vector<std::string> keyOfNames;
        // Holds, for each row position within a snapshot, the names index last used there.
        std::vector<std::uint32_t> namesAtPlace;
        // Runs parallel to page.processes and records which snapshot each row belongs to, as the
        // row itself does not carry the id.
        std::vector<std::int64_t> rowSnapshot;
        // Forty rows per snapshot is only a starting capacity: 100 ids reserve 4000 entries, and
        // the vectors still grow beyond that.
        rowSnapshot.reserve(ids.size() * 40);
        page.processes.reserve(ids.size() * 40);
        std::unordered_set<std::int64_t> finished;
        bool grouped = true;
        std::optional<std::int64_t> currentID;
        std::size_t place = 0;
        std::string key;
        while (statement.step()) {
            const std::int64_t snapshotID = statement.columnInt64(0);
            // An empty optional differs from every id, so the first row opens a snapshot without
            // needing a reserved id value.
            if (snapshotID != currentID) {
                if (currentID) {
                    finished.insert(*currentID);
                }
                // Detects an id that returns after its run ended. With ids 5, 5, 7, 5 the last row
                // finds 5 among the finished ones, and the flag stays false from then on.
                grouped = grouped && !finished.contains(snapshotID);
                currentID = snapshotID;
                place = 0;
            }
            // These views point into the current row and become invalid at the next step, so the
            // names are copied below before the loop goes on.
            const auto name = columnView(statement, 3);
            const auto bundleID = columnView(statement, 4);
            const auto displayName = columnView(statement, 5);
            const auto canonicalName = columnView(statement, 6);
            const auto groupKey = columnView(statement, 7);
            key.clear();
            // A NULL name is treated as an empty one, matching the string stored below. The other
            // parts keep the difference between NULL and empty.
            appendKeyPart(key, name ? name : std::optional<std::string_view>(""));
            appendKeyPart(key, bundleID);
            appendKeyPart(key, displayName);
            appendKeyPart(key, canonicalName);
            appendKeyPart(key, groupKey);
            std::uint32_t names = 0;
            // The full key is compared, so an outdated entry at this place can only cause a slower
            // lookup, never the wrong names.
            if (place < namesAtPlace.size() && keyOfNames[namesAtPlace[place]] == key) {
                names = namesAtPlace[place];
            } else {
                // Offers the next free index, which is right only because the names entry is
                // appended immediately after a successful insert. An existing key keeps its
                // earlier index.
                const auto [entry, inserted] =
                    namesByKey.try_emplace(key, static_cast<std::uint32_t>(page.names.size()));
                if (inserted) {
                    // Only the five text fields are filled, as this entry is shared by many rows.
                    // The pid, drain and energy share belong to the single row and go into
                    // page.processes.
                    ProcessDrain row;
                    row.name = name ? std::string(*name) : std::string();
                    row.bundleID = ownedText(bundleID);
                    row.displayName = ownedText(displayName);
                    row.canonicalName = ownedText(canonicalName);
                    row.processGroupKey = ownedText(groupKey);
                    page.names.push_back(std::move(row));
                    keyOfNames.push_back(key);
                }
                names = entry->second;
                if (place >= namesAtPlace.size()) {
                    namesAtPlace.resize(place + 1);
                }
                // Updates the guess for the next snapshot. If a, b, c is followed by b, c, both
                // rows miss once and are found by key, and from then on their new places match
                // directly.
                namesAtPlace[place] = names;
            }
            page.processes.push_back(AggregationPage::Process{
                statement.columnInt64(1), statement.columnOptionalInt64(2), names,
                statement.columnDouble(8), statement.columnDouble(9), std::nullopt});
            rowSnapshot.push_back(snapshotID);
            ++place;
        }
        // Rows came back snapshot by snapshot with the index the statement uses; were they not,
        // each snapshot's rows are gathered, keeping their order.
        if (!grouped) {
            // Sorts positions by snapshot id. Ids 5, 5, 7, 5 give the order 0, 1, 3, 2, which
            // brings the rows of 5 together without changing their sequence.
            std::vector<std::size_t> order(rowSnapshot.size());
            for (std::size_t i = 0; i < order.size(); ++i) {
                order[i] = i;
            }
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return rowSnapshot[a] < rowSnapshot[b];
            });
            std::vector<AggregationPage::Process> rows;
            std::vector<std::int64_t> snapshots;
            rows.reserve(order.size());
            snapshots.reserve(order.size());
            for (const auto i : order) {
                rows.push_back(page.processes[i]);
                snapshots.push_back(rowSnapshot[i]);
            }
            // Both vectors are replaced with the same permutation; reordering only one would
            // assign rows to the wrong snapshots.
            page.processes = std::move(rows);
            rowSnapshot = std::move(snapshots);
        }
        // Rows of a snapshot are now contiguous, so a start and a count describe them. Ids 5, 5,
        // 5, 7 give 5 the range from 0 with 3 rows and 7 the range from 3 with 1 row. A count of 0
        // marks the first visit.
        for (std::size_t i = 0; i < rowSnapshot.size(); ++i) {
            auto& range = processRanges[rowSnapshot[i]];
            if (range.count == 0) {
                range.first = static_cast<std::uint32_t>(i);
            }
            ++range.count;
        }
    }
    auto hidden = fetchHiddenBySnapshot(db, ids);

    page.snapshots.reserve(headers.size());
    for (const auto& header : headers) {
        AggregationPage::Snapshot row;
        row.id = header.id;
        row.timestamp = Date::fromUnixSeconds(header.timestamp);
        row.totalDischargeW = header.totalWatts;
        row.components.screenW = header.screenWatts;
        row.components.usbW = header.usbWatts;
        row.components.cpuW = header.cpuWatts;
        row.components.gpuW = header.gpuWatts;
        row.components.aneW = header.aneWatts;
        row.components.ramW = header.ramWatts;
        row.components.pciW = header.pciWatts;
        row.components.confidence = header.componentsConfidence;
        row.unattributedW = header.unattributedWatts;
        if (header.onBatteryPower) {
            row.powerContext =
                PowerUsageContext{*header.onBatteryPower, header.batteryLevelPercent};
        }
        // The start is the current end of the shared array, so it has to be taken before this
        // snapshot's drains are appended.
        row.firstHidden = static_cast<std::uint32_t>(page.hidden.size());
        if (const auto it = processRanges.find(header.id); it != processRanges.end()) {
            row.firstProcess = it->second.first;
            row.processCount = it->second.count;
            // Sorts a copy of the range and writes it back over the same positions, since the
            // sorting helper works on whole vectors. The start and count recorded above stay
            // correct, and neighbouring ranges are not touched.
            const auto begin = page.processes.begin() + it->second.first;
            std::vector<AggregationPage::Process> rows(begin, begin + it->second.count);
            sortByDrainDescending(rows);
            std::copy(rows.begin(), rows.end(), begin);
        }
        if (auto it = hidden.find(header.id); it != hidden.end()) {
            row.hiddenCount = static_cast<std::uint32_t>(it->second.size());
            for (auto& drain : it->second) {
                page.hidden.push_back(std::move(drain));
            }
            // The drains have been moved into the page, so the emptied entry is released right
            // away and not held until the end.
            hidden.erase(it);
        }
        page.snapshots.push_back(row);
    }
    return page;
}

// The result runs parallel to the keys: a row without flags gets an empty list, and a repeated key
// gets its own copy. No keys means no ids, and then no query is run.
std::vector<std::vector<std::string>> fetchSourceFlags(sqlite3* db,
                                                       const std::vector<ProcessRowKey>& keys) {
    std::vector<std::vector<std::string>> result(keys.size());
    std::vector<std::int64_t> ids;
    ids.reserve(keys.size());
    for (const auto& key : keys) {
        ids.push_back(key.snapshotID);
    }
    // Several keys often share a snapshot, so each id is bound once. Removing duplicates works
    // only on neighbours, hence the sort: 7, 3, 7 becomes 3, 7.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const auto flags = fetchSourceFlagsBySnapshot(db, ids);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (const auto it = flags.find(flagKey(keys[i].snapshotID, keys[i].pid, keys[i].name));
            it != flags.end()) {
            result[i] = it->second;
        }
    }
    return result;
}

std::optional<DrainSnapshot> fetchSnapshot(sqlite3* db, std::int64_t id) {
    std::optional<SnapshotHeaderRow> header;
    // Tries the newest header first and uses it if the id matches. Otherwise a second query looks
    // the header up by id, so an older snapshot costs one extra statement.
    auto newest = fetchSnapshotHeaders(db, 1, SnapshotFetchOrder::newestFirst);
    if (!newest.empty() && newest.front().id == id) {
        header = std::move(newest.front());
    } else {
        header = fetchSnapshotHeader(db, id);
    }
    if (!header) {
        return std::nullopt;
    }
    // A list of one id lets the single fetch use the same readers as the batch path, so a snapshot
    // is decoded alike in both.
    const std::vector<std::int64_t> ids{id};
    auto processes = fetchProcessesBySnapshot(db, ids);
    auto hidden = fetchHiddenBySnapshot(db, ids);
    auto battery = fetchBatteryStatusBySnapshot(db, ids);
    return assembleSnapshot(*header, processes, hidden, battery);
}

} // namespace voltaro::snapshot_queries
