#include "sampling/shared_history_import.h"

#include "runtime/runtime_log.h"
#include "sampling/sampling_test_support.h"
#include "store/sqlite_snapshot_store.h"
#include "support/other_user.h"

#include <chrono>
#include <cstdio>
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
using Mode = SQLiteSnapshotStore::Mode;
using testing::fullSnapshot;
using testing::modeOf;

// The rows are stamped before the real now: reads take no row stamped after it.
const double kNow = Date::now().unixSeconds();

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// Log lines, each "[time] [LEVEL] [Component] text".
std::size_t logLines(const std::string& log) {
    return occurrences(log, "] [") / 2;
}

std::vector<std::string> column(const std::string& path, const std::string& sql) {
    std::vector<std::string> values;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const auto* text = sqlite3_column_text(statement, 0);
                values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return values;
}

int count(const std::string& path, const std::string& table) {
    const auto values = column(path, "SELECT count(*) FROM " + table + ";");
    return values.empty() ? -1 : std::stoi(values.front());
}

// Every schema object of a history, as this program makes it.
std::vector<std::string> schemaOf(const std::string& path) {
    return column(path, "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM "
                        "sqlite_master ORDER BY name;");
}

void exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << " in " << sql;
    sqlite3_free(error);
    sqlite3_close(db);
}

// An old shared folder as an earlier version left it (open to all) and a user's state folder
// side by side, with the log kept in memory.
class SharedHistoryImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "voltaro-import-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        fs::create_directories(dir_ / "old" / "Voltaro");
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod((dir_ / "old").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((dir_ / "old" / "Voltaro").c_str(), 0777), 0);
        oldDb_ = (dir_ / "old" / "Voltaro" / "battery_history.sqlite").string();
        newDb_ = (dir_ / "state" / "Voltaro" / "battery_history.sqlite").string();
        RuntimeLogServices services;
        services.standardError = [this](std::string_view line) { logged_ += line; };
        RuntimeLog::replaceServicesForTesting(std::move(services));
    }
    void TearDown() override {
        oldStore_.reset();
        RuntimeLog::resetForTesting();
        fs::remove_all(dir_);
    }

    // An old history of `rows` full snapshots a minute apart, the newest a minute ago, left 0666
    // as an earlier version made it. The store stays open, so its last rows are in its log.
    void writeOldHistory(int rows) {
        oldStore_ = std::make_unique<SQLiteSnapshotStore>(oldDb_, Mode::readWriteCreate);
        for (int i = rows; i >= 1; --i) {
            oldStore_->insert(fullSnapshot(kNow - 60.0 * i));
        }
        ASSERT_EQ(::chmod(oldDb_.c_str(), 0666), 0);
    }
    void closeOldHistory() { oldStore_.reset(); }

    // What another user could do to the file: run as one where possible.
    void asAnotherUser(const std::string& sql) {
        closeOldHistory();
        const auto result = testing::runAsOtherUser(testing::kNobody, [&] {
            sqlite3* db = nullptr;
            if (sqlite3_open(oldDb_.c_str(), &db) != SQLITE_OK) {
                return 1;
            }
            const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
            sqlite3_close(db);
            return rc == SQLITE_OK ? 0 : 2;
        });
        if (result) {
            ASSERT_EQ(*result, 0) << sql;
        } else {
            exec(oldDb_, sql);
        }
        // Their log and journal stay theirs; only the database is read.
        (void)::unlink((oldDb_ + "-wal").c_str());
        (void)::unlink((oldDb_ + "-shm").c_str());
    }

    Outcome importNow(const SharedHistoryImport::Limits& limits = {}) {
        return SharedHistoryImport::importOnce(oldDb_, newDb_, Date::fromUnixSeconds(kNow), {},
                                               limits);
    }

    std::vector<DrainSnapshot> stored(const std::string& path) {
        return SQLiteSnapshotStore(path, Mode::readOnly).fetchLatest(1000);
    }

    std::string freshSchema() {
        const std::string fresh = (dir_ / "fresh.sqlite").string();
        { SQLiteSnapshotStore store(fresh, Mode::readWriteCreate); }
        return fresh;
    }

    std::vector<std::string> leftInUsersFolder() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(newDb_).parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    std::string oldDb_;
    std::string newDb_;
    std::unique_ptr<SQLiteSnapshotStore> oldStore_;
    std::string logged_;
};

TEST_F(SharedHistoryImportTest, TheUsersOwnRowsComeInOnceAndTheOldFileIsLeftWhereItWas) {
    writeOldHistory(3);
    const auto oldSize = fs::file_size(oldDb_);
    const auto expected = stored(oldDb_);
    ASSERT_EQ(expected.size(), 3U);

    EXPECT_EQ(importNow(), Outcome::imported) << logged_;
    // Every column of every table, the rows still in the old file's log too.
    EXPECT_EQ(stored(newDb_), expected);
    EXPECT_EQ(count(newDb_, "process_source_flags"), count(oldDb_, "process_source_flags"));
    EXPECT_EQ(modeOf(newDb_), 0600U);
    EXPECT_EQ(modeOf(fs::path(newDb_).parent_path().string()), 0700U);
    // No copy or mark is left behind.
    for (const auto& name : leftInUsersFolder()) {
        EXPECT_TRUE(name.starts_with("battery_history.sqlite")) << name;
    }
    EXPECT_EQ(fs::file_size(oldDb_), oldSize);

    // Once: later starts, or a history the user already has, take nothing more.
    oldStore_->insert(fullSnapshot(kNow - 1.0));
    EXPECT_EQ(importNow(), Outcome::alreadyHasHistory);
    EXPECT_EQ(stored(newDb_).size(), 3U);
    // A set-aside damaged history counts too: the old one is not brought in a second time.
    fs::rename(newDb_, newDb_ + ".damaged-20260101-000000");
    EXPECT_EQ(importNow(), Outcome::alreadyHasHistory);
    EXPECT_FALSE(fs::exists(newDb_));
}

// The program writes its own rows while the import runs, and an interrupted import runs again
// at the next start: neither takes another's ids nor doubles a row.
TEST_F(SharedHistoryImportTest, AnImportBesideTheWriterOrRunTwiceKeepsEveryRowOnce) {
    writeOldHistory(4);
    const Date now = Date::fromUnixSeconds(kNow);
    ASSERT_EQ(SharedHistoryImport::begin(oldDb_, newDb_), Outcome::pending);
    {
        SQLiteSnapshotStore writer(newDb_, Mode::readWriteCreate);
        writer.insert(fullSnapshot(kNow - 2.0));
        std::stop_source stopped;
        stopped.request_stop();
        EXPECT_EQ(SharedHistoryImport::run(oldDb_, newDb_, now, stopped.get_token()),
                  Outcome::stopped);
        EXPECT_EQ(SharedHistoryImport::begin(oldDb_, newDb_), Outcome::pending);
        EXPECT_EQ(SharedHistoryImport::run(oldDb_, newDb_, now), Outcome::imported) << logged_;
        writer.insert(fullSnapshot(kNow - 1.0));
    }
    EXPECT_EQ(stored(newDb_).size(), 6U);
    // Interrupted after the last batch, before the mark went: run again, nothing doubles.
    { std::ofstream((fs::path(newDb_).parent_path() / ".import-battery_history.pending")); }
    EXPECT_EQ(SharedHistoryImport::run(oldDb_, newDb_, now), Outcome::imported);
    EXPECT_EQ(stored(newDb_).size(), 6U);
    EXPECT_EQ(count(newDb_, "process_samples"), 12);
    EXPECT_EQ(column(newDb_, "SELECT count(DISTINCT timestamp) FROM snapshots;"),
              std::vector<std::string>{"6"});
}

TEST_F(SharedHistoryImportTest, NothingButAnOwnRegularFileIsImported) {
    writeOldHistory(2);
    closeOldHistory();
    const std::string elsewhere = (dir_ / "elsewhere.sqlite").string();
    fs::rename(oldDb_, elsewhere);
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
        EXPECT_EQ(importNow(), Outcome::nothingToImport);
        EXPECT_FALSE(fs::exists(newDb_));
        EXPECT_TRUE(leftInUsersFolder().empty());
        fs::remove_all(oldDb_);
    }
}

// Another user's history in the old folder is theirs, even when this user could read it.
TEST_F(SharedHistoryImportTest, AnotherUsersOldHistoryIsLeftToThem) {
    writeOldHistory(2);
    closeOldHistory();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    ASSERT_EQ(::chown(oldDb_.c_str(), testing::kAnotherUser, testing::kAnotherUser), 0);
    EXPECT_EQ(importNow(), Outcome::nothingToImport);
    EXPECT_FALSE(fs::exists(newDb_));
}

// What another user could write into the user's 0666 file before its owner starts this version:
// no trigger, view, index or setting of theirs comes along, and no value that cannot be true.
TEST_F(SharedHistoryImportTest, NothingAnotherUserPlantedInTheOldFileComesAlong) {
    const auto fresh = schemaOf(freshSchema());
    const struct {
        const char* what;
        std::string sql;
        std::size_t snapshots;
    } cases[] = {
        {"triggers",
         "CREATE TRIGGER wipe AFTER INSERT ON snapshots BEGIN DELETE FROM snapshots; END;"
         "CREATE TRIGGER block BEFORE INSERT ON process_samples BEGIN SELECT RAISE(ABORT, "
         "'FOREIGN KEY constraint failed'); END;",
         3},
        {"a view, an index and settings",
         "CREATE VIEW everything AS SELECT * FROM process_samples;"
         "CREATE INDEX slow ON process_samples(drain_w);"
         "PRAGMA user_version = 99; PRAGMA application_id = 7;",
         3},
        {"forged values",
         // Future, too old, not a number, infinite, negative and mistyped figures.
         "UPDATE snapshots SET timestamp = timestamp + 86400 WHERE id = 1;"
         "INSERT INTO snapshots(timestamp, total_watts, process_total_w, tracker_total_w, "
         "components_screen_w, components_usb_w, unattributed_w) VALUES"
         " (" +
             std::to_string(kNow - 8 * 86400.0) +
             ", 1, 1, 1, 0, 0, 0),"
             " (" +
             std::to_string(kNow - 30) +
             ", -5, 1, 1, 0, 0, 0),"
             " (" +
             std::to_string(kNow - 20) +
             ", 1e999, 1, 1, 0, 0, 0),"
             " (" +
             std::to_string(kNow - 10) +
             ", 'many', 1, 1, 0, 0, 0);"
             "UPDATE process_samples SET drain_w = -1 WHERE snapshot_id = 2 AND pid = 202;"
             "UPDATE battery_status_samples SET level_percent = 250 WHERE snapshot_id = 3;",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "state");
        fs::remove(oldDb_);
        writeOldHistory(3);
        asAnotherUser(c.sql);

        EXPECT_EQ(importNow(), Outcome::imported) << logged_;
        EXPECT_EQ(schemaOf(newDb_), fresh);
        EXPECT_EQ(column(newDb_, "PRAGMA user_version;"), std::vector<std::string>{"0"});
        const auto rows = stored(newDb_);
        EXPECT_EQ(rows.size(), c.snapshots);
        for (const auto& row : rows) {
            EXPECT_LE(row.timestamp.unixSeconds(), kNow);
            EXPECT_GE(row.totalDischargeW, 0.0);
        }
        // A skipped snapshot's rows went with it; a bad row of a good snapshot went alone.
        EXPECT_EQ(column(newDb_, "SELECT count(*) FROM process_samples WHERE snapshot_id NOT IN "
                                 "(SELECT id FROM snapshots);"),
                  std::vector<std::string>{"0"});
        EXPECT_EQ(column(newDb_, "SELECT count(*) FROM process_samples WHERE drain_w < 0;"),
                  std::vector<std::string>{"0"});
        // The program's own writes go on.
        SQLiteSnapshotStore(newDb_, Mode::readWriteCreate).insert(fullSnapshot(kNow - 5));
        EXPECT_EQ(stored(newDb_).size(), c.snapshots + 1);
    }
    // In the forged file: snapshot 2 keeps its good process row only, 3 lost its battery row.
    EXPECT_EQ(count(newDb_, "process_samples"), 2 + 1 + 2);
    EXPECT_EQ(count(newDb_, "battery_status_samples"), 1 + 1);
}

// A file whose tables are not plain tables of this program's is not read at all.
TEST_F(SharedHistoryImportTest, AFileOfAnotherShapeIsRefusedWithOneLine) {
    const struct {
        const char* what;
        std::string sql;
        const char* reason;
    } cases[] = {
        {"a view in a table's place",
         "ALTER TABLE snapshots RENAME TO kept; CREATE VIEW snapshots AS SELECT * FROM kept;",
         "it has no table snapshots"},
        {"another format", "UPDATE schema_metadata SET value = '4';",
         "it was written in another format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "state");
        fs::remove(oldDb_);
        logged_.clear();
        writeOldHistory(2);
        asAnotherUser(c.sql);
        EXPECT_EQ(importNow(), Outcome::refused);
        EXPECT_NE(logged_.find(c.reason), std::string::npos) << logged_;
        EXPECT_EQ(logLines(logged_), 1U) << logged_;
        EXPECT_TRUE(leftInUsersFolder().empty());
    }
}

// A file made larger than its header says (sparse, so it costs its maker nothing), larger than
// a week's history can be, or larger than the free space holds is refused at once, with one
// line, and nothing is written.
TEST_F(SharedHistoryImportTest, OversizedFilesAreRefusedAtOnce) {
    writeOldHistory(2);
    closeOldHistory();
    const auto realSize = fs::file_size(oldDb_);
    SharedHistoryImport::Limits tooSmall;
    tooSmall.largestFile = realSize - 1;
    SharedHistoryImport::Limits noRoom;
    noRoom.spareSpace = std::uint64_t{1} << 62;
    const struct {
        const char* what;
        std::uint64_t size;
        SharedHistoryImport::Limits limits;
        const char* reason;
    } cases[] = {
        {"sparse to 8 GiB", std::uint64_t{8} << 30, {}, "than its own header says"},
        {"over the bound", realSize, tooSmall, "than a week of history can be"},
        {"over the free space", realSize, noRoom, "are needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "state");
        logged_.clear();
        ASSERT_EQ(::truncate(oldDb_.c_str(), static_cast<off_t>(c.size)), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(importNow(c.limits), Outcome::refused);
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        std::printf("[ figure   ] refusing an old history %s took %.3f s\n", c.what, took.count());
        EXPECT_NE(logged_.find(c.reason), std::string::npos) << logged_;
        EXPECT_EQ(logLines(logged_), 1U) << logged_;
        EXPECT_TRUE(leftInUsersFolder().empty());
    }
}

} // namespace
} // namespace voltaro
