// The salvage of damaged histories of every shape a disk, a crash or a hostile hand leaves: each
// keeps every row that reads one id at a time, in reads and pages bounded by the damaged file's
// own pages (never by the span of its ids or its size on disk), writes nothing beside it, and is
// taken up after a stop or a kill with no row lost or repeated.
#include "store/sqlite_snapshot_store.h"

#include "damaged_history_rows.h"
#include "store_test_support.h"
#include "support/hostile_history.h"
#include "support/sqlite_damage.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace voltaro {
namespace {

namespace fs = std::filesystem;
using Mode = SQLiteSnapshotStore::Mode;
using testing::historyTables;
using testing::RawDatabase;
using testing::TableRows;
using testing::TemporaryFolder;
using testing::testOptions;

constexpr const char* kSetAsideName = "h.sqlite.damaged-2026-01-01-000000";

std::int64_t pageSizeOf(const std::string& path) {
    RawDatabase raw(path);
    return raw.integer("PRAGMA page_size");
}

// The pages of a whole file that hold its rows: its page count less its free pages.
std::uint64_t dataPages(const std::string& path) {
    RawDatabase raw(path);
    return static_cast<std::uint64_t>(raw.integer("PRAGMA page_count") -
                                      raw.integer("PRAGMA freelist_count"));
}

// The committed frames a file's log holds (an upper bound: every frame whole).
std::uint64_t logFrames(const std::string& path, std::int64_t pageSize) {
    std::error_code ec;
    const auto size = fs::file_size(path + "-wal", ec);
    return ec || size < 32 ? 0 : (size - 32) / static_cast<std::uint64_t>(24 + pageSize);
}

std::size_t rowCount(const TableRows& rows) {
    std::size_t count = 0;
    for (const auto& [table, texts] : rows) {
        count += texts.size();
    }
    return count;
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// What a reading may cost at most, from what the damaged file holds: every page of its rows
// (and of its log) read about once, a few statements per batch of rows, and a few dozen per
// stretch that could not be read, however wide; a new history no larger than its rows.
struct Bounds {
    std::uint64_t pages;
    std::int64_t reads;
    std::uintmax_t historyBytes;
};

Bounds boundsFor(std::uint64_t pages, std::size_t rows, std::size_t stretches,
                 std::int64_t pageSize) {
    Bounds bounds;
    bounds.pages = 2 * pages + 64 * (stretches + 6);
    bounds.reads = static_cast<std::int64_t>(6 * 32 + rows / 32 + 200 * stretches);
    bounds.historyBytes = 2 * pages * static_cast<std::uint64_t>(pageSize) + (2u << 20);
    return bounds;
}

// The history and its log, as they take room on disk.
std::uintmax_t historyBytes(const std::string& path) {
    std::uintmax_t bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ec;
        const auto size = fs::file_size(path + suffix, ec);
        bytes += ec ? 0 : size;
    }
    return bytes;
}

// Many more snapshots with all their rows, committed only to the log (as a running program
// leaves the file), and then a frame torn half-way that must not be taken.
void addManyRowsOnlyInTheLog(const std::string& path, int copies) {
    const std::string live = path + ".live";
    fs::copy_file(path, live);
    testing::withConnection(live, [&](sqlite3* db) {
        testing::execOn(db, "PRAGMA wal_autocheckpoint = 0; PRAGMA foreign_keys = OFF;");
        for (int k = 1; k <= copies; ++k) {
            const std::string shift = std::to_string(k * 100000);
            const std::string later = std::to_string(k * 1000000);
            testing::execOn(
                db, "BEGIN;"
                    "INSERT INTO snapshots SELECT id + " +
                        shift + ", timestamp + " + later +
                        ", total_watts, process_total_w, tracker_total_w, on_battery_power, "
                        "battery_level_percent, pm_command_ok, pm_parsed_process_count, "
                        "pm_has_package_power, pm_has_system_power, used_estimated_total_power, "
                        "screen_model_available, usb_model_available, components_screen_w, "
                        "components_usb_w, components_cpu_w, components_gpu_w, "
                        "components_ane_w, components_ram_w, components_pci_w, "
                        "components_confidence, unattributed_w FROM snapshots WHERE id < 100000;"
                        "INSERT INTO process_samples SELECT snapshot_id + " +
                        shift +
                        ", pid, parent_pid, process_name, bundle_id, display_name, "
                        "canonical_name, process_group_key, drain_w, energy_share FROM "
                        "process_samples WHERE snapshot_id < 100000;"
                        "INSERT INTO process_source_flags SELECT snapshot_id + " +
                        shift +
                        ", pid, process_name, source_flag FROM process_source_flags WHERE "
                        "snapshot_id < 100000;"
                        "INSERT INTO hidden_drains SELECT snapshot_id + " +
                        shift +
                        ", kind, identifier, drain_w FROM hidden_drains WHERE snapshot_id < "
                        "100000;"
                        "INSERT INTO battery_status_samples SELECT snapshot_id + " +
                        shift +
                        ", level_percent, remaining_wh, is_charging, external_power_connected, "
                        "system_time_remaining_minutes, discharge_watts, cycle_count, "
                        "voltage_mv, amperage_ma, temperature_centi_c, design_capacity_mah, "
                        "max_capacity_mah, current_capacity_mah, nominal_charge_capacity_mah, "
                        "design_cycle_count, serial_number, device_name, fully_charged, "
                        "is_ac_powered, adapter_watts, adapter_name FROM battery_status_samples "
                        "WHERE snapshot_id < 100000;"
                        "COMMIT;");
        }
        testing::copyWithCompanions(live, path);
    });
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(live + suffix);
    }
}

struct Shape {
    const char* name;
    // Made of a whole file before anything is damaged.
    std::function<void(const std::string&)> make;
    std::function<void(const std::string&)> damage;
};

void spoilMiddleLeaf(const std::string& path, const char* table) {
    testing::overwritePage(path, testing::leafPage(path, table, false));
}

// Every shape of damaged file: kept whole, within its bounds, and nothing written beside it.
TEST(SalvageTest, EveryReadableRowIsKeptWithinItsBounds) {
    const auto none = [](const std::string&) {};
    const std::vector<Shape> shapes = {
        {"cut at 60 %", none, [](const std::string& path) { testing::cutTo(path, 0.6); }},
        {"cut at 90 %", none, [](const std::string& path) { testing::cutTo(path, 0.9); }},
        {"a far id at each int64 end, one leaf spoilt", testing::moveIdsToTheEnds,
         [](const std::string& path) { spoilMiddleLeaf(path, "snapshots"); }},
        {"ids 2^40 apart, one leaf spoilt",
         [](const std::string& path) { testing::spreadIds(path, std::int64_t{1} << 40); },
         [](const std::string& path) { spoilMiddleLeaf(path, "process_samples"); }},
        {"a sparse 2 GiB file, one leaf spoilt", none,
         [](const std::string& path) {
             spoilMiddleLeaf(path, "hidden_drains");
             fs::resize_file(path, std::uintmax_t{2} << 30);
         }},
        {"a large log, its last frame torn", none,
         [](const std::string& path) {
             addManyRowsOnlyInTheLog(path, 6);
             // Half a frame more: written when the crash came.
             std::ofstream log(path + "-wal", std::ios::app | std::ios::binary);
             log << std::string(2048, '\x33');
         }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        TemporaryFolder tmp;
        const std::string path = tmp.file(kSetAsideName);
        fs::copy_file(testing::seededFile(), path);
        shape.make(path);
        const auto allIDs = testing::idsOf(path);
        const std::int64_t pageSize = pageSizeOf(path);
        std::uint64_t pages = dataPages(path);
        shape.damage(path);
        if (HasFatalFailure()) {
            return;
        }
        pages += logFrames(path, pageSize);
        const auto expected = testing::readableRowsOfCopy(path, tmp.file("looked"), allIDs);
        const auto before = testing::setAsideBytes(path);
        const auto namesBefore = namesIn(tmp.path());
        struct stat damagedBefore {};
        ::stat(path.c_str(), &damagedBefore);

        const std::string fresh = tmp.file("h.sqlite");
        const auto started = std::chrono::steady_clock::now();
        SQLiteSnapshotStore::Salvage kept;
        {
            SQLiteSnapshotStore store(fresh, Mode::readWriteCreate, testOptions());
            kept = store.copyReadableRowsFrom(path);
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        ASSERT_TRUE(kept.finished) << kept.problem;
        const Bounds bounds =
            boundsFor(pages, rowCount(expected), kept.unreadable.size(), pageSize);
        std::size_t keptRows = 0;
        for (const auto& table : historyTables()) {
            SCOPED_TRACE(table.name);
            const auto rows = testing::tableText(fresh, table.name);
            keptRows += rows.size();
            EXPECT_EQ(testing::rowDifference(rows, expected.at(table.name)), "");
        }
        const auto bytes = historyBytes(fresh);
        std::printf(
            "[ salvage  ] %s: kept %zu of %zu readable rows; %llu pages read (bound "
            "%llu), %lld reads (bound %lld), new history %llu KiB (bound %llu KiB), "
            "%zu unreadable stretches, %.0f ms\n",
            shape.name, keptRows, rowCount(expected),
            static_cast<unsigned long long>(kept.pagesRead),
            static_cast<unsigned long long>(bounds.pages), static_cast<long long>(kept.reads),
            static_cast<long long>(bounds.reads), static_cast<unsigned long long>(bytes >> 10),
            static_cast<unsigned long long>(bounds.historyBytes >> 10), kept.unreadable.size(), ms);
        EXPECT_LE(kept.pagesRead, bounds.pages);
        EXPECT_LE(kept.reads, bounds.reads);
        EXPECT_LE(bytes, bounds.historyBytes);
        // The set-aside file is as it was, still sparse where it was, and nothing but the new
        // history (with its log and shared memory) was made beside it.
        EXPECT_TRUE(testing::setAsideBytes(path) == before);
        struct stat damagedAfter {};
        ::stat(path.c_str(), &damagedAfter);
        EXPECT_EQ(damagedAfter.st_blocks, damagedBefore.st_blocks);
        auto namesAfter = namesIn(tmp.path());
        for (const char* own : {"h.sqlite", "h.sqlite-wal", "h.sqlite-shm"}) {
            namesAfter.erase(own);
        }
        EXPECT_EQ(namesAfter, namesBefore);
    }
}

// Runs `body` in a child process with a mount table of its own (a user namespace too where this
// user is not root), so that it may mount a small disk or make a folder read-only without
// touching the machine's. The child's exit status; kNoMounts when the system gives no such
// namespace, and nothing ran.
constexpr int kNoMounts = 77;

int withOwnMounts(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (uid == 0) {
            if (::unshare(CLONE_NEWNS) != 0) {
                ::_exit(kNoMounts);
            }
        } else {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                ::_exit(kNoMounts);
            }
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << fmt::format("{} {} 1", uid, uid);
            std::ofstream("/proc/self/gid_map") << fmt::format("{} {} 1", gid, gid);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(kNoMounts);
        }
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A damaged history much larger than its rows: a history whose rows were mostly purged keeps
// its pages as free ones. One leaf of its rows spoilt.
void makeMostlyFreeHistory(const std::string& path) {
    fs::copy_file(testing::seededFile(), path);
    testing::withConnection(path, [](sqlite3* db) {
        testing::execOn(db, "CREATE TABLE purged(b BLOB); WITH RECURSIVE n(x) AS (SELECT 1 UNION "
                            "ALL SELECT x + 1 FROM n WHERE x < 1500) INSERT INTO purged SELECT "
                            "zeroblob(4000) FROM n; DROP TABLE purged; PRAGMA "
                            "wal_checkpoint(TRUNCATE);");
    });
    spoilMiddleLeaf(path, "process_samples");
}

// A folder nobody may write to (not even root: it is mounted read-only) and a small disk with
// less room free than the damaged file takes: the set-aside file used to be copied beside itself
// first, so neither kept a row. Read where it lies, both keep every readable row; on a disk too
// full for the rows themselves the salvage stops with its notes kept, and goes on once there is
// room.
TEST(SalvageTest, AReadOnlyFolderOrAFullDiskStillKeepsWhatCanBeRead) {
    TemporaryFolder tmp;
    const std::string source = tmp.file("source.sqlite");
    makeMostlyFreeHistory(source);
    const std::string whole = tmp.file("whole.sqlite");
    fs::copy_file(testing::seededFile(), whole);
    const auto expected =
        testing::readableRowsOfCopy(source, tmp.file("looked"), testing::idsOf(whole));
    const auto damagedBytes = fs::file_size(source);
    const auto check = [&](const std::string& fresh) {
        for (const auto& table : historyTables()) {
            SCOPED_TRACE(table.name);
            EXPECT_EQ(testing::rowDifference(testing::tableText(fresh, table.name),
                                             expected.at(table.name)),
                      "");
        }
    };

    {
        SCOPED_TRACE("a read-only folder");
        const std::string folder = tmp.file("read-only");
        fs::create_directories(folder);
        const std::string path = folder + "/" + kSetAsideName;
        fs::copy_file(source, path);
        const std::string fresh = tmp.file("from-read-only.sqlite");
        const int status = withOwnMounts([&] {
            if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                        nullptr) != 0) {
                return kNoMounts;
            }
            // Read-only for every user, root included.
            if (::open((folder + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0 ||
                errno != EROFS) {
                return 3;
            }
            SQLiteSnapshotStore store(fresh, Mode::readWriteCreate, testOptions());
            return store.copyReadableRowsFrom(path).finished ? 0 : 1;
        });
        if (status == kNoMounts) {
            GTEST_SKIP() << "this system gives no mount namespace to make a folder read-only in";
        }
        ASSERT_EQ(status, 0);
        check(fresh);
        std::printf("[ salvage  ] a read-only folder: kept every readable row of a %llu KiB "
                    "file\n",
                    static_cast<unsigned long long>(damagedBytes >> 10));
    }

    for (const bool roomForTheRows : {true, false}) {
        SCOPED_TRACE(roomForTheRows ? "a full disk" : "a disk too full for the rows");
        const std::string disk = tmp.file(roomForTheRows ? "disk" : "fuller-disk");
        fs::create_directories(disk);
        const std::string out = tmp.file(roomForTheRows ? "from-disk" : "from-fuller-disk");
        fs::create_directories(out);
        const std::string report = out + "/report";
        const int status = withOwnMounts([&] {
            if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
                return kNoMounts;
            }
            const std::string path = disk + "/" + kSetAsideName;
            const std::string fresh = disk + "/h.sqlite";
            fs::copy_file(source, path);
            { SQLiteSnapshotStore create(fresh, Mode::readWriteCreate, testOptions()); }
            // Less room than the damaged file takes (no copy of it fits), and room for its
            // rows, or not even that.
            struct statvfs fsInfo {};
            ::statvfs(disk.c_str(), &fsInfo);
            const auto free = static_cast<std::uintmax_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
            const std::uintmax_t leave = roomForTheRows ? damagedBytes / 2 : 96 * 1024;
            const int filler =
                ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (filler < 0 || free <= leave ||
                ::posix_fallocate(filler, 0, static_cast<off_t>(free - leave)) != 0) {
                return 4;
            }
            ::close(filler);
            ::statvfs(disk.c_str(), &fsInfo);
            const auto left = static_cast<std::uintmax_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
            auto kept = SQLiteSnapshotStore::Salvage();
            {
                SQLiteSnapshotStore store(fresh, Mode::readWriteCreate, testOptions());
                kept = store.copyReadableRowsFrom(path);
            }
            std::string outcome = kept.finished ? "finished" : "stopped: " + kept.problem;
            if (!kept.finished) {
                // Room again: the salvage goes on from where the disk stopped it.
                fs::remove(disk + "/filler");
                const auto rest = SQLiteSnapshotStore::continueSalvage(fresh);
                outcome += rest.finished ? "; finished once there was room" : "; not finished";
            }
            std::ofstream(report) << fmt::format("{} KiB free for a {} KiB damaged file: {}",
                                                 left >> 10, damagedBytes >> 10, outcome);
            testing::withConnection(
                fresh, [](sqlite3* db) { testing::execOn(db, "PRAGMA wal_checkpoint(TRUNCATE)"); });
            fs::copy_file(fresh, out + "/h.sqlite");
            return kept.finished == roomForTheRows ? 0 : 1;
        });
        if (status == kNoMounts) {
            GTEST_SKIP() << "this system gives no mount namespace to mount a small disk in";
        }
        const std::string said = testing::contentsOf(report);
        std::printf("[ salvage  ] %s: %s\n", roomForTheRows ? "a full disk" : "a fuller disk",
                    said.c_str());
        ASSERT_EQ(status, 0) << said;
        EXPECT_NE(said.find("finished"), std::string::npos);
        check(out + "/h.sqlite");
    }
}

// A stop can come at any step, and a kill in the middle of a write: each time the next salvage
// of the same history takes up where the last committed step left off, and the history ends
// with every readable row once.
TEST(SalvageTest, AStopOrAKillAtAnyStepIsTakenUpWithNoRowLostOrRepeated) {
    TemporaryFolder tmp;
    const std::string path = tmp.file(kSetAsideName);
    fs::copy_file(testing::seededFile(), path);
    const auto allIDs = testing::idsOf(path);
    spoilMiddleLeaf(path, "process_samples");
    spoilMiddleLeaf(path, "hidden_drains");
    testing::overwritePage(path, testing::leafPage(path, "snapshots", true));
    const auto expected = testing::readableRowsOfCopy(path, tmp.file("looked"), allIDs);

    // How often a whole salvage looks at its stop.
    int looksInAll = 0;
    {
        const std::string scratch = tmp.file("counted.sqlite");
        SQLiteSnapshotStore store(scratch, Mode::readWriteCreate, testOptions());
        store.beginSalvage(path);
        ASSERT_TRUE(SQLiteSnapshotStore::continueSalvage(scratch, [&] {
                        ++looksInAll;
                        return false;
                    }).finished);
    }
    ASSERT_GT(looksInAll, 100);

    // A stop after so many looks at it, the next salvage allowed half as many again: the stops
    // fall in the file's view, its table list, mid-table and between tables.
    for (const int first : {1, looksInAll / 50, looksInAll / 7, looksInAll / 2}) {
        SCOPED_TRACE(fmt::format("stops from look {} of {}", first, looksInAll));
        const std::string fresh = tmp.file(fmt::format("stopped-{}.sqlite", first));
        {
            SQLiteSnapshotStore store(fresh, Mode::readWriteCreate, testOptions());
            store.beginSalvage(path);
        }
        int rounds = 0;
        for (int allowed = first;; allowed += allowed / 2 + 1) {
            ++rounds;
            int looks = 0;
            const auto kept =
                SQLiteSnapshotStore::continueSalvage(fresh, [&] { return ++looks > allowed; });
            ASSERT_TRUE(kept.problem.empty()) << kept.problem;
            if (kept.finished) {
                break;
            }
        }
        EXPECT_GT(rounds, 1);
        for (const auto& table : historyTables()) {
            SCOPED_TRACE(table.name);
            EXPECT_EQ(testing::rowDifference(testing::tableText(fresh, table.name),
                                             expected.at(table.name)),
                      "");
        }
    }

    // Killed where it stands, its transaction half-written: a child process reads until its
    // nth look at the stop, and dies there.
    for (const int at : {looksInAll / 10, looksInAll / 3, looksInAll * 2 / 3}) {
        SCOPED_TRACE(fmt::format("killed at look {} of {}", at, looksInAll));
        const std::string fresh = tmp.file(fmt::format("killed-{}.sqlite", at));
        {
            SQLiteSnapshotStore store(fresh, Mode::readWriteCreate, testOptions());
            store.beginSalvage(path);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int looks = 0;
            (void)SQLiteSnapshotStore::continueSalvage(fresh, [&] {
                if (++looks >= at) {
                    ::raise(SIGKILL);
                }
                return false;
            });
            ::_exit(0);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFSIGNALED(status)) << "the salvage ended before its kill";
        SQLiteSnapshotStore store(fresh, Mode::readWriteCreate, testOptions());
        EXPECT_EQ(store.pendingSalvage(), std::optional<std::string>(path));
        const auto kept = SQLiteSnapshotStore::continueSalvage(fresh);
        ASSERT_TRUE(kept.finished) << kept.problem;
        for (const auto& table : historyTables()) {
            SCOPED_TRACE(table.name);
            EXPECT_EQ(testing::rowDifference(testing::tableText(fresh, table.name),
                                             expected.at(table.name)),
                      "");
        }
    }
}

} // namespace
} // namespace voltaro
