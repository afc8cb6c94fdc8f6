/*
 * Exercises how SQLiteSnapshotStore opens, waits for locks and fails, using real files in a
 * TemporaryFolder per test. Thrown errors go through storeError, which hands them back so that
 * kind and message can be compared. States such as dropped tables, a held write lock or a damaged
 * page are made from outside, through a RawDatabase or plain file access. The lock test needs both
 * connections open at once, while the tests with dropped tables or a damaged page close the
 * creating store before the damage is done.
 */
#include "store/sqlite_snapshot_store.h"

#include "store_test_support.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace voltaro {
namespace {

using testing::exists;
using testing::fullSnapshot;
using testing::modeOf;
using testing::RawDatabase;
using testing::snapshotAt;
using testing::TemporaryFolder;
using testing::testOptions;
using Mode = SQLiteSnapshotStore::Mode;

// Runs f and returns a copy of the error it threw. If nothing is thrown, the failure is recorded
// and a placeholder error comes back, so the caller's later comparisons still run. ADD_FAILURE
// fits here because FAIL returns without a value, which does not compile in a function that
// returns one. Exceptions of other types pass through to the test framework.
template <typename F> SnapshotStoreError storeError(F&& f) {
    try {
        f();
    } catch (const SnapshotStoreError& error) {
        return error;
    }
    ADD_FAILURE() << "expected a SnapshotStoreError";
    return SnapshotStoreError::sqlite("");
}

TEST(SQLiteSnapshotStoreConnectionTest, EmptyPathIsInvalidAndTouchesNothing) {
    for (Mode mode : {Mode::readOnly, Mode::readWriteCreate}) {
        const auto error = storeError([&] { SQLiteSnapshotStore("", mode, testOptions()); });
        EXPECT_EQ(error, SnapshotStoreError::invalidPath());
        EXPECT_STREQ(error.what(), "Invalid database path");
    }
}

TEST(SQLiteSnapshotStoreConnectionTest, ReadOnlyOpenOfAMissingFileFailsAndCreatesNothing) {
    TemporaryFolder tmp;
    // The parent folder is missing too, so the last check shows that a read-only open makes no
    // folder before it fails.
    const std::string path = tmp.file("missing/db.sqlite");
    const auto error =
        storeError([&] { SQLiteSnapshotStore(path, Mode::readOnly, testOptions()); });
    EXPECT_EQ(error.kind(), SnapshotStoreError::Kind::sqlite);
    EXPECT_EQ(error.message(), "unable to open database file");
    EXPECT_FALSE(exists(tmp.file("missing")));
}

TEST(SQLiteSnapshotStoreConnectionTest, ReadWriteOpenCreatesFolderAndFile) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("x/y/db.sqlite");
    SQLiteSnapshotStore store(path, Mode::readWriteCreate, testOptions());
    EXPECT_EQ(store.path(), path);
    // The user's alone.
    EXPECT_EQ(modeOf(tmp.file("x/y")), 0700U);
    // modeOf gives 0 for a path that is not there, so these comparisons also prove that folder and
    // file exist.
    EXPECT_EQ(modeOf(path), 0600U);
}

TEST(SQLiteSnapshotStoreConnectionTest, ReadOnlyOnAFileWithAMissingTableFailsOnlyAtTheOperation) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("empty.sqlite");
    { SQLiteSnapshotStore writer(path, Mode::readWriteCreate, testOptions()); }
    // This temporary connection closes at the end of the statement, before the read-only store
    // below opens the file.
    RawDatabase(path).exec("DROP TABLE process_source_flags; DROP TABLE process_samples; "
                           "DROP TABLE hidden_drains; DROP TABLE battery_status_samples; "
                           "DROP TABLE snapshots;");
    // Stands outside storeError because the open itself has to succeed with the tables gone; an
    // exception here fails the test.
    SQLiteSnapshotStore store(path, Mode::readOnly, testOptions());
    // Failing operations release the mutex: the second call fails the same way instead of
    // hanging.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto error = storeError([&] { store.fetchLatest(5); });
        EXPECT_EQ(error.message(), "no such table: snapshots");
    }
}

TEST(SQLiteSnapshotStoreConnectionTest, ReadOnlyConnectionCannotWrite) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    { SQLiteSnapshotStore writer(path, Mode::readWriteCreate, testOptions()); }
    SQLiteSnapshotStore reader(path, Mode::readOnly, testOptions());
    // The writer above has already created the tables, so the insert fails for lack of write
    // access and not for a missing table.
    const auto error = storeError([&] { reader.insert(snapshotAt(1000, 5)); });
    EXPECT_EQ(error.message(), "attempt to write a readonly database");
}

TEST(SQLiteSnapshotStoreConnectionTest, WaitsOutAnotherWriterWithinTheBusyTimeout) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    SQLiteSnapshotStore store(path, Mode::readWriteCreate, testOptions());
    RawDatabase other(path);
    // IMMEDIATE takes the write lock at once instead of at the first write, so the insert below
    // finds the database locked.
    other.exec("BEGIN IMMEDIATE");
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.exec("COMMIT");
    });
    // EXPECT rather than ASSERT: returning from the test before join would destroy a joinable
    // thread, which ends the process through std::terminate.
    EXPECT_EQ(store.insert(snapshotAt(1000, 5)), SnapshotInsertOutcome::inserted);
    releaser.join();
}

// A symbolic link planted at the database path below a world-writable folder is refused; the
// file behind it is neither opened nor changed.
TEST(SQLiteSnapshotStoreConnectionTest, RefusesALinkedDatabaseInAWorldWritableFolder) {
    TemporaryFolder tmp;
    const std::string shared = tmp.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // The mode given to mkdir is filtered by the umask, so chmod is what makes the folder exactly
    // 0777.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string victim = tmp.file("victim");
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const std::string path = shared + "/battery_history.sqlite";
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

    for (Mode mode : {Mode::readWriteCreate, Mode::readOnly}) {
        const auto error = storeError([&] { SQLiteSnapshotStore(path, mode, testOptions()); });
        EXPECT_EQ(error.kind(), SnapshotStoreError::Kind::sqlite);
    }
    std::ifstream in(victim);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
    EXPECT_EQ(modeOf(victim), 0600U);
}

// Overwrites one leaf page of the snapshots table in the middle of the file, so that a read
// fails after some rows came back.
void corruptMiddleLeafOfSnapshots(const std::string& path) {
    // Finds the page by reading the SQLite file format directly: from the root page of the table
    // to its middle cell, and from there to the child page that the cell points to.
    int pageSize = 0;
    int rootPage = 0;
    {
        RawDatabase raw(path);
        // Moves everything from the write-ahead log into the main file and empties the log. A
        // newer copy of the page left in the log would otherwise be read in place of the
        // overwritten one.
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        pageSize = static_cast<int>(raw.integer("PRAGMA page_size"));
        rootPage = static_cast<int>(
            raw.integer("SELECT rootpage FROM sqlite_master WHERE name = 'snapshots'"));
    }
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<unsigned char> root(static_cast<std::size_t>(pageSize));
    // SQLite numbers pages from 1, so page n starts at (n - 1) * pageSize: with 4096-byte pages,
    // page 3 starts at byte 8192.
    file.seekg(static_cast<std::streamoff>(rootPage - 1) * pageSize);
    file.read(reinterpret_cast<char*>(root.data()), pageSize);
    ASSERT_EQ(root[0], 0x05) << "the table root must be an interior page";
    const int cells = (root[3] << 8) | root[4];
    // With at least four cells the chosen child has siblings on both sides, so good rows exist
    // before and after the damage.
    ASSERT_GE(cells, 4);
    // An interior page has a 12-byte header followed by two-byte cell pointers. With 10 cells the
    // middle one is cell 5, whose pointer sits at 12 + 2 * 5 = 22. The header starts at byte 0
    // because only page 1, which holds sqlite_master, has the file header in front of it.
    const int pointerOffset = 12 + 2 * (cells / 2);
    const int cellOffset = (root[pointerOffset] << 8) | root[pointerOffset + 1];
    // An interior cell begins with the number of its left child page, four bytes with the highest
    // first.
    const int child = (root[cellOffset] << 24) | (root[cellOffset + 1] << 16) |
                      (root[cellOffset + 2] << 8) | root[cellOffset + 3];
    // 0x7f is not a valid b-tree page type, so SQLite reports the page as malformed when it
    // reaches it.
    const std::vector<char> garbage(static_cast<std::size_t>(pageSize), '\x7f');
    file.seekp(static_cast<std::streamoff>(child - 1) * pageSize);
    file.write(garbage.data(), pageSize);
}

TEST(SQLiteSnapshotStoreConnectionTest, AStepFailureMidwayFailsTheReadInsteadOfTruncatingIt) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    {
        // Opened first so that the tables exist for the raw insert of 3000 rows, stamped 1005 to
        // 16000. Both connections close at the end of the block, before the file is patched.
        SQLiteSnapshotStore store(path, Mode::readWriteCreate, testOptions());
        RawDatabase raw(path);
        raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                 "INSERT INTO snapshots (timestamp, total_watts, process_total_w, "
                 "tracker_total_w, components_screen_w, components_usb_w, unattributed_w) "
                 "SELECT 1000 + i * 5, 10, 0, 0, 0, 0, 0 FROM n");
    }
    corruptMiddleLeafOfSnapshots(path);
    SQLiteSnapshotStore reader(path, Mode::readOnly, testOptions());
    // Asks for more rows than the table holds, so the read cannot stop before it reaches the
    // damaged leaf.
    const auto error = storeError([&] { reader.fetchLatest(10000); });
    EXPECT_EQ(error.kind(), SnapshotStoreError::Kind::sqlite);
    EXPECT_EQ(error.message(), "database disk image is malformed");
    // The returned error is not compared, but storeError still fails the test if the window read
    // throws nothing. The span reaches back far past the first row.
    storeError([&] { reader.fetchWindowSnapshots(1e9, 10000, std::nullopt); });
}

} // namespace
} // namespace voltaro
