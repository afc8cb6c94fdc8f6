/*
 * Shared helpers for the store tests: a self-removing folder, file checks that do not follow
 * links, builders for snapshots and options, and a raw SQLite connection. Tests usually build a
 * path with TemporaryFolder, write snapshots from the builders through a store, and then inspect
 * or alter the file through RawDatabase. TemporaryFolder has to outlive the connections opened
 * inside it, so it is declared before them.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <sqlite3.h>

#include "core/drain_snapshot.h"
#include "store/sqlite_snapshot_store.h"

namespace voltaro::testing {

// A fresh folder under the temporary directory, removed with everything in it afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "voltaro-store-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and pattern holds
        // the real name afterwards. On failure the constructor throws and no destructor runs, so
        // there is nothing to remove.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    // A copy would have a second destructor removing the same folder.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        std::error_code ec;
        // The error_code overload reports failures without throwing, as a destructor must not
        // throw. Symbolic links are removed as links, so their targets outside the folder survive.
        std::filesystem::remove_all(path_, ec);
    }

    const std::string& path() const { return path_; }
    // Only joins the strings; nothing is created, and name may contain subfolders.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Returns the permission bits with setuid, setgid and sticky, without the file type. For a
// symbolic link they are the link's own, and a path that cannot be examined gives 0.
inline unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

// True for a symbolic link even if its target is missing.
inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A process row with its three presentation names set.
inline ProcessDrain process(std::int64_t pid, std::string name, double drainW,
                            std::optional<std::string> group = std::nullopt) {
    // The group replaces only the last two names: "/usr/bin/alpha" with group "alpha" keeps the
    // path as name and displayName, and has "alpha" as canonicalName and processGroupKey.
    ProcessDrain p;
    p.pid = pid;
    p.name = name;
    p.displayName = name;
    p.canonicalName = group.value_or(name);
    p.processGroupKey = group.value_or(name);
    p.drainW = drainW;
    return p;
}

// A snapshot at a Unix time, with only the figures the tests need.
inline DrainSnapshot snapshotAt(double unixSeconds, double totalW,
                                std::vector<ProcessDrain> processes = {}) {
    DrainSnapshot s;
    s.timestamp = Date::fromUnixSeconds(unixSeconds);
    s.totalDischargeW = totalW;
    s.processes = std::move(processes);
    return s;
}

// A snapshot with every optional part present, for round trips.
inline DrainSnapshot fullSnapshot(double unixSeconds) {
    DrainSnapshot s = snapshotAt(unixSeconds, 12.5);
    ProcessDrain a = process(101, "/usr/bin/alpha", 4.0, std::string("alpha"));
    a.parentPID = 1;
    a.bundleID = "org.example.alpha";
    // The shares match the total of 12.5 W: 4.0 / 12.5 = 0.32 here, and 1.5 / 12.5 = 0.12 for the
    // second process.
    a.energyShare = 0.32;
    a.sourceFlags = {"proc", "cpu"};
    a.rawCPUPercent = 55.0;
    a.cpuCapacityFraction = 0.25;
    a.cpuAttributedW = 3.0;
    a.ramAttributedW = 0.5;
    ProcessDrain b = process(202, "beta", 1.5);
    b.energyShare = 0.12;
    // Processes and hidden drains are both listed in descending watts, the order in which a read
    // returns them, so that the round trip can compare equal.
    s.processes = {a, b};
    s.hidden = {HiddenDrain{HiddenDrainKind::dockerContainer, "web", 0.75},
                HiddenDrain{HiddenDrainKind::launchdService, "cron", 0.25}};
    s.components = ComponentDrain{1.25, 0.5, 2.0, 1.0, 0.125, 0.875, 0.5, 0.375, 0.0625, 0.75};
    s.unattributedW = 3.25;
    s.telemetry = SourceTelemetry{true, 17, true, false, true, false, true};
    s.powerContext = PowerUsageContext{true, 81.5};
    BatteryStatusSample battery;
    battery.levelPercent = 81.5;
    battery.remainingWh = 40.25;
    battery.isCharging = false;
    battery.externalPowerConnected = true;
    battery.systemTimeRemainingMinutes = 190;
    battery.dischargeWatts = 9.5;
    battery.cycleCount = 321;
    battery.voltageMV = 12100;
    battery.amperageMa = -800;
    battery.temperatureCentiC = 3050;
    battery.designCapacityMah = 5000;
    battery.maxCapacityMah = 4500;
    battery.currentCapacityMah = 3600;
    battery.nominalChargeCapacityMah = 4600;
    battery.designCycleCount = 1000;
    battery.serialNumber = "SN123";
    battery.deviceName = "BAT0";
    battery.fullyCharged = false;
    battery.isACPowered = true;
    battery.adapterWatts = 65;
    battery.adapterName = "USB-C";
    s.batteryStatus = battery;
    return s;
}

// What a snapshot reads back as: DRAM and fabric watts and the per-process CPU details are not
// stored.
inline DrainSnapshot storedForm(DrainSnapshot s) {
    // Works on its own copy, so the caller's snapshot keeps these values.
    s.components.dramW = 0;
    s.components.memoryFabricW = 0;
    for (auto& p : s.processes) {
        p.rawCPUPercent.reset();
        p.cpuCapacityFraction.reset();
        p.cpuAttributedW.reset();
        p.ramAttributedW.reset();
    }
    return s;
}

// Options for tests: a fixed prefix.
inline SQLiteSnapshotStore::Options testOptions(std::string prefix = "com.voltaro") {
    SQLiteSnapshotStore::Options options;
    // The prefix is captured by value because the function is called after this one has returned.
    options.bundleIdentifierPrefix = [prefix] { return prefix; };
    return options;
}

// A second, raw connection for looking at and tampering with the file.
class RawDatabase {
public:
    explicit RawDatabase(const std::string& path) {
        // Without the create flag a missing file is an error instead of becoming a new, empty
        // database.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            // The message belongs to the connection, so it is copied before the close. A failed
            // open can still leave a handle, and the destructor does not run for a constructor
            // that throws.
            std::string message = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error(message);
        }
        // Statements wait up to five seconds for a lock that another connection holds.
        sqlite3_busy_timeout(db_, 5000);
    }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;
    ~RawDatabase() { sqlite3_close(db_); }

    // Runs several statements separated by semicolons and stops at the first that fails; result
    // rows are dropped.
    void exec(const std::string& sql) {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
    }
    // The first column of the first row as text ("" for none or NULL).
    std::string text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        std::string result;
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
            // Copied at once, since the column's memory is released with the statement.
            result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return result;
    }
    // Parses the text form, so no row and NULL both give 0, and text that does not start with a
    // number makes std::stoll throw.
    std::int64_t integer(const std::string& sql) {
        const std::string t = text(sql);
        return t.empty() ? 0 : std::stoll(t);
    }
    // The handle stays owned by this object and must not be closed by the caller.
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

} // namespace voltaro::testing
