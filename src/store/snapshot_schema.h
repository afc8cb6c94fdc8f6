#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct sqlite3;

// The database format: seven tables, four indexes of our own and the schema-version record.
namespace voltaro::snapshot_schema {

inline constexpr std::int64_t kCurrentVersion = 5;

// Makes sure the tables of the current version exist, in one transaction. A database recording
// any other version (or none) loses its five snapshot tables and gets them new; the estimate and
// metadata tables survive. Indexes earlier files had and no query reads are dropped. Throws
// SnapshotStoreError.
void ensureSchema(sqlite3* db);

// The recorded version: the stored text when it is a base-10 integer, else none.
std::optional<std::int64_t> readSnapshotSchemaVersion(sqlite3* db);
void resetSnapshotTables(sqlite3* db);
void createSnapshotTables(sqlite3* db);
void writeSnapshotSchemaVersion(sqlite3* db, std::int64_t version);

// A base-10 integer with an optional sign and digits only; anything else (or overflow) is none.
std::optional<std::int64_t> parseVersionText(std::string_view text);

} // namespace voltaro::snapshot_schema
