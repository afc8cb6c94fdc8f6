#include "store/snapshot_schema.h"

#include "core/decimal_integer.h"
#include "store/snapshot_sql.h"
#include "store/sqlite_database.h"

#include <fmt/format.h>

namespace voltaro::snapshot_schema {

std::optional<std::int64_t> parseVersionText(std::string_view text) {
    return parseDecimalInteger(text);
}

std::optional<std::int64_t> readSnapshotSchemaVersion(sqlite3* db) {
    sqlite::Statement statement(db, snapshot_sql::kReadSchemaVersionSql);
    // A failed step (a busy or damaged file) is an error, never "no version": that would drop
    // every stored snapshot.
    if (!statement.step() || statement.isNull(0)) {
        return std::nullopt;
    }
    return parseVersionText(statement.columnText(0));
}

void resetSnapshotTables(sqlite3* db) {
    sqlite::exec(db, snapshot_sql::kDropSnapshotTablesScript.data());
    createSnapshotTables(db);
}

void createSnapshotTables(sqlite3* db) {
    sqlite::exec(db, snapshot_sql::kSnapshotTablesScript.data());
}

void writeSnapshotSchemaVersion(sqlite3* db, std::int64_t version) {
    sqlite::Statement statement(db, snapshot_sql::kWriteSchemaVersionSql);
    statement.bindText(1, fmt::format("{}", version));
    statement.stepDone();
}

void ensureSchema(sqlite3* db) {
    // One transaction: a reader sees either no tables or all of them, never a file that has
    // its snapshot tables but not yet its estimate table.
    sqlite::Transaction transaction(db, "BEGIN IMMEDIATE TRANSACTION;");
    sqlite::exec(db, snapshot_sql::kMetadataScript.data());
    const auto version = readSnapshotSchemaVersion(db);
    if (version != kCurrentVersion) {
        resetSnapshotTables(db);
        writeSnapshotSchemaVersion(db, kCurrentVersion);
    }
    sqlite::exec(db, snapshot_sql::kEstimateScript.data());
    // Indexes of the process rows that no query reads: each insert paid for them in pages.
    sqlite::exec(db, snapshot_sql::kDropUnusedIndexesScript.data());
    transaction.commit();
}

} // namespace voltaro::snapshot_schema
