#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// A thin RAII layer over the SQLite C interface. Every failure throws SnapshotStoreError::sqlite
// carrying the connection's message at the moment of the failure.
namespace voltaro::sqlite {

// The connection's current error text, or "Unknown SQLite error" when SQLite has none.
std::string errorMessage(sqlite3* db);
[[noreturn]] void throwError(sqlite3* db);

// Owns an open connection; closes it when destroyed.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    sqlite3* db_ = nullptr;
};

// Runs a script (one or more statements) without a callback; throws on a non-zero result.
void exec(sqlite3* db, const char* sql);
// Runs a script and ignores its result (rollback, checkpoint, vacuum).
void execIgnoringResult(sqlite3* db, const char* sql) noexcept;

// One prepared statement, finalized on every path.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Resets the statement and clears its bindings, for the next row of a multi-row write.
    void reset();

    void bindDouble(int index, double value);
    void bindInt64(int index, std::int64_t value);
    void bindBool(int index, bool value) { bindInt64(index, value ? 1 : 0); }
    // Copied by SQLite before the call returns.
    void bindText(int index, std::string_view value);
    void bindNull(int index);
    void bindOptionalDouble(int index, const std::optional<double>& value);
    void bindOptionalInt64(int index, const std::optional<std::int64_t>& value);
    void bindOptionalBool(int index, const std::optional<bool>& value);
    void bindOptionalText(int index, const std::optional<std::string>& value);

    // One step of a read: true for a row, false at the end. Any other outcome (busy, damaged
    // database, interrupted) throws, so a loop never mistakes a failure for the end of the rows.
    bool step();
    // The single step of a write, which must finish the statement.
    void stepDone();

    bool isNull(int column) const;
    double columnDouble(int column) const;
    std::int64_t columnInt64(int column) const;
    bool columnBool(int column) const { return columnInt64(column) != 0; }
    // NULL reads as the empty string.
    std::string columnText(int column) const;
    std::optional<double> columnOptionalDouble(int column) const;
    std::optional<std::int64_t> columnOptionalInt64(int column) const;
    std::optional<bool> columnOptionalBool(int column) const;
    std::optional<std::string> columnOptionalText(int column) const;

    sqlite3_stmt* get() const { return stmt_; }

private:
    void checkBind(int rc);

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// An explicit transaction that rolls back unless committed. `beginSql` is "BEGIN IMMEDIATE
// TRANSACTION;" for writes, "BEGIN;" for consistent multi-statement reads.
class Transaction {
public:
    Transaction(sqlite3* db, const char* beginSql);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();

private:
    sqlite3* db_;
    bool open_ = false;
};

} // namespace voltaro::sqlite
