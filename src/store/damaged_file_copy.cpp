/*
 * Copies a damaged SQLite file and its log to a private file, then gives that copy a table list
 * built from this program's own definitions, so SQLite can open it without parsing the damaged
 * list. PrivateCopy's constructor makes the copy; replaceSchema merges the log, finds the root
 * pages by walking the raw bytes (PageReader, SchemaWalk, decodeEntry), keeps the objects that
 * match and writes them in. A Budget passes through these steps and ends them at a deadline or a
 * stop request. PrivateCopy reports trouble through failure_, and once that is set replaceSchema
 * returns no names.
 */
#include "store/damaged_file_copy.h"

#include "platform/file_read.h"
#include "store/sqlite_database.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace voltaro::salvage {

namespace {

// Statements of the reading check the clock every so many virtual machine steps: a few
// microseconds apart.
constexpr int kProgressSteps = 1000;
// The largest table list entry read: this program's longest definition is a few KiB.
constexpr std::uint64_t kLargestEntry = 64 * 1024;

// A result of 1 makes SQLite abort the running statement with SQLITE_INTERRUPT, so a spent slice
// reaches the callers as an ordinary statement error.
int onProgress(void* budget) {
    return static_cast<const Budget*>(budget)->sliceSpent() ? 1 : 0;
}

// A file descriptor closed on every path.
class FileDescriptor {
public:
    // Takes over `fd`. A negative value from a failed open is accepted and not closed, so callers
    // test get() afterwards and can still read errno.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens a regular file to read, without following a link and without waiting on a FIFO.
int openRegular(const std::string& path) {
    return openRegularFileAt(AT_FDCWD, path.c_str(), O_NOFOLLOW);
}

// Copies from the current offset of `from` to its end. The budget is looked at before each block
// of up to 64 KiB, so a large file can be abandoned midway; `to` then holds a partial copy.
// `failure` is written only when false is returned.
bool copyBytes(int from, int to, const Budget& budget, std::string& failure) {
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        if (budget.spent()) {
            failure = "the reading was stopped or ran out of time";
            return false;
        }
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            failure = std::strerror(errno);
            return false;
        }
        if (got == 0) {
            return true;
        }
        // write() may take fewer bytes than asked, so the rest of the block is offered again from
        // `done` until all of it is out.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0) {
                failure = std::strerror(errno);
                return false;
            }
            done += put;
        }
    }
}

std::uint32_t big16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}

std::uint32_t big32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void putBig32(unsigned char* p, std::uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// The pages of a database file, read as SQLite reads them: past its end as zeros.
class PageReader {
public:
    PageReader(int fd, std::uint32_t pageSize, std::uint32_t usable, std::uint64_t pages)
        : fd_(fd), pageSize_(pageSize), usable_(usable), pages_(pages), page_(pageSize) {}

    std::uint64_t pages() const { return pages_; }
    std::uint32_t usable() const { return usable_; }

    // Page `number` (from 1), or null past the file or when it cannot be read.
    const unsigned char* read(std::uint64_t number) {
        if (number < 1 || number > pages_) {
            return nullptr;
        }
        // Cleared at each read, so a last page cut short ends in zeros and not in bytes of the
        // page read before it.
        std::fill(page_.begin(), page_.end(), 0);
        const off_t at = static_cast<off_t>((number - 1) * pageSize_);
        std::size_t done = 0;
        while (done < pageSize_) {
            const ssize_t got =
                ::pread(fd_, page_.data() + done, pageSize_ - done, at + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return nullptr;
            }
            if (got == 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        return page_.data();
    }

private:
    int fd_;
    std::uint32_t pageSize_;
    std::uint32_t usable_;
    std::uint64_t pages_;
    std::vector<unsigned char> page_;
};

// A varint of the file format at `p`, not reading at or past `end`.
std::optional<std::uint64_t> varint(const unsigned char*& p, const unsigned char* end) {
    // Seven bits come from each byte, high bits first, and a set top bit means another byte
    // follows: 0x81 0x00 gives 1 * 128 + 0 = 128. A ninth byte gives all its eight bits, which
    // fills 64. `p` is left after the last byte read, also when the input ends too early.
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
        if (p >= end) {
            return std::nullopt;
        }
        const unsigned char byte = *p++;
        if (i == 8) {
            return value << 8 | byte;
        }
        value = value << 7 | (byte & 0x7f);
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
    return value;
}

// The columns of one table list record: type, name, table, root page, definition.
// Only for names `wanted` holds: the others (any number of them) cost no copy.
std::optional<SchemaEntry> decodeEntry(const unsigned char* record, std::size_t length,
                                       const std::vector<std::string>& wanted) {
    // The record starts with its own header size, then one serial type for each column, then the
    // values in the same order. `p` runs through the types while `body` runs through the values,
    // and both are checked against their ends, since the lengths come from a damaged file.
    const unsigned char* p = record;
    const unsigned char* end = p + length;
    const auto headerSize = varint(p, end);
    if (!headerSize || *headerSize > length) {
        return std::nullopt;
    }
    const unsigned char* headerEnd = record + *headerSize;
    const unsigned char* body = headerEnd;
    struct Value {
        std::uint64_t serial;
        const unsigned char* at;
        std::uint64_t size;
    };
    std::array<Value, 5> values{};
    std::size_t count = 0;
    while (p < headerEnd && count < values.size()) {
        const auto serial = varint(p, headerEnd);
        if (!serial) {
            return std::nullopt;
        }
        static constexpr std::array<std::uint64_t, 10> kSizes = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
        // Serial types from 12 up hold their length: odd ones are text, even ones blobs. Type 23
        // gives (23 - 12) / 2 = 5 bytes of text, and type 13 is empty text. Types 8 and 9 stand
        // for the numbers 0 and 1 and take no bytes.
        const std::uint64_t size = *serial < 10   ? kSizes[*serial]
                                   : *serial < 12 ? 0
                                                  : (*serial - 12) / 2;
        if (size > static_cast<std::uint64_t>(end - body)) {
            return std::nullopt;
        }
        values[count++] = {*serial, body, size};
        body += size;
    }
    // Fewer than five columns is no table list record; columns after the fifth are not looked at.
    if (count < values.size()) {
        return std::nullopt;
    }
    const auto text = [](const Value& v) -> std::optional<std::string> {
        if (v.serial < 13 || v.serial % 2 == 0) {
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(v.at), v.size);
    };
    const auto isText = [](const Value& v) { return v.serial >= 13 && v.serial % 2 == 1; };
    const std::string_view nameView(reinterpret_cast<const char*>(values[1].at), values[1].size);
    if (!isText(values[1]) || std::find(wanted.begin(), wanted.end(), nameView) == wanted.end()) {
        return std::nullopt;
    }
    const auto type = text(values[0]);
    const auto name = text(values[1]);
    const auto table = text(values[2]);
    if (!type || !name || !table) {
        return std::nullopt;
    }
    SchemaEntry entry{*type, *name, *table, 0, text(values[4])};
    const Value& root = values[3];
    // Big-endian with the sign in the first byte: the bytes 0x01 0x02 give 1 * 256 + 2 = 258. Any
    // type not handled here leaves the root page at 0, which replaceSchema refuses as it takes no
    // page below 2.
    if (root.serial >= 1 && root.serial <= 6) {
        std::int64_t value = static_cast<signed char>(root.at[0]);
        for (std::uint64_t i = 1; i < root.size; ++i) {
            value = value * 256 + root.at[i];
        }
        entry.rootPage = value;
    } else if (root.serial == 9) {
        entry.rootPage = 1;
    }
    return entry;
}

// Walks the table list's tree from page 1, keeping the entries `wanted` names.
class SchemaWalk {
public:
    SchemaWalk(PageReader& pages, const std::vector<std::string>& wanted, const Budget& budget)
        : pages_(pages), wanted_(wanted), budget_(budget), visited_(pages.pages() + 1, false) {}

    // Depth first with a list of its own in place of recursion, so a damaged tree cannot exhaust
    // the stack. Pages that cannot be read or make no sense are passed over and the rest still
    // counts; false means only that the budget ran out.
    bool run() {
        std::vector<std::uint64_t> pending = {1};
        std::uint64_t walked = 0;
        while (!pending.empty()) {
            // The clock is asked once in 64 pages, to keep its cost low on a long walk.
            if (++walked % 64 == 0 && budget_.spent()) {
                return false;
            }
            const std::uint64_t number = pending.back();
            pending.pop_back();
            // Damaged child pointers may form a loop or name one page twice. Marking the pages
            // bounds the walk by the page count and keeps an entry from being counted as its own
            // duplicate.
            if (number > pages_.pages() || visited_[number]) {
                continue;
            }
            visited_[number] = true;
            const unsigned char* page = pages_.read(number);
            if (page == nullptr) {
                continue;
            }
            readPage(number, page, pending);
        }
        return true;
    }

    // A name found in more than one cell is left out altogether, because nothing here tells which
    // of the root pages is the right one.
    std::vector<SchemaEntry> entries() const {
        std::vector<SchemaEntry> result;
        for (const auto& [name, entry] : found_) {
            if (duplicated_.count(name) == 0) {
                result.push_back(entry);
            }
        }
        return result;
    }

private:
    void readPage(std::uint64_t number, const unsigned char* page,
                  std::vector<std::uint64_t>& pending) {
        const std::uint32_t usable = pages_.usable();
        // Page 1 begins with the 100 byte file header, so its tree header comes after that. Cell
        // offsets still count from the start of the page, which is why they are used below without
        // adding `header`.
        const std::uint32_t header = number == 1 ? 100 : 0;
        const unsigned char kind = page[header];
        if (kind != 0x05 && kind != 0x0d) {
            return;
        }
        const bool interior = kind == 0x05;
        const std::uint32_t cells = big16(page + header + 3);
        // An interior page has a header of 12 bytes, the last four being its rightmost child, and
        // a leaf has 8. The array of two byte cell offsets follows, and a cell count that would
        // carry it past the usable part rejects the page.
        const std::uint32_t pointers = header + (interior ? 12 : 8);
        if (pointers + 2 * cells > usable) {
            return;
        }
        if (interior) {
            pending.push_back(big32(page + header + 8));
        }
        // Copied: following an overflow chain reads other pages into the same buffer.
        const std::vector<unsigned char> copy(page, page + usable);
        for (std::uint32_t i = 0; i < cells; ++i) {
            const std::uint32_t at = big16(copy.data() + pointers + 2 * i);
            if (at >= usable) {
                continue;
            }
            // An interior cell starts with the number of its left child. The key after it is not
            // needed, as every child is visited.
            if (interior) {
                if (at + 4 <= usable) {
                    pending.push_back(big32(copy.data() + at));
                }
                continue;
            }
            readCell(copy.data() + at, copy.data() + usable);
        }
    }

    // A leaf cell is the payload length, the row id (read only to step over it) and the payload. A
    // cell that breaks a bound is dropped without a message, and the walk goes on with the next
    // one.
    void readCell(const unsigned char* p, const unsigned char* end) {
        const auto payload = varint(p, end);
        if (!payload || !varint(p, end) || *payload > kLargestEntry) {
            return;
        }
        const std::uint64_t usable = pages_.usable();
        // How much of a payload stays in the cell follows the file format. With 4096 usable bytes
        // `most` is 4061 and `least` is 489. A payload of 5000 gives k = 489 + 4511 % 4092 = 908,
        // so 908 bytes are local and the other 4092 fill exactly one overflow page. shapeOf admits
        // no usable size under 480, so these subtractions cannot wrap.
        const std::uint64_t most = usable - 35;
        std::uint64_t local = *payload;
        if (*payload > most) {
            const std::uint64_t least = (usable - 12) * 32 / 255 - 23;
            const std::uint64_t k = least + (*payload - least) % (usable - 4);
            local = k <= most ? k : least;
        }
        if (local > static_cast<std::uint64_t>(end - p)) {
            return;
        }
        if (local == *payload) {
            keep(decodeEntry(p, local, wanted_));
            return;
        }
        std::vector<unsigned char> record(p, p + local);
        {
            // The number of the first overflow page stands in the four bytes after the local part,
            // and they must lie within the page too.
            if (static_cast<std::uint64_t>(end - p) < local + 4) {
                return;
            }
            std::uint64_t next = big32(p + local);
            std::uint64_t hops = 0;
            while (record.size() < *payload) {
                // The chain may not end early, nor be longer than the payload can need: for 5000
                // bytes and 4092 to a page, at most 5000 / 4092 + 1 = 2 hops.
                if (next == 0 || ++hops > *payload / (usable - 4) + 1) {
                    return;
                }
                const unsigned char* overflow = pages_.read(next);
                if (overflow == nullptr) {
                    return;
                }
                // Each overflow page gives its first four bytes to the number of the next page;
                // only what follows them is payload.
                const std::uint64_t take =
                    std::min<std::uint64_t>(usable - 4, *payload - record.size());
                record.insert(record.end(), overflow + 4, overflow + 4 + take);
                next = big32(overflow);
            }
        }
        keep(decodeEntry(record.data(), record.size(), wanted_));
    }

    // The first entry of a name stays in found_; a second one only marks the name, and entries()
    // then leaves it out.
    void keep(std::optional<SchemaEntry> entry) {
        if (entry && !found_.emplace(entry->name, *entry).second) {
            duplicated_.insert({entry->name, true});
        }
    }

    PageReader& pages_;
    const std::vector<std::string>& wanted_;
    const Budget& budget_;
    std::vector<bool> visited_;
    std::map<std::string, SchemaEntry> found_;
    std::map<std::string, bool> duplicated_;
};

// The header facts the walk needs, or none for a file that is no database of this kind.
struct FileShape {
    std::uint32_t pageSize;
    std::uint32_t usable;
    std::uint64_t pages;
};

// Checks just what the walk's arithmetic relies on: the magic text with its closing zero byte, a
// page size that is a power of two from 512 up, and at least 480 usable bytes. The page count
// comes from the file's size, rounded up: 10000 bytes in pages of 4096 are 3 pages, the last one
// partial.
std::optional<FileShape> shapeOf(int fd) {
    std::array<unsigned char, 100> header{};
    if (::pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        std::memcmp(header.data(), "SQLite format 3", 16) != 0) {
        return std::nullopt;
    }
    std::uint32_t pageSize = big16(header.data() + 16);
    // The field has 16 bits, so 65536 does not fit and is stored as 1.
    if (pageSize == 1) {
        pageSize = 65536;
    }
    const std::uint32_t reserved = header[20];
    // UTF-8 text only: the history this is read into is UTF-8, and SQLite attaches no other.
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0 || pageSize - reserved < 480 ||
        big32(header.data() + 56) != 1) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return FileShape{pageSize, pageSize - reserved, (size + pageSize - 1) / pageSize};
}

// A connection of the reading's own to the private copy.
sqlite::Connection openCopy(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Wrapped before `rc` is looked at, because SQLite can hand back a handle even when opening
    // fails, and that handle has to be closed as well.
    sqlite::Connection connection(db);
    if (rc != SQLITE_OK) {
        return {};
    }
    return connection;
}

} // namespace

Budget::Budget(Clock::duration total, Clock::duration reserve, std::function<bool()> stopRequested)
    : deadline_(Clock::now() + total), reserve_(reserve), sliceEnd_(deadline_),
      stopRequested_(std::move(stopRequested)) {}

// Sets the end of the step starting now, with `later` steps still to come. With 60 s left, a
// reserve of 5 s and three later steps, 15 s are held back and this step may use 45 s. With only
// 20 s left, which is not more than twice 15 s, the time is shared evenly: 20 / 4 = 5 s. For the
// last step `later` is 0 and the slice runs to the deadline.
void Budget::beginSlice(int later) {
    const auto now = Clock::now();
    const auto left = deadline_ - now;
    const auto reserved = later * reserve_;
    if (left <= Clock::duration::zero()) {
        sliceEnd_ = deadline_;
    } else if (left > 2 * reserved) {
        sliceEnd_ = deadline_ - reserved;
    } else {
        sliceEnd_ = now + left / (later + 1);
    }
}

// Ends one step, while spent() ends the whole reading. SQLite statements are held to the slice
// through onProgress; the byte copy and the table list walk ask spent().
bool Budget::sliceSpent() const {
    return Clock::now() >= sliceEnd_ || stopped();
}

bool Budget::spent() const {
    return Clock::now() >= deadline_ || stopped();
}

// SQLite keeps the address of `budget`, so the budget must outlive this guard. The guard in turn
// must go before its connection closes, so declare it after the connection.
ProgressGuard::ProgressGuard(sqlite3* db, const Budget& budget) : db_(db) {
    sqlite3_progress_handler(db_, kProgressSteps, onProgress,
                             const_cast<void*>(static_cast<const void*>(&budget)));
}

ProgressGuard::~ProgressGuard() {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

std::vector<SchemaEntry> readSchemaEntries(const std::string& path,
                                           const std::vector<std::string>& wanted,
                                           const Budget& budget, std::string& error) {
    const FileDescriptor fd(openRegular(path));
    if (fd.get() < 0) {
        error = std::strerror(errno);
        return {};
    }
    const auto shape = shapeOf(fd.get());
    if (!shape) {
        error = "not a database this program can read";
        return {};
    }
    PageReader pages(fd.get(), shape->pageSize, shape->usable, shape->pages);
    SchemaWalk walk(pages, wanted, budget);
    // Entries found before the time ran out are not returned: a duplicate further on might have
    // ruled one of them out.
    if (!walk.run()) {
        error = "its table list was not read in time";
        return {};
    }
    return walk.entries();
}

namespace {

// Removes the copies an earlier reading left when the program was ended in the middle of it
// (a kill it could not clean up after): this user's regular files of that name only.
void removeLeftCopies(const std::string& folder, const std::string& prefix) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entryName(entry->d_name);
        if (entryName.substr(0, prefix.size()) != prefix) {
            continue;
        }
        // The entry itself is examined, not what a link points to, so a link with a matching name
        // is left alone. The prefix also matches the copies' \"-wal\" and other side files.
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            (void)::unlinkat(dirFd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

} // namespace

// For \"data/x.db\" the copy is named \"data/.x.db.reading-\" and six random characters. Old
// copies are removed before the new one is made, as the new name has the same prefix. Nothing is
// thrown for a failed open or copy; the reason is left in failure_.
PrivateCopy::PrivateCopy(const std::string& source, const Budget& budget) {
    const auto slash = source.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : source.substr(0, slash);
    const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
    removeLeftCopies(folder, "." + name + ".reading-");
    std::string pattern = folder + "/." + name + ".reading-XXXXXX";
    // Made new and private (0600, never an existing name) beside the file: the user's folder.
    const FileDescriptor copy(::mkostemp(pattern.data(), O_CLOEXEC));
    if (copy.get() < 0) {
        failure_ = fmt::format("cannot create a copy beside it: {}", std::strerror(errno));
        return;
    }
    // Set as soon as the file exists, so the destructor removes it even if a later step here
    // fails. If creation failed, the path stays empty and the destructor has nothing to do.
    path_ = pattern;
    const FileDescriptor main(openRegular(source));
    if (main.get() < 0) {
        failure_ = fmt::format("cannot open it: {}", std::strerror(errno));
        return;
    }
    if (!copyBytes(main.get(), copy.get(), budget, failure_)) {
        return;
    }
    // The log holds committed rows the file does not; the shared memory index is rebuilt from
    // it, so it is not copied.
    const FileDescriptor log(openRegular(source + "-wal"));
    // A log that cannot be opened counts as no log and is no failure, since a database need not
    // have one.
    if (log.get() < 0) {
        return;
    }
    const FileDescriptor logCopy(::open(
        (path_ + "-wal").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (logCopy.get() < 0) {
        failure_ = fmt::format("cannot create a copy of its log: {}", std::strerror(errno));
        return;
    }
    hasLog_ = true;
    (void)copyBytes(log.get(), logCopy.get(), budget, failure_);
}

PrivateCopy::~PrivateCopy() {
    if (path_.empty()) {
        return;
    }
    for (const char* suffix : {"-wal", "-shm", "-journal", ""}) {
        (void)::unlink((path_ + suffix).c_str());
    }
}

// Having no log counts as success. False means the copy could not be opened or the checkpoint did
// not finish, for example because the slice ran out.
bool PrivateCopy::applyLog(const Budget& budget) {
    if (!hasLog_) {
        return true;
    }
    sqlite::Connection db = openCopy(path_);
    if (!db) {
        return false;
    }
    const ProgressGuard guard(db.get(), budget);
    // Reading the header opens the log without reading the table list; the checkpoint then
    // writes the log's pages into the copy. A file cut short is read as far as it goes.
    sqlite::execIgnoringResult(db.get(), "PRAGMA writable_schema = ON; PRAGMA user_version;");
    const int rc =
        sqlite3_wal_checkpoint_v2(db.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    return rc == SQLITE_OK;
}

// `own` must list each table before its indexes. Returns the names now in the copy's table list,
// in the order of `own`; an empty result with no failure means that nothing matched.
std::vector<std::string> PrivateCopy::replaceSchema(const std::vector<SchemaEntry>& own,
                                                    const Budget& budget) {
    if (!failure_.empty()) {
        return {};
    }
    // Must come before readSchemaEntries, which reads the main file's bytes directly and would not
    // see pages that are only in the log.
    if (!applyLog(budget)) {
        // What the log held is lost to this reading; the file itself may still read.
        hasLog_ = false;
    }
    std::vector<std::string> names;
    for (const SchemaEntry& entry : own) {
        names.push_back(entry.name);
    }
    const auto theirs = readSchemaEntries(path_, names, budget, failure_);
    // The failure text is tested and not the list, because an empty list is also a valid answer:
    // the file may hold none of the wanted names.
    if (!failure_.empty()) {
        return {};
    }
    const FileDescriptor fd(::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    const auto shape = fd.get() < 0 ? std::nullopt : shapeOf(fd.get());
    if (!shape) {
        failure_ = "the copy cannot be read";
        return {};
    }
    // Which of this program's objects the file has, of the same kind and table, at a page the
    // file holds, defined alike (an index by the same text, a table by the same columns).
    std::vector<SchemaEntry> taken;
    for (const SchemaEntry& mine : own) {
        const auto match = std::find_if(theirs.begin(), theirs.end(),
                                        [&](const SchemaEntry& e) { return e.name == mine.name; });
        // Page 1 is the table list itself and 0 means no page, so a usable root starts at 2. The
        // upper bound keeps a damaged number from pointing past the end of the copy.
        if (match == theirs.end() || match->type != mine.type || match->table != mine.table ||
            match->rootPage < 2 || static_cast<std::uint64_t>(match->rootPage) > shape->pages) {
            continue;
        }
        // Both texts may be absent, as for the indexes SQLite makes itself for UNIQUE or PRIMARY
        // KEY; two absent texts compare equal.
        if (mine.type == "index" && match->sql != mine.sql) {
            continue;
        }
        // SQLite refuses a CREATE TABLE for names starting with \"sqlite_\", so sameTableShape
        // could not build sqlite_sequence and it is taken without the comparison.
        if (mine.type == "table" && mine.name != "sqlite_sequence" &&
            !(mine.sql && match->sql &&
              sameTableShape(mine.name, *mine.sql, *match->sql, budget))) {
            continue;
        }
        // An index comes only with its table, which comes before it.
        if (mine.type == "index" &&
            std::none_of(taken.begin(), taken.end(), [&](const SchemaEntry& t) {
                return t.type == "table" && t.name == mine.table;
            })) {
            continue;
        }
        // Only the root page comes from the file. Type, name, table and definition are this
        // program's own, so the file's text does not enter the new list.
        SchemaEntry entry = mine;
        entry.rootPage = match->rootPage;
        taken.push_back(entry);
    }
    // The file's own list is emptied: page 1 becomes an empty leaf, the free page list is
    // dropped (new pages go at the end) and the page count is taken from the size.
    std::array<unsigned char, 108> head{};
    if (::pread(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
        failure_ = "the copy cannot be read";
        return {};
    }
    std::fill(head.begin() + 32, head.begin() + 40, 0);
    // Bytes 52 to 55 and 64 to 67 hold the auto-vacuum settings. At zero, SQLite treats the file
    // as one without pointer map pages and does not consult them.
    std::fill(head.begin() + 52, head.begin() + 56, 0);
    std::fill(head.begin() + 64, head.begin() + 68, 0);
    // SQLite believes the page count in the header only when the number at 92 equals the change
    // counter at 24. One more than the counter, say 8 for 7, makes them differ, so the file's size
    // decides.
    putBig32(head.data() + 92, big32(head.data() + 24) + 1);
    // An empty leaf's content area starts at the end of the usable part: 4096 is stored as 0x10
    // 0x00. The field has 16 bits, so 65536 is written as 0.
    const std::uint32_t contentStart = shape->usable == 65536 ? 0 : shape->usable;
    const std::array<unsigned char, 8> leaf = {0x0d,
                                               0,
                                               0,
                                               0,
                                               0,
                                               static_cast<unsigned char>(contentStart >> 8),
                                               static_cast<unsigned char>(contentStart & 0xff),
                                               0};
    std::copy(leaf.begin(), leaf.end(), head.begin() + 100);
    if (::pwrite(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
        failure_ = fmt::format("cannot write the copy: {}", std::strerror(errno));
        return {};
    }
    // Opened only after the header is written, so that SQLite loads the emptied list and not the
    // damaged one.
    sqlite::Connection db = openCopy(path_);
    if (!db) {
        failure_ = "cannot open the copy";
        return {};
    }
    const ProgressGuard guard(db.get(), budget);
    try {
        // Without this setting SQLite refuses an INSERT into sqlite_master. The rows only name
        // trees already in the copy; no table or index is built. One transaction holds them all,
        // so an error on any row skips the commit.
        sqlite::exec(db.get(), "PRAGMA writable_schema = ON;");
        sqlite::Transaction transaction(db.get(), "BEGIN IMMEDIATE TRANSACTION;");
        sqlite::Statement insert(db.get(), "INSERT INTO sqlite_master(type, name, tbl_name, "
                                           "rootpage, sql) VALUES(?1, ?2, ?3, ?4, ?5);");
        for (const SchemaEntry& entry : taken) {
            insert.reset();
            insert.bindText(1, entry.type);
            insert.bindText(2, entry.name);
            insert.bindText(3, entry.table);
            insert.bindInt64(4, entry.rootPage);
            insert.bindOptionalText(5, entry.sql);
            insert.stepDone();
        }
        transaction.commit();
    } catch (const std::exception& error) {
        failure_ = fmt::format("cannot write the copy's table list: {}", error.what());
        return {};
    }
    std::vector<std::string> result;
    for (const SchemaEntry& entry : taken) {
        result.push_back(entry.name);
    }
    return result;
}

// Compares what SQLite makes of the two definitions, so spacing or letter case of keywords does
// not matter. Defaults, checks and collations are not part of the compared text, and definitions
// that differ only there count as the same.
bool sameTableShape(const std::string& table, const std::string& ownSql,
                    const std::string& theirSql, const Budget& budget) {
    // Each definition made in a scratch database of its own; one statement only, bounded
    // like every other step.
    const auto shape = [&](const std::string& sql) -> std::optional<std::string> {
        sqlite3* raw = nullptr;
        if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(raw);
            return std::nullopt;
        }
        const sqlite::Connection db(raw);
        const ProgressGuard guard(db.get(), budget);
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) !=
                SQLITE_OK ||
            stmt == nullptr) {
            sqlite3_finalize(stmt);
            return std::nullopt;
        }
        // Anything but white space after the first statement rejects the text, so a second
        // statement is not run or silently dropped.
        const bool single = std::all_of(tail, sql.c_str() + sql.size(), [](char c) {
            return std::isspace(static_cast<unsigned char>(c));
        });
        const int rc = single ? sqlite3_step(stmt) : SQLITE_MISUSE;
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
            return std::nullopt;
        }
        try {
            // For t(a INTEGER PRIMARY KEY, b TEXT NOT NULL) the text is \"a INTEGER 0 1 0, b TEXT
            // 1 0 0 / table 2 0 0\". If the statement made no table of this name, the inner
            // queries give NULL, which makes the whole text NULL, and no shape is returned.
            sqlite::Statement columns(
                db.get(),
                "SELECT (SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || "
                "' ' || pk || ' ' || hidden, ', ') FROM pragma_table_xinfo(?1)) || "
                "' / ' || (SELECT type || ' ' || ncol || ' ' || wr || ' ' || strict "
                "FROM pragma_table_list WHERE schema = 'main' AND name = ?1);");
            columns.bindText(1, table);
            if (columns.step() && !columns.isNull(0)) {
                return columns.columnText(0);
            }
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    const auto mine = shape(ownSql);
    // `mine` is tested first so that two definitions that both fail do not pass as equal. A
    // failure on either side, running out of time included, gives false.
    return mine && mine == shape(theirSql);
}

} // namespace voltaro::salvage
