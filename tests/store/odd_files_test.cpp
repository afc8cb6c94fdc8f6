// Files the history meets in the field: one without tables yet, rows with stamps nobody can read
// as now, older files with indexes no query reads, and damaged files that are set aside.
#include "store/sqlite_snapshot_store.h"

#include "ipc/log_capture.h"
#include "store_test_support.h"
#include "support/fake_clock.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace voltaro {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::process;
using testing::RawDatabase;
using testing::snapshotAt;
using testing::TemporaryFolder;
using testing::testOptions;
using Mode = SQLiteSnapshotStore::Mode;

constexpr double kNow = 1700000000.0;

SQLiteSnapshotStore::Options optionsAt(const Clock& clock) {
    auto options = testOptions();
    options.clock = &clock;
    return options;
}

// The writer creates the file before it makes the tables; a reader that opens it in between
// read "no such table" errors.
TEST(OddFilesTest, AFileWithoutTablesYetReadsAsEmpty) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    std::ofstream(path).close();
    LogCapture log;
    FakeClock clock(Date::fromUnixSeconds(kNow));
    SQLiteSnapshotStore reader(path, Mode::readOnly, optionsAt(clock));
    EXPECT_TRUE(reader.fetchEstimateRows(10).empty());
    EXPECT_TRUE(reader.fetchPendingEstimates(10).empty());
    EXPECT_TRUE(reader.fetchHistoryReadModel(10).snapshots.empty());
    EXPECT_TRUE(reader.fetchLatest(10).empty());
    EXPECT_TRUE(reader.fetchWindowSnapshots(3600, 10, std::nullopt).empty());
    EXPECT_TRUE(reader.fetchDetailsReadModel(3600, 6, std::nullopt, snapshotAt(kNow, 1.0))
                    .systemPowerPoints.empty());

    // Once the writer made them, the same connection reads what it stores.
    SQLiteSnapshotStore writer(path, Mode::readWriteCreate, testOptions());
    writer.insert(snapshotAt(kNow - 5, 4.0));
    EXPECT_EQ(reader.fetchLatest(10).size(), 1u);
    EXPECT_TRUE(reader.fetchEstimateRows(10).empty());
    EXPECT_TRUE(log.lines().empty());
}

// A row stamped in the future (the clock was ahead when it was stored, then set back) used to
// anchor every window, so each chart showed that one row; a text in the stamp column sorted
// above every number and gave a hugely negative energy. Both are left out, logged once.
TEST(OddFilesTest, StampsAfterNowOrNotANumberAreLeftOutOfEveryRead) {
    struct Case {
        const char* name;
        std::function<void(SQLiteSnapshotStore&, RawDatabase&)> plant;
    };
    const std::vector<Case> cases = {
        {"a day ahead", [](SQLiteSnapshotStore& store,
                           RawDatabase&) { store.insert(snapshotAt(kNow + 86400, 50.0)); }},
        {"a second ahead", [](SQLiteSnapshotStore& store,
                              RawDatabase&) { store.insert(snapshotAt(kNow + 1, 50.0)); }},
        {"text",
         [](SQLiteSnapshotStore& store, RawDatabase& raw) {
             store.insert(snapshotAt(kNow - 1000, 50.0));
             raw.exec("UPDATE snapshots SET timestamp = 'yesterday' WHERE total_watts = 50");
         }},
        {"blob",
         [](SQLiteSnapshotStore& store, RawDatabase& raw) {
             store.insert(snapshotAt(kNow - 1000, 50.0));
             raw.exec("UPDATE snapshots SET timestamp = x'00' WHERE total_watts = 50");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder tmp;
        const std::string path = tmp.file("db.sqlite");
        FakeClock clock(Date::fromUnixSeconds(kNow));
        LogCapture log;
        {
            SQLiteSnapshotStore writer(path, Mode::readWriteCreate, testOptions());
            // Ten minutes at 10 W, one row every 10 s, the last one now.
            for (int i = 0; i <= 60; ++i) {
                writer.insert(
                    snapshotAt(kNow - 600 + i * 10.0, 10.0, {process(7, "/usr/bin/app", 6.0)}));
            }
            RawDatabase raw(path);
            c.plant(writer, raw);
        }
        SQLiteSnapshotStore reader(path, Mode::readOnly, optionsAt(clock));
        for (int read = 0; read < 2; ++read) {
            const auto window = reader.fetchWindowSnapshots(3600, 1000, std::nullopt);
            ASSERT_EQ(window.size(), 61u);
            EXPECT_EQ(window.back().timestamp.unixSeconds(), kNow);
            const auto model = reader.fetchHistoryReadModel(1500);
            ASSERT_EQ(model.snapshots.size(), 61u);
            EXPECT_EQ(model.snapshots.back().timestamp.unixSeconds(), kNow);
            EXPECT_NEAR(model.energyUsageSummary.totalWh, 10.0 * 600 / 3600, 1e-9);
            EXPECT_EQ(reader.fetchLatest(1).at(0).timestamp.unixSeconds(), kNow);
            const auto details =
                reader.fetchDetailsReadModel(3600, 6, std::nullopt, snapshotAt(kNow, 1.0));
            EXPECT_EQ(details.systemPowerPoints.size(), 61u);
        }
        EXPECT_EQ(log.matching("[WARN] [SQLiteSnapshotStore] 1 stored snapshots are stamped after "
                               "now or not with a time")
                      .size(),
                  1u);
    }
    // Time reaches a row stamped ahead: from then on it is read like any other.
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    FakeClock clock(Date::fromUnixSeconds(kNow));
    SQLiteSnapshotStore writer(path, Mode::readWriteCreate, testOptions());
    writer.insert(snapshotAt(kNow - 10, 10.0));
    writer.insert(snapshotAt(kNow + 60, 10.0));
    SQLiteSnapshotStore reader(path, Mode::readOnly, optionsAt(clock));
    EXPECT_EQ(reader.fetchWindowSnapshots(3600, 100, std::nullopt).size(), 1u);
    clock.advance(60);
    EXPECT_EQ(reader.fetchWindowSnapshots(3600, 100, std::nullopt).size(), 2u);
}

// Four indexes of the process rows served no read and cost every insert its pages. New files
// are made without them and older files lose them, keeping their rows.
TEST(OddFilesTest, IndexesNoReadUsesAreDroppedFromOlderFiles) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    {
        SQLiteSnapshotStore store(path, Mode::readWriteCreate, testOptions());
        store.insert(snapshotAt(kNow, 10.0, {process(7, "/usr/bin/app", 6.0)}));
        RawDatabase raw(path);
        raw.exec("CREATE INDEX idx_process_samples_display_name ON process_samples(display_name);"
                 "CREATE INDEX idx_process_samples_canonical_name ON "
                 "process_samples(canonical_name);"
                 "CREATE INDEX idx_process_samples_snapshot_group_key ON "
                 "process_samples(snapshot_id, process_group_key);"
                 "CREATE INDEX idx_process_samples_group_key_snapshot ON "
                 "process_samples(process_group_key, snapshot_id);");
    }
    SQLiteSnapshotStore store(path, Mode::readWriteCreate, testOptions());
    RawDatabase raw(path);
    EXPECT_EQ(raw.text("SELECT group_concat(name) FROM sqlite_master WHERE type = 'index' AND "
                       "tbl_name = 'process_samples' AND name LIKE 'idx_%'"),
              "idx_process_samples_snapshot");
    ASSERT_EQ(store.fetchLatest(10).size(), 1u);
    EXPECT_EQ(store.fetchLatest(10)[0].processes.size(), 1u);
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Setting a damaged file aside never deletes a companion: where its name beside the set-aside
// file is taken (here by a file planted at the predictable name), another name is chosen.
TEST(OddFilesTest, SettingAsideNeverDeletesACompanion) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("battery_history.sqlite");
    const Date at = Date::fromUnixSeconds(kNow);
    std::ofstream(path) << std::string(4096, 'x');
    std::ofstream(path + "-wal") << "the damaged file's log";
    std::ofstream(path + "-shm") << "its index";
    const std::string planted = path + ".damaged-2023-11-14-221320-wal";
    std::ofstream(planted) << "planted";

    std::string error;
    const auto aside = SQLiteSnapshotStore::moveDamagedDatabaseAside(path, at, error);
    ASSERT_TRUE(aside) << error;
    EXPECT_EQ(*aside, path + ".damaged-2023-11-14-221320-2");
    EXPECT_EQ(contentOf(*aside + "-wal"), "the damaged file's log");
    EXPECT_EQ(contentOf(*aside + "-shm"), "its index");
    EXPECT_EQ(contentOf(planted), "planted");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

} // namespace
} // namespace voltaro
