#include "sampling/sampling_test_support.h"
#include "sampling/shared_snapshot_history.h"
#include "sampling/snapshot_database_location.h"
#include "sampling/snapshot_history_writer.h"
#include "support/fake_clock.h"
#include "support/other_user.h"
#include "support/sqlite_damage.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace voltaro {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::ScratchFolder;

DrainSnapshot snapshotAt(Date timestamp, double totalW = 5.0) {
    DrainSnapshot s;
    s.timestamp = timestamp;
    s.totalDischargeW = totalW;
    ProcessDrain p;
    p.pid = 42;
    p.name = "/usr/bin/worker";
    p.displayName = "worker";
    p.canonicalName = "worker";
    p.processGroupKey = "worker";
    p.drainW = totalW / 2;
    s.processes = {p};
    return s;
}

std::size_t storedCount(const std::string& path) {
    SQLiteSnapshotStore store(path, SQLiteSnapshotStore::Mode::readOnly);
    return store.fetchLatest(10000).size();
}

// As storedCount, and 0 while no database file exists yet.
std::size_t storedCountIfAny(const std::string& path) {
    return std::filesystem::exists(path) ? storedCount(path) : 0u;
}

class HistoryWriterTest : public ::testing::Test {
protected:
    std::string path() const { return folder_.file("db/battery_history.sqlite"); }
    // Offers a snapshot stamped now, directly or through the writer's queue.
    void offer(SnapshotHistoryWriter& writer, bool force = false, double totalW = 5.0) {
        if (scheduled_) {
            writer.schedulePersist(snapshotAt(clock_.now(), totalW), force);
            writer.waitUntilIdle();
        } else {
            writer.persistIfNeeded(snapshotAt(clock_.now(), totalW), force);
        }
    }

    bool scheduled_ = false;
    ScratchFolder folder_;
    FakeClock clock_;
    LogCapture log_;
};

// The queued path drops what the writer would drop before it is queued: both must store the same.
class HistoryWriterOfferTest : public HistoryWriterTest,
                               public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { scheduled_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(DirectAndQueued, HistoryWriterOfferTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "queued" : "direct"; });

TEST_P(HistoryWriterOfferTest, StoresAtMostOncePerIntervalUnlessForced) {
    SnapshotHistoryWriter writer(5.0, path(), clock_);
    for (int second = 0; second < 12; ++second) {
        offer(writer);
        clock_.advance(1.0);
    }
    // t = 0, 5 and 10.
    EXPECT_EQ(storedCount(path()), 3u);
    offer(writer, true);
    EXPECT_EQ(storedCount(path()), 4u);
    clock_.advance(100);
    offer(writer, true, 0.1);
    offer(writer, false, 0.05);
    EXPECT_EQ(storedCount(path()), 4u);
}

TEST_F(HistoryWriterTest, MinimumIntervalIsAtLeastOneSecond) {
    EXPECT_EQ(SnapshotHistoryWriter(0.2, path(), clock_).minimumPersistIntervalSeconds(), 1.0);
    EXPECT_EQ(SnapshotHistoryWriter(std::nan(""), path(), clock_).minimumPersistIntervalSeconds(),
              1.0);
    EXPECT_EQ(SnapshotHistoryWriter(5.0, path(), clock_).minimumPersistIntervalSeconds(), 5.0);
}

TEST_F(HistoryWriterTest, PurgesWeekOldRowsAtFirstStoreAndThenEverySixHours) {
    {
        SQLiteSnapshotStore seed(path(), SQLiteSnapshotStore::Mode::readWriteCreate);
        seed.insert(snapshotAt(clock_.now().addingSeconds(-8 * 86400.0)));
    }
    SnapshotHistoryWriter writer(5.0, path(), clock_);
    offer(writer);
    EXPECT_EQ(storedCount(path()), 1u);

    {
        SQLiteSnapshotStore seed(path(), SQLiteSnapshotStore::Mode::readWriteCreate);
        seed.insert(snapshotAt(clock_.now().addingSeconds(-9 * 86400.0)));
    }
    clock_.advance(6 * 3600.0 - 10);
    offer(writer);
    EXPECT_EQ(storedCount(path()), 3u);
    clock_.advance(10);
    offer(writer);
    EXPECT_EQ(storedCount(path()), 3u);
}

TEST_F(HistoryWriterTest, FailedOpenIsRetriedAfterThirtySeconds) {
    std::ofstream(folder_.file("blocker")) << "not a folder";
    const std::string unusable = folder_.file("blocker/db/battery_history.sqlite");
    SnapshotHistoryWriter writer(1.0, unusable, clock_);
    offer(writer, true);
    EXPECT_EQ(log_.matching("[ERROR] [SnapshotHistoryWriter] DB open failed (will retry in 30s): ")
                  .size(),
              1u);
    for (int i = 0; i < 5; ++i) {
        clock_.advance(5.0);
        offer(writer, true);
    }
    EXPECT_EQ(log_.matching("[ERROR] [SnapshotHistoryWriter] DB open failed").size(), 1u);
    clock_.advance(5.0);
    offer(writer, true);
    EXPECT_EQ(log_.matching("[ERROR] [SnapshotHistoryWriter] DB open failed").size(), 2u);
}

TEST_F(HistoryWriterTest, ANearDuplicateDropStillCountsAsStored) {
    SnapshotHistoryWriter writer(5.0, path(), clock_);
    const Date first = clock_.now();
    writer.persistIfNeeded(snapshotAt(first), false);
    clock_.advance(10);
    // Within 0.5 s of the stored row: the store folds it into that row.
    writer.persistIfNeeded(snapshotAt(first.addingSeconds(0.2)), false);
    clock_.advance(2);
    offer(writer);
    EXPECT_EQ(storedCount(path()), 1u);
}

TEST_F(HistoryWriterTest, PrivateDatabaseIsOwnerOnly) {
    SnapshotHistoryWriter writer(5.0, path(), clock_);
    offer(writer);
    EXPECT_EQ(testing::modeOf(folder_.file("db")), 0700u);
    EXPECT_EQ(testing::modeOf(path()), 0600u);
}

// A data root of /var/tmp (sticky, every user writes there) is checked like any other: a
// "Voltaro" folder there that is not this user's alone is refused, and the user told once;
// with none, the writer makes it 0700 with files 0600.
TEST_F(HistoryWriterTest, AWorldWritableDataRootIsCheckedLikeAnyOther) {
    const std::string root = folder_.file("var-tmp");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
    const std::string folder = root + "/Voltaro";
    const std::string db = folder + "/battery_history.sqlite";
    const struct {
        const char* what;
        uid_t owner;
        mode_t mode;
        const char* reason;
    } cases[] = {
        {"another user's, open to all", testing::kNobody, 0777, "it belongs to another user"},
        {"another user's, private", testing::kNobody, 0700, "it belongs to another user"},
        {"this user's, open to all", ::geteuid(), 0777, "other users can write to it"},
        {"this user's, writable by its group", ::geteuid(), 0770, "other users can write to it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != ::geteuid() && ::geteuid() != 0) {
            continue; // needs root to give a folder to another user
        }
        std::filesystem::remove_all(folder);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        std::vector<std::string> told;
        {
            SnapshotHistoryWriter writer(1.0, db, clock_);
            writer.setDatabaseReplacedHandler(
                [&](const std::string& text) { told.push_back(text); });
            offer(writer, true);
            clock_.advance(40.0);
            offer(writer, true);
        }
        EXPECT_FALSE(std::filesystem::exists(db));
        EXPECT_EQ(testing::modeOf(folder), c.mode);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0],
                  "The battery history cannot be kept: refusing " + folder + ": " + c.reason + ".");
    }

    std::filesystem::remove_all(folder);
    {
        SnapshotHistoryWriter writer(1.0, db, clock_);
        offer(writer, true);
    }
    EXPECT_EQ(storedCount(db), 1u);
    EXPECT_EQ(testing::modeOf(folder), 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(testing::modeOf(entry.path().string()), 0600u) << entry.path();
    }
}

// Another user's (or a cleaner's) delete must not make the following rows vanish into the
// removed file: the writer notices and starts a new file at the same path.
TEST_F(HistoryWriterTest, RowsAfterTheFileWasRemovedLandInANewFile) {
    SnapshotHistoryWriter writer(1.0, path(), clock_);
    offer(writer);
    ASSERT_EQ(storedCount(path()), 1u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(path() + suffix);
    }
    clock_.advance(2);
    offer(writer);
    ASSERT_TRUE(std::filesystem::exists(path()));
    EXPECT_EQ(storedCount(path()), 1u);
    EXPECT_EQ(log_.matching("[WARN] [SnapshotHistoryWriter] History database " + path() +
                            " was removed or replaced")
                  .size(),
              1u);

    // Replaced by another file: the same.
    std::filesystem::rename(path(), path() + ".old");
    std::filesystem::remove(path() + "-wal");
    std::filesystem::remove(path() + "-shm");
    { SQLiteSnapshotStore other(path(), SQLiteSnapshotStore::Mode::readWriteCreate); }
    clock_.advance(2);
    offer(writer);
    EXPECT_EQ(storedCount(path()), 1u);
}

std::vector<std::string> damagedCopies(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("battery_history.sqlite.damaged-") && !name.ends_with("-wal") &&
            !name.ends_with("-shm")) {
            names.push_back(name);
        }
    }
    return names;
}

// A file that is not a database, and one whose pages are damaged, each used to switch history
// off for good. Both are kept under a new name and a new history starts; the user is told once.
TEST_F(HistoryWriterTest, ADamagedDatabaseIsSetAsideAndANewOneStarted) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
    };
    const std::vector<Case> cases = {
        {"not a database",
         [](const std::string& db) {
             std::ofstream(db, std::ios::trunc) << std::string(4096, 'x');
         }},
        {"damaged pages",
         [](const std::string& db) {
             {
                 SQLiteSnapshotStore seed(db, SQLiteSnapshotStore::Mode::readWriteCreate);
                 for (int i = 0; i < 50; ++i) {
                     seed.insert(snapshotAt(Date::fromUnixSeconds(1.7e9 + i * 10.0)));
                 }
             }
             std::filesystem::remove(db + "-wal");
             std::filesystem::remove(db + "-shm");
             // Keep the header, overwrite the pages behind it.
             std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(4096);
             const std::string junk(4096 * 3, '\x5a');
             file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
    };
    std::size_t reported = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const std::string db = folder.file("battery_history.sqlite");
        c.damage(db);
        const auto damagedSize = std::filesystem::file_size(db);

        std::vector<std::string> shown;
        SnapshotHistoryWriter writer(1.0, db, clock_);
        writer.setDatabaseReplacedHandler([&](const std::string& text) { shown.push_back(text); });
        offer(writer, true);
        clock_.advance(2);
        offer(writer, true);

        EXPECT_EQ(storedCount(db), 2u);
        const auto copies = damagedCopies(folder.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(std::filesystem::file_size(folder.file(copies[0])), damagedSize);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find(copies[0]), std::string::npos) << shown[0];
        EXPECT_EQ(
            log_.matching("[ERROR] [SnapshotHistoryWriter] The battery history was damaged").size(),
            ++reported);
    }
}

TEST_F(HistoryWriterTest, ScheduledRequestsRunInOrder) {
    SnapshotHistoryWriter writer(1.0, path(), clock_);
    const Date start = clock_.now();
    for (int i = 0; i < 20; ++i) {
        writer.schedulePersist(snapshotAt(start.addingSeconds(i * 10.0), 1.0 + i), true);
    }
    writer.waitUntilIdle();
    SQLiteSnapshotStore store(path(), SQLiteSnapshotStore::Mode::readOnly);
    const auto rows = store.fetchLatest(100);
    ASSERT_EQ(rows.size(), 20u);
    // Newest first, each stored after the one before it.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].totalDischargeW, 20.0 - static_cast<double>(i));
    }
}

TEST(SnapshotDatabaseLocationTest, EveryUserKeepsTheirOwnInTheirStateFolder) {
    MapEnvironment environment(std::map<std::string, std::string>{{"HOME", "/home/someone"}});
    EXPECT_EQ(SnapshotDatabaseLocation::defaultDatabasePath(environment),
              "/home/someone/.local/state/Voltaro/battery_history.sqlite");
    environment.set("XDG_STATE_HOME", "/state");
    EXPECT_EQ(SnapshotDatabaseLocation::defaultDatabasePath(environment),
              "/state/Voltaro/battery_history.sqlite");
    EXPECT_EQ(SnapshotDatabaseLocation::defaultDatabasePath(MapEnvironment()), "");
}

// Grouped writes: the snapshots wait in memory until the oldest has waited the grouping time,
// then go in together; a non-publishable offer, a flush and the writer's end write them too.
TEST_P(HistoryWriterOfferTest, GroupedSnapshotsAreWrittenOnceTheOldestHasWaited) {
    {
        SnapshotHistoryWriter writer(5.0, path(), clock_);
        writer.setWriteGroupingSeconds(25.0);
        EXPECT_EQ(writer.writeGroupingSeconds(), 25.0);
        // Nothing reaches the database until t = 25.
        for (int second = 0; second < 25; second += 5) {
            offer(writer);
            EXPECT_EQ(storedCountIfAny(path()), 0u) << second;
            clock_.advance(5.0);
        }
        offer(writer);
        EXPECT_EQ(storedCountIfAny(path()), 6u);

        clock_.advance(5.0);
        offer(writer);
        clock_.advance(25.0);
        // Below 0.1 W: not stored, but the group is due.
        offer(writer, false, 0.05);
        EXPECT_EQ(storedCountIfAny(path()), 7u);

        clock_.advance(5.0);
        offer(writer);
        writer.flush();
        EXPECT_EQ(storedCountIfAny(path()), 8u);
        clock_.advance(5.0);
        offer(writer);
        EXPECT_EQ(storedCountIfAny(path()), 8u);
    }
    EXPECT_EQ(storedCountIfAny(path()), 9u);
}

TEST_F(HistoryWriterTest, GroupingSwitchedOffWritesWhatIsHeld) {
    SnapshotHistoryWriter writer(5.0, path(), clock_);
    writer.setWriteGroupingSeconds(25.0);
    offer(writer);
    EXPECT_EQ(storedCountIfAny(path()), 0u);
    writer.setWriteGroupingSeconds(std::nan(""));
    EXPECT_EQ(writer.writeGroupingSeconds(), 0.0);
    EXPECT_EQ(storedCountIfAny(path()), 1u);
    clock_.advance(5.0);
    offer(writer);
    EXPECT_EQ(storedCountIfAny(path()), 2u);
}

class HistoryReaderTest : public ::testing::Test {
protected:
    std::string path() const { return folder_.file("battery_history.sqlite"); }

    ScratchFolder folder_;
    FakeClock clock_;
    LogCapture log_;
};

TEST_F(HistoryReaderTest, MissingFileGivesEmptyResultsUntilItExists) {
    SharedSnapshotHistory reader(path(), clock_);
    // What the sampling coordinator may read, through its own interface.
    SamplingCoordinatorSnapshotHistory& coordinatorView = reader;
    EXPECT_FALSE(coordinatorView.latestSnapshot().has_value());
    EXPECT_TRUE(reader.fetchHistoryReadModel(10).snapshots.empty());
    EXPECT_TRUE(reader.fetchSnapshotsInWindow(3600, 100, std::nullopt).empty());
    EXPECT_TRUE(reader.fetchEstimateRows(10).empty());
    EXPECT_TRUE(log_.lines().empty());

    SnapshotHistoryWriter writer(5.0, path(), clock_);
    writer.persistIfNeeded(snapshotAt(clock_.now()), true);
    // No 30 s wait: nothing was attempted while the file was missing.
    const auto model = reader.fetchHistoryReadModel(10);
    ASSERT_EQ(model.snapshots.size(), 1u);
    EXPECT_EQ(model.snapshots[0].totalDischargeW, 5.0);
    EXPECT_EQ(reader.fetchSnapshotsInWindow(3600, 100, std::nullopt).size(), 1u);
    EXPECT_EQ(reader.latestSnapshot()->totalDischargeW, 5.0);
    EXPECT_EQ(reader.latestTimestamp(), clock_.now());
    EXPECT_EQ(reader.fetchLatest(5).size(), 1u);

    // The newest of several, as the coordinator's interface reads it.
    clock_.advance(60.0);
    writer.persistIfNeeded(snapshotAt(clock_.now(), 7.5), true);
    const auto latest = coordinatorView.latestSnapshot();
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->timestamp, clock_.now());
    EXPECT_EQ(latest->totalDischargeW, 7.5);
    EXPECT_TRUE(log_.lines().empty());
}

// The reader runs the writer's flush first, so no read misses a snapshot held back.
TEST_F(HistoryReaderTest, ReadsSeeSnapshotsTheWriterHoldsBack) {
    SnapshotHistoryWriter writer(5.0, path(), clock_);
    writer.setWriteGroupingSeconds(25.0);
    SharedSnapshotHistory reader(path(), clock_);
    reader.setBeforeRead([&writer](std::optional<Date> before) { writer.flush(before); });
    writer.persistIfNeeded(snapshotAt(clock_.now()), false);
    const auto model = reader.fetchHistoryReadModel(10);
    ASSERT_EQ(model.snapshots.size(), 1u);
    clock_.advance(5.0);
    writer.persistIfNeeded(snapshotAt(clock_.now(), 7.0), false);
    const auto window = reader.fetchSnapshotsInWindow(3600, 100, std::nullopt);
    ASSERT_EQ(window.size(), 2u);
    EXPECT_EQ(window.back().totalDischargeW, 7.0);

    // Estimate rows are never held back: reading them leaves the gathered group to its time.
    clock_.advance(5.0);
    writer.persistIfNeeded(snapshotAt(clock_.now(), 9.0), false);
    EXPECT_TRUE(reader.fetchEstimateRows(10).empty());
    SharedSnapshotHistory bystander(path(), clock_);
    EXPECT_EQ(bystander.fetchSnapshotsInWindow(3600, 100, std::nullopt).size(), 2u);

    // A read of the rows before a time writes the group only when it holds one of those rows.
    const Date held = clock_.now();
    for (const auto& [before, written] :
         std::vector<std::pair<Date, std::size_t>>{{held, 2u}, {held.addingSeconds(1), 3u}}) {
        reader.fetchNewestWindowBefore(3600, 100, before);
        EXPECT_EQ(bystander.fetchSnapshotsInWindow(7200, 100, std::nullopt).size(), written);
    }
    EXPECT_EQ(reader.fetchSnapshotsInWindow(3600, 100, std::nullopt).size(), 3u);
}

TEST_F(HistoryReaderTest, FailedOpenWaitsThirtySeconds) {
    // Something exists at the path, but no database can be opened there.
    std::filesystem::create_directories(path());
    SharedSnapshotHistory reader(path(), clock_);
    EXPECT_TRUE(reader.fetchHistoryReadModel(10).snapshots.empty());
    const std::string prefix =
        "[ERROR] [SharedSnapshotHistory] DB open failed (will retry in 30s): ";
    EXPECT_EQ(log_.matching(prefix).size(), 1u);
    clock_.advance(29);
    EXPECT_TRUE(reader.fetchEstimateRows(10).empty());
    EXPECT_EQ(log_.matching(prefix).size(), 1u);
    clock_.advance(1);
    EXPECT_TRUE(reader.fetchEstimateRows(10).empty());
    EXPECT_EQ(log_.matching(prefix).size(), 2u);
}

TEST_F(HistoryReaderTest, FailingReadsLogAndReturnEmpty) {
    SnapshotHistoryWriter writer(5.0, path(), clock_);
    writer.persistIfNeeded(snapshotAt(clock_.now()), true);
    SharedSnapshotHistory reader(path(), clock_);
    ASSERT_EQ(reader.fetchSnapshotsInWindow(3600, 10, std::nullopt).size(), 1u);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE process_samples; DROP TABLE estimate_tracking;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    // Another span, read whole: the same span again would take its one row from the last read.
    EXPECT_TRUE(reader.fetchSnapshotsInWindow(7200, 10, std::nullopt).empty());
    EXPECT_EQ(
        log_.matching("[ERROR] [SharedSnapshotHistory] Window snapshots fetch failed: ").size(),
        1u);
    EXPECT_TRUE(reader.fetchEstimateRows(5).empty());
    EXPECT_EQ(log_.matching("[ERROR] [SharedSnapshotHistory] Estimate row fetch failed: ").size(),
              1u);
    const auto model = reader.fetchHistoryReadModel(5);
    EXPECT_TRUE(model.snapshots.empty());
    EXPECT_EQ(model.energyUsageSummary.totalWh, 0.0);
    EXPECT_EQ(
        log_.matching("[ERROR] [SharedSnapshotHistory] History read-model fetch failed: ").size(),
        1u);
}

} // namespace
} // namespace voltaro

namespace voltaro {
namespace {

// The writer starts a new file when the old one was removed, or set aside as damaged; the reader
// used to keep its first connection and showed the old rows (or none) until a restart.
TEST_F(HistoryReaderTest, FollowsTheWriterToANewFile) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> replace;
    };
    const std::vector<Case> cases = {
        {"removed",
         [](const std::string& db) {
             for (const char* suffix : {"", "-wal", "-shm"}) {
                 std::filesystem::remove(db + suffix);
             }
         }},
        {"set aside as damaged",
         [this](const std::string& db) {
             std::string error;
             ASSERT_TRUE(SQLiteSnapshotStore::moveDamagedDatabaseAside(db, clock_.now(), error))
                 << error;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const std::string db = folder.file("battery_history.sqlite");
        SnapshotHistoryWriter writer(1.0, db, clock_);
        SharedSnapshotHistory reader(db, clock_);
        for (int i = 0; i < 3; ++i) {
            writer.persistIfNeeded(snapshotAt(clock_.now(), 5.0), true);
            clock_.advance(2);
        }
        ASSERT_EQ(reader.fetchSnapshotsInWindow(3600, 100, std::nullopt).size(), 3u);

        c.replace(db);
        // Until the writer has a new file there is nothing to read.
        if (!std::filesystem::exists(db)) {
            EXPECT_TRUE(reader.fetchHistoryReadModel(100).snapshots.empty());
        }
        writer.persistIfNeeded(snapshotAt(clock_.now(), 9.0), true);
        const auto window = reader.fetchSnapshotsInWindow(3600, 100, std::nullopt);
        ASSERT_EQ(window.size(), 1u);
        EXPECT_EQ(window[0].totalDischargeW, 9.0);
        ASSERT_EQ(reader.fetchHistoryReadModel(100).snapshots.size(), 1u);
        clock_.advance(2);
        writer.persistIfNeeded(snapshotAt(clock_.now(), 9.0), true);
        EXPECT_EQ(reader.fetchLatest(100).size(), 2u);
    }
}

// Runs a writer as the application sets it up, offering a snapshot every `interval` seconds of a
// fake clock (with the timers on a manual executor that follows it), and kills it with SIGKILL at
// `killAt`. Returns the stamps the database kept, in seconds from the start.
std::vector<double> storedAfterKill(const std::string& db, double interval, double killAt) {
    const Date start(700000000.0);
    const pid_t child = ::fork();
    if (child == 0) {
        FakeClock clock(start);
        ManualExecutor timers;
        SnapshotHistoryWriter writer(5.0, db, clock);
        writer.setWriteGroupingSeconds(SnapshotHistoryWriter::applicationWriteGroupingSeconds);
        writer.setGroupTimer(timers);
        constexpr double kTick = 0.5;
        for (double t = 0.0; t < killAt; t += kTick) {
            if (std::fmod(t, interval) == 0.0) {
                writer.persistIfNeeded(snapshotAt(clock.now()), false);
            }
            clock.advance(kTick);
            timers.advance(std::chrono::milliseconds(500));
            writer.waitUntilIdle();
        }
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<double> stamps;
    if (std::filesystem::exists(db)) {
        SQLiteSnapshotStore store(db, SQLiteSnapshotStore::Mode::readOnly);
        for (const auto& snapshot : store.fetchLatest(10000)) {
            stamps.push_back(snapshot.timestamp.secondsSince(start));
        }
    }
    std::sort(stamps.begin(), stamps.end());
    return stamps;
}

// A group used to be written only when a later snapshot came 25 s after its oldest, so at long
// polling intervals a crash just before that left the history ending 39.5 s (10 s), 59.5 s
// (30 s) or 119.5 s (1m) before it. Now, killed at any moment, the stored history reaches to
// within 30 s of the kill, or to the newest snapshot taken where that is older.
TEST_F(HistoryWriterTest, AKillLosesAtMostThirtySecondsAtEveryInterval) {
    for (const double interval : {1.0, 5.0, 10.0, 30.0, 60.0}) {
        for (double killAt = 59.5; killAt < 150.0; killAt += interval >= 10.0 ? 2.0 : 5.0) {
            SCOPED_TRACE(fmt::format("every {} s, killed at {} s", interval, killAt));
            ScratchFolder folder;
            const auto stored = storedAfterKill(folder.file("h.sqlite"), interval, killAt);
            if (stored.empty()) {
                ADD_FAILURE() << "nothing kept";
                continue;
            }
            // Nothing is lost in between: the kept stamps are the first ones taken (one each
            // 5 s at most, as the application keeps them).
            const double step = std::max(interval, 5.0);
            for (std::size_t i = 0; i < stored.size(); ++i) {
                EXPECT_EQ(stored[i], static_cast<double>(i) * step);
            }
            const double newestTaken = std::floor((killAt - 0.5) / step) * step;
            const double kept = stored.back();
            EXPECT_TRUE(kept == newestTaken || killAt - kept <= 30.0)
                << "kept up to " << kept << ", taken up to " << newestTaken;
        }
    }
}

// A main executor that counts the timers it is asked for.
class CountingTimers final : public MainExecutor {
public:
    void post(Task task) override { manual.post(std::move(task)); }
    DelayedTaskHandle postDelayed(std::chrono::nanoseconds delay, Task task) override {
        ++armed;
        return manual.postDelayed(delay, std::move(task));
    }

    ManualExecutor manual;
    int armed = 0;
};

// A held group arms one timer, not one per snapshot: on the main thread each arming is a wake-up,
// and so is each cancelled timer when it runs out. A timer armed too early (the hold grew) arms
// again when it fires, and the group is still written when due.
TEST_F(HistoryWriterTest, AHeldGroupArmsOneTimer) {
    CountingTimers timers;
    SnapshotHistoryWriter writer(1.0, path(), clock_);
    writer.setWriteGroupingSeconds(SnapshotHistoryWriter::applicationWriteGroupingSeconds);
    writer.setGroupTimer(timers);
    const auto tick = [&](double seconds) {
        clock_.advance(seconds);
        timers.manual.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(seconds)));
        writer.waitUntilIdle();
    };
    // The file is made with the first write.
    const auto stored = [&] {
        return std::filesystem::exists(path()) ? storedCount(path()) : std::size_t{0};
    };
    for (int i = 0; i < 10; ++i) {
        offer(writer);
        writer.waitUntilIdle();
        tick(1.0);
    }
    EXPECT_EQ(timers.armed, 1);
    EXPECT_EQ(stored(), 0u);
    // Offered 8 s after the last, the hold is shorter (30 s less the interval): armed anew for
    // 22 s after the first snapshot.
    tick(7.0);
    offer(writer);
    writer.waitUntilIdle();
    EXPECT_EQ(timers.armed, 2);
    tick(4.5);
    EXPECT_EQ(stored(), 0u);
    tick(1.0);
    EXPECT_EQ(stored(), 11u);
}

// The user is told a new history was started only once it is open: here the new file cannot be
// written at first (the file-size limit stands in for a full disk or a file another user took).
TEST_F(HistoryWriterTest, TheNewHistoryIsToldOnlyOnceItIsOpen) {
    const std::string db = path();
    std::filesystem::create_directories(std::filesystem::path(db).parent_path());
    std::ofstream(db) << std::string(4096, 'x');
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit unlimited = limit;
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int told = 0;
        {
            SnapshotHistoryWriter writer(1.0, db, clock_);
            writer.setDatabaseReplacedHandler([&](const std::string&) { ++told; });
            writer.persistIfNeeded(snapshotAt(clock_.now()), true);
            const int toldBeforeOpen = told;
            ::setrlimit(RLIMIT_FSIZE, &unlimited);
            clock_.advance(SnapshotHistoryWriter::openRetryIntervalSeconds);
            writer.persistIfNeeded(snapshotAt(clock_.now()), true);
            told += 10 * toldBeforeOpen;
        }
        ::_exit(told);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    // Not at the set-aside (tens), once when the new file opened (ones).
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(storedCount(db), 1u);
    EXPECT_EQ(damagedCopies(folder_.file("db")).size(), 1u);
}

} // namespace
} // namespace voltaro

namespace voltaro {
namespace {

// Writes 300 snapshots ten seconds apart, ending now, and overwrites the first page of the time
// index with junk: the rows are whole, only the index that every window read uses is damaged.
void seedWithDamagedIndex(const std::string& db, Date now) {
    {
        SQLiteSnapshotStore seed(db, SQLiteSnapshotStore::Mode::readWriteCreate);
        std::vector<DrainSnapshot> snapshots;
        for (int i = 299; i >= 0; --i) {
            snapshots.push_back(snapshotAt(now.addingSeconds(-10.0 * i)));
        }
        seed.insertGroup(snapshots);
    }
    std::int64_t root = 0;
    std::int64_t pageSize = 0;
    {
        testing::RawDatabase raw(db);
        root = raw.integer("SELECT rootpage FROM sqlite_master WHERE name = "
                           "'idx_snapshots_timestamp'");
        pageSize = raw.integer("PRAGMA page_size");
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((root - 1) * pageSize);
    const std::string junk(static_cast<std::size_t>(pageSize), '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// One damaged index page used to hide the whole week: reads failed, and a write that met it set
// the file aside and started an empty history. The new history keeps every row that can be read,
// brought back beside the writes; whoever shows the history is told to read it again once they
// are all in.
TEST_F(HistoryReaderTest, ADamagedIndexLosesNoReadableRow) {
    for (const bool writeFirst : {false, true}) {
        SCOPED_TRACE(writeFirst ? "a write meets it" : "a read meets it");
        ScratchFolder folder;
        const std::string db = folder.file("battery_history.sqlite");
        seedWithDamagedIndex(db, clock_.now());
        SnapshotHistoryWriter writer(1.0, db, clock_);
        SharedSnapshotHistory reader(db, clock_);
        reader.setDamageHandler([&writer] { writer.checkForDamage(); });
        std::vector<std::string> told;
        writer.setDatabaseReplacedHandler([&](const std::string& text) { told.push_back(text); });
        std::atomic<int> changed = 0;
        writer.setHistoryChangedHandler([&] { ++changed; });
        std::size_t expected = 300;
        if (writeFirst) {
            clock_.advance(10);
            writer.persistIfNeeded(snapshotAt(clock_.now()), true);
            ++expected;
        }
        // The first read after the damage may come before the rows are back; a read after the
        // history changed has them all.
        (void)reader.fetchSnapshotsInWindow(7 * 86400.0, 10000, std::nullopt);
        writer.waitForSalvage();
        // Once when the new file started, once when the rows were back.
        EXPECT_EQ(changed.load(), 2);
        const auto window = reader.fetchSnapshotsInWindow(7 * 86400.0, 10000, std::nullopt);
        EXPECT_EQ(window.size(), expected);
        EXPECT_EQ(reader.fetchHistoryReadModel(10000).snapshots.size(), expected);
        EXPECT_EQ(told.size(), 1u);
        // The damaged file is kept as it was.
        EXPECT_EQ(damagedCopies(folder.path()).size(), 1u);
        // The new file is whole: the next write lands in it and is read.
        clock_.advance(10);
        writer.persistIfNeeded(snapshotAt(clock_.now()), true);
        EXPECT_EQ(reader.fetchLatest(10000).size(), expected + 1);
    }
}

} // namespace
} // namespace voltaro

namespace voltaro {
namespace {

// An index that names deleted rows passes the quick check, yet every window read through it
// failed ("malformed") with no rows, and nothing mended it until a write met it. The read that
// meets it now has the index rebuilt and gets the rows; the file is kept, and whoever shows the
// history is told to read it again.
TEST_F(HistoryReaderTest, AnIndexNamingDeletedRowsIsRebuiltOnTheRead) {
    const std::string db = path();
    {
        SQLiteSnapshotStore seed(db, SQLiteSnapshotStore::Mode::readWriteCreate);
        std::vector<DrainSnapshot> snapshots;
        for (int i = 299; i >= 0; --i) {
            snapshots.push_back(snapshotAt(clock_.now().addingSeconds(-10.0 * i)));
        }
        seed.insertGroup(snapshots);
    }
    testing::leaveStaleIndex(db, "idx_snapshots_timestamp", "snapshots", "id % 3 = 0");
    SnapshotHistoryWriter writer(1.0, db, clock_);
    SharedSnapshotHistory reader(db, clock_);
    reader.setDamageHandler([&writer] { writer.checkForDamage(); });
    int changed = 0;
    int replaced = 0;
    writer.setHistoryChangedHandler([&] { ++changed; });
    writer.setDatabaseReplacedHandler([&](const std::string&) { ++replaced; });

    EXPECT_EQ(reader.fetchSnapshotsInWindow(7 * 86400.0, 10000, std::nullopt).size(), 200u);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(replaced, 0);
    EXPECT_TRUE(damagedCopies(folder_.path()).empty());
    EXPECT_EQ(reader.fetchHistoryReadModel(10000).snapshots.size(), 200u);
    clock_.advance(10);
    writer.persistIfNeeded(snapshotAt(clock_.now()), true);
    EXPECT_EQ(reader.fetchLatest(10000).size(), 201u);
    EXPECT_EQ(changed, 1);
}

// Moving or removing only the main file while the program ran lost the rows still in its log:
// the new file at the path took the old log's pages as its own and was set aside as damaged.
// Every row the writer's connection saw now goes on in the new file.
TEST_F(HistoryReaderTest, MovingOnlyTheMainFileLosesNoRowOfItsLog) {
    for (const bool moved : {true, false}) {
        SCOPED_TRACE(moved ? "moved" : "removed");
        ScratchFolder folder;
        const std::string db = folder.file("battery_history.sqlite");
        SnapshotHistoryWriter writer(1.0, db, clock_);
        // Open as in the application, so the writer's connection is not the last one.
        SharedSnapshotHistory reader(db, clock_);
        for (int i = 0; i < 40; ++i) {
            writer.persistIfNeeded(snapshotAt(clock_.now()), true);
            clock_.advance(2);
        }
        ASSERT_EQ(reader.fetchLatest(1000).size(), 40u);
        ASSERT_GT(std::filesystem::file_size(db + "-wal"), 0u);

        if (moved) {
            std::filesystem::rename(db, db + ".moved");
        } else {
            std::filesystem::remove(db);
        }
        writer.persistIfNeeded(snapshotAt(clock_.now()), true);
        EXPECT_EQ(storedCount(db), 41u);
        EXPECT_EQ(reader.fetchLatest(1000).size(), 41u);
        EXPECT_TRUE(damagedCopies(folder.path()).empty());
        if (moved) {
            // The moved file keeps what it held, its log's rows included.
            EXPECT_EQ(storedCount(db + ".moved"), 40u);
        }
        clock_.advance(2);
        writer.persistIfNeeded(snapshotAt(clock_.now()), true);
        EXPECT_EQ(reader.fetchLatest(1000).size(), 42u);
    }
}

} // namespace
} // namespace voltaro

namespace voltaro {
namespace {

// A history of `count` snapshots ten seconds apart ending ten seconds before `now`, one process
// row each, with a leaf of its snapshots in the middle spoilt. Returns how many snapshots still
// read.
std::int64_t seedWithSpoiltLeaf(const std::string& db, Date now, int count) {
    {
        SQLiteSnapshotStore seed(db, SQLiteSnapshotStore::Mode::readWriteCreate);
        std::vector<DrainSnapshot> snapshots;
        for (int i = count; i >= 1; --i) {
            snapshots.push_back(snapshotAt(now.addingSeconds(-10.0 * i)));
        }
        seed.insertGroup(snapshots);
    }
    std::int64_t page = 0;
    std::int64_t lost = 0;
    testing::withConnection(db, [&](sqlite3* raw) {
        testing::execOn(raw, "PRAGMA wal_checkpoint(TRUNCATE)");
        const auto leaves = testing::integerOf(raw, "SELECT COUNT(*) FROM dbstat WHERE name = "
                                                    "'snapshots' AND pagetype = 'leaf'");
        page = testing::integerOf(raw, fmt::format("SELECT pageno FROM dbstat WHERE name = "
                                                   "'snapshots' AND pagetype = 'leaf' ORDER BY "
                                                   "path LIMIT 1 OFFSET {}",
                                                   leaves / 2));
        lost = testing::integerOf(raw,
                                  fmt::format("SELECT ncell FROM dbstat WHERE pageno = {}", page));
    });
    testing::overwritePage(db, page);
    return count - lost;
}

// Snapshots and their process rows, each once; and the snapshots whose process row is missing.
struct StoredRows {
    std::int64_t snapshots = 0;
    std::int64_t distinctTimes = 0;
    std::int64_t withoutProcessRow = 0;
};

StoredRows storedRows(const std::string& db) {
    StoredRows rows;
    rows.snapshots = testing::countIn(db, "SELECT COUNT(*) FROM snapshots");
    rows.distinctTimes = testing::countIn(db, "SELECT COUNT(DISTINCT timestamp) FROM snapshots");
    rows.withoutProcessRow =
        testing::countIn(db, "SELECT COUNT(*) FROM snapshots WHERE id NOT IN (SELECT snapshot_id "
                             "FROM process_samples)");
    return rows;
}

// The readable rows of a damaged history came back only before the first new snapshot could be
// stored, within a few seconds that a week's rows outran. They now come back beside the writes:
// snapshots offered meanwhile are stored, and every readable row comes back once, with its
// process row, whatever ids the new snapshots took.
TEST_F(HistoryWriterTest, SnapshotsAreStoredWhileTheRowsOfADamagedHistoryComeBack) {
    const std::string db = path();
    std::filesystem::create_directories(folder_.file("db"));
    const std::int64_t readable = seedWithSpoiltLeaf(db, clock_.now(), 600);
    SnapshotHistoryWriter writer(1.0, db, clock_);
    std::atomic<int> changed = 0;
    writer.setHistoryChangedHandler([&] { ++changed; });
    writer.checkForDamage();
    constexpr int kNew = 20;
    for (int i = 0; i < kNew; ++i) {
        clock_.advance(10);
        writer.persistIfNeeded(snapshotAt(clock_.now()), true);
    }
    writer.waitForSalvage();
    const auto rows = storedRows(db);
    EXPECT_EQ(rows.snapshots, readable + kNew);
    EXPECT_EQ(rows.distinctTimes, rows.snapshots);
    EXPECT_EQ(rows.withoutProcessRow, 0);
    // Told when the new file started and when the rows were back.
    EXPECT_EQ(changed.load(), 2);
    EXPECT_FALSE(SQLiteSnapshotStore(db, SQLiteSnapshotStore::Mode::readOnly).pendingSalvage());
}

// A writer that goes while the rows come back (the program ends) stops the salvage at once; the
// next writer of the history takes it up where it stopped, and no row comes back twice.
TEST_F(HistoryWriterTest, ASalvageStoppedByTheWritersEndGoesOnAtTheNextStart) {
    const std::string db = path();
    std::filesystem::create_directories(folder_.file("db"));
    const std::int64_t readable = seedWithSpoiltLeaf(db, clock_.now(), 600);
    {
        SnapshotHistoryWriter writer(1.0, db, clock_);
        writer.checkForDamage();
    }
    clock_.advance(10);
    SnapshotHistoryWriter next(1.0, db, clock_);
    next.persistIfNeeded(snapshotAt(clock_.now()), true);
    next.waitForSalvage();
    const auto rows = storedRows(db);
    EXPECT_EQ(rows.snapshots, readable + 1);
    EXPECT_EQ(rows.distinctTimes, rows.snapshots);
    EXPECT_EQ(rows.withoutProcessRow, 0);
    EXPECT_FALSE(SQLiteSnapshotStore(db, SQLiteSnapshotStore::Mode::readOnly).pendingSalvage());
}

} // namespace
} // namespace voltaro
