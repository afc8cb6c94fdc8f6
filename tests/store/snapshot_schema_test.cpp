/*
 * Checks the database layout by opening a store on a new or altered file and looking at the tables
 * over a raw connection. Opening is what creates the layout and compares the recorded version, so
 * tests that alter a file first close the store and then open it again. Together they show that a
 * foreign version clears the snapshots but not the estimates, that a lost table is not rebuilt,
 * and that keys and cascades hold in the database itself.
 */
#include "store/snapshot_schema.h"

#include "store/snapshot_sql.h"
#include "store/sqlite_snapshot_store.h"
#include "store_test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace voltaro {
namespace {

using testing::fullSnapshot;
using testing::RawDatabase;
using testing::TemporaryFolder;
using testing::testOptions;

// Binary mode keeps line endings as they are, which a byte comparison needs. A file that can't be
// opened yields an empty string, so the comparison fails instead of this helper throwing.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VOLTARO_FIXTURES_DIR) + "/store/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The store is returned as a temporary and built directly in the caller's variable, so no copy or
// move takes place.
SQLiteSnapshotStore openStore(const std::string& path) {
    return SQLiteSnapshotStore(path, SQLiteSnapshotStore::Mode::readWriteCreate, testOptions());
}

// Passing this type to insert selects the estimate overload, whose rows are read back with
// fetchEstimateRows and not with the snapshots.
EstimateTrackingEstimateInput estimateInputAt(double unixSeconds) {
    EstimateTrackingEstimateInput input;
    input.estimatedAt = Date::fromUnixSeconds(unixSeconds);
    input.horizonSeconds = 600;
    input.estimateSource = "model";
    input.startingBatteryLevelPercent = 50;
    input.estimatedPowerW = 8;
    return input;
}

TEST(SnapshotSchemaTest, ScriptsAreTheVersionFiveFormatByteForByte) {
    // The length is fixed here as well, so editing script and fixture together still fails unless
    // the size stays the same.
    EXPECT_EQ(snapshot_sql::kSnapshotTablesScript.size(), 2992U);
    EXPECT_EQ(snapshot_sql::kSnapshotTablesScript, fixture("snapshot_tables_v5.sql"));
    EXPECT_EQ(snapshot_sql::kEstimateScript, fixture("estimate_tracking.sql"));
}

TEST(SnapshotSchemaTest, NewFileGetsSevenTablesFourIndexesAndVersionFive) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    { auto store = openStore(path); }
    // The store is already closed, so these queries see what it left in the file.
    RawDatabase raw(path);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                          "('snapshots','process_samples','process_source_flags','hidden_drains',"
                          "'battery_status_samples','estimate_tracking','schema_metadata')"),
              7);
    // The prefix leaves out the indexes SQLite makes itself for keys, whose names start with
    // sqlite_autoindex.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE "
                          "'idx_%'"),
              4);
    EXPECT_EQ(raw.text("SELECT value FROM schema_metadata WHERE key = 'snapshot_schema_version'"),
              "5");
    // WAL mode is recorded in the file, which is why a new connection reports it without setting
    // it.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
}

TEST(SnapshotSchemaTest, ReopeningKeepsEverything) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    {
        auto store = openStore(path);
        store.insert(fullSnapshot(1000));
        store.insert(estimateInputAt(1000));
    }
    auto store = openStore(path);
    EXPECT_EQ(store.fetchLatest(10),
              std::vector<DrainSnapshot>{testing::storedForm(fullSnapshot(1000))});
    EXPECT_EQ(store.fetchEstimateRows(10).size(), 1U);
}

TEST(SnapshotSchemaTest, AnyOtherRecordedVersionResetsSnapshotsButKeepsEstimates) {
    // Older, newer and unreadable versions are treated alike. "05x" is unreadable because of its
    // last letter, while "05" would parse as 5 and count as current.
    for (const std::string version : {"4", "6", "word", "", "05x"}) {
        SCOPED_TRACE(version);
        TemporaryFolder tmp;
        const std::string path = tmp.file("db.sqlite");
        {
            auto store = openStore(path);
            store.insert(fullSnapshot(1000));
            store.insert(estimateInputAt(1000));
        }
        {
            // Scoped so that this connection is closed before the store opens the file again and
            // reads the changed version.
            RawDatabase raw(path);
            raw.exec("UPDATE schema_metadata SET value = '" + version +
                     "' WHERE key = 'snapshot_schema_version'");
        }
        auto store = openStore(path);
        EXPECT_TRUE(store.fetchLatest(10).empty());
        EXPECT_EQ(store.fetchEstimateRows(10).size(), 1U);
        RawDatabase raw(path);
        // Child tables are checked too, since an empty snapshots table alone could leave orphaned
        // rows behind.
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM process_samples"), 0);
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM battery_status_samples"), 0);
        EXPECT_EQ(
            raw.text("SELECT value FROM schema_metadata WHERE key = 'snapshot_schema_version'"),
            "5");
        // Ids start again after the reset.
        store.insert(fullSnapshot(2000));
        EXPECT_EQ(raw.integer("SELECT MAX(id) FROM snapshots"), 1);
    }
}

TEST(SnapshotSchemaTest, VersionTextParsing) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> expected;
    };
    // The whole text must be a number: one optional sign, then digits, with no spaces around it.
    // Leading zeros are accepted. Overflow gives no value instead of a clamped one, yet the
    // smallest 64-bit number must parse although its magnitude is one above the largest positive.
    const std::vector<Case> cases = {
        {"5", 5},
        {"+5", 5},
        {"-3", -3},
        {"05", 5},
        {"", {}},
        {"+", {}},
        {" 5", {}},
        {"5 ", {}},
        {"5.0", {}},
        {"five", {}},
        {"99999999999999999999", {}},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snapshot_schema::parseVersionText(c.text), c.expected) << c.text;
    }
}

TEST(SnapshotSchemaTest, AMissingTableStaysMissingAndInsertsFailWithSqliteMessage) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    { auto store = openStore(path); }
    {
        RawDatabase raw(path);
        raw.exec("DROP TABLE hidden_drains");
    }
    // The recorded version is still 5, so opening succeeds and does not put the dropped table
    // back; the loss shows only at the first insert.
    auto store = openStore(path);
    // With hidden drains and without: either way the insert fails.
    for (const auto& snapshot : {fullSnapshot(1000), testing::snapshotAt(2000, 5)}) {
        try {
            store.insert(snapshot);
            // Unlike FAIL, this records the failure and carries on, so the second snapshot is
            // still tried.
            ADD_FAILURE() << "expected an error";
        } catch (const SnapshotStoreError& error) {
            EXPECT_EQ(error.kind(), SnapshotStoreError::Kind::sqlite);
            EXPECT_EQ(error.message(), "no such table: hidden_drains");
        }
    }
    // Rolled back whole: no header without its children.
    RawDatabase raw(path);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM snapshots"), 0);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM process_samples"), 0);
}

TEST(SnapshotSchemaTest, DeletingASnapshotCascadesToEveryChildTable) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    auto store = openStore(path);
    store.insert(fullSnapshot(1000));
    RawDatabase raw(path);
    // SQLite keeps foreign key enforcement per connection, normally off, so the raw connection
    // must turn it on; otherwise the delete would leave the children in place.
    raw.exec("PRAGMA foreign_keys = ON; DELETE FROM snapshots;");
    for (const std::string table :
         {"process_samples", "process_source_flags", "hidden_drains", "battery_status_samples"}) {
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM " + table), 0) << table;
    }
}

TEST(SnapshotSchemaTest, KeysRejectRepeatedChildRows) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    auto store = openStore(path);
    store.insert(fullSnapshot(1000));
    RawDatabase raw(path);
    // The row repeats the snapshot id, pid and name of a process already stored by fullSnapshot;
    // the other values don't matter to the key. If that helper's first process changes, this row
    // must follow.
    EXPECT_THROW(raw.exec("INSERT INTO process_samples VALUES (1, 101, NULL, '/usr/bin/alpha', "
                          "NULL, 'a', 'a', 'a', 1, 0)"),
                 std::runtime_error);
    // A snapshot has at most one battery row: the same snapshot id is refused whatever the other
    // values are.
    EXPECT_THROW(raw.exec("INSERT INTO battery_status_samples (snapshot_id, level_percent, "
                          "is_charging, external_power_connected) VALUES (1, 50, 0, 0)"),
                 std::runtime_error);
}

} // namespace
} // namespace voltaro
