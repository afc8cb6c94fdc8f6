// The snapshot history store on a generated 7-day database at one snapshot per 5 s (120,960
// snapshots of 40 processes, 2 hidden drains and a battery sample each).
//
// Disk writes: the bytes SQLite hands to the files of the database (counted by a VFS shim that
// wraps the default one) per stored snapshot, against the growth of the database's used pages.
//
// The salvage of the week with one bad page: rows kept over rows that read one id at a time, and
// its time over a bare read of the same file.
//
// The database is generated once into $VOLTARO_BENCH_DIR (default /tmp/voltaro-store-bench) and
// reused by later runs; mutating benchmarks work on copies of it. Run from the build tree:
// bench/store_bench.
#include "runtime/heap_release.h"
#include "sampling/snapshot_history_writer.h"
#include "store/snapshot_sql.h"
#include "store/sqlite_snapshot_store.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using namespace voltaro;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSnapshots = 7 * 24 * 3600 / 5; // 120,960
constexpr int kProcesses = 40;
constexpr double kStart = 1700000000.0;
constexpr double kStep = 5.0;

std::string benchFolder() {
    const char* dir = std::getenv("VOLTARO_BENCH_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp/voltaro-store-bench";
}

DrainSnapshot benchSnapshot(double unixSeconds, int index) {
    DrainSnapshot s;
    s.timestamp = Date::fromUnixSeconds(unixSeconds);
    s.totalDischargeW = 12.0 + (index % 17) * 0.25;
    for (int i = 0; i < kProcesses; ++i) {
        ProcessDrain p;
        p.pid = 1000 + i;
        p.name = fmt::format("/usr/lib/app{}/bin/worker{}", i % 12, i);
        p.displayName = fmt::format("Worker {}", i);
        p.canonicalName = fmt::format("App {}", i % 12);
        p.processGroupKey = fmt::format("app {}", i % 12);
        p.drainW = 0.01 * ((i * 7 + index) % 50);
        p.energyShare = p.drainW / s.totalDischargeW;
        s.processes.push_back(std::move(p));
    }
    s.hidden = {HiddenDrain{HiddenDrainKind::dockerContainer, "postgres", 0.4},
                HiddenDrain{HiddenDrainKind::launchdService, "backupd", 0.1}};
    s.components.screenW = 2.5;
    s.components.usbW = 0.3;
    s.components.cpuW = 4.0;
    s.unattributedW = 1.2;
    s.telemetry = SourceTelemetry{false, 0, false, false, true, true, true};
    s.powerContext = PowerUsageContext{true, 80.0 - index * 0.0005};
    BatteryStatusSample battery;
    battery.levelPercent = 80.0 - index * 0.0005;
    battery.remainingWh = 40.0;
    battery.cycleCount = 300;
    battery.voltageMV = 12000;
    battery.amperageMa = -900;
    s.batteryStatus = battery;
    return s;
}

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
}

// The bare baseline: the same rows through statements prepared once, in one transaction, with no
// validation, near-duplicate read or permission step. The connection is configured like the
// store's, so the two differ only in what the store does around the rows.
class BareWriter {
public:
    explicit BareWriter(const std::string& path) {
        check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), db_);
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
             "PRAGMA wal_autocheckpoint = 4000; PRAGMA journal_size_limit = 33554432;");
        header_ = prepare(snapshot_sql::kInsertSnapshotHeaderSql);
        process_ = prepare(snapshot_sql::kInsertProcessSampleSql);
        hidden_ = prepare(snapshot_sql::kInsertHiddenDrainSql);
        battery_ = prepare(snapshot_sql::kInsertBatteryStatusSql);
    }
    BareWriter(const BareWriter&) = delete;
    BareWriter& operator=(const BareWriter&) = delete;
    ~BareWriter() {
        for (sqlite3_stmt* stmt : {header_, process_, hidden_, battery_}) {
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db_);
    }

    void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_); }

    void write(const DrainSnapshot& s) {
        exec("BEGIN IMMEDIATE;");
        sqlite3_reset(header_);
        int i = 1;
        sqlite3_bind_double(header_, i++, s.timestamp.unixSeconds());
        sqlite3_bind_double(header_, i++, s.totalDischargeW);
        sqlite3_bind_double(header_, i++, 5.0);
        sqlite3_bind_double(header_, i++, 0.0);
        sqlite3_bind_int(header_, i++, 1);
        sqlite3_bind_double(header_, i++, *s.powerContext->batteryLevelPercent);
        for (int t = 0; t < 7; ++t) {
            sqlite3_bind_int(header_, i++, 1);
        }
        for (double w :
             {s.components.screenW, s.components.usbW, s.components.cpuW, s.components.gpuW,
              s.components.aneW, s.components.ramW, s.components.pciW}) {
            sqlite3_bind_double(header_, i++, w);
        }
        sqlite3_bind_null(header_, i++);
        sqlite3_bind_double(header_, i++, s.unattributedW);
        check(sqlite3_step(header_), db_);
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
        for (const auto& p : s.processes) {
            sqlite3_reset(process_);
            sqlite3_bind_int64(process_, 1, id);
            sqlite3_bind_int64(process_, 2, p.pid);
            sqlite3_bind_null(process_, 3);
            sqlite3_bind_text(process_, 4, p.name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_null(process_, 5);
            sqlite3_bind_text(process_, 6, p.displayName->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(process_, 7, p.canonicalName->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(process_, 8, p.processGroupKey->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(process_, 9, p.drainW);
            sqlite3_bind_double(process_, 10, p.energyShare);
            check(sqlite3_step(process_), db_);
        }
        for (const auto& h : s.hidden) {
            sqlite3_reset(hidden_);
            sqlite3_bind_int64(hidden_, 1, id);
            sqlite3_bind_text(hidden_, 2, std::string(rawValue(h.kind)).c_str(), -1,
                              SQLITE_TRANSIENT);
            sqlite3_bind_text(hidden_, 3, h.identifier.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(hidden_, 4, h.drainW);
            check(sqlite3_step(hidden_), db_);
        }
        sqlite3_reset(battery_);
        sqlite3_clear_bindings(battery_);
        sqlite3_bind_int64(battery_, 1, id);
        sqlite3_bind_double(battery_, 2, s.batteryStatus->levelPercent);
        sqlite3_bind_double(battery_, 3, *s.batteryStatus->remainingWh);
        sqlite3_bind_int(battery_, 4, 0);
        sqlite3_bind_int(battery_, 5, 0);
        sqlite3_bind_int(battery_, 8, 300);
        sqlite3_bind_int(battery_, 9, 12000);
        sqlite3_bind_int(battery_, 10, -900);
        check(sqlite3_step(battery_), db_);
        exec("COMMIT;");
    }

private:
    sqlite3_stmt* prepare(std::string_view sql) {
        sqlite3_stmt* stmt = nullptr;
        check(sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr),
              db_);
        return stmt;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* header_ = nullptr;
    sqlite3_stmt* process_ = nullptr;
    sqlite3_stmt* hidden_ = nullptr;
    sqlite3_stmt* battery_ = nullptr;
};

// Generates the 7-day database once; later runs find it complete and reuse it.
std::string sevenDayDatabase() {
    static const std::string path = [] {
        const std::string folder = benchFolder();
        std::filesystem::create_directories(folder);
        const std::string file = folder + "/seven_days.sqlite";
        const std::string marker = file + ".complete";
        if (std::filesystem::exists(marker) && std::filesystem::exists(file)) {
            return file;
        }
        std::filesystem::remove(file);
        std::filesystem::remove(file + "-wal");
        std::filesystem::remove(file + "-shm");
        { SQLiteSnapshotStore create(file, SQLiteSnapshotStore::Mode::readWriteCreate); }
        {
            BareWriter writer(file);
            // Bulk load without the secondary indexes, then build them once.
            writer.exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF;");
            for (const char* index : {"idx_snapshots_timestamp", "idx_process_samples_snapshot"}) {
                writer.exec(fmt::format("DROP INDEX {};", index).c_str());
            }
            for (int i = 0; i < kSnapshots; ++i) {
                writer.write(benchSnapshot(kStart + kStep * i, i));
            }
            writer.exec(snapshot_sql::kSnapshotTablesScript.data());
            writer.exec("PRAGMA journal_mode = WAL;");
        }
        std::FILE* done = std::fopen(marker.c_str(), "w");
        if (done != nullptr) {
            std::fclose(done);
        }
        return file;
    }();
    return path;
}

std::string copyOfSevenDays(const std::string& name) {
    const std::string copy = benchFolder() + "/" + name;
    std::filesystem::remove(copy + "-wal");
    std::filesystem::remove(copy + "-shm");
    std::filesystem::copy_file(sevenDayDatabase(), copy,
                               std::filesystem::copy_options::overwrite_existing);
    return copy;
}

double medianMicros(std::vector<double> samples) {
    if (samples.empty()) {
        return 0.0;
    }
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2),
                     samples.end());
    return samples[samples.size() / 2];
}

SQLiteSnapshotStore::Options benchOptions() {
    SQLiteSnapshotStore::Options options;
    options.bundleIdentifierPrefix = [] { return std::string("com.voltaro"); };
    return options;
}

// The store's insert and the bare baseline, alternating on two copies of the same database so
// both see the same conditions. Counters: median microseconds of each and their ratio.
void BM_InsertVersusBareBaseline(benchmark::State& state) {
    const std::string storePath = copyOfSevenDays("insert_store.sqlite");
    const std::string barePath = copyOfSevenDays("insert_bare.sqlite");
    SQLiteSnapshotStore store(storePath, SQLiteSnapshotStore::Mode::readWriteCreate,
                              benchOptions());
    BareWriter bare(barePath);
    std::vector<double> storeMicros;
    std::vector<double> bareMicros;
    int index = kSnapshots;
    for (auto _ : state) {
        const DrainSnapshot snapshot = benchSnapshot(kStart + kStep * index, index);
        ++index;
        auto start = SteadyClock::now();
        const auto outcome = store.insert(snapshot);
        auto end = SteadyClock::now();
        benchmark::DoNotOptimize(outcome);
        storeMicros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        start = SteadyClock::now();
        bare.write(snapshot);
        end = SteadyClock::now();
        bareMicros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    const double storeMedian = medianMicros(storeMicros);
    const double bareMedian = medianMicros(bareMicros);
    state.counters["store_median_us"] = storeMedian;
    state.counters["bare_median_us"] = bareMedian;
    state.counters["ratio"] = bareMedian > 0 ? storeMedian / bareMedian : 0.0;
}
BENCHMARK(BM_InsertVersusBareBaseline)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_FetchWindowSnapshots7DaysTo300(benchmark::State& state) {
    SQLiteSnapshotStore store(sevenDayDatabase(), SQLiteSnapshotStore::Mode::readOnly,
                              benchOptions());
    std::size_t rows = 0;
    for (auto _ : state) {
        const auto snapshots = store.fetchWindowSnapshots(7 * 86400.0, 300, std::nullopt);
        rows = snapshots.size();
        benchmark::DoNotOptimize(snapshots.data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FetchWindowSnapshots7DaysTo300)->Unit(benchmark::kMillisecond);

void BM_FetchHistoryReadModelNewest1500(benchmark::State& state) {
    SQLiteSnapshotStore store(sevenDayDatabase(), SQLiteSnapshotStore::Mode::readOnly,
                              benchOptions());
    std::size_t rows = 0;
    for (auto _ : state) {
        const auto model = store.fetchHistoryReadModel(1500);
        rows = model.snapshots.size();
        benchmark::DoNotOptimize(model.snapshots.data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FetchHistoryReadModelNewest1500)->Unit(benchmark::kMillisecond);

// Each iteration purges the next oldest day of one copy (DELETE, checkpoint and VACUUM).
void BM_PurgeOneDay(benchmark::State& state) {
    const std::string path = copyOfSevenDays("purge.sqlite");
    SQLiteSnapshotStore store(path, SQLiteSnapshotStore::Mode::readWriteCreate, benchOptions());
    int day = 1;
    std::int64_t deleted = 0;
    for (auto _ : state) {
        deleted = store.purgeSnapshots(Date::fromUnixSeconds(kStart + 86400.0 * day++));
    }
    state.counters["deleted"] = static_cast<double>(deleted);
}
BENCHMARK(BM_PurgeOneDay)->Iterations(3)->Unit(benchmark::kMillisecond);

// --- Counting the bytes written -------------------------------------------------------------

// A VFS over the default one that counts the bytes written and the syncs of every file it opens.
namespace counting_vfs {

std::atomic<std::int64_t> writtenBytes{0};
std::atomic<std::int64_t> logBytes{0};
std::atomic<std::int64_t> writeCalls{0};
std::atomic<std::int64_t> syncs{0};

struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool log;
};

sqlite3_vfs* realVfs = nullptr;
sqlite3_io_methods methods{};
sqlite3_vfs vfs{};

sqlite3_file* real(sqlite3_file* file) {
    return reinterpret_cast<File*>(file)->real;
}

int xClose(sqlite3_file* file) {
    sqlite3_file* inner = real(file);
    const int rc = inner->pMethods != nullptr ? inner->pMethods->xClose(inner) : SQLITE_OK;
    sqlite3_free(inner);
    return rc;
}
int xRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
int xWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    writtenBytes += amount;
    if (reinterpret_cast<File*>(f)->log) {
        logBytes += amount;
    }
    ++writeCalls;
    return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
    ++syncs;
    return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
int xLock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xLock(real(f), level);
}
int xUnlock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int xDeviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int xShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
    real(f)->pMethods->xShmBarrier(real(f));
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
    return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}
int xFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* pointer) {
    return real(f)->pMethods->xUnfetch(real(f), offset, pointer);
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* wrapper = reinterpret_cast<File*>(file);
    wrapper->base.pMethods = nullptr;
    wrapper->log = (flags & SQLITE_OPEN_WAL) != 0;
    wrapper->real = static_cast<sqlite3_file*>(sqlite3_malloc(realVfs->szOsFile));
    if (wrapper->real == nullptr) {
        return SQLITE_NOMEM;
    }
    std::memset(wrapper->real, 0, static_cast<std::size_t>(realVfs->szOsFile));
    const int rc = realVfs->xOpen(realVfs, name, wrapper->real, flags, outFlags);
    if (rc != SQLITE_OK || wrapper->real->pMethods == nullptr) {
        sqlite3_free(wrapper->real);
        wrapper->real = nullptr;
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    wrapper->base.pMethods = &methods;
    return SQLITE_OK;
}
int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
    return realVfs->xDelete(realVfs, name, syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return realVfs->xAccess(realVfs, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return realVfs->xFullPathname(realVfs, name, size, out);
}
int xRandomness(sqlite3_vfs*, int size, char* out) {
    return realVfs->xRandomness(realVfs, size, out);
}
int xSleep(sqlite3_vfs*, int micros) {
    return realVfs->xSleep(realVfs, micros);
}
int xCurrentTime(sqlite3_vfs*, double* out) {
    return realVfs->xCurrentTime(realVfs, out);
}
int xGetLastError(sqlite3_vfs*, int size, char* out) {
    return realVfs->xGetLastError(realVfs, size, out);
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    return realVfs->xCurrentTimeInt64(realVfs, out);
}

// Makes the counting VFS the default for every connection opened after this call.
void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        realVfs = sqlite3_vfs_find(nullptr);
        methods = sqlite3_io_methods{3,
                                     xClose,
                                     xRead,
                                     xWrite,
                                     xTruncate,
                                     xSync,
                                     xFileSize,
                                     xLock,
                                     xUnlock,
                                     xCheckReservedLock,
                                     xFileControl,
                                     xSectorSize,
                                     xDeviceCharacteristics,
                                     xShmMap,
                                     xShmLock,
                                     xShmBarrier,
                                     xShmUnmap,
                                     xFetch,
                                     xUnfetch};
        vfs = *realVfs;
        vfs.szOsFile = static_cast<int>(sizeof(File));
        vfs.zName = "counting";
        vfs.pAppData = nullptr;
        vfs.pNext = nullptr;
        vfs.xOpen = xOpen;
        vfs.xDelete = xDelete;
        vfs.xAccess = xAccess;
        vfs.xFullPathname = xFullPathname;
        vfs.xRandomness = xRandomness;
        vfs.xSleep = xSleep;
        vfs.xCurrentTime = xCurrentTime;
        vfs.xGetLastError = xGetLastError;
        vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
        // The dynamic-library and system-call entries stay those of the real VFS.
        if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) {
            throw std::runtime_error("cannot register the counting VFS");
        }
    });
}

} // namespace counting_vfs

// The bytes of the database's pages in use (its pages less its free list), as a new reader sees
// them.
std::int64_t usedBytes(const std::string& path) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
    const auto pragma = [db](const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db);
        check(sqlite3_step(stmt), db);
        const std::int64_t value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return value;
    };
    const std::int64_t used = (pragma("PRAGMA page_count;") - pragma("PRAGMA freelist_count;")) *
                              pragma("PRAGMA page_size;");
    sqlite3_close(db);
    return used;
}

class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start) : wall_(start) {}
    Date now() const override { return wall_; }
    std::chrono::steady_clock::time_point steadyNow() const override { return steady_; }
    void advance(double seconds) {
        wall_ = wall_.addingSeconds(seconds);
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
    }

private:
    Date wall_;
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
};

// The history writer as the application runs it, one snapshot offered every 5 s for an hour on
// top of the 7-day database (after an hour of warm-up), then the six-hourly purge of the oldest six
// hours. Argument: the write grouping in seconds (25 as the application runs it, 0 to write each
// snapshot at once). Counters per stored snapshot: bytes written and syncs; the growth of the used
// pages; their ratio; and the purge's writes spread over the six hours of snapshots it makes room
// for.
void BM_HistoryWriterDiskWrites(benchmark::State& state) {
    counting_vfs::install();
    constexpr int kHourOfSnapshots = 720;
    constexpr int kSixHoursOfSnapshots = 6 * 720;
    double writtenPerSnapshot = 0.0;
    double syncsPerSnapshot = 0.0;
    double growthPerSnapshot = 0.0;
    double purgePerSnapshot = 0.0;
    double logPerSnapshot = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = copyOfSevenDays("writer.sqlite");
        // The first store purges nothing: the week ends where the clock starts.
        ManualClock clock(Date::fromUnixSeconds(kStart + kStep * kSnapshots));
        state.ResumeTiming();
        auto writer = std::make_unique<SnapshotHistoryWriter>(kStep, path, clock);
        writer->setWriteGroupingSeconds(static_cast<double>(state.range(0)));
        // The generated indexes were built in one go, with full pages that every first insert
        // splits; an hour of stores first gives them the room a history written row by row has.
        for (int i = 0; i < kHourOfSnapshots; ++i) {
            writer->persistIfNeeded(benchSnapshot(clock.now().unixSeconds(), kSnapshots + i),
                                    false);
            clock.advance(kStep);
        }
        writer->flush();
        state.PauseTiming();
        const std::int64_t usedBefore = usedBytes(path);
        state.ResumeTiming();
        const std::int64_t bytesBefore = counting_vfs::writtenBytes.load();
        const std::int64_t syncsBefore = counting_vfs::syncs.load();
        const std::int64_t logBefore = counting_vfs::logBytes.load();
        for (int i = 0; i < kHourOfSnapshots; ++i) {
            writer->persistIfNeeded(
                benchSnapshot(clock.now().unixSeconds(), kSnapshots + kHourOfSnapshots + i), false);
            clock.advance(kStep);
        }
        writer.reset();
        const std::int64_t bytes = counting_vfs::writtenBytes.load() - bytesBefore;
        const std::int64_t syncs = counting_vfs::syncs.load() - syncsBefore;
        logPerSnapshot =
            static_cast<double>(counting_vfs::logBytes.load() - logBefore) / kHourOfSnapshots;
        state.PauseTiming();
        const std::int64_t growth = usedBytes(path) - usedBefore;
        state.ResumeTiming();

        // Four hours on, a new writer's first store purges what is now more than a week old: the
        // oldest six hours. Less the one snapshot it stores, that is the purge's cost.
        clock.advance(4 * 3600.0);
        const std::int64_t purgeStart = counting_vfs::writtenBytes.load();
        writer = std::make_unique<SnapshotHistoryWriter>(kStep, path, clock);
        writer->setWriteGroupingSeconds(static_cast<double>(state.range(0)));
        writer->persistIfNeeded(benchSnapshot(clock.now().unixSeconds(), kSnapshots + 9000), false);
        writer.reset();
        const double purgeBytes =
            static_cast<double>(counting_vfs::writtenBytes.load() - purgeStart) -
            static_cast<double>(bytes) / kHourOfSnapshots;

        writtenPerSnapshot = static_cast<double>(bytes) / kHourOfSnapshots;
        syncsPerSnapshot = static_cast<double>(syncs) / kHourOfSnapshots;
        growthPerSnapshot = static_cast<double>(growth) / kHourOfSnapshots;
        purgePerSnapshot = purgeBytes / kSixHoursOfSnapshots;
    }
    state.counters["written_kb"] = writtenPerSnapshot / 1024.0;
    state.counters["log_kb"] = logPerSnapshot / 1024.0;
    state.counters["syncs"] = syncsPerSnapshot;
    state.counters["growth_kb"] = growthPerSnapshot / 1024.0;
    state.counters["purge_kb"] = purgePerSnapshot / 1024.0;
    state.counters["ratio"] = growthPerSnapshot > 0 ? writtenPerSnapshot / growthPerSnapshot : 0.0;
    state.counters["ratio_with_purge"] =
        growthPerSnapshot > 0 ? (writtenPerSnapshot + purgePerSnapshot) / growthPerSnapshot : 0.0;
}
BENCHMARK(BM_HistoryWriterDiskWrites)
    ->Arg(static_cast<std::int64_t>(SnapshotHistoryWriter::applicationWriteGroupingSeconds))
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The 7-day window as the details window reads it every few seconds (40 rows), after the writer
// stored one more snapshot. Argument 1: no anchor, by a reader that read it before (the followed
// read); 0: anchored at the newest row, which numbers the whole window in SQL every time, as
// every read did before.
void BM_WeekWindowAfterOneInsert(benchmark::State& state) {
    const bool followed = state.range(0) == 1;
    const std::string path = copyOfSevenDays("followed.sqlite");
    SQLiteSnapshotStore writer(path, SQLiteSnapshotStore::Mode::readWriteCreate, benchOptions());
    SQLiteSnapshotStore reader(path, SQLiteSnapshotStore::Mode::readOnly, benchOptions());
    benchmark::DoNotOptimize(reader.fetchWindowSnapshots(7 * 86400.0, 40, std::nullopt));
    int index = kSnapshots;
    std::size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const DrainSnapshot next = benchSnapshot(kStart + kStep * index, index);
        writer.insert(next);
        ++index;
        const std::optional<Date> anchor =
            followed ? std::nullopt : std::optional<Date>(next.timestamp);
        state.ResumeTiming();
        const auto snapshots = reader.fetchWindowSnapshots(7 * 86400.0, 40, anchor);
        rows = snapshots.size();
        benchmark::DoNotOptimize(snapshots.data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_WeekWindowAfterOneInsert)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

double residentMB() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    long pages = 0;
    long resident = 0;
    if (file != nullptr) {
        if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(file);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// The application's start-up reload (the newest 1500 snapshots): resident memory before, with
// the read model held, after it was freed, and after the free pages went back as the application
// hands them back.
void BM_StartupReloadResident(benchmark::State& state) {
    SQLiteSnapshotStore store(sevenDayDatabase(), SQLiteSnapshotStore::Mode::readOnly,
                              benchOptions());
    double before = 0.0;
    double held = 0.0;
    double freed = 0.0;
    double trimmed = 0.0;
    for (auto _ : state) {
        releaseFreedHeapMemory();
        before = residentMB();
        {
            const auto model = store.fetchHistoryReadModel(1500);
            benchmark::DoNotOptimize(model.snapshots.data());
            held = residentMB();
        }
        freed = residentMB();
        releaseFreedHeapMemory();
        trimmed = residentMB();
    }
    state.counters["rss_before_mb"] = before;
    state.counters["rss_held_mb"] = held;
    state.counters["rss_freed_mb"] = freed;
    state.counters["rss_trimmed_mb"] = trimmed;
}
BENCHMARK(BM_StartupReloadResident)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- Salvaging the week ---------------------------------------------------------------------

// Fills one page of a file with junk, as a bad sector or a torn write leaves it.
void spoilPage(const std::string& path, std::int64_t page, std::int64_t pageSize) {
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    if (file == nullptr) {
        throw std::runtime_error("cannot open " + path);
    }
    const std::vector<char> junk(static_cast<std::size_t>(pageSize), '\x5a');
    std::fseek(file, static_cast<long>((page - 1) * pageSize), SEEK_SET);
    std::fwrite(junk.data(), 1, junk.size(), file);
    std::fclose(file);
}

std::int64_t integerOf(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), db);
    const std::int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    return value;
}

// The week's tables, parents first, with how a child row names its snapshot.
struct WeekTable {
    const char* name;
    const char* snapshotColumn;
};
constexpr WeekTable kWeekTables[] = {
    {"snapshots", nullptr},
    {"process_samples", "snapshot_id"},
    {"process_source_flags", "snapshot_id"},
    {"hidden_drains", "snapshot_id"},
    {"battery_status_samples", "snapshot_id"},
    {"estimate_tracking", nullptr},
};

// The rows of each table of a damaged copy that read one id at a time (every id of the whole
// file asked for), a child row only with its snapshot.
std::vector<std::int64_t> readableOneAtATime(const std::string& whole, const std::string& damaged) {
    sqlite3* all = nullptr;
    sqlite3* bad = nullptr;
    check(sqlite3_open_v2(whole.c_str(), &all, SQLITE_OPEN_READONLY, nullptr), all);
    check(sqlite3_open_v2(damaged.c_str(), &bad, SQLITE_OPEN_READONLY, nullptr), bad);
    sqlite3_exec(bad, "PRAGMA writable_schema = ON;", nullptr, nullptr, nullptr);
    std::vector<std::int64_t> readable;
    std::vector<bool> snapshotRead;
    for (const WeekTable& table : kWeekTables) {
        sqlite3_stmt* ids = nullptr;
        sqlite3_stmt* one = nullptr;
        check(sqlite3_prepare_v2(all, fmt::format("SELECT rowid FROM {}", table.name).c_str(), -1,
                                 &ids, nullptr),
              all);
        check(sqlite3_prepare_v2(bad,
                                 fmt::format("SELECT *, {} FROM {} WHERE rowid = ?",
                                             table.snapshotColumn ? table.snapshotColumn : "0",
                                             table.name)
                                     .c_str(),
                                 -1, &one, nullptr),
              bad);
        const int parentColumn = sqlite3_column_count(one) - 1;
        std::int64_t count = 0;
        while (sqlite3_step(ids) == SQLITE_ROW) {
            const std::int64_t id = sqlite3_column_int64(ids, 0);
            sqlite3_reset(one);
            sqlite3_bind_int64(one, 1, id);
            if (sqlite3_step(one) != SQLITE_ROW) {
                continue;
            }
            if (table.snapshotColumn != nullptr) {
                const auto parent =
                    static_cast<std::size_t>(sqlite3_column_int64(one, parentColumn));
                if (parent >= snapshotRead.size() || !snapshotRead[parent]) {
                    continue;
                }
            } else if (std::string_view(table.name) == "snapshots") {
                if (static_cast<std::size_t>(id) >= snapshotRead.size()) {
                    snapshotRead.resize(static_cast<std::size_t>(id) + 1, false);
                }
                snapshotRead[static_cast<std::size_t>(id)] = true;
            }
            ++count;
        }
        sqlite3_finalize(ids);
        sqlite3_finalize(one);
        readable.push_back(count);
    }
    sqlite3_close(all);
    sqlite3_close(bad);
    return readable;
}

// Reads every column of every row of every table of a file: what a salvage of it cannot beat.
double bareReadSeconds(const std::string& path) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
    const auto started = SteadyClock::now();
    double sum = 0.0;
    for (const WeekTable& table : kWeekTables) {
        sqlite3_stmt* stmt = nullptr;
        check(sqlite3_prepare_v2(db, fmt::format("SELECT * FROM {}", table.name).c_str(), -1, &stmt,
                                 nullptr),
              db);
        const int columns = sqlite3_column_count(stmt);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int i = 0; i < columns; ++i) {
                sum += sqlite3_column_type(stmt, i) == SQLITE_TEXT
                           ? static_cast<double>(sqlite3_column_bytes(stmt, i))
                           : sqlite3_column_double(stmt, i);
            }
        }
        sqlite3_finalize(stmt);
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_close(db);
    return std::chrono::duration<double>(SteadyClock::now() - started).count();
}

// The salvage of the week with one bad page into a new history: argument 0 spoils a leaf of the
// process rows in the middle of the week, 1 an interior page of the snapshots (a stretch of the
// week out of reach). Counters: rows kept over rows that read one id at a time, per table (1 for
// a table with none), and the salvage's time over a bare read of every row of the same file.
void BM_SalvageOfTheWeek(benchmark::State& state) {
    const bool interior = state.range(0) == 1;
    const std::string whole = sevenDayDatabase();
    const std::string damaged = copyOfSevenDays(interior ? "salvage_interior.sqlite.damaged"
                                                         : "salvage_leaf.sqlite.damaged");
    std::int64_t pageSize = 0;
    std::int64_t page = 0;
    {
        sqlite3* db = nullptr;
        check(sqlite3_open_v2(damaged.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
        pageSize = integerOf(db, "PRAGMA page_size");
        const char* tree = interior ? "snapshots" : "process_samples";
        const char* type = interior ? "internal" : "leaf";
        const std::string where = fmt::format("name = '{}' AND pagetype = '{}'{}", tree, type,
                                              interior ? " AND path != '/'" : "");
        const std::int64_t pages =
            integerOf(db, fmt::format("SELECT COUNT(*) FROM dbstat WHERE {}", where));
        page = integerOf(db, fmt::format("SELECT pageno FROM dbstat WHERE {} ORDER BY path "
                                         "LIMIT 1 OFFSET {}",
                                         where, pages / 2));
        sqlite3_close(db);
    }
    spoilPage(damaged, page, pageSize);
    const auto readable = readableOneAtATime(whole, damaged);
    const double bare = bareReadSeconds(whole);

    const std::string fresh = benchFolder() + "/salvaged.sqlite";
    double seconds = 0.0;
    SQLiteSnapshotStore::Salvage kept;
    for (auto _ : state) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(fresh + suffix);
        }
        SQLiteSnapshotStore store(fresh, SQLiteSnapshotStore::Mode::readWriteCreate,
                                  benchOptions());
        const auto started = SteadyClock::now();
        kept = store.copyReadableRowsFrom(damaged);
        seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    }
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(fresh.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
    double worst = 1.0;
    for (std::size_t i = 0; i < std::size(kWeekTables); ++i) {
        const std::int64_t count =
            integerOf(db, fmt::format("SELECT COUNT(*) FROM {}", kWeekTables[i].name));
        const double ratio =
            readable[i] > 0 ? static_cast<double>(count) / static_cast<double>(readable[i]) : 1.0;
        worst = std::min(worst, ratio);
        state.counters[fmt::format("kept_{}", kWeekTables[i].name)] = ratio;
        fmt::print("{} page {}: {} kept {} of {} readable one id at a time ({:.6f})\n",
                   interior ? "interior" : "leaf", page, kWeekTables[i].name, count, readable[i],
                   ratio);
    }
    sqlite3_close(db);
    fmt::print("{} page {}: salvage {:.2f} s, bare read {:.2f} s, ratio {:.2f}; {} reads, {} "
               "pages read, finished {}\n",
               interior ? "interior" : "leaf", page, seconds, bare, seconds / bare, kept.reads,
               kept.pagesRead, kept.finished);
    state.counters["kept_worst"] = worst;
    state.counters["salvage_s"] = seconds;
    state.counters["bare_read_s"] = bare;
    state.counters["time_ratio"] = seconds / bare;
}
BENCHMARK(BM_SalvageOfTheWeek)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
