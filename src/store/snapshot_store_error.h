#pragma once

#include <stdexcept>
#include <string>

namespace voltaro {

// The error of every snapshot-store operation. `what()` is the text callers log.
class SnapshotStoreError : public std::runtime_error {
public:
    enum class Kind {
        sqlite,
        invalidPublishedSnapshot,
        invalidPath,
    };

    // `resultCode` is SQLite's primary result code when known, else 0.
    static SnapshotStoreError sqlite(std::string message, int resultCode = 0) {
        SnapshotStoreError error(Kind::sqlite, std::move(message));
        error.resultCode_ = resultCode;
        return error;
    }
    static SnapshotStoreError invalidPublishedSnapshot(std::string message) {
        return SnapshotStoreError(Kind::invalidPublishedSnapshot, std::move(message));
    }
    static SnapshotStoreError invalidPath() {
        return SnapshotStoreError(Kind::invalidPath, "Invalid database path");
    }

    Kind kind() const { return kind_; }
    // The payload text: SQLite's message, the validation message, or the fixed description.
    const std::string& message() const { return message_; }
    // SQLite's primary result code of a `sqlite` error; 0 when unknown or another kind.
    int resultCode() const { return resultCode_; }

    friend bool operator==(const SnapshotStoreError& a, const SnapshotStoreError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    SnapshotStoreError(Kind kind, std::string message)
        : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    int resultCode_ = 0;
};

// Raised when the user's data folder cannot be determined.
class SQLiteSnapshotStoreLocationError : public std::runtime_error {
public:
    enum class Kind {
        missingApplicationSupportDirectory,
    };

    static SQLiteSnapshotStoreLocationError missingApplicationSupportDirectory() {
        return SQLiteSnapshotStoreLocationError(Kind::missingApplicationSupportDirectory);
    }

    Kind kind() const { return kind_; }

    friend bool operator==(const SQLiteSnapshotStoreLocationError& a,
                           const SQLiteSnapshotStoreLocationError& b) {
        return a.kind_ == b.kind_;
    }

private:
    explicit SQLiteSnapshotStoreLocationError(Kind kind)
        : std::runtime_error("Unable to locate the Application Support directory."), kind_(kind) {}

    Kind kind_;
};

} // namespace voltaro
