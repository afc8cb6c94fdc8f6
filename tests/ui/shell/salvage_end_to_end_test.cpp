// The built program meets a damaged history at its start, sets it aside and brings its readable
// rows back while it samples. Killed in the middle of that, and sent SIGTERM in the middle of it
// at its next start, it takes the salvage up again each time: at the end every readable row is
// in the history once, the set-aside file is as it was, and no copy of it is left beside the
// history (nor one an earlier version left). The program runs offscreen on a fixture laptop,
// with a data folder of its own.

#include "store/sqlite_snapshot_store.h"
#include "store/store_test_support.h"
#include "support/sqlite_damage.h"
#include "support/sys_tree_copy.h"
#include "ui/support/program_run.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>

namespace voltaro {
namespace {

namespace fs = std::filesystem;

// Enough rows that bringing them back takes a while, so that the program can be stopped in the
// middle of it.
constexpr int kSnapshots = 8000;
constexpr int kProcesses = 30;

// kSnapshots snapshots of kProcesses process rows and a battery row each, one every five seconds
// up to a minute ago, written in bulk.
void seedHistory(const std::string& path) {
    { SQLiteSnapshotStore create(path, SQLiteSnapshotStore::Mode::readWriteCreate); }
    const double newest = Date::now().unixSeconds() - 60.0;
    testing::withConnection(path, [&](sqlite3* db) {
        testing::execOn(
            db,
            fmt::format(
                "BEGIN;"
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < {0}) "
                "INSERT INTO snapshots(id, timestamp, total_watts, process_total_w, "
                "tracker_total_w, components_screen_w, components_usb_w, unattributed_w) "
                "SELECT x, {2} - 5.0 * ({0} - x), 7.5, 4.0, 0.0, 0.0, 0.0, 3.5 FROM n;"
                "WITH RECURSIVE p(y) AS (SELECT 0 UNION ALL SELECT y + 1 FROM p WHERE y < {1} - "
                "1) INSERT INTO process_samples(snapshot_id, pid, process_name, display_name, "
                "canonical_name, process_group_key, drain_w, energy_share) SELECT s.id, 1000 + "
                "y, 'stored-' || y, 'stored-' || y, 'stored-' || y, 'stored-' || y, 0.1, 0.01 "
                "FROM snapshots AS s, p;"
                "INSERT INTO battery_status_samples(snapshot_id, level_percent, is_charging, "
                "external_power_connected) SELECT id, 80.0, 0, 0 FROM snapshots;"
                "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);",
                kSnapshots, kProcesses, newest));
    });
    ::chmod(path.c_str(), 0600);
}

// Spoils the snapshots' last leaf, which the program's first read meets; returns the snapshots
// that still read.
std::int64_t spoilNewestLeaf(const std::string& path) {
    std::int64_t page = 0;
    std::int64_t lost = 0;
    testing::withConnection(path, [&](sqlite3* db) {
        page = testing::integerOf(db, "SELECT pageno FROM dbstat WHERE name = 'snapshots' AND "
                                      "pagetype = 'leaf' ORDER BY path DESC LIMIT 1");
        lost =
            testing::integerOf(db, fmt::format("SELECT ncell FROM dbstat WHERE pageno = {}", page));
    });
    testing::overwritePage(path, page);
    return kSnapshots - lost;
}

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The salvage's place as the history notes it: the table it reads (0 for the snapshots, 1 for
// their process rows, ...), or -1 when no salvage is noted.
std::int64_t salvageStep(const std::string& history) {
    return testing::countIn(history, "SELECT step FROM salvage_progress");
}

std::int64_t storedProcessRows(const std::string& history) {
    return testing::countIn(history, "SELECT COUNT(*) FROM process_samples WHERE process_name GLOB "
                                     "'stored-*'");
}

class SalvageEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!uitest::ProgramRun::built()) {
            GTEST_SKIP() << "the application is not built: "
                         << uitest::ProgramRun::binary().toStdString();
        }
    }
};

TEST_F(SalvageEndToEnd, AKillAndASigtermMidWayAreTakenUpAtTheNextStart) {
    const testing::SysTreeCopy sys("laptop-discharging");
    // Each run has its own home; the data folder is the first run's, shared by all three.
    uitest::ProgramRun first;
    const uitest::DataFolder data(first.folder());
    const std::string history = data.history();
    seedHistory(history);
    const std::int64_t readable = spoilNewestLeaf(history);
    const std::string damagedBytes = bytesOf(history);
    // A copy an earlier version read from and left when it was ended.
    const std::string leftCopy =
        data.folder() + "/.battery_history.sqlite.damaged-2025-01-01-000000.reading-AbC123";
    std::ofstream(leftCopy) << "left";

    // First start: the damage is met, the file set aside, and the rows begin to come back.
    // Killed as the process rows come.
    ASSERT_TRUE(first.start(sys.root(), data));
    ASSERT_TRUE(first.whileRunning([&] { return salvageStep(history) >= 1; }, 120000, 2))
        << first.process().readAll().toStdString() << data.runtimeLog();
    first.pause();
    EXPECT_GE(salvageStep(history), 1);
    const std::int64_t rowsAtKill = storedProcessRows(history);
    first.kill();
    ASSERT_TRUE(data.setAside().has_value());
    EXPECT_FALSE(fs::exists(leftCopy));
    EXPECT_GE(salvageStep(history), 1);
    EXPECT_LT(rowsAtKill, readable * kProcesses);

    // Second start: the salvage goes on from its notes; SIGTERM in the middle of it ends the
    // program within its 3 s, and the notes stay.
    uitest::ProgramRun second;
    ASSERT_TRUE(second.start(sys.root(), data));
    ASSERT_TRUE(second.whileRunning(
        [&] {
            const auto step = salvageStep(history);
            return step > 1 || (step == 1 && storedProcessRows(history) > rowsAtKill);
        },
        120000, 2))
        << second.process().readAll().toStdString() << data.runtimeLog();
    second.pause();
    const auto stepAtStop = salvageStep(history);
    EXPECT_GE(stepAtStop, 1);
    EXPECT_TRUE(second.terminatesWithin(5000)) << data.runtimeLog();
    EXPECT_GE(salvageStep(history), stepAtStop);

    // Third start: it finishes.
    uitest::ProgramRun third;
    ASSERT_TRUE(third.start(sys.root(), data));
    ASSERT_TRUE(third.whileRunning([&] { return salvageStep(history) < 0; }, 120000))
        << third.process().readAll().toStdString() << data.runtimeLog();
    EXPECT_TRUE(third.terminatesWithin(5000)) << data.runtimeLog();

    // Every readable row once: each snapshot that still read, with all its process rows and its
    // battery row; none twice.
    const std::string stored = "FROM snapshots WHERE id IN (SELECT snapshot_id FROM "
                               "process_samples WHERE process_name GLOB 'stored-*')";
    EXPECT_EQ(testing::countIn(history, "SELECT COUNT(*) " + stored), readable);
    EXPECT_EQ(testing::countIn(history, "SELECT COUNT(DISTINCT timestamp) " + stored), readable);
    EXPECT_EQ(storedProcessRows(history), readable * kProcesses);
    EXPECT_EQ(testing::countIn(history, "SELECT COUNT(*) FROM battery_status_samples WHERE "
                                        "snapshot_id IN (SELECT id " +
                                            stored + ")"),
              readable);
    // The set-aside file is as it was; beside the history there is nothing but the history, the
    // set-aside file and the log.
    ASSERT_TRUE(data.setAside().has_value());
    EXPECT_TRUE(bytesOf(*data.setAside()) == damagedBytes);
    const std::string setAsideName = fs::path(*data.setAside()).filename().string();
    const std::set<std::string> allowed = {"battery_history.sqlite",
                                           "battery_history.sqlite-wal",
                                           "battery_history.sqlite-shm",
                                           setAsideName,
                                           setAsideName + "-wal",
                                           setAsideName + "-shm",
                                           "runtime.log"};
    for (const auto& entry : fs::directory_iterator(data.folder())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(allowed.count(name) == 1) << name;
    }
}

} // namespace
} // namespace voltaro
