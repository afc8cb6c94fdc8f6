#include "sampling/shared_history_import.h"

#include "runtime/runtime_log.h"
#include "support/other_user.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;
using Outcome = SharedHistoryImport::Outcome;

// An old shared folder and a user's state folder side by side, with the log kept off the disk.
class SharedHistoryImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "voltaro-import-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        fs::create_directories(dir_ / "old" / "Voltaro");
        oldDb_ = (dir_ / "old" / "Voltaro" / "battery_history.sqlite").string();
        newDb_ = (dir_ / "state" / "Voltaro" / "battery_history.sqlite").string();
        RuntimeLogServices services;
        services.standardError = [this](std::string_view line) { logged_ += line; };
        RuntimeLog::replaceServicesForTesting(std::move(services));
    }
    void TearDown() override {
        if (writer_ != nullptr) {
            sqlite3_close(writer_);
        }
        RuntimeLog::resetForTesting();
        fs::remove_all(dir_);
    }

    // An old history whose last rows are still in its write-ahead log: the writer stays open.
    void writeOldHistory(int rows) {
        ASSERT_EQ(sqlite3_open(oldDb_.c_str(), &writer_), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(writer_,
                               "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                               "CREATE TABLE snapshots(id INTEGER PRIMARY KEY, watts REAL);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        for (int i = 0; i < rows; ++i) {
            ASSERT_EQ(sqlite3_exec(writer_, "INSERT INTO snapshots(watts) VALUES (7.5);", nullptr,
                                   nullptr, nullptr),
                      SQLITE_OK);
        }
    }

    static int rowsIn(const std::string& path) {
        sqlite3* db = nullptr;
        int count = -1;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM snapshots;", -1, &statement,
                                   nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW) {
                count = sqlite3_column_int(statement, 0);
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return count;
    }

    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    fs::path dir_;
    std::string oldDb_;
    std::string newDb_;
    sqlite3* writer_ = nullptr;
    std::string logged_;
};

TEST_F(SharedHistoryImportTest, TheUsersOwnOldHistoryIsCopiedInOnceAndLeftWhereItWas) {
    writeOldHistory(3);
    const auto oldSize = fs::file_size(oldDb_);

    EXPECT_EQ(SharedHistoryImport::importOnce(oldDb_, newDb_), Outcome::imported) << logged_;
    EXPECT_EQ(rowsIn(newDb_), 3);
    EXPECT_EQ(modeOf(newDb_), 0600U);
    EXPECT_EQ(modeOf(fs::path(newDb_).parent_path().string()), 0700U);
    // Only the history itself is left behind in the user's folder.
    for (const auto& entry : fs::directory_iterator(fs::path(newDb_).parent_path())) {
        EXPECT_TRUE(entry.path().filename().string().starts_with("battery_history.sqlite"))
            << entry.path();
    }
    EXPECT_EQ(fs::file_size(oldDb_), oldSize);

    // Once: later starts, or a history the user already has, take nothing more.
    ASSERT_EQ(sqlite3_exec(writer_, "INSERT INTO snapshots(watts) VALUES (1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    EXPECT_EQ(SharedHistoryImport::importOnce(oldDb_, newDb_), Outcome::alreadyHasHistory);
    EXPECT_EQ(rowsIn(newDb_), 3);
    // A set-aside damaged history counts too: the old one is not brought in a second time.
    fs::rename(newDb_, newDb_ + ".damaged-20260101-000000");
    EXPECT_EQ(SharedHistoryImport::importOnce(oldDb_, newDb_), Outcome::alreadyHasHistory);
    EXPECT_FALSE(fs::exists(newDb_));
}

TEST_F(SharedHistoryImportTest, NothingButAnOwnRegularFileIsImported) {
    writeOldHistory(2);
    const std::string elsewhere = (dir_ / "elsewhere.sqlite").string();
    fs::rename(oldDb_, elsewhere);
    fs::rename(oldDb_ + "-wal", elsewhere + "-wal");
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"missing", [] {}},
        {"a link to a history", [&] { fs::create_symlink(elsewhere, oldDb_); }},
        {"a second name of a history", [&] { fs::create_hard_link(elsewhere, oldDb_); }},
        // A reader of a FIFO would block: the start must not.
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(oldDb_.c_str(), 0666), 0); }},
        {"a folder", [&] { fs::create_directory(oldDb_); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "state");
        c.plant();
        EXPECT_EQ(SharedHistoryImport::importOnce(oldDb_, newDb_), Outcome::nothingToImport);
        EXPECT_FALSE(fs::exists(newDb_));
        fs::remove_all(oldDb_);
    }
}

// Another user's history in the old folder is theirs, even when this user could read it.
TEST_F(SharedHistoryImportTest, AnotherUsersOldHistoryIsLeftToThem) {
    writeOldHistory(2);
    sqlite3_close(writer_);
    writer_ = nullptr;
    ASSERT_EQ(::chmod(oldDb_.c_str(), 0666), 0);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    ASSERT_EQ(::chown(oldDb_.c_str(), testing::kAnotherUser, testing::kAnotherUser), 0);
    EXPECT_EQ(SharedHistoryImport::importOnce(oldDb_, newDb_), Outcome::nothingToImport);
    EXPECT_FALSE(fs::exists(newDb_));
}

} // namespace
} // namespace voltaro
