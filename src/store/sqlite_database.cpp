/*
 * Wraps the SQLite C calls the store needs, so that each handle has one owner and a failure
 * becomes an exception unless its result is ignored on purpose. A Connection owns the database
 * handle; Statement and Transaction only borrow it and must be destroyed before it. A statement is
 * prepared on construction, then bound, stepped and read, and can be reset for another round. Bind
 * indexes count from 1, column indexes from 0. Error text and code belong to the connection and
 * change with later calls, so they are read before any cleanup.
 */
#include "store/sqlite_database.h"

#include "store/snapshot_store_error.h"

#include <sqlite3.h>
#include <utility>

namespace voltaro::sqlite {

std::string errorMessage(sqlite3* db) {
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    if (message == nullptr || *message == '\0') {
        return "Unknown SQLite error";
    }
    return message;
}

int resultCode(sqlite3* db) {
    // The low byte is the primary code: the extended code 517 (SQLITE_BUSY_SNAPSHOT) becomes 5
    // (SQLITE_BUSY), so callers compare with primary codes only. Without a connection the code is
    // 0.
    return db ? (sqlite3_errcode(db) & 0xff) : 0;
}

void throwError(sqlite3* db) {
    throw SnapshotStoreError::sqlite(errorMessage(db), resultCode(db));
}

// The source is left null, so its destructor closes nothing and the handle keeps a single owner.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Self-assignment has to skip the close, or the connection would lose the handle it is meant
    // to keep.
    if (this != &other) {
        if (db_) {
            sqlite3_close(db_);
        }
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (db_) {
        // sqlite3_close refuses while a prepared statement is not finalized and leaves the
        // connection open, so statements have to be gone by now.
        sqlite3_close(db_);
    }
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throwError(db);
    }
}

void execIgnoringResult(sqlite3* db, const char* sql) noexcept {
    (void)sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    // The length includes no terminator; SQLite reads exactly the given text.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
        // A constructor that throws gets no destructor call, so the statement is finalized here.
        // Message and code are taken first because finalizing may change the connection's error
        // state.
        std::string message = errorMessage(db);
        const int code = resultCode(db);
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw SnapshotStoreError::sqlite(std::move(message), code);
    }
    if (stmt_ == nullptr) {
        // Only white space or comments: nothing to run, which no caller expects.
        throw SnapshotStoreError::sqlite("Unknown SQLite error");
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

void Statement::reset() {
    // sqlite3_reset keeps the bound values, hence the separate clearing: a parameter not bound
    // again is then NULL instead of the previous row's value.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Statement::checkBind(int rc) {
    if (rc != SQLITE_OK) {
        throwError(db_);
    }
}

void Statement::bindDouble(int index, double value) {
    checkBind(sqlite3_bind_double(stmt_, index, value));
}

void Statement::bindInt64(int index, std::int64_t value) {
    checkBind(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
}

void Statement::bindText(int index, std::string_view value) {
    // The length is given in bytes, so the text needs no terminator. A view whose data pointer is
    // null binds NULL, not an empty string.
    checkBind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
}

void Statement::bindNull(int index) {
    checkBind(sqlite3_bind_null(stmt_, index));
}

void Statement::bindOptionalDouble(int index, const std::optional<double>& value) {
    value ? bindDouble(index, *value) : bindNull(index);
}

void Statement::bindOptionalInt64(int index, const std::optional<std::int64_t>& value) {
    value ? bindInt64(index, *value) : bindNull(index);
}

void Statement::bindOptionalBool(int index, const std::optional<bool>& value) {
    value ? bindBool(index, *value) : bindNull(index);
}

void Statement::bindOptionalText(int index, const std::optional<std::string>& value) {
    value ? bindText(index, *value) : bindNull(index);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    throwError(db_);
}

void Statement::stepDone() {
    // A returned row counts as a failure here, just like an error code.
    if (sqlite3_step(stmt_) != SQLITE_DONE) {
        throwError(db_);
    }
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

double Statement::columnDouble(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::int64_t Statement::columnInt64(int column) const {
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

std::string Statement::columnText(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) {
        return {};
    }
    // Asked for after the text, because fetching the text may convert the value and the size must
    // be that of the converted bytes. The text is copied since SQLite's pointer lasts only until
    // the next step.
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<double> Statement::columnOptionalDouble(int column) const {
    // SQLite reads NULL as 0.0, so only this check tells an absent value from a real zero.
    if (isNull(column)) {
        return std::nullopt;
    }
    return columnDouble(column);
}

std::optional<std::int64_t> Statement::columnOptionalInt64(int column) const {
    if (isNull(column)) {
        return std::nullopt;
    }
    return columnInt64(column);
}

std::optional<bool> Statement::columnOptionalBool(int column) const {
    if (isNull(column)) {
        return std::nullopt;
    }
    return columnBool(column);
}

std::optional<std::string> Statement::columnOptionalText(int column) const {
    if (isNull(column)) {
        return std::nullopt;
    }
    const auto* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) {
        // A value whose text cannot be obtained (out of memory) counts as absent.
        return std::nullopt;
    }
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Transaction::Transaction(sqlite3* db, const char* beginSql) : db_(db) {
    // When BEGIN fails the constructor throws and no destructor runs, so no rollback is sent for a
    // transaction that never began.
    exec(db, beginSql);
    open_ = true;
}

Transaction::~Transaction() {
    if (open_) {
        execIgnoringResult(db_, "ROLLBACK;");
    }
}

void Transaction::commit() {
    if (sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string message = errorMessage(db_);
        // A failed commit leaves the transaction open; the destructor rolls it back.
        throw SnapshotStoreError::sqlite(std::move(message), resultCode(db_));
    }
    open_ = false;
}

} // namespace voltaro::sqlite
