#include "store/sqlite_snapshot_store.h"

#include "store_test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace voltaro {
namespace {

using testing::RawDatabase;
using testing::TemporaryFolder;
using testing::testOptions;
using Mode = SQLiteSnapshotStore::Mode;

constexpr int kProcesses = 40;
constexpr int kFlagsPerProcess = 2;
constexpr int kHidden = 2;

// A snapshot shaped like a real one: 40 processes with two flags each, two hidden drains and a
// battery sample.
DrainSnapshot wholeSnapshot(double unixSeconds) {
    DrainSnapshot s = testing::snapshotAt(unixSeconds, 20);
    for (int i = 0; i < kProcesses; ++i) {
        ProcessDrain p = testing::process(1000 + i, "/usr/bin/proc" + std::to_string(i),
                                          0.1 * (i + 1), "group" + std::to_string(i % 7));
        p.sourceFlags = {"cpu", "mem"};
        s.processes.push_back(std::move(p));
    }
    s.hidden = {HiddenDrain{HiddenDrainKind::dockerContainer, "a", 0.5},
                HiddenDrain{HiddenDrainKind::launchdService, "b", 0.25}};
    BatteryStatusSample battery;
    battery.levelPercent = 50;
    s.batteryStatus = battery;
    s.powerContext = PowerUsageContext{true, 50};
    return s;
}

bool isWhole(const DrainSnapshot& s) {
    if (s.processes.size() != kProcesses || s.hidden.size() != kHidden || !s.batteryStatus) {
        return false;
    }
    for (const auto& p : s.processes) {
        if (p.sourceFlags.size() != kFlagsPerProcess) {
            return false;
        }
    }
    return true;
}

// Inserts whole snapshots 5 s apart after the newest stored one, until killed.
[[noreturn]] void insertForever(const std::string& path) {
    try {
        SQLiteSnapshotStore store(path, Mode::readWriteCreate, testOptions());
        const auto latest = store.fetchLatest(1);
        double t = latest.empty() ? 1700000000.0 : latest.front().timestamp.unixSeconds();
        while (true) {
            t += 5;
            store.insert(wholeSnapshot(t));
        }
    } catch (...) {
        ::_exit(3);
    }
}

TEST(StoreReliabilityTest, AKilledWriterLeavesOnlyWholeSnapshots) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    { SQLiteSnapshotStore create(path, Mode::readWriteCreate, testOptions()); }

    std::int64_t previousCount = 0;
    for (int round = 0; round < 4; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            insertForever(path);
        }
        // Let it write for a while, then kill it wherever it is. On a loaded machine the writer
        // may take seconds to start: wait for its first snapshot however long that takes.
        const auto start = std::chrono::steady_clock::now();
        {
            RawDatabase watcher(path);
            while (true) {
                const auto count = watcher.integer("SELECT COUNT(*) FROM snapshots");
                const auto waited = std::chrono::steady_clock::now() - start;
                if (count >= previousCount + 20 ||
                    (count > previousCount && waited >= std::chrono::seconds(2)) ||
                    waited >= std::chrono::seconds(120)) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * round + 3));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

        // The file opens read-write, is intact and holds only whole snapshots.
        SQLiteSnapshotStore reopened(path, Mode::readWriteCreate, testOptions());
        RawDatabase raw(path);
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(raw.text("PRAGMA foreign_key_check"), "");
        const std::int64_t count = raw.integer("SELECT COUNT(*) FROM snapshots");
        EXPECT_GT(count, previousCount);
        const auto all = reopened.fetchLatest(10000);
        ASSERT_EQ(static_cast<std::int64_t>(all.size()), count);
        for (const auto& s : all) {
            ASSERT_TRUE(isWhole(s)) << "torn snapshot at " << s.timestamp.unixSeconds();
        }
        previousCount = count;
    }
}

TEST(StoreReliabilityTest, AReaderNeverSeesATornSnapshotWhileTheWriterInsertsAndPurges) {
    TemporaryFolder tmp;
    const std::string path = tmp.file("db.sqlite");
    SQLiteSnapshotStore writer(path, Mode::readWriteCreate, testOptions());
    for (int i = 0; i < 20; ++i) {
        writer.insert(wholeSnapshot(1700000000.0 + 5 * i));
    }
    SQLiteSnapshotStore reader(path, Mode::readOnly, testOptions());

    std::atomic<bool> done{false};
    std::thread writing([&] {
        double t = 1700000000.0 + 5 * 20;
        for (int i = 0; i < 120; ++i, t += 5) {
            writer.insert(wholeSnapshot(t));
            // Keep the table short so purges delete rows the reader is reading. (Each purge
            // checkpoints, which waits for the reader, so purge only now and then.)
            if (i % 10 == 9) {
                writer.purgeSnapshots(Date::fromUnixSeconds(t - 5 * 10));
            }
        }
        done = true;
    });
    // A failure is recorded and the loop left, and a read that throws still joins the writer.
    struct JoinOnExit {
        std::thread& thread;
        ~JoinOnExit() {
            if (thread.joinable()) {
                thread.join();
            }
        }
    } joinOnExit{writing};
    const auto allWhole = [](const std::vector<DrainSnapshot>& snapshots) {
        return std::all_of(snapshots.begin(), snapshots.end(), isWhole);
    };
    int reads = 0;
    bool torn = false;
    while (!done && !torn) {
        torn =
            !allWhole(reader.fetchLatest(12)) ||
            !allWhole(reader.fetchHistoryReadModel(12).snapshots) ||
            !allWhole(reader.fetchWindowSnapshots(3600, 5, std::nullopt)) ||
            !isWhole(
                reader.fetchDetailsReadModel(3600, 3, std::nullopt, DrainSnapshot{}).rangeSnapshot);
        ++reads;
    }
    writing.join();
    EXPECT_FALSE(torn) << "a read returned a torn snapshot";
    EXPECT_GT(reads, 0);
}

} // namespace
} // namespace voltaro
