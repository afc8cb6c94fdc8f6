#pragma once

// What reading a damaged history needs before its rows are copied: the file as SQLite would read
// it, read where it lies (its log folded in, in memory) and never written, and a table list for
// it made of this program's own definitions, so that nothing the damaged file declares (views,
// triggers, generated columns, a schema of any size) is ever parsed or run.

#include "platform/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace voltaro::salvage {

// Asked often while a damaged file is read; true ends the reading at its next step.
using StopCheck = std::function<bool()>;

// Interrupts every statement of `db` once `stop` says so, for its own lifetime.
class StopGuard {
public:
    StopGuard(sqlite3* db, const StopCheck& stop);
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;
    ~StopGuard();

private:
    sqlite3* db_;
};

// One object of a table list, as stored.
struct SchemaEntry {
    std::string type;
    std::string name;
    std::string table;
    std::int64_t rootPage = 0;
    std::optional<std::string> sql;
};

// A damaged history seen through SQLite: its pages are read from the file, or from its log
// where a committed frame there holds a newer copy; what the reading writes (its own table
// list) is held in memory. Nothing is written beside the file or at it, so a read-only folder,
// a full disk or a sparse file of any size costs nothing but the pages read.
class DamagedFileView {
public:
    // Opens `path` (and `path`-wal when it is there) to read, and indexes the log's committed
    // frames (one pass over it, ended early by `stop`). `failure()` tells when it cannot be read.
    DamagedFileView(const std::string& path, const StopCheck& stop);
    DamagedFileView(const DamagedFileView&) = delete;
    DamagedFileView& operator=(const DamagedFileView&) = delete;
    ~DamagedFileView();

    const std::string& failure() const { return failure_; }
    // The name a connection attaches it by, read-only (a URI for this view's file system).
    std::string uri() const;

    // Gives the view, in place of the file's own table list, the tables of `own` (this
    // program's definitions) at the root pages of the file's tables of the same name and
    // columns. Its indexes are left out: the reading goes through the tables alone. Returns the
    // names taken; `failure()` tells when none could be.
    std::vector<std::string> replaceSchema(const std::vector<SchemaEntry>& own,
                                           const StopCheck& stop);

    // Pages read from the file and its log so far (by SQLite and by the table list's walk).
    std::uint64_t pagesRead() const { return pagesRead_.load(); }
    // Whether the file or its log failed a read (a bad sector) since last asked: what that read
    // sought is damage too.
    bool takeReadFailure() { return readFailed_.exchange(false); }

    // The file system's side.
    int read(void* buffer, int amount, std::int64_t offset);
    int write(const void* buffer, int amount, std::int64_t offset);
    void truncate(std::int64_t size);
    std::int64_t size() const { return static_cast<std::int64_t>(pages_) * pageSize_; }

    // Page `number` (from 1) into `out` (one page long): from what the reading wrote, the log,
    // the file, or zeros past the end. False where the file cannot be read.
    bool readPage(std::uint32_t number, unsigned char* out);
    std::uint32_t pageSize() const { return pageSize_; }
    std::uint32_t usableSize() const { return usable_; }
    std::uint64_t pageCount() const { return pages_; }

private:
    bool indexLog(const StopCheck& stop);
    bool readAt(int fd, unsigned char* out, std::size_t length, std::uint64_t offset);

    std::string token_;
    std::string failure_;
    UniqueFd file_;
    UniqueFd log_;
    std::uint32_t pageSize_ = 0;
    std::uint32_t usable_ = 0;
    std::uint64_t fileBytes_ = 0;
    // The pages SQLite sees: the file's, or the count its log's last commit left.
    std::uint64_t pages_ = 0;
    // Where each page's newest committed copy lies in the log.
    std::unordered_map<std::uint32_t, std::uint64_t> logFrames_;
    // Pages the reading wrote (its table list), in memory only.
    std::map<std::uint32_t, std::vector<unsigned char>> written_;
    std::atomic<std::uint64_t> pagesRead_ = 0;
    std::atomic<bool> readFailed_ = false;
};

} // namespace voltaro::salvage
