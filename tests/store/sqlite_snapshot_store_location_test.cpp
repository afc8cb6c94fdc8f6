/*
 * Checks where the database is placed and who may touch it. The first tests derive the path from
 * an environment map and let prepareFilesystem create folders and file; the SharedPermissionsTest
 * fixture then sets up a folder with chosen modes, owners or links and looks at what the store
 * does with them. Modes are read back with modeOf, which does not follow links, so link targets
 * are checked by their own paths. The umask is process-wide, so tests that clear it restore it
 * right after the call they measure.
 */
#include "store/sqlite_snapshot_store_location.h"

#include "runtime/runtime_log.h"
#include "store/snapshot_store_error.h"
#include "store/sqlite_snapshot_store.h"
#include "store_test_support.h"
#include "support/other_user.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {
namespace {

using testing::exists;
using testing::modeOf;
using testing::TemporaryFolder;

// The stream is a temporary and is closed before chmod runs. The explicit chmod is needed because
// the mode of a newly created file depends on the umask. A failing ASSERT leaves only this helper,
// not the test that called it.
void writeFile(const std::string& path, mode_t mode) {
    std::ofstream(path) << "x";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(SQLiteSnapshotStoreLocationTest, TheDataFolderIsNamedAfterTheProgram) {
    EXPECT_EQ(SQLiteSnapshotStoreLocation::directoryName(), "Voltaro");
}

TEST(SQLiteSnapshotStoreLocationTest, LocalDatabaseFollowsXdgStateHome) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    // In the first case XDG_STATE_HOME wins although the other two variables are set. In the last
    // one HOME ends in a slash, and the expected path still has a single slash before .local.
    const std::vector<Case> cases = {
        {{{"XDG_STATE_HOME", "/state/u"}, {"XDG_DATA_HOME", "/data/u"}, {"HOME", "/home/u"}},
         "/state/u/Voltaro/battery_history.sqlite"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/state/Voltaro/battery_history.sqlite"},
        // A relative XDG_STATE_HOME is invalid and ignored.
        {{{"XDG_STATE_HOME", "rel"}, {"HOME", "/home/u/"}},
         "/home/u/.local/state/Voltaro/battery_history.sqlite"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SQLiteSnapshotStoreLocation::localAppDatabaseURL(MapEnvironment(c.env)),
                  c.expected);
    }
    // A call that returns normally runs into FAIL, and only the location error is caught, so an
    // exception of another type also fails the test.
    try {
        SQLiteSnapshotStoreLocation::localAppDatabaseURL(
            MapEnvironment(std::map<std::string, std::string>{{"HOME", ""}}));
        FAIL() << "expected an error";
    } catch (const SQLiteSnapshotStoreLocationError& error) {
        EXPECT_EQ(error, SQLiteSnapshotStoreLocationError::missingApplicationSupportDirectory());
        EXPECT_STREQ(error.what(), "Unable to locate the Application Support directory.");
    }
}

TEST(SQLiteSnapshotStoreLocationTest, PrepareCreatesFoldersAndFileOwnerOnlyDespiteUmask) {
    TemporaryFolder tmp;
    const std::string db = tmp.file("a/b/battery_history.sqlite");
    // With a umask of 0 the system removes no permission bits, so the modes checked below are the
    // ones the code sets itself.
    const mode_t old = ::umask(0);
    SQLiteSnapshotStoreLocation::prepareFilesystem(db);
    ::umask(old);
    EXPECT_EQ(modeOf(tmp.file("a")), 0700U);
    EXPECT_EQ(modeOf(tmp.file("a/b")), 0700U);
    EXPECT_EQ(modeOf(db), 0600U);
    // Only an empty file is made at this point; SQLite accepts a file of zero bytes as a new
    // database.
    EXPECT_EQ(std::filesystem::file_size(db), 0U);

    // An existing file is left as it is.
    ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
    SQLiteSnapshotStoreLocation::prepareFilesystem(db);
    EXPECT_EQ(modeOf(db), 0600U);
}

TEST(SQLiteSnapshotStoreLocationTest, PrepareFailsWhenTheFolderCannotBeCreated) {
    TemporaryFolder tmp;
    // A plain file stands where a folder is needed, so "plain/sub" cannot be created and the error
    // reaches the caller.
    writeFile(tmp.file("plain"), 0644);
    EXPECT_THROW(SQLiteSnapshotStoreLocation::prepareFilesystem(tmp.file("plain/sub/db.sqlite")),
                 std::filesystem::filesystem_error);
}

// Gives each test a private folder of its own and the path of a database in it, which is not
// created yet, and collects log lines in a string for tests that check the message. The log
// services are global state, replaced in SetUp and reset in TearDown.
class SharedPermissionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        shared = tmp.file("Voltaro");
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        db = shared + "/battery_history.sqlite";
        // Capture the log instead of writing to the machine's data folder.
        RuntimeLogServices services;
        // The callback holds a pointer to this fixture, so it must not stay installed after the
        // test; TearDown removes it.
        services.standardError = [this](std::string_view line) { logged += line; };
        RuntimeLog::replaceServicesForTesting(std::move(services));
    }
    void TearDown() override { RuntimeLog::resetForTesting(); }

    std::string logged;
    TemporaryFolder tmp;
    std::string shared;
    std::string db;
};

// The sidecar step keeps its name for the helper, but only ever narrows: the modes an earlier
// version left (01777 and 0666) become 0700 and 0600, private ones stay as they are.
TEST_F(SharedPermissionsTest, TheSidecarStepOnlyEverNarrows) {
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    writeFile(db, 0666);
    writeFile(db + "-wal", 0644);
    // Already narrower than 0600. Setting a fixed 0600 would widen it, which the last check rules
    // out.
    writeFile(db + "-shm", 0400);
    SQLiteSnapshotStore::ensureSharedSnapshotSidecarPermissions(db);
    // The expected modes are the old ones without the sticky, group and other bits: 01777 gives
    // 0700, 0644 gives 0600 and 0400 stays 0400.
    EXPECT_EQ(modeOf(shared), 0700U);
    EXPECT_EQ(modeOf(db), 0600U);
    EXPECT_EQ(modeOf(db + "-wal"), 0600U);
    EXPECT_EQ(modeOf(db + "-shm"), 0400U);
}

TEST_F(SharedPermissionsTest, PlantedLinksHardLinksAndFifosAreLeftAlone) {
    const std::string victimFile = tmp.file("victim");
    const std::string victimWal = tmp.file("victim-wal");
    const std::string victimDir = tmp.file("victim-dir");
    writeFile(victimFile, 0644);
    writeFile(victimWal, 0644);
    ASSERT_EQ(::mkdir(victimDir.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(victimFile.c_str(), db.c_str()), 0);
    // A hard link is the same file under a second name, so a chmod through the -wal path would
    // change the victim as well. Unlike a symbolic link, it looks like a regular file to lstat.
    ASSERT_EQ(::link(victimWal.c_str(), (db + "-wal").c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer, so a plain open of this path would
    // hang the test.
    ASSERT_EQ(::mkfifo((db + "-shm").c_str(), 0644), 0);
    SQLiteSnapshotStore::ensureSharedSnapshotSidecarPermissions(db); // must not block
    EXPECT_EQ(modeOf(victimFile), 0644U);
    EXPECT_EQ(modeOf(victimWal), 0644U);
    EXPECT_EQ(modeOf(db + "-shm"), 0644U);

    // Here the link is the folder itself and not a file in it, so the target directory must keep
    // its 0755.
    const std::string linkedFolder = tmp.file("linked");
    ASSERT_EQ(::symlink(victimDir.c_str(), linkedFolder.c_str()), 0);
    SQLiteSnapshotStore::ensureSharedSnapshotSidecarPermissions(linkedFolder +
                                                                "/battery_history.sqlite");
    EXPECT_EQ(modeOf(victimDir), 0755U);
}

TEST_F(SharedPermissionsTest, AnotherUsersFilesAreLeftAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files to another user";
    }
    // These modes are wide enough to be narrowed if the files were the caller's own, so finding
    // them unchanged shows that ownership is respected.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    writeFile(db, 0666);
    ASSERT_EQ(::chown(db.c_str(), testing::kNobody, testing::kNobody), 0);
    ASSERT_EQ(::chown(shared.c_str(), testing::kNobody, testing::kNobody), 0);
    SQLiteSnapshotStore::ensureSharedSnapshotSidecarPermissions(db);
    EXPECT_EQ(modeOf(shared), 0777U);
    EXPECT_EQ(modeOf(db), 0666U);
}

// The owner-only folder is what keeps one user's history from another: probed as two users.
// Another user can neither read the history nor delete, replace or plant a companion beside it.
TEST_F(SharedPermissionsTest, AnotherUserCannotReadDamageOrReplaceTheDatabase) {
    // mkdtemp makes the folder 0700. It is opened up here so that the other user can get as far as
    // "Fresh", and the refusals below come from that folder's mode alone.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string folder = tmp.file("Fresh");
    const std::string path = folder + "/battery_history.sqlite";
    {
        const mode_t old = ::umask(0);
        SQLiteSnapshotStore store(path, SQLiteSnapshotStore::Mode::readWriteCreate);
        ::umask(old);
        store.insert(testing::snapshotAt(1000, 10));
    }
    ASSERT_EQ(modeOf(folder), 0700U);
    ASSERT_EQ(modeOf(path), 0600U);

    // The return value tells which attempt got through: 1 for opening the database, 2 for planting
    // a companion, 3 for deleting or renaming, and 0 when each was refused.
    const auto result = testing::runAsOtherUser(testing::kAnotherUser, [&] {
        if (::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ||
            ::open(path.c_str(), O_WRONLY | O_CLOEXEC) >= 0) {
            return 1;
        }
        const std::string shm = path + "-shm";
        // O_EXCL makes the call succeed only if it creates the file itself.
        if (::open(shm.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) >= 0) {
            return 2;
        }
        if (::unlink(path.c_str()) == 0 || ::rename(path.c_str(), (path + ".x").c_str()) == 0) {
            return 3;
        }
        return 0;
    });
    // No result means that the user could not be switched. The mode checks above have already run
    // by then, so they count without root too.
    if (!result) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    EXPECT_EQ(*result, 0);
    // Opens the database again after the attempts: the row from time 1000 must still be there
    // beside the new one, which makes two.
    SQLiteSnapshotStore again(path, SQLiteSnapshotStore::Mode::readWriteCreate);
    again.insert(testing::snapshotAt(2000, 10));
    EXPECT_EQ(again.fetchLatest(10).size(), 2U);
}

TEST_F(SharedPermissionsTest, ADatabaseFolderPlantedAsALinkGetsNoDatabase) {
    // Another user made the shared folder a link to a folder of the victim's before the program
    // first ran: nothing may be created behind it, and the store does not open.
    const std::string victimDir = tmp.file("victim-dir");
    ASSERT_EQ(::mkdir(victimDir.c_str(), 0700), 0);
    const std::string planted = tmp.file("Planted");
    ASSERT_EQ(::symlink(victimDir.c_str(), planted.c_str()), 0);
    const std::string path = planted + "/battery_history.sqlite";

    // Preparing does not throw for a refused folder: it logs the reason and creates nothing. The
    // constructor below is what reports the refusal as an exception.
    SQLiteSnapshotStoreLocation::prepareFilesystem(path);
    EXPECT_FALSE(exists(victimDir + "/battery_history.sqlite"));
    EXPECT_NE(logged.find("Not creating the database: refusing " + planted + ": not a real folder"),
              std::string::npos)
        << logged;
    EXPECT_THROW(SQLiteSnapshotStore(path, SQLiteSnapshotStore::Mode::readWriteCreate),
                 SnapshotStoreError);
    // Looks at the whole folder, so a companion file left behind the link would be noticed as
    // well.
    EXPECT_TRUE(std::filesystem::is_empty(victimDir));
}

} // namespace
} // namespace voltaro
