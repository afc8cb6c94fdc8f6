#pragma once

#include <string>

namespace voltaro {

// Brings a user's history from the folder every user once shared into the user's own folder.
struct SharedHistoryImport {
    SharedHistoryImport() = delete;

    enum class Outcome {
        // The old history was copied in.
        imported,
        // The user's folder already holds a history (or a set-aside one): nothing is copied, so
        // the old file is brought in once only.
        alreadyHasHistory,
        // No old history of this user's: none, another user's, or not a regular file.
        nothingToImport,
        // The copy failed (logged); the user starts with an empty history.
        failed,
    };

    // Copies `oldDatabase` (with its write-ahead log) into `newDatabase` with SQLite's backup
    // when the new database's folder holds no history yet and the old one is a regular file with
    // one name that this user owns. The old files are read through descriptors opened without
    // following a link, copied into the user's folder first, and left where they are.
    static Outcome importOnce(const std::string& oldDatabase, const std::string& newDatabase);
};

} // namespace voltaro
