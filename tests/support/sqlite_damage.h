#pragma once

// Damage done to a history file the way a disk or a crash leaves it, for the recovery tests.

#include <cstdint>
#include <fstream>
#include <sqlite3.h>
#include <stdexcept>
#include <string>

namespace voltaro::testing {

inline void execOn(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
}

// Opens the file, runs `body` with the connection, closes it.
template <typename Body> void withConnection(const std::string& path, Body&& body) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
    sqlite3_busy_timeout(db, 5000);
    try {
        body(db);
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
}

inline std::int64_t integerOf(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t value = 0;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return value;
}

// The count a query gives through a read-only connection (beside a program that writes the
// file), or -1 when the file cannot be read.
inline std::int64_t countIn(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            count = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

// Fills one page of the file with junk, after the log was copied into it.
inline void overwritePage(const std::string& path, std::int64_t page) {
    std::int64_t pageSize = 0;
    withConnection(path, [&](sqlite3* db) {
        execOn(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        pageSize = integerOf(db, "PRAGMA page_size");
    });
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * pageSize);
    const std::string junk(static_cast<std::size_t>(pageSize), '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// Leaves `index` naming rows that are gone: the rows `where` picks are deleted (with their
// children) while the index is out of the schema, then it is put back as it was. Every page
// stays sound, so the quick check passes.
inline void leaveStaleIndex(const std::string& path, const std::string& index,
                            const std::string& table, const std::string& where) {
    std::string sql;
    std::int64_t root = 0;
    withConnection(path, [&](sqlite3* db) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT sql, rootpage FROM sqlite_master WHERE name = ?", -1, &stmt,
                           nullptr);
        sqlite3_bind_text(stmt, 1, index.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            sql = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            root = sqlite3_column_int64(stmt, 1);
        }
        sqlite3_finalize(stmt);
        if (root == 0) {
            throw std::runtime_error("no index " + index);
        }
        execOn(db, "PRAGMA writable_schema = ON; DELETE FROM sqlite_master WHERE name = '" + index +
                       "';");
    });
    withConnection(path, [&](sqlite3* db) {
        execOn(db, "PRAGMA foreign_keys = ON; DELETE FROM " + table + " WHERE " + where + ";");
    });
    withConnection(path, [&](sqlite3* db) {
        execOn(db, "PRAGMA writable_schema = ON;");
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO sqlite_master VALUES('index', ?, ?, ?, ?)", -1, &stmt,
                           nullptr);
        sqlite3_bind_text(stmt, 1, index.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, table.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 3, root);
        sqlite3_bind_text(stmt, 4, sql.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
        execOn(db, "PRAGMA writable_schema = OFF; PRAGMA wal_checkpoint(TRUNCATE);");
    });
}

} // namespace voltaro::testing
