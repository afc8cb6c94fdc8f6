/*
 * Holds the SQL text of the snapshot store as constants over string literals, from table creation
 * through inserts and reads to deletion. Child rows carry the id of a snapshots row, so a header
 * has to be inserted before its process, flag, hidden-drain and battery rows, and the cascades
 * follow the same links on deletion. Reads of full headers share one column order, and bulk reads
 * by id come as a head and a tail with the id list set between them. Placeholders and result
 * columns are positional, so reordering a column list here means changing the code that binds or
 * reads it. The schema scripts are handed on as bare char pointers through data(), which works
 * because each view covers a whole, null-terminated literal.
 */
#include "store/snapshot_sql.h"

namespace voltaro::snapshot_sql {

// Gives no row when no version was ever recorded; readSnapshotSchemaVersion turns that into
// nullopt, and ensureSchema then rebuilds the snapshot tables. The key is the primary key, so
// there is at most one row.
const std::string_view kReadSchemaVersionSql =
    R"sql(SELECT value FROM schema_metadata WHERE key = 'snapshot_schema_version' LIMIT 1;)sql";

// The upsert needs the primary key on key: the first write inserts the record and later ones
// replace its value, so there is never a second version row. The version is bound as text, the
// form parseVersionText reads back.
const std::string_view kWriteSchemaVersionSql =
    R"sql(INSERT INTO schema_metadata(key, value) VALUES('snapshot_schema_version', ?)
ON CONFLICT(key) DO UPDATE SET value = excluded.value;)sql";

// Has to run before the version is read, since preparing that SELECT on a database without
// schema_metadata would fail instead of reporting no version.
const std::string_view kMetadataScript = R"sql(CREATE TABLE IF NOT EXISTS schema_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);)sql";

// IF NOT EXISTS leaves an existing table as it is, so a changed column reaches old databases only
// if kCurrentVersion is raised too, and that discards their stored snapshots. AUTOINCREMENT keeps
// the id of a deleted snapshot from being given out again while the table lives. The cascades work
// only on connections that have foreign key enforcement switched on. A source flag refers to its
// process row by all three key columns, so it goes when that process row goes, which in turn goes
// with the snapshot.
const std::string_view kSnapshotTablesScript = R"sql(CREATE TABLE IF NOT EXISTS snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp REAL NOT NULL,
    total_watts REAL NOT NULL,
    process_total_w REAL NOT NULL,
    tracker_total_w REAL NOT NULL,
    on_battery_power INTEGER,
    battery_level_percent REAL,
    pm_command_ok INTEGER,
    pm_parsed_process_count INTEGER,
    pm_has_package_power INTEGER,
    pm_has_system_power INTEGER,
    used_estimated_total_power INTEGER,
    screen_model_available INTEGER,
    usb_model_available INTEGER,
    components_screen_w REAL NOT NULL,
    components_usb_w REAL NOT NULL,
    components_cpu_w REAL NOT NULL DEFAULT 0,
    components_gpu_w REAL NOT NULL DEFAULT 0,
    components_ane_w REAL NOT NULL DEFAULT 0,
    components_ram_w REAL NOT NULL DEFAULT 0,
    components_pci_w REAL NOT NULL DEFAULT 0,
    components_confidence REAL,
    unattributed_w REAL NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_snapshots_timestamp ON snapshots(timestamp DESC);

CREATE TABLE IF NOT EXISTS process_samples (
    snapshot_id INTEGER NOT NULL,
    pid INTEGER NOT NULL,
    parent_pid INTEGER,
    process_name TEXT NOT NULL,
    bundle_id TEXT,
    display_name TEXT NOT NULL,
    canonical_name TEXT NOT NULL,
    process_group_key TEXT NOT NULL,
    drain_w REAL NOT NULL,
    energy_share REAL NOT NULL,
    PRIMARY KEY (snapshot_id, pid, process_name),
    FOREIGN KEY (snapshot_id) REFERENCES snapshots(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_process_samples_snapshot ON process_samples(snapshot_id);

CREATE TABLE IF NOT EXISTS process_source_flags (
    snapshot_id INTEGER NOT NULL,
    pid INTEGER NOT NULL,
    process_name TEXT NOT NULL,
    source_flag TEXT NOT NULL,
    PRIMARY KEY (snapshot_id, pid, process_name, source_flag),
    FOREIGN KEY (snapshot_id, pid, process_name)
        REFERENCES process_samples(snapshot_id, pid, process_name)
        ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS hidden_drains (
    snapshot_id INTEGER NOT NULL,
    kind TEXT NOT NULL,
    identifier TEXT NOT NULL,
    drain_w REAL NOT NULL,
    PRIMARY KEY (snapshot_id, kind, identifier),
    FOREIGN KEY (snapshot_id) REFERENCES snapshots(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS battery_status_samples (
    snapshot_id INTEGER PRIMARY KEY,
    level_percent REAL NOT NULL,
    remaining_wh REAL,
    is_charging INTEGER NOT NULL,
    external_power_connected INTEGER NOT NULL,
    system_time_remaining_minutes INTEGER,
    discharge_watts REAL,
    cycle_count INTEGER,
    voltage_mv INTEGER,
    amperage_ma INTEGER,
    temperature_centi_c INTEGER,
    design_capacity_mah INTEGER,
    max_capacity_mah INTEGER,
    current_capacity_mah INTEGER,
    nominal_charge_capacity_mah INTEGER,
    design_cycle_count INTEGER,
    serial_number TEXT,
    device_name TEXT,
    fully_charged INTEGER,
    is_ac_powered INTEGER,
    adapter_watts INTEGER,
    adapter_name TEXT,
    FOREIGN KEY (snapshot_id) REFERENCES snapshots(id) ON DELETE CASCADE
);)sql";

// Run on every ensureSchema call, outside the version check, so estimates outlive a rebuild of the
// snapshot tables. For the same reason raising kCurrentVersion does not bring a changed column
// into an existing estimate_tracking table. The first index serves the newest-first listing; the
// second finds the rows of one status and can be walked backwards for the oldest-first read.
const std::string_view kEstimateScript = R"sql(CREATE TABLE IF NOT EXISTS estimate_tracking (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    estimate_timestamp REAL NOT NULL,
    horizon_seconds INTEGER NOT NULL,
    estimate_source TEXT NOT NULL,
    on_battery INTEGER NOT NULL,
    start_battery_percent REAL NOT NULL,
    estimated_power_w REAL NOT NULL,
    estimated_drain_rate_pct_hr REAL,
    estimated_time_left_min INTEGER,
    evaluation_status TEXT NOT NULL DEFAULT 'pending',
    evaluated_at REAL,
    sample_duration_seconds REAL,
    actual_battery_percent REAL,
    actual_avg_power_w REAL,
    actual_drain_rate_pct_hr REAL,
    actual_time_left_min REAL,
    power_error_w REAL,
    drain_rate_error_pct_hr REAL,
    time_left_error_min REAL
);

CREATE INDEX IF NOT EXISTS idx_estimate_tracking_estimate_ts ON estimate_tracking(estimate_timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_estimate_tracking_status_ts ON estimate_tracking(evaluation_status, estimate_timestamp DESC);)sql";

// Runs after the table scripts on each ensureSchema call, and IF EXISTS makes repeats harmless. An
// index named here must not be created by the scripts above, or a rebuild would make it only to
// drop it again.
const std::string_view kDropUnusedIndexesScript =
    R"sql(DROP INDEX IF EXISTS idx_process_samples_display_name;
DROP INDEX IF EXISTS idx_process_samples_canonical_name;
DROP INDEX IF EXISTS idx_process_samples_snapshot_group_key;
DROP INDEX IF EXISTS idx_process_samples_group_key_snapshot;)sql";

// Looks for schema_metadata alone and yields 1 or 0. Because ensureSchema creates all tables in
// one transaction, that table stands for the rest in a database it has set up. Asking
// sqlite_master also works on an empty database, where querying the table itself would be an
// error.
const std::string_view kSnapshotTablesPresentSql =
    R"sql(SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_metadata';)sql";

// Counts more than late times: SQLite sorts text and blobs above every number, so a stamp that is
// stored as non-numeric text also passes this comparison with a numeric bound. The reads that ask
// for timestamp <= a bound leave out those same rows.
const std::string_view kCountUnreadableStampsSql =
    R"sql(SELECT COUNT(*) FROM snapshots WHERE timestamp > ?;)sql";

// The path is bound as a value, so quotes or spaces in it need no escaping. While attached, the
// other file's tables need the damaged. prefix, because a bare table name is looked up in the main
// database first.
const std::string_view kAttachDamagedSql = R"sql(ATTACH DATABASE ? AS damaged;)sql";

// Names the same schema as the ATTACH above, so the two must change together. SQLite refuses the
// detach while a statement or transaction is still using that database, so reads from it have to
// be finished first.
const std::string_view kDetachDamagedSql = R"sql(DETACH DATABASE damaged;)sql";

// Tables that refer to others go first: flags before processes, and everything before snapshots.
// With foreign keys enforced, dropping a referenced table first deletes its rows, which would set
// off cascades through children that are about to be dropped anyway. Estimates and metadata are
// left out on purpose of the rebuild, which keeps them.
const std::string_view kDropSnapshotTablesScript = R"sql(DROP TABLE IF EXISTS process_source_flags;
DROP TABLE IF EXISTS process_samples;
DROP TABLE IF EXISTS hidden_drains;
DROP TABLE IF EXISTS battery_status_samples;
DROP TABLE IF EXISTS snapshots;)sql";

// The id is left to SQLite, and the child inserts need the value it assigns. All 22 other columns
// are named, so the schema's DEFAULT 0 never applies here and a null bound to components_cpu_w,
// for example, is refused. Binding positions match the zero-based columns of the full header
// reads, where id takes column 0: timestamp is 1 in both and unattributed_w is 22 in both.
const std::string_view kInsertSnapshotHeaderSql = R"sql(INSERT INTO snapshots (
    timestamp,
    total_watts,
    process_total_w,
    tracker_total_w,
    on_battery_power,
    battery_level_percent,
    pm_command_ok,
    pm_parsed_process_count,
    pm_has_package_power,
    pm_has_system_power,
    used_estimated_total_power,
    screen_model_available,
    usb_model_available,
    components_screen_w,
    components_usb_w,
    components_cpu_w,
    components_gpu_w,
    components_ane_w,
    components_ram_w,
    components_pci_w,
    components_confidence,
    unattributed_w
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);)sql";

// A plain INSERT, so a second row with the same snapshot, pid and process name fails instead of
// replacing the first. The same pid under two names is accepted, since the name is part of the
// key.
const std::string_view kInsertProcessSampleSql = R"sql(INSERT INTO process_samples (
    snapshot_id,
    pid,
    parent_pid,
    process_name,
    bundle_id,
    display_name,
    canonical_name,
    process_group_key,
    drain_w,
    energy_share
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);)sql";

// With foreign keys enforced, the process row with the same snapshot, pid and exact name has to be
// there first. A flag can be stored once per process, and a repeat is a key conflict.
const std::string_view kInsertSourceFlagSql = R"sql(INSERT INTO process_source_flags (
    snapshot_id,
    pid,
    process_name,
    source_flag
) VALUES (?, ?, ?, ?);)sql";

// The kind and identifier together must be unique within a snapshot, so drains sharing both have
// to be merged before they are inserted.
const std::string_view kInsertHiddenDrainSql = R"sql(INSERT INTO hidden_drains (
    snapshot_id,
    kind,
    identifier,
    drain_w
) VALUES (?, ?, ?, ?);)sql";

// The snapshot id is this table's whole primary key, which limits a snapshot to one battery row.
// It must not be bound as null: SQLite fills a null INTEGER PRIMARY KEY with a number of its own
// choosing, so the null would not be rejected as a missing value.
const std::string_view kInsertBatteryStatusSql = R"sql(INSERT INTO battery_status_samples (
    snapshot_id,
    level_percent,
    remaining_wh,
    is_charging,
    external_power_connected,
    system_time_remaining_minutes,
    discharge_watts,
    cycle_count,
    voltage_mv,
    amperage_ma,
    temperature_centi_c,
    design_capacity_mah,
    max_capacity_mah,
    current_capacity_mah,
    nominal_charge_capacity_mah,
    design_cycle_count,
    serial_number,
    device_name,
    fully_charged,
    is_ac_powered,
    adapter_watts,
    adapter_name
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);)sql";

// Latest means the highest timestamp not beyond the bound, not the highest id, so a row stamped in
// the future cannot hide the current one. Among equal timestamps the row with the higher id wins.
const std::string_view kLatestSnapshotSummarySql =
    R"sql(SELECT id, timestamp, total_watts, process_total_w
FROM snapshots
WHERE timestamp <= ?
ORDER BY timestamp DESC, id DESC
LIMIT 1;)sql";

// The status is bound explicitly, so the column's 'pending' default is not used here. The
// evaluation columns are not named and stay null until kApplyEvaluationSql fills them.
const std::string_view kInsertEstimateSql = R"sql(INSERT INTO estimate_tracking (
    estimate_timestamp,
    horizon_seconds,
    estimate_source,
    on_battery,
    start_battery_percent,
    estimated_power_w,
    estimated_drain_rate_pct_hr,
    estimated_time_left_min,
    evaluation_status
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);)sql";

// The status is parameter 10 and the row id parameter 11, after the nine measured values, which is
// not the table's column order. An id that does not exist updates nothing and raises no error, so
// only the change count tells. Writing a new status is what takes the row out of the pending read.
const std::string_view kApplyEvaluationSql = R"sql(UPDATE estimate_tracking
SET
    evaluated_at = ?,
    sample_duration_seconds = ?,
    actual_battery_percent = ?,
    actual_avg_power_w = ?,
    actual_drain_rate_pct_hr = ?,
    actual_time_left_min = ?,
    power_error_w = ?,
    drain_rate_error_pct_hr = ?,
    time_left_error_min = ?,
    evaluation_status = ?
WHERE id = ?;)sql";

// Ties on the timestamp are broken by id, so the order stays the same from call to call. In SQLite
// a negative limit means no limit, while 0 returns nothing.
const std::string_view kFetchEstimateRowsSql = R"sql(SELECT
    id,
    estimate_timestamp,
    horizon_seconds,
    estimate_source,
    on_battery,
    start_battery_percent,
    estimated_power_w,
    estimated_drain_rate_pct_hr,
    estimated_time_left_min,
    evaluation_status,
    evaluated_at,
    sample_duration_seconds,
    actual_battery_percent,
    actual_avg_power_w,
    actual_drain_rate_pct_hr,
    actual_time_left_min,
    power_error_w,
    drain_rate_error_pct_hr,
    time_left_error_min
FROM estimate_tracking
ORDER BY estimate_timestamp DESC, id DESC
LIMIT ?;)sql";

// Returns the same 19 columns in the same order as kFetchEstimateRowsSql, so one row reader fits
// both. Oldest comes first, so a small limit takes the estimates that have waited longest instead
// of leaving them behind newer ones.
const std::string_view kFetchPendingEstimatesSql = R"sql(SELECT
    id,
    estimate_timestamp,
    horizon_seconds,
    estimate_source,
    on_battery,
    start_battery_percent,
    estimated_power_w,
    estimated_drain_rate_pct_hr,
    estimated_time_left_min,
    evaluation_status,
    evaluated_at,
    sample_duration_seconds,
    actual_battery_percent,
    actual_avg_power_w,
    actual_drain_rate_pct_hr,
    actual_time_left_min,
    power_error_w,
    drain_rate_error_pct_hr,
    time_left_error_min
FROM estimate_tracking
WHERE evaluation_status = ?
ORDER BY estimate_timestamp ASC, id ASC
LIMIT ?;)sql";

// The inner query picks the newest ?1 rows up to time ?2 and the outer one turns them round to
// oldest first. With rows at 10, 20, 30 and 40, a limit of 2 and a bound of 35, the inner query
// finds 30 and 20 and the result is 20, 30; a single ascending query with that limit would return
// 10 and 20. The numbered placeholders make the limit parameter 1 although it stands later in the
// text.
const std::string_view kChronologicalHeadersSql = R"sql(SELECT
    id,
    timestamp,
    total_watts,
    process_total_w,
    tracker_total_w,
    on_battery_power,
    battery_level_percent,
    pm_command_ok,
    pm_parsed_process_count,
    pm_has_package_power,
    pm_has_system_power,
    used_estimated_total_power,
    screen_model_available,
    usb_model_available,
    components_screen_w,
    components_usb_w,
    components_cpu_w,
    components_gpu_w,
    components_ane_w,
    components_ram_w,
    components_pci_w,
    components_confidence,
    unattributed_w
FROM (
    SELECT
        id,
        timestamp,
        total_watts,
        process_total_w,
        tracker_total_w,
        on_battery_power,
        battery_level_percent,
        pm_command_ok,
        pm_parsed_process_count,
        pm_has_package_power,
        pm_has_system_power,
        used_estimated_total_power,
        screen_model_available,
        usb_model_available,
        components_screen_w,
        components_usb_w,
        components_cpu_w,
        components_gpu_w,
        components_ane_w,
        components_ram_w,
        components_pci_w,
        components_confidence,
        unattributed_w
    FROM snapshots
    WHERE timestamp <= ?2
    ORDER BY timestamp DESC, id DESC
    LIMIT ?1
) recent
ORDER BY timestamp ASC, id ASC;)sql";

// Selects the same rows as kChronologicalHeadersSql for the same parameters, limit first and time
// bound second, but leaves them newest first and so needs no outer sort.
const std::string_view kNewestFirstHeadersSql = R"sql(SELECT
    id,
    timestamp,
    total_watts,
    process_total_w,
    tracker_total_w,
    on_battery_power,
    battery_level_percent,
    pm_command_ok,
    pm_parsed_process_count,
    pm_has_package_power,
    pm_has_system_power,
    used_estimated_total_power,
    screen_model_available,
    usb_model_available,
    components_screen_w,
    components_usb_w,
    components_cpu_w,
    components_gpu_w,
    components_ane_w,
    components_ram_w,
    components_pci_w,
    components_confidence,
    unattributed_w
FROM snapshots
WHERE timestamp <= ?2
ORDER BY timestamp DESC, id DESC
LIMIT ?1;)sql";

// Ends inside an open parenthesis; the id list and then the matching tail complete it. There is no
// ORDER BY, so rows have to be assigned to their snapshots by snapshot_id and not by position.
const std::string_view kProcessesByIdsHead = R"sql(SELECT
    snapshot_id,
    pid,
    parent_pid,
    process_name,
    bundle_id,
    display_name,
    canonical_name,
    process_group_key,
    drain_w,
    energy_share
FROM process_samples
WHERE snapshot_id IN (
    )sql";

const std::string_view kProcessesByIdsTail = R"sql(
);)sql";

// The extra rowid column gives a way back to insertion order: new rows normally get a rowid one
// above the largest, whereas the key index would return flags in alphabetical order.
const std::string_view kSourceFlagsByIdsHead = R"sql(SELECT
    snapshot_id,
    pid,
    process_name,
    source_flag,
    rowid
FROM process_source_flags
WHERE snapshot_id IN (
    )sql";

const std::string_view kSourceFlagsByIdsTail = R"sql(
);)sql";

// A snapshot without hidden drains simply has no rows here, so an id missing from the result is
// not an error.
const std::string_view kHiddenByIdsHead = R"sql(SELECT
    snapshot_id,
    kind,
    identifier,
    drain_w
FROM hidden_drains
WHERE snapshot_id IN (
    )sql";

const std::string_view kHiddenByIdsTail = R"sql(
);)sql";

// Yields at most one row per id, and none for a snapshot stored without battery data. The column
// order is that of kInsertBatteryStatusSql, but columns are read from 0 while parameters are bound
// from 1.
const std::string_view kBatteryByIdsHead = R"sql(SELECT
    snapshot_id,
    level_percent,
    remaining_wh,
    is_charging,
    external_power_connected,
    system_time_remaining_minutes,
    discharge_watts,
    cycle_count,
    voltage_mv,
    amperage_ma,
    temperature_centi_c,
    design_capacity_mah,
    max_capacity_mah,
    current_capacity_mah,
    nominal_charge_capacity_mah,
    design_cycle_count,
    serial_number,
    device_name,
    fully_charged,
    is_ac_powered,
    adapter_watts,
    adapter_name
FROM battery_status_samples
WHERE snapshot_id IN (
    )sql";

const std::string_view kBatteryByIdsTail = R"sql(
);)sql";

// Adds up energy between neighbouring samples as average power times hours. 10 W followed 30 s
// later by 20 W gives 15 * 30 / 3600 = 0.125 Wh. A gap counts for at most 60 s, so the same pair
// 300 s apart gives 0.25 Wh, and a negative average counts as 0. The first selected row has no
// predecessor and adds nothing, even if older rows exist. The later sample's battery flag decides
// the interval, the earlier one's only if that is null; both null means not on battery.
// tracked_hours is the uncapped span, and without rows every result is 0.
const std::string_view kEnergyUsageSummarySql = R"sql(WITH recent AS (
    SELECT
        id,
        timestamp,
        total_watts,
        on_battery_power,
        tracker_total_w
    FROM snapshots
    WHERE timestamp <= ?2
    ORDER BY timestamp DESC, id DESC
    LIMIT ?1
),
ordered AS (
    SELECT
        recent.timestamp AS timestamp,
        recent.total_watts AS total_watts,
        recent.on_battery_power AS on_battery_power,
        recent.tracker_total_w AS tracker_w,
        LAG(recent.timestamp) OVER (ORDER BY recent.timestamp ASC, recent.id ASC) AS prev_timestamp,
        LAG(recent.total_watts) OVER (ORDER BY recent.timestamp ASC, recent.id ASC) AS prev_total_watts,
        LAG(recent.on_battery_power) OVER (ORDER BY recent.timestamp ASC, recent.id ASC) AS prev_on_battery_power,
        LAG(recent.tracker_total_w) OVER (ORDER BY recent.timestamp ASC, recent.id ASC) AS prev_tracker_w
    FROM recent
)
SELECT
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE (
                    CASE
                        WHEN timestamp - prev_timestamp < 60.0 THEN timestamp - prev_timestamp
                        ELSE 60.0
                    END
                ) / 3600.0 * (
                    CASE
                        WHEN ((prev_total_watts + total_watts) * 0.5) > 0
                            THEN ((prev_total_watts + total_watts) * 0.5)
                        ELSE 0
                    END
                )
            END
        ),
        0
    ) AS total_wh,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                WHEN COALESCE(on_battery_power, prev_on_battery_power, 0) = 0 THEN 0
                ELSE (
                    CASE
                        WHEN timestamp - prev_timestamp < 60.0 THEN timestamp - prev_timestamp
                        ELSE 60.0
                    END
                ) / 3600.0 * (
                    CASE
                        WHEN ((prev_total_watts + total_watts) * 0.5) > 0
                            THEN ((prev_total_watts + total_watts) * 0.5)
                        ELSE 0
                    END
                )
            END
        ),
        0
    ) AS battery_wh,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE (
                    CASE
                        WHEN timestamp - prev_timestamp < 60.0 THEN timestamp - prev_timestamp
                        ELSE 60.0
                    END
                ) / 3600.0 * (
                    CASE
                        WHEN ((prev_tracker_w + tracker_w) * 0.5) > 0
                            THEN ((prev_tracker_w + tracker_w) * 0.5)
                        ELSE 0
                    END
                )
            END
        ),
        0
    ) AS tracker_wh,
    COALESCE((MAX(timestamp) - MIN(timestamp)) / 3600.0, 0) AS tracked_hours
FROM ordered;)sql";

// Both ends are included, the same window that kWindowHeadersSql numbers, so this count shows how
// many rows a given step there will return: 1000 rows at step 4 give 250.
const std::string_view kCountSnapshotsInWindowSql =
    R"sql(SELECT COUNT(*) FROM snapshots WHERE timestamp >= ? AND timestamp <= ?;)sql";

// Thins the window evenly by keeping every ?3-th row from the oldest on. With 7 rows and a step of
// 3, rows 1, 4 and 7 stay; with 8 rows the newest is dropped, as (8 - 1) % 3 is 1. A step of 1
// keeps all rows, and a step of 0 returns none because SQLite's modulo by zero is null. Numbering
// happens on ids alone, and the wide columns are read only for the rows kept.
const std::string_view kWindowHeadersSql = R"sql(SELECT
    id,
    timestamp,
    total_watts,
    process_total_w,
    tracker_total_w,
    on_battery_power,
    battery_level_percent,
    pm_command_ok,
    pm_parsed_process_count,
    pm_has_package_power,
    pm_has_system_power,
    used_estimated_total_power,
    screen_model_available,
    usb_model_available,
    components_screen_w,
    components_usb_w,
    components_cpu_w,
    components_gpu_w,
    components_ane_w,
    components_ram_w,
    components_pci_w,
    components_confidence,
    unattributed_w
FROM snapshots
WHERE id IN (SELECT id FROM (
    SELECT id, ROW_NUMBER() OVER (ORDER BY timestamp ASC, id ASC) AS rn
    FROM snapshots
    WHERE timestamp >= ?1 AND timestamp <= ?2
) WHERE (rn - 1) % ?3 = 0)
ORDER BY timestamp ASC, id ASC;)sql";

// A narrower row than the full header, with its own positions: column 7 is components_screen_w
// here but pm_command_ok there, and unattributed_w is 9 instead of 22. A reader for full headers
// must not be used on it.
const std::string_view kWindowSnapshotRowsSql = R"sql(SELECT
    id,
    timestamp,
    total_watts,
    process_total_w,
    tracker_total_w,
    on_battery_power,
    battery_level_percent,
    components_screen_w,
    components_usb_w,
    unattributed_w
FROM snapshots
WHERE timestamp >= ? AND timestamp <= ?
ORDER BY timestamp ASC, id ASC;)sql";

// Returns the pairs in no promised order; a caller that needs them by time has to sort them.
const std::string_view kWindowRowKeysSql = R"sql(SELECT id, timestamp
FROM snapshots
WHERE timestamp >= ? AND timestamp <= ?;)sql";

// Ids grow with each automatic insert, so passing the highest id already seen yields the rows
// added since. A row inserted with an explicit lower id is not found this way. The typeof test
// keeps out stamps stored as text or blobs, which could not be read as a time, and there is no
// upper time bound.
const std::string_view kRowKeysAfterIdSql = R"sql(SELECT id, timestamp
FROM snapshots
WHERE id > ? AND typeof(timestamp) IN ('integer', 'real');)sql";

// Both values have to match because ids start again after the tables are dropped and rebuilt, so
// an id alone could name a different snapshot. The comparison is exact, so the timestamp must be
// bound as the unrounded value that was read.
const std::string_view kRowKeyExistsSql =
    R"sql(SELECT 1 FROM snapshots WHERE id = ? AND timestamp = ?;)sql";

// Keeps the full header column order, so these rows fit the same reader. Neither time bound nor
// sort order applies: the caller gets whichever of the listed ids still exist and has to order
// them.
const std::string_view kHeadersByIdsHead = R"sql(SELECT
    id,
    timestamp,
    total_watts,
    process_total_w,
    tracker_total_w,
    on_battery_power,
    battery_level_percent,
    pm_command_ok,
    pm_parsed_process_count,
    pm_has_package_power,
    pm_has_system_power,
    used_estimated_total_power,
    screen_model_available,
    usb_model_available,
    components_screen_w,
    components_usb_w,
    components_cpu_w,
    components_gpu_w,
    components_ane_w,
    components_ram_w,
    components_pci_w,
    components_confidence,
    unattributed_w
FROM snapshots
WHERE id IN (
    )sql";

const std::string_view kHeadersByIdsTail = R"sql(
);)sql";

// Applies the averaging, 60 s cap and battery rule of kEnergyUsageSummarySql to a time window and
// to each component. In SQLite min and max with two arguments work within one row, while
// MAX(timestamp) with one is the aggregate; dropping an argument would change the meaning. The
// clamp comes after averaging, so -2 W and 10 W count as 4 W, while -10 W and 4 W count as 0.
// sample_hours adds the capped gaps: samples at 0, 30 and 330 s give 90 s there but 330 s in
// tracked_hours. Energy is comparable with sample_hours, not with the span.
const std::string_view kDetailsWindowSummarySql = R"sql(WITH selected AS (
    SELECT
        timestamp,
        total_watts,
        process_total_w,
        tracker_total_w,
        on_battery_power,
        components_screen_w,
        components_usb_w,
        components_cpu_w,
        components_gpu_w,
        components_ane_w,
        components_ram_w,
        components_pci_w,
        unattributed_w,
        LAG(timestamp) OVER (ORDER BY timestamp ASC, id ASC) AS prev_timestamp,
        LAG(total_watts) OVER (ORDER BY timestamp ASC, id ASC) AS prev_total_watts,
        LAG(process_total_w) OVER (ORDER BY timestamp ASC, id ASC) AS prev_process_total_w,
        LAG(tracker_total_w) OVER (ORDER BY timestamp ASC, id ASC) AS prev_tracker_total_w,
        LAG(on_battery_power) OVER (ORDER BY timestamp ASC, id ASC) AS prev_on_battery_power,
        LAG(components_screen_w) OVER (ORDER BY timestamp ASC, id ASC) AS prev_screen_w,
        LAG(components_usb_w) OVER (ORDER BY timestamp ASC, id ASC) AS prev_usb_w,
        LAG(components_cpu_w) OVER (ORDER BY timestamp ASC, id ASC) AS prev_cpu_w,
        LAG(components_gpu_w) OVER (ORDER BY timestamp ASC, id ASC) AS prev_gpu_w,
        LAG(components_ane_w) OVER (ORDER BY timestamp ASC, id ASC) AS prev_ane_w,
        LAG(components_ram_w) OVER (ORDER BY timestamp ASC, id ASC) AS prev_ram_w,
        LAG(components_pci_w) OVER (ORDER BY timestamp ASC, id ASC) AS prev_pci_w,
        LAG(unattributed_w) OVER (ORDER BY timestamp ASC, id ASC) AS prev_unattributed_w
    FROM snapshots
    WHERE timestamp >= ? AND timestamp <= ?
    ORDER BY timestamp ASC, id ASC
)
SELECT
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
                    * max(0, (prev_total_watts + total_watts) * 0.5)
            END
        ),
        0
    ) AS total_wh,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                WHEN COALESCE(on_battery_power, prev_on_battery_power, 0) = 0 THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
                    * max(0, (prev_total_watts + total_watts) * 0.5)
            END
        ),
        0
    ) AS battery_wh,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
                    * max(0, (prev_tracker_total_w + tracker_total_w) * 0.5)
            END
        ),
        0
    ) AS tracker_wh,
    COALESCE((MAX(timestamp) - MIN(timestamp)) / 3600.0, 0) AS tracked_hours,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
            END
        ),
        0
    ) AS sample_hours,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
                    * max(0, (prev_process_total_w + process_total_w) * 0.5)
            END
        ),
        0
    ) AS process_wh,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
                    * max(0, (prev_screen_w + components_screen_w) * 0.5)
            END
        ),
        0
    ) AS screen_wh,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
                    * max(0, (prev_usb_w + components_usb_w) * 0.5)
            END
        ),
        0
    ) AS usb_wh,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
                    * max(0, (prev_cpu_w + components_cpu_w) * 0.5)
            END
        ),
        0
    ) AS cpu_wh,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
                    * max(0, (prev_gpu_w + components_gpu_w) * 0.5)
            END
        ),
        0
    ) AS gpu_wh,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
                    * max(0, (prev_ane_w + components_ane_w) * 0.5)
            END
        ),
        0
    ) AS ane_wh,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
                    * max(0, (prev_ram_w + components_ram_w) * 0.5)
            END
        ),
        0
    ) AS ram_wh,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
                    * max(0, (prev_pci_w + components_pci_w) * 0.5)
            END
        ),
        0
    ) AS pci_wh,
    COALESCE(
        SUM(
            CASE
                WHEN prev_timestamp IS NULL OR timestamp <= prev_timestamp THEN 0
                ELSE min(timestamp - prev_timestamp, 60.0) / 3600.0
                    * max(0, (prev_unattributed_w + unattributed_w) * 0.5)
            END
        ),
        0
    ) AS unattributed_wh
FROM selected;)sql";

// Gives one row per snapshot and group key: two processes of one group drawing 1.5 W and 0.5 W
// become a single 2.0 W row. MAX on the name settles on the one sorting last when a group holds
// several. The inner join leaves out snapshots without process rows, so a missing timestamp means
// no rows, not a stored zero.
const std::string_view kGroupedProcessWindowRowsSql = R"sql(SELECT
    snapshots.timestamp,
    process_samples.process_group_key,
    MAX(process_samples.canonical_name),
    SUM(process_samples.drain_w)
FROM snapshots
JOIN process_samples ON process_samples.snapshot_id = snapshots.id
WHERE snapshots.timestamp >= ? AND snapshots.timestamp <= ?
GROUP BY snapshots.id, process_samples.process_group_key
ORDER BY snapshots.timestamp ASC, snapshots.id ASC, process_samples.process_group_key ASC;)sql";

// The grouping columns are the table's whole primary key, so each group holds one row and SUM
// returns its drain unchanged. As with the process rows, snapshots without hidden drains do not
// appear.
const std::string_view kGroupedHiddenWindowRowsSql = R"sql(SELECT
    snapshots.timestamp,
    hidden_drains.kind,
    hidden_drains.identifier,
    SUM(hidden_drains.drain_w)
FROM snapshots
JOIN hidden_drains ON hidden_drains.snapshot_id = snapshots.id
WHERE snapshots.timestamp >= ? AND snapshots.timestamp <= ?
GROUP BY snapshots.id, hidden_drains.kind, hidden_drains.identifier
ORDER BY snapshots.timestamp ASC, snapshots.id ASC, hidden_drains.kind ASC, hidden_drains.identifier ASC;)sql";

// Has no time bound, so it also finds a row stamped in the future that the bounded reads skip. An
// unknown id gives no row.
const std::string_view kSnapshotHeaderByIdSql = R"sql(SELECT
    id,
    timestamp,
    total_watts,
    process_total_w,
    tracker_total_w,
    on_battery_power,
    battery_level_percent,
    pm_command_ok,
    pm_parsed_process_count,
    pm_has_package_power,
    pm_has_system_power,
    used_estimated_total_power,
    screen_model_available,
    usb_model_available,
    components_screen_w,
    components_usb_w,
    components_cpu_w,
    components_gpu_w,
    components_ane_w,
    components_ram_w,
    components_pci_w,
    components_confidence,
    unattributed_w
FROM snapshots
WHERE id = ?
LIMIT 1;)sql";

// A snapshot stamped exactly at the cutoff stays. Only the headers are named: the child rows go
// through ON DELETE CASCADE, so on a connection without foreign key enforcement they would be left
// behind. Estimates have no link to snapshots and are not touched.
const std::string_view kPurgeSql = R"sql(DELETE FROM snapshots WHERE timestamp < ?;)sql";

// Relies on the same cascade for the child rows, and an id that is already gone deletes nothing
// without an error.
const std::string_view kDeleteSnapshotSql = R"sql(DELETE FROM snapshots WHERE id = ?;)sql";

} // namespace voltaro::snapshot_sql
