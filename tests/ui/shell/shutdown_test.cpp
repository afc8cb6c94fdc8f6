// SIGTERM ends the built program within a few seconds whatever its workers are doing, and what
// the history stored before stays stored: while it salvages a hostile damaged history (a sequence
// at the 64-bit maximum and the snapshot table's last leaves spoilt, which a salvage can work on
// for long), and while a battery attribute is a FIFO, which an ordinary read would wait on for
// ever. The program runs offscreen on a fixture laptop, with a data folder of its own.

#include "store/sqlite_snapshot_store.h"
#include "store/store_test_support.h"
#include "support/sqlite_damage.h"
#include "support/sys_tree_copy.h"
#include "ui/support/program_run.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>
#include <sys/stat.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

constexpr int kRows = 4000;
// Well below the rows on the two spoilt leaves: every one of them reads.
constexpr int kIntactRows = 3000;
constexpr const char* kStoredProcess = "stored-before";

// A history of `rows` snapshots in `data`, one every five seconds up to a minute ago.
void storeRows(const uitest::DataFolder& data, int rows) {
    SQLiteSnapshotStore store(data.history(), SQLiteSnapshotStore::Mode::readWriteCreate,
                              testing::testOptions());
    const double now = Date::now().unixSeconds();
    std::vector<DrainSnapshot> snapshots;
    for (int i = 0; i < rows; ++i) {
        ProcessDrain worker;
        worker.pid = 4242;
        worker.name = kStoredProcess;
        worker.displayName = kStoredProcess;
        worker.canonicalName = kStoredProcess;
        worker.processGroupKey = kStoredProcess;
        worker.drainW = 3.0;
        snapshots.push_back(testing::snapshotAt(now - 60.0 - 5.0 * (rows - i), 7.5, {worker}));
    }
    for (const auto& result : store.insertGroup(snapshots)) {
        ASSERT_FALSE(result.error.has_value()) << *result.error;
    }
    ::chmod(data.history().c_str(), 0600);
}

// The sequence at the 64-bit maximum and the snapshot table's last two leaf pages spoilt.
void spoil(const std::string& history) {
    std::vector<std::int64_t> lastLeaves;
    testing::withConnection(history, [&](sqlite3* db) {
        testing::execOn(db, "UPDATE sqlite_sequence SET seq = 9223372036854775807 "
                            "WHERE name = 'snapshots'");
        testing::execOn(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT pageno FROM dbstat WHERE name = 'snapshots' AND "
                                     "pagetype = 'leaf' ORDER BY path DESC LIMIT 2",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            lastLeaves.push_back(sqlite3_column_int64(stmt, 0));
        }
        sqlite3_finalize(stmt);
    });
    ASSERT_EQ(lastLeaves.size(), 2u);
    for (const auto page : lastLeaves) {
        testing::overwritePage(history, page);
    }
}

class ProgramShutdown : public ::testing::Test {
protected:
    void SetUp() override {
        if (!uitest::ProgramRun::built()) {
            GTEST_SKIP() << "the application is not built: "
                         << uitest::ProgramRun::binary().toStdString();
        }
    }

    uitest::ProgramRun run_;
};

TEST_F(ProgramShutdown, EndsWithinFiveSecondsDuringTheSalvageOfAHostileHistory) {
    const uitest::DataFolder data(run_.folder());
    storeRows(data, kRows);
    spoil(data.history());
    const std::string intact =
        "SELECT COUNT(*) FROM snapshots WHERE id <= " + std::to_string(kIntactRows);
    ASSERT_EQ(testing::countIn(data.history(), intact), kIntactRows);
    const testing::SysTreeCopy sys("laptop-discharging");

    ASSERT_TRUE(run_.start(sys.root(), data));
    // The damaged file is set aside as the salvage begins.
    ASSERT_TRUE(run_.whileRunning([&] { return data.setAside().has_value(); }, 60000))
        << run_.process().readAll().toStdString() << data.runtimeLog();
    EXPECT_TRUE(run_.terminatesWithin(5000)) << data.runtimeLog();
    // Every row of the intact leaves is still stored in the file set aside.
    EXPECT_EQ(testing::countIn(*data.setAside(), intact), kIntactRows);
}

TEST_F(ProgramShutdown, EndsWithinFiveSecondsWhileABatteryAttributeIsAFifo) {
    const uitest::DataFolder data(run_.folder());
    constexpr int kStored = 50;
    storeRows(data, kStored);
    const std::string count = "SELECT COUNT(*) FROM snapshots";
    const testing::SysTreeCopy sys("laptop-discharging");
    const std::string attribute = sys.path("class/power_supply/BAT0/cycle_count");
    fs::remove(attribute);
    ASSERT_EQ(::mkfifo(attribute.c_str(), 0600), 0);

    ASSERT_TRUE(run_.start(sys.root(), data));
    // Sampling goes on: the program stores snapshots of its own, read beside the FIFO.
    ASSERT_TRUE(
        run_.whileRunning([&] { return testing::countIn(data.history(), count) > kStored; }, 90000))
        << run_.process().readAll().toStdString() << data.runtimeLog();
    EXPECT_TRUE(run_.terminatesWithin(5000)) << data.runtimeLog();
    EXPECT_GT(testing::countIn(data.history(), count), kStored);
    EXPECT_EQ(
        testing::countIn(data.history(), std::string("SELECT COUNT(*) FROM process_samples WHERE "
                                                     "process_name = '") +
                                             kStoredProcess + "'"),
        kStored);
}

} // namespace
} // namespace voltaro
