/*
 * Declares the store's SQL as string views defined once in another source file, so code that runs
 * a statement shares one text. Names ending in Head and Tail are halves of a statement, which the
 * query code joins around a generated list of placeholders. Parameters are bound by number and
 * columns read by position, so a changed text has to keep step with the code that binds and reads
 * it.
 */
#pragma once

#include <string_view>

// The statements of the snapshot store, exactly as it runs them.
namespace voltaro::snapshot_sql {

extern const std::string_view kReadSchemaVersionSql;
extern const std::string_view kWriteSchemaVersionSql;
extern const std::string_view kMetadataScript;
extern const std::string_view kSnapshotTablesScript;
extern const std::string_view kEstimateScript;
extern const std::string_view kDropUnusedIndexesScript;
extern const std::string_view kSnapshotTablesPresentSql;
extern const std::string_view kCountUnreadableStampsSql;
extern const std::string_view kAttachDamagedSql;
extern const std::string_view kDetachDamagedSql;
extern const std::string_view kDropSnapshotTablesScript;
extern const std::string_view kInsertSnapshotHeaderSql;
extern const std::string_view kInsertProcessSampleSql;
extern const std::string_view kInsertSourceFlagSql;
extern const std::string_view kInsertHiddenDrainSql;
extern const std::string_view kInsertBatteryStatusSql;
extern const std::string_view kLatestSnapshotSummarySql;
extern const std::string_view kInsertEstimateSql;
extern const std::string_view kApplyEvaluationSql;
extern const std::string_view kFetchEstimateRowsSql;
extern const std::string_view kFetchPendingEstimatesSql;
// This statement and the next take the limit as parameter 1 and the latest timestamp as parameter
// 2, and one decoder reads both, so their column lists have to stay identical.
extern const std::string_view kChronologicalHeadersSql;
extern const std::string_view kNewestFirstHeadersSql;
// The generated list is only the marks and commas, as in ?,?,? for three ids, so any parentheses
// around it belong to the two halves.
extern const std::string_view kProcessesByIdsHead;
extern const std::string_view kProcessesByIdsTail;
extern const std::string_view kSourceFlagsByIdsHead;
extern const std::string_view kSourceFlagsByIdsTail;
extern const std::string_view kHiddenByIdsHead;
extern const std::string_view kHiddenByIdsTail;
extern const std::string_view kBatteryByIdsHead;
extern const std::string_view kBatteryByIdsTail;
extern const std::string_view kEnergyUsageSummarySql;
extern const std::string_view kCountSnapshotsInWindowSql;
extern const std::string_view kWindowHeadersSql;
extern const std::string_view kWindowSnapshotRowsSql;
extern const std::string_view kWindowRowKeysSql;
extern const std::string_view kRowKeysAfterIdSql;
extern const std::string_view kRowKeyExistsSql;
extern const std::string_view kHeadersByIdsHead;
extern const std::string_view kHeadersByIdsTail;
extern const std::string_view kDetailsWindowSummarySql;
extern const std::string_view kGroupedProcessWindowRowsSql;
extern const std::string_view kGroupedHiddenWindowRowsSql;
extern const std::string_view kSnapshotHeaderByIdSql;
extern const std::string_view kPurgeSql;
extern const std::string_view kDeleteSnapshotSql;

} // namespace voltaro::snapshot_sql
