#pragma once

#include "core/date.h"

#include <cstdint>
#include <stop_token>
#include <string>

namespace voltaro {

// How much the one-time import of an earlier history reads and writes at most.
struct SharedHistoryImportLimits {
    // The largest old file (with its log) read at all. A week of history takes about 1.3 GB
    // at 8 MB an hour and 4.2 GB on a busy machine at 25 MB an hour; half as much again
    // for the margin.
    std::uint64_t largestFile = std::uint64_t{6} << 30;
    // What is left free on the user's disk beyond the copy and the rows brought in.
    std::uint64_t spareSpace = std::uint64_t{64} << 20;
    // Rows written in one transaction; a stop is seen between two of them.
    int batchRows = 2000;
};

// Brings the rows of a user's history from the folder every user once shared into the user's
// own history. Others could write that file, so nothing of it is trusted: it is read from a
// private copy through known columns of known tables, only values that can be true are taken,
// and no trigger, view, index or setting of it comes along.
struct SharedHistoryImport {
    SharedHistoryImport() = delete;

    enum class Outcome {
        // Due: run() brings the rows in.
        pending,
        // The old history's rows were brought in.
        imported,
        // The user's folder already holds a history (or a set-aside one) and no import was left
        // unfinished: nothing is brought in, so the old file is read once only.
        alreadyHasHistory,
        // No old history of this user's: none, another user's, or not a regular file.
        nothingToImport,
        // The old file was refused (too large, larger than its own header says, not a history of
        // this program's, or not enough free space); logged once, never tried again.
        refused,
        // Asked to stop between two batches; the next start takes it up again.
        stopped,
        // The import failed (logged); the user keeps what was brought in so far.
        failed,
    };

    using Limits = SharedHistoryImportLimits;

    // Decides, before anything writes the user's history, whether an import is due: the user's
    // folder holds no history yet (or an import begun earlier did not finish) and the old path
    // holds something. Cheap (a few file checks), so it can run before the program is up; a due
    // import is marked in the folder until it ends, so an interrupted one goes on at the next
    // start. Returns pending when due.
    static Outcome begin(const std::string& oldDatabase, const std::string& newDatabase);

    // Brings the rows in when begin() found it due: stamps in [now - 7 days, now], numbers
    // finite and measurements not negative; any other row is skipped, with the rows that belong
    // to it. The old file (with its log) is copied privately first, through descriptors opened
    // without following a link, when it is this user's regular file with a single name, no
    // larger than its own header says or than `limits`, and the free space holds it twice.
    // `stop` is checked between batches.
    static Outcome run(const std::string& oldDatabase, const std::string& newDatabase, Date now,
                       std::stop_token stop = {}, const Limits& limits = {});

    // begin() then run(), for a caller that waits for both.
    static Outcome importOnce(const std::string& oldDatabase, const std::string& newDatabase,
                              Date now, std::stop_token stop = {}, const Limits& limits = {});
};

} // namespace voltaro
