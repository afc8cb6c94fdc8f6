/*
 * Shows a damaged SQLite file, with the committed pages of its log, as one database that SQLite
 * opens through a file system registered here. The constructor checks the header, indexes the log
 * and enters the view in a registry under a made-up name; openView finds it by that name and
 * passes reads and writes back to it. A read takes a page from the changes held in memory, then
 * from the log, then from the file, and a write goes to memory alone. replaceSchema walks the
 * damaged table list by hand, compares definitions in scratch databases, then puts this program's
 * own list on page 1. It has to run before statements rely on that list, and connections must
 * close before their view is destroyed.
 */
#include "store/damaged_file_view.h"

#include "platform/file_read.h"
#include "store/sqlite_database.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace voltaro::salvage {

namespace {

// Statements look at the stop every so many virtual machine steps: a few microseconds apart.
constexpr int kProgressSteps = 1000;
// The largest table list entry read: this program's longest definition is a few KiB.
constexpr std::uint64_t kLargestEntry = 64 * 1024;
// The steps a damaged file's table definition may take to be made in a scratch database: a
// plain definition takes a few hundred; one that runs a query is not this program's.
constexpr int kDefinitionSteps = 100000;
// Log frames read at once.
constexpr std::size_t kFramesPerRead = 64;
// The log's frames are checked against the stop every so many.
constexpr std::uint64_t kFramesBetweenStops = 1024;
// One name for the registration, the URI and the connection replaceSchema opens; SQLite finds the
// file system by it.
constexpr const char* kFileSystemName = "voltaro-damaged-file";

// Numbers in the database file are stored high byte first: 0x10 0x00 reads as 4096.
std::uint32_t big16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}

std::uint32_t big32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Needed for the log's checksum alone, whose words may be in either byte order; the log's other
// fields are high byte first.
std::uint32_t little32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

void putBig32(unsigned char* p, std::uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// A result other than zero makes SQLite interrupt the running statement. An empty check counts as
// no stop.
int onProgress(void* stop) {
    const auto& check = *static_cast<const StopCheck*>(stop);
    return check && check() ? 1 : 0;
}

// A varint of the file format at `p`, not reading at or past `end`.
std::optional<std::uint64_t> varint(const unsigned char*& p, const unsigned char* end) {
    std::uint64_t value = 0;
    // At most nine bytes: the first eight give seven bits each, with the top bit saying that more
    // follow, and the ninth gives all its eight. So 0x81 0x00 is 1 * 128 + 0 = 128.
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
    const unsigned char* p = record;
    const unsigned char* end = p + length;
    const auto headerSize = varint(p, end);
    // The header's size counts its own varint, and the values start right after it. A size past
    // the record would put `body` outside the buffer.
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
        // Bytes a value takes by its serial number. From 12 up, even numbers are blobs and odd
        // ones text: a text of 5 bytes has serial 23, as (23 - 12) / 2 = 5.
        static constexpr std::array<std::uint64_t, 10> kSizes = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
        const std::uint64_t size = *serial < 10   ? kSizes[*serial]
                                   : *serial < 12 ? 0
                                                  : (*serial - 12) / 2;
        // Checked before `body` moves on, so each value kept lies wholly inside the record and can
        // be read later without another check.
        if (size > static_cast<std::uint64_t>(end - body)) {
            return std::nullopt;
        }
        values[count++] = {*serial, body, size};
        body += size;
    }
    if (count < values.size()) {
        return std::nullopt;
    }
    // Gives nothing for a null, a number or a blob. For the definition that is a valid outcome,
    // since an entry may have none; type, name and table must be text.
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
    // Serials 1 to 6 are signed integers, high byte first, so the first byte carries the sign:
    // 0x01 0x02 gives 1 * 256 + 2 = 258. Any other kind but the constant 1 leaves the root at 0,
    // which replaceSchema turns down.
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

// The log's running checksum over `length` bytes (a multiple of eight), its words read in the
// byte order the log's header names.
void logChecksum(bool bigEndian, const unsigned char* data, std::size_t length, std::uint32_t& s1,
                 std::uint32_t& s2) {
    // The sums carry over from call to call and wrap at 32 bits by design. The order matters, as
    // `s2` takes in the `s1` just changed: from zeros, the words 1 and 2 give s1 = 1 and s2 = 3.
    for (std::size_t i = 0; i + 8 <= length; i += 8) {
        const std::uint32_t x0 = bigEndian ? big32(data + i) : little32(data + i);
        const std::uint32_t x1 = bigEndian ? big32(data + i + 4) : little32(data + i + 4);
        s1 += x0 + s2;
        s2 += x1 + s1;
    }
}

// Walks the table list's tree from page 1, keeping the entries `wanted` names. Each page is
// read once, so a list of any length costs its pages.
class SchemaWalk {
public:
    // Keeps references to all three arguments, so they must outlive the walk. The view must have
    // opened without failure, since its page size sets the two buffers.
    SchemaWalk(DamagedFileView& view, const std::vector<std::string>& wanted, const StopCheck& stop)
        : view_(view), wanted_(wanted), stop_(stop), page_(view.pageSize()),
          overflow_(view.pageSize()) {}

    // False means stopped, and then what was found is incomplete. Bad pages don't make it fail:
    // they are passed over and the rest of the tree is still read.
    bool run() {
        std::vector<std::uint64_t> pending = {1};
        std::unordered_set<std::uint64_t> visited;
        while (!pending.empty()) {
            // Asks when 63, 127, 191 and so on pages have been visited, so a short list may end
            // without asking at all.
            if (visited.size() % 64 == 63 && stop_ && stop_()) {
                return false;
            }
            const std::uint64_t number = pending.back();
            pending.pop_back();
            // Child numbers come from damaged pages. The range check drops impossible ones, and
            // the visited set ends a loop in which a page points back to one already read.
            if (number < 1 || number > view_.pageCount() || !visited.insert(number).second) {
                continue;
            }
            if (!view_.readPage(static_cast<std::uint32_t>(number), page_.data())) {
                continue;
            }
            readPage(number, pending);
        }
        return true;
    }

    // A name met twice is left out altogether, as nothing tells which of its entries is the true
    // one. The result is sorted by name.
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
    void readPage(std::uint64_t number, std::vector<std::uint64_t>& pending) {
        const unsigned char* page = page_.data();
        const std::uint32_t usable = view_.usableSize();
        // Page 1 begins with the 100 bytes of the file's header; its tree header comes after them.
        // Cell offsets still count from the start of the page.
        const std::uint32_t header = number == 1 ? 100 : 0;
        const unsigned char kind = page[header];
        // 0x05 is an interior page of a table tree and 0x0d a leaf. Anything else has no place in
        // the table list, so the page is ignored.
        if (kind != 0x05 && kind != 0x0d) {
            return;
        }
        const bool interior = kind == 0x05;
        const std::uint32_t cells = big16(page + header + 3);
        const std::uint32_t pointers = header + (interior ? 12 : 8);
        // The array of cell offsets, two bytes each, must fit in the usable part of the page, or
        // the loop below would read past it.
        if (pointers + 2 * cells > usable) {
            return;
        }
        // An interior page has one child more than it has cells: the rightmost, whose number is in
        // the page header.
        if (interior) {
            pending.push_back(big32(page + header + 8));
        }
        for (std::uint32_t i = 0; i < cells; ++i) {
            const std::uint32_t at = big16(page + pointers + 2 * i);
            if (at >= usable) {
                continue;
            }
            if (interior) {
                // An interior cell starts with the four bytes of its left child's page number; the
                // key after it is not needed to visit every page.
                if (at + 4 <= usable) {
                    pending.push_back(big32(page + at));
                }
                continue;
            }
            readCell(page + at, page + usable);
        }
    }

    void readCell(const unsigned char* p, const unsigned char* end) {
        const auto payload = varint(p, end);
        // A leaf cell starts with two varints, the payload's size and the row's id. The second is
        // read just to move `p` past it. The limit on size comes before any memory is taken for
        // the record.
        if (!payload || !varint(p, end) || *payload > kLargestEntry) {
            return;
        }
        const std::uint64_t usable = view_.usableSize();
        // The most a leaf cell keeps on its own page: 4061 bytes when 4096 are usable. Anything
        // longer goes on in a chain of overflow pages.
        const std::uint64_t most = usable - 35;
        std::uint64_t local = *payload;
        if (*payload > most) {
            // The file format's split, chosen to fill the overflow pages. With 4096 usable,
            // `least` is 489; a payload of 5000 gives k = 489 + 4511 % 4092 = 908, leaving exactly
            // 4092 for one overflow page. For 4500, k would be 4500, over 4061, so 489 stay.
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
        // The number of the first overflow page follows the local part and must be on this page
        // too.
        if (static_cast<std::uint64_t>(end - p) < local + 4) {
            return;
        }
        std::vector<unsigned char> record(p, p + local);
        std::uint64_t next = big32(p + local);
        std::uint64_t hops = 0;
        while (record.size() < *payload) {
            // The chain is followed no further than the payload can need: for 5000 bytes with 4096
            // usable, 5000 / 4092 + 1 = 2 pages. A chain that ends early or leaves the file loses
            // the whole entry, since part of a definition is of no use.
            if (next == 0 || next > view_.pageCount() || ++hops > *payload / (usable - 4) + 1 ||
                !view_.readPage(static_cast<std::uint32_t>(next), overflow_.data())) {
                return;
            }
            // Each overflow page holds the next page's number in its first four bytes and content
            // after it; the last one is used just as far as the payload goes.
            const std::uint64_t take =
                std::min<std::uint64_t>(usable - 4, *payload - record.size());
            record.insert(record.end(), overflow_.begin() + 4,
                          overflow_.begin() + 4 + static_cast<std::ptrdiff_t>(take));
            next = big32(overflow_.data());
        }
        keep(decodeEntry(record.data(), record.size(), wanted_));
    }

    void keep(std::optional<SchemaEntry> entry) {
        // The first entry stays in `found_` even when a second turns up; marking the name is what
        // keeps both out of entries().
        if (entry && !found_.emplace(entry->name, *entry).second) {
            duplicated_.insert(entry->name);
        }
    }

    DamagedFileView& view_;
    const std::vector<std::string>& wanted_;
    const StopCheck& stop_;
    std::vector<unsigned char> page_;
    // Separate from `page_`, because readPage goes on reading cells from that buffer after an
    // overflow chain has been followed.
    std::vector<unsigned char> overflow_;
    std::map<std::string, SchemaEntry> found_;
    std::unordered_set<std::string> duplicated_;
};

// Whether `theirSql`, a damaged file's definition of `table`, has exactly the columns of
// `ownSql` (names, types, keys, none generated), so its rows read with the program's own.
bool sameTableShape(const std::string& table, const std::string& ownSql,
                    const std::string& theirSql) {
    // Each definition made in a scratch database of its own; one statement only, and only as
    // many steps as a plain definition takes.
    const auto shape = [&](const std::string& sql) -> std::optional<std::string> {
        sqlite3* raw = nullptr;
        if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(raw);
            return std::nullopt;
        }
        const sqlite::Connection db(raw);
        int steps = 0;
        // Called at each virtual machine step, so `steps` is an exact count. Past the limit the
        // statement is interrupted and the definition is taken as not matching.
        sqlite3_progress_handler(
            db.get(), 1,
            [](void* count) -> int {
                return ++*static_cast<int*>(count) > kDefinitionSteps ? 1 : 0;
            },
            &steps);
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) !=
                SQLITE_OK ||
            stmt == nullptr) {
            sqlite3_finalize(stmt);
            return std::nullopt;
        }
        // Only white space may follow the first statement. In "CREATE TABLE a(x); SELECT 1" the
        // tail holds a second statement, so the definition is refused without being run.
        const bool single = std::all_of(tail, sql.c_str() + sql.size(), [](char c) {
            return std::isspace(static_cast<unsigned char>(c));
        });
        // The misuse code is just a value other than SQLITE_DONE. A statement that returns a row
        // also fails the test below, as making a table ends at once with no rows.
        const int rc = single ? sqlite3_step(stmt) : SQLITE_MISUSE;
        sqlite3_finalize(stmt);
        // The limit was for the definition alone; without this the column query below would be
        // counted against it too.
        sqlite3_progress_handler(db.get(), 0, nullptr, nullptr);
        if (rc != SQLITE_DONE) {
            return std::nullopt;
        }
        try {
            sqlite::Statement columns(
                db.get(),
                "SELECT (SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || "
                "' ' || pk || ' ' || hidden, ', ') FROM pragma_table_xinfo(?1)) || "
                "' / ' || (SELECT type || ' ' || ncol || ' ' || wr || ' ' || strict "
                "FROM pragma_table_list WHERE schema = 'main' AND name = ?1);");
            columns.bindText(1, table);
            // A definition that made some other table gives null here, since joining text with
            // null is null, and so has no shape.
            if (columns.step() && !columns.isNull(0)) {
                return columns.columnText(0);
            }
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    const auto mine = shape(ownSql);
    // `mine` is tested first because two missing shapes would compare equal, and a pair of broken
    // definitions would pass as a match.
    return mine && mine == shape(theirSql);
}

// --- The file system through which SQLite reads a view ----------------------------------------

std::mutex& registryMutex() {
    // Guards registry(): hold it for every lookup or change there.
    static std::mutex mutex;
    return mutex;
}

// The views open now, by the name their file system knows them by.
std::map<std::string, DamagedFileView*>& registry() {
    // The pointers own nothing. A view enters itself at the end of its constructor and leaves in
    // its destructor.
    static std::map<std::string, DamagedFileView*> views;
    return views;
}

// SQLite allocates this, by the size given in `szOsFile`, and knows just its first member; `base`
// must stay first for the cast in viewOf to hold.
struct ViewHandle {
    sqlite3_file base;
    DamagedFileView* view;
};

DamagedFileView& viewOf(sqlite3_file* file) {
    return *reinterpret_cast<ViewHandle*>(file)->view;
}

// The entries are matched by position, so their order is fixed by SQLite. Version 1 has no shared
// memory or mapping, hence the nulls at the end. Closing does nothing, since the view belongs to
// whoever made it and may be opened again.
const sqlite3_io_methods kViewMethods = {
    1,
    [](sqlite3_file*) { return SQLITE_OK; },
    [](sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
        return viewOf(file).read(buffer, amount, offset);
    },
    [](sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
        return viewOf(file).write(buffer, amount, offset);
    },
    [](sqlite3_file* file, sqlite3_int64 size) {
        viewOf(file).truncate(size);
        return SQLITE_OK;
    },
    [](sqlite3_file*, int) { return SQLITE_OK; },
    [](sqlite3_file* file, sqlite3_int64* size) {
        *size = viewOf(file).size();
        return SQLITE_OK;
    },
    // One connection reads a view at a time: nothing to lock.
    [](sqlite3_file*, int) { return SQLITE_OK; },
    [](sqlite3_file*, int) { return SQLITE_OK; },
    [](sqlite3_file*, int* reserved) {
        *reserved = 0;
        return SQLITE_OK;
    },
    [](sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; },
    [](sqlite3_file*) { return 4096; },
    [](sqlite3_file*) { return 0; },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The default file system, stored by makeFileSystem, which serves for random bytes, sleep and
// time.
sqlite3_vfs* baseFileSystem(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// Opens only a registered view's main file: no journal, log or temporary file is ever made
// through it (the connections that use it keep those in memory).
int openView(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    // Cleared first because SQLite calls the close method after a failed open if this is set.
    file->pMethods = nullptr;
    if (name == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0) {
        return SQLITE_CANTOPEN;
    }
    std::lock_guard lock(registryMutex());
    const auto found = registry().find(name);
    if (found == registry().end()) {
        return SQLITE_CANTOPEN;
    }
    // A bare pointer that the lock does not protect after the return, so the view must outlive the
    // connection.
    reinterpret_cast<ViewHandle*>(file)->view = found->second;
    file->pMethods = &kViewMethods;
    if (outFlags != nullptr) {
        *outFlags = flags;
    }
    return SQLITE_OK;
}

sqlite3_vfs makeFileSystem() {
    sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = sizeof(ViewHandle);
    vfs.mxPathname = 512;
    vfs.zName = kFileSystemName;
    // Found before this one is registered, and registered as not the default, so the calls passed
    // on can't come back here.
    vfs.pAppData = sqlite3_vfs_find(nullptr);
    vfs.xOpen = openView;
    vfs.xDelete = [](sqlite3_vfs*, const char*, int) { return SQLITE_OK; };
    // Reports that no other file exists. SQLite then finds no journal to roll back and no log
    // beside the view, whose log pages are already part of what it reads.
    vfs.xAccess = [](sqlite3_vfs*, const char*, int, int* result) {
        *result = 0;
        return SQLITE_OK;
    };
    // The name is a key of the registry and not a path, so it is passed on unchanged. `size`
    // counts the ending zero: a name of exactly `size` characters does not fit.
    vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
        if (static_cast<int>(std::strlen(name)) >= size) {
            return SQLITE_CANTOPEN;
        }
        std::strcpy(out, name);
        return SQLITE_OK;
    };
    vfs.xRandomness = [](sqlite3_vfs* self, int size, char* out) {
        return baseFileSystem(self)->xRandomness(baseFileSystem(self), size, out);
    };
    vfs.xSleep = [](sqlite3_vfs* self, int micros) {
        return baseFileSystem(self)->xSleep(baseFileSystem(self), micros);
    };
    vfs.xCurrentTime = [](sqlite3_vfs* self, double* now) {
        return baseFileSystem(self)->xCurrentTime(baseFileSystem(self), now);
    };
    vfs.xGetLastError = [](sqlite3_vfs*, int, char*) { return 0; };
    vfs.xCurrentTimeInt64 = [](sqlite3_vfs* self, sqlite3_int64* now) {
        sqlite3_vfs* base = baseFileSystem(self);
        // The base may lack the whole-number clock. Its days are then turned into milliseconds:
        // 2440587.5 days give 210866760000000.
        if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr) {
            return base->xCurrentTimeInt64(base, now);
        }
        double days = 0.0;
        const int rc = base->xCurrentTime(base, &days);
        *now = static_cast<sqlite3_int64>(days * 86400000.0);
        return rc;
    };
    return vfs;
}

void registerFileSystem() {
    // Static because SQLite keeps the pointer to it after registration.
    static sqlite3_vfs vfs = makeFileSystem();
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_vfs_register(&vfs, 0); });
}

} // namespace

// SQLite is given the address of `stop`, not a copy, so the caller's object must outlive the
// guard. A connection has one progress handler: this replaces any set before.
StopGuard::StopGuard(sqlite3* db, const StopCheck& stop) : db_(db) {
    sqlite3_progress_handler(db_, kProgressSteps, onProgress,
                             const_cast<void*>(static_cast<const void*>(&stop)));
}

// The connection must still be open here, so a guard is declared after it and destroyed first.
StopGuard::~StopGuard() {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

// Any failure returns before the view is registered, with `failure_` set and `token_` empty, so no
// connection can open a view that is half built. A link as the last part of the path is refused.
DamagedFileView::DamagedFileView(const std::string& path, const StopCheck& stop) {
    registerFileSystem();
    file_.reset(openRegularFileAt(AT_FDCWD, path.c_str(), O_NOFOLLOW));
    if (!file_) {
        failure_ = fmt::format("cannot open it: {}", std::strerror(errno));
        return;
    }
    std::array<unsigned char, 100> header{};
    struct stat st {};
    // A file shorter than the header is filled up with zeros and fails one of the tests. The 16
    // bytes compared include the zero that ends the text.
    if (!readAt(file_.get(), header.data(), header.size(), 0) ||
        std::memcmp(header.data(), "SQLite format 3", 16) != 0 || ::fstat(file_.get(), &st) != 0) {
        failure_ = "it is not a database this program can read";
        return;
    }
    pageSize_ = big16(header.data() + 16);
    // 65536 does not fit in the two bytes of this field, so the format writes it as 1.
    if (pageSize_ == 1) {
        pageSize_ = 65536;
    }
    // Bytes at the end of each page that hold no content; they are taken off to get the usable
    // size.
    const std::uint32_t reserved = header[20];
    // UTF-8 text only: the history this is read into is UTF-8, and SQLite attaches no other.
    if (pageSize_ < 512 || (pageSize_ & (pageSize_ - 1)) != 0 || pageSize_ - reserved < 480 ||
        big32(header.data() + 56) != 1) {
        failure_ = "it is not a database this program can read";
        return;
    }
    // At least 480 after the check above, which keeps the unsigned subtractions in
    // SchemaWalk::readCell from going below zero.
    usable_ = pageSize_ - reserved;
    fileBytes_ = static_cast<std::uint64_t>(st.st_size);
    // Rounded up, so a last page cut short still counts: 10000 bytes in pages of 4096 are 3 pages.
    // A committed transaction in the log replaces this number.
    pages_ = (fileBytes_ + pageSize_ - 1) / pageSize_;
    // The log holds committed pages the file does not; the shared memory index is rebuilt from
    // it, so it is not read.
    log_.reset(openRegularFileAt(AT_FDCWD, (path + "-wal").c_str(), O_NOFOLLOW));
    // False comes from a stop alone. A log that is missing, unreadable or of another database's
    // page size leaves the file to be read by itself.
    if (log_ && !indexLog(stop)) {
        if (failure_.empty()) {
            failure_ = "the reading was stopped";
        }
        return;
    }
    static std::atomic<std::uint64_t> views = 0;
    // The counter gives each view a name of its own, so several can be open at once. The registry
    // keeps `this`, so the object must stay at its address.
    token_ = fmt::format("/voltaro-damaged-file-{}", ++views);
    std::lock_guard lock(registryMutex());
    registry().emplace(token_, this);
}

DamagedFileView::~DamagedFileView() {
    // Empty when the constructor failed, and then there is nothing to take out.
    if (!token_.empty()) {
        std::lock_guard lock(registryMutex());
        registry().erase(token_);
    }
}

std::string DamagedFileView::uri() const {
    return fmt::format("file:{}?vfs={}&mode=ro", token_, kFileSystemName);
}

// False means a real read error, which is also remembered in `readFailed_`. Reaching the end of
// the file counts as success.
bool DamagedFileView::readAt(int fd, unsigned char* out, std::size_t length, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            readFailed_ = true;
            return false;
        }
        if (got == 0) {
            // Past the end of the file: zeros, as SQLite reads a file cut short.
            std::fill(out + done, out + length, 0);
            return true;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// One pass over the log, as SQLite recovers it: frames whose salt and running checksum match,
// up to the last one that ends a transaction. A frame that fails ends the log (a torn write);
// pages of a transaction that never ended are not taken.
bool DamagedFileView::indexLog(const StopCheck& stop) {
    std::array<unsigned char, 32> header{};
    struct stat st {};
    if (::fstat(log_.get(), &st) != 0 || !readAt(log_.get(), header.data(), header.size(), 0)) {
        log_.reset();
        return true;
    }
    const std::uint32_t magic = big32(header.data());
    // The lowest bit of the first number tells the byte order of the checksum's words. The page
    // size must agree with the file's, or the frames could not stand in for its pages.
    if ((magic != 0x377f0682 && magic != 0x377f0683) || big32(header.data() + 4) != 3007000 ||
        big32(header.data() + 8) != pageSize_) {
        log_.reset();
        return true;
    }
    const bool bigEndian = (magic & 1) != 0;
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    // Covers the header's first 24 bytes, with the expected sums in the last 8. The frames go on
    // from these sums, so each depends on all that came before it.
    logChecksum(bigEndian, header.data(), 24, s1, s2);
    if (s1 != big32(header.data() + 24) || s2 != big32(header.data() + 28)) {
        log_.reset();
        return true;
    }
    const std::uint32_t salt1 = big32(header.data() + 16);
    const std::uint32_t salt2 = big32(header.data() + 20);
    const std::uint64_t logBytes = static_cast<std::uint64_t>(st.st_size);
    // With pages of 4096 a frame is 4120 bytes: the first starts at 32 with its page at 56, the
    // second at 4152.
    const std::uint64_t frameSize = 24 + static_cast<std::uint64_t>(pageSize_);
    std::vector<unsigned char> frames(frameSize * kFramesPerRead);
    std::unordered_map<std::uint32_t, std::uint64_t> uncommitted;
    std::uint64_t offset = 32;
    std::uint64_t seen = 0;
    // A frame cut short at the end of the log is left out.
    while (offset + frameSize <= logBytes) {
        const std::uint64_t count =
            std::min<std::uint64_t>(kFramesPerRead, (logBytes - offset) / frameSize);
        if (!readAt(log_.get(), frames.data(), count * frameSize, offset)) {
            break;
        }
        for (std::uint64_t i = 0; i < count; ++i, offset += frameSize) {
            if (++seen % kFramesBetweenStops == 0 && stop && stop()) {
                return false;
            }
            const unsigned char* frame = frames.data() + i * frameSize;
            const std::uint32_t page = big32(frame);
            // A log is reused from its start with new salts, so a frame with other salts is a
            // leftover of an earlier round and ends the current one.
            if (page == 0 || big32(frame + 8) != salt1 || big32(frame + 12) != salt2) {
                // Ends the outer loop as well: the `break` leaves just this batch, and skips the
                // step that would add to `offset`.
                offset = logBytes;
                break;
            }
            // The sum takes in the first 8 bytes of the frame's header and the page, but not the
            // salts or the stored sums.
            logChecksum(bigEndian, frame, 8, s1, s2);
            logChecksum(bigEndian, frame + 24, pageSize_, s1, s2);
            if (s1 != big32(frame + 16) || s2 != big32(frame + 20)) {
                offset = logBytes;
                break;
            }
            // A page written twice in one transaction keeps its later frame. The offset is that of
            // the page itself, past the 24 bytes of frame header.
            uncommitted[page] = offset + 24;
            // A number other than zero marks the last frame of a transaction and gives the
            // database's size in pages after it. Just then do the waiting frames become visible,
            // replacing those of earlier transactions.
            if (const std::uint32_t committedPages = big32(frame + 4); committedPages != 0) {
                for (const auto& [number, at] : uncommitted) {
                    logFrames_[number] = at;
                }
                uncommitted.clear();
                pages_ = committedPages;
            }
        }
    }
    if (logFrames_.empty()) {
        log_.reset();
    }
    return true;
}

// `number` counts from 1; 0 would wrap. A short read passes, because read() has filled the rest
// with zeros.
bool DamagedFileView::readPage(std::uint32_t number, unsigned char* out) {
    const std::int64_t at = static_cast<std::int64_t>(number - 1) * pageSize_;
    const int rc = read(out, static_cast<int>(pageSize_), at);
    return rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ;
}

int DamagedFileView::read(void* buffer, int amount, std::int64_t offset) {
    auto* out = static_cast<unsigned char*>(buffer);
    if (amount < 0 || offset < 0) {
        return SQLITE_IOERR_READ;
    }
    const auto start = static_cast<std::uint64_t>(offset);
    const std::uint64_t end = start + static_cast<std::uint64_t>(amount);
    const std::uint64_t visible = static_cast<std::uint64_t>(size());
    for (std::uint64_t at = start; at < end;) {
        const std::uint64_t index = at / pageSize_;
        const std::uint64_t within = at % pageSize_;
        // Each turn stays within one page, as neighbouring pages may come from different places.
        // Reading 100 bytes at 4000 with pages of 4096 takes 96 from page 1 and 4 from page 2.
        const std::uint64_t length = std::min<std::uint64_t>(pageSize_ - within, end - at);
        unsigned char* into = out + (at - start);
        // SQLite expects the part past the end to be zeros along with this code, which it does not
        // treat as a failure of the disk.
        if (at >= visible) {
            std::fill(into, out + amount, 0);
            return SQLITE_IOERR_SHORT_READ;
        }
        ++pagesRead_;
        const auto number = static_cast<std::uint32_t>(index + 1);
        // The order decides which version is seen: a page changed in memory hides the log's, and
        // the log's hides the file's.
        if (const auto mine = written_.find(number); mine != written_.end()) {
            std::copy_n(mine->second.begin() + static_cast<std::ptrdiff_t>(within), length, into);
        } else if (const auto frame = logFrames_.find(number); frame != logFrames_.end()) {
            if (!readAt(log_.get(), into, length, frame->second + within)) {
                return SQLITE_IOERR_READ;
            }
        } else if (at < fileBytes_) {
            if (!readAt(file_.get(), into, length, at)) {
                return SQLITE_IOERR_READ;
            }
        } else {
            // Inside the database's size but in neither log nor file, as when the file was cut
            // short: the page reads as zeros.
            std::fill(into, into + length, 0);
        }
        at += length;
    }
    return SQLITE_OK;
}

int DamagedFileView::write(const void* buffer, int amount, std::int64_t offset) {
    const auto* in = static_cast<const unsigned char*>(buffer);
    if (amount < 0 || offset < 0) {
        return SQLITE_IOERR_WRITE;
    }
    const auto start = static_cast<std::uint64_t>(offset);
    const std::uint64_t end = start + static_cast<std::uint64_t>(amount);
    for (std::uint64_t at = start; at < end;) {
        const std::uint64_t index = at / pageSize_;
        const std::uint64_t within = at % pageSize_;
        const std::uint64_t length = std::min<std::uint64_t>(pageSize_ - within, end - at);
        const auto number = static_cast<std::uint32_t>(index + 1);
        auto found = written_.find(number);
        // The first write to a page copies its present content, so that a write of part of it
        // keeps the rest. A page past the end starts as zeros.
        if (found == written_.end()) {
            std::vector<unsigned char> page(pageSize_);
            if (index < pages_ && !readPage(number, page.data())) {
                return SQLITE_IOERR_WRITE;
            }
            found = written_.emplace(number, std::move(page)).first;
        }
        std::copy_n(in + (at - start), length,
                    found->second.begin() + static_cast<std::ptrdiff_t>(within));
        at += length;
    }
    // After the loop, so that the test above still sees the old size. Writing inside the database
    // leaves the size as it was.
    pages_ = std::max<std::uint64_t>(pages_, (end + pageSize_ - 1) / pageSize_);
    return SQLITE_OK;
}

void DamagedFileView::truncate(std::int64_t size) {
    if (size < 0) {
        return;
    }
    pages_ = (static_cast<std::uint64_t>(size) + pageSize_ - 1) / pageSize_;
    // Drops the changed pages past the new end and keeps the last one inside: cut to 3 pages,
    // those from 4 up go.
    written_.erase(written_.upper_bound(
                       static_cast<std::uint32_t>(std::min<std::uint64_t>(pages_, UINT32_MAX))),
                   written_.end());
}

// An empty result with no failure means that no table matched, so callers tell the two apart by
// `failure_`. The damaged list must be walked first, since page 1 is overwritten further down.
std::vector<std::string> DamagedFileView::replaceSchema(const std::vector<SchemaEntry>& own,
                                                        const StopCheck& stop) {
    if (!failure_.empty()) {
        return {};
    }
    std::vector<std::string> names;
    for (const SchemaEntry& entry : own) {
        if (entry.type == "table") {
            names.push_back(entry.name);
        }
    }
    SchemaWalk walk(*this, names, stop);
    if (!walk.run()) {
        failure_ = "the reading was stopped";
        return {};
    }
    const auto theirs = walk.entries();
    // Which of this program's tables the file has, at a page the file holds, with the same
    // columns.
    std::vector<SchemaEntry> taken;
    for (const SchemaEntry& mine : own) {
        const auto match = std::find_if(theirs.begin(), theirs.end(),
                                        [&](const SchemaEntry& e) { return e.name == mine.name; });
        // The root must be a page of its own inside the file: page 1 belongs to the table list,
        // and a number past the end has no rows to read.
        if (mine.type != "table" || match == theirs.end() || match->type != "table" ||
            match->table != mine.name || match->rootPage < 2 ||
            static_cast<std::uint64_t>(match->rootPage) > pages_) {
            continue;
        }
        // SQLite makes this table itself and refuses a definition that uses the reserved name, so
        // the scratch comparison could not succeed for it.
        if (mine.name != "sqlite_sequence" &&
            !(mine.sql && match->sql && sameTableShape(mine.name, *mine.sql, *match->sql))) {
            continue;
        }
        // From the damaged file just the root page is taken. The definition stays this program's,
        // so the file's own text is not put in the new list.
        SchemaEntry entry = mine;
        entry.rootPage = match->rootPage;
        taken.push_back(entry);
    }
    // The file's own list is emptied, in memory: page 1 becomes an empty leaf, the free page list
    // is dropped (new pages go at the end), the page count is taken from the size, and the file
    // reads as one without a log (its log is folded in already).
    std::vector<unsigned char> first(pageSize_);
    if (!readPage(1, first.data())) {
        failure_ = "its first page cannot be read";
        return {};
    }
    // 1 in both version bytes means a rollback journal. A file marked as using a log would need
    // the shared memory that kViewMethods does not offer.
    first[18] = 1;
    first[19] = 1;
    std::fill(first.begin() + 32, first.begin() + 40, 0);
    // The largest root page, and below it the incremental vacuum flag. Both at zero turn off
    // automatic vacuum, so SQLite does not look for pointer map pages.
    std::fill(first.begin() + 52, first.begin() + 56, 0);
    std::fill(first.begin() + 64, first.begin() + 68, 0);
    // SQLite trusts the page count in the header only if this number equals the change counter at
    // 24. Made one more, say 8 against 7, it sends SQLite to the file's size.
    putBig32(first.data() + 92, big32(first.data() + 24) + 1);
    // Where cell content starts on an empty page: its usable end. 65536 is written as 0, as it
    // does not fit in two bytes; 4096 becomes 0x10 0x00.
    const std::uint32_t contentStart = usable_ == 65536 ? 0 : usable_;
    const std::array<unsigned char, 8> leaf = {0x0d,
                                               0,
                                               0,
                                               0,
                                               0,
                                               static_cast<unsigned char>(contentStart >> 8),
                                               static_cast<unsigned char>(contentStart & 0xff),
                                               0};
    std::copy(leaf.begin(), leaf.end(), first.begin() + 100);
    // From here on each read of page 1 gets this version, while the file and its log keep theirs.
    written_[1] = std::move(first);

    sqlite3* raw = nullptr;
    // Opened for writing because the inserts below change page 1; those writes end in `written_`.
    const int rc = sqlite3_open_v2(token_.c_str(), &raw, SQLITE_OPEN_READWRITE, kFileSystemName);
    const sqlite::Connection db(raw);
    if (rc != SQLITE_OK) {
        failure_ = fmt::format("cannot open it: {}", sqlite::errorMessage(raw));
        return {};
    }
    // Declared after `db`, so the handler is removed while the connection is still open.
    const StopGuard guard(db.get(), stop);
    try {
        // The journal and temporary tables must stay in memory, since openView refuses every file
        // but the view itself. Without writable_schema SQLite rejects inserts into sqlite_master.
        sqlite::exec(db.get(), "PRAGMA journal_mode = MEMORY; PRAGMA temp_store = MEMORY; "
                               "PRAGMA writable_schema = ON;");
        // One transaction for all entries, so an error part way leaves no partial list.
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
        failure_ = fmt::format("cannot give it a table list: {}", error.what());
        return {};
    }
    // The names are in the order of `own`, and those of tables that were missing or had other
    // columns are absent.
    std::vector<std::string> result;
    for (const SchemaEntry& entry : taken) {
        result.push_back(entry.name);
    }
    return result;
}

} // namespace voltaro::salvage
