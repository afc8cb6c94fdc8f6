#include "platform/process_table.h"

#include "core/spare_capacity.h"
#include "platform/file_read.h"
#include "platform/unlink_watch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace voltaro {

namespace {

// Reads a small file into `buffer`; returns the bytes read, or -1. One read usually suffices:
// a read that returns less than asked has reached the end of these files.
ssize_t readSmallFile(int dirfd, const char* path, char* buffer, std::size_t size) {
    int fd = openRegularFileAt(dirfd, path);
    if (fd < 0) {
        return -1;
    }
    std::size_t total = 0;
    while (total < size) {
        std::size_t asked = size - total;
        ssize_t n = ::read(fd, buffer + total, asked);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return -1;
        }
        total += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < asked) {
            break;
        }
    }
    ::close(fd);
    return static_cast<ssize_t>(total);
}

template <typename T> std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Reads the fields separated by spaces or line ends, the separators the kernel writes, one at a
// time and without copying.
class FieldReader {
public:
    explicit FieldReader(std::string_view text) : text_(text) {}

    // The next field; empty at the end of the text.
    std::string_view next() {
        while (pos_ < text_.size() && isSeparator(text_[pos_])) {
            ++pos_;
        }
        std::size_t start = pos_;
        while (pos_ < text_.size() && !isSeparator(text_[pos_])) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

private:
    static bool isSeparator(char c) { return c == ' ' || c == '\n'; }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// "<pid>/<name>" relative to the root folder, without allocating: `buffer` must hold 32 bytes.
const char* pidFilePath(char* buffer, std::int64_t pid, std::string_view name) {
    char* end = std::to_chars(buffer, buffer + 20, pid).ptr;
    *end++ = '/';
    end = std::copy(name.begin(), name.end(), end);
    *end = '\0';
    return buffer;
}

std::uint64_t ticksToNs(std::uint64_t ticks, long clockTicksPerSecond) {
    auto hz = static_cast<unsigned __int128>(clockTicksPerSecond);
    unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * 1'000'000'000u / hz;
    return ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
}

// The most read of one whole file: far above /proc/stat and more of a command line than any
// reader of it looks at; a device put in a file's place (one that never ends) stops there.
constexpr std::size_t kWholeFileMaxBytes = std::size_t{1} << 20;

// Appends what is left to read from `fd` to `text`, up to `kWholeFileMaxBytes` in all, then
// closes `fd`.
void readToEndAndClose(int fd, std::string& text) {
    char buffer[4096];
    while (text.size() < kWholeFileMaxBytes) {
        const std::size_t asked = std::min(sizeof buffer, kWholeFileMaxBytes - text.size());
        const ssize_t n = ::read(fd, buffer, asked);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

std::optional<std::int64_t> readBootTime(const std::string& procRoot) {
    std::string text;
    int fd = openRegularFileAt(AT_FDCWD, (procRoot + "/stat").c_str());
    if (fd < 0) {
        return std::nullopt;
    }
    readToEndAndClose(fd, text);
    std::string_view rest(text);
    while (!rest.empty()) {
        auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (line.starts_with("btime ")) {
            return parseNumber<std::int64_t>(line.substr(6));
        }
    }
    return std::nullopt;
}

} // namespace

std::string utf8WithReplacement(std::string_view bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) {
                lo = 0xA0;
            } else if (b == 0xED) {
                hi = 0x9F;
            }
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) {
                lo = 0x90;
            } else if (b == 0xF4) {
                hi = 0x8F;
            }
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < n) {
            unsigned char c = p[j];
            unsigned char min = got == 0 ? lo : 0x80;
            unsigned char max = got == 0 ? hi : 0xBF;
            if (c < min || c > max) {
                break;
            }
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += kReplacement;
        }
        i = j;
    }
    return out;
}

namespace {

class TableStatScanner final : public ProcessStatScanner {
public:
    explicit TableStatScanner(const ProcessTable& table) : table_(table) {}
    std::optional<ProcessStat> read(std::int64_t pid) override { return table_.stat(pid); }

private:
    const ProcessTable& table_;
};

// Holds each read process's status file open until a scan passes it by, with the line it last
// read, so that an unchanged line is not parsed again. An open /proc file stays bound to its
// process: once the process has ended it reads nothing, and the pid's next process is opened
// afresh. Files of another file system (a copy of /proc's layout) may be replaced under the same
// name, so there a held file is watched, and checked for having been removed when it lost a link.
class HeldStatScanner final : public ProcessStatScanner {
public:
    HeldStatScanner(std::shared_ptr<const int> rootFd, long clockTicksPerSecond, long pageSize)
        : rootFd_(std::move(rootFd)), clockTicksPerSecond_(clockTicksPerSecond),
          pageSize_(pageSize) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            // The rest of the program needs the other three quarters.
            const rlim_t quarter = limit.rlim_cur == RLIM_INFINITY ? kMostHeld : limit.rlim_cur / 4;
            capacity_ = static_cast<std::size_t>(std::min<rlim_t>(quarter, kMostHeld));
        }
        if (!UnlinkWatch::namesStay(*rootFd_)) {
            unlinks_.emplace();
        }
    }
    ~HeldStatScanner() override {
        // Those before the cursor were handed on to `next_` or released already.
        for (std::size_t i = cursor_; i < held_.size(); ++i) {
            release(held_[i]);
        }
        for (const Held& held : next_) {
            release(held);
        }
    }
    HeldStatScanner(const HeldStatScanner&) = delete;
    HeldStatScanner& operator=(const HeldStatScanner&) = delete;

    std::optional<ProcessStat> read(std::int64_t pid) override {
        if (pid < 1) {
            return std::nullopt;
        }
        if (unlinks_ && !collected_) {
            unlinks_->collect();
            collected_ = true;
        }
        const bool ascending = next_.empty() || next_.back().pid < pid;
        if (ascending) {
            // Files of pids the scan passed by belong to processes no longer listed.
            while (cursor_ < held_.size() && held_[cursor_].pid < pid) {
                release(held_[cursor_++]);
            }
        }
        char buffer[1024];
        if (ascending && cursor_ < held_.size() && held_[cursor_].pid == pid) {
            Held& held = held_[cursor_++];
            if (current(held) && readHeld(held, buffer, sizeof buffer)) {
                nextFds_ += held.fds();
                next_.push_back(std::move(held));
                return next_.back().stat;
            }
            release(held); // the process has ended; the pid may name another one now
        }
        char path[32];
        const int fd = openRegularFileAt(*rootFd_, pidFilePath(path, pid, "stat"));
        if (fd < 0) {
            return std::nullopt;
        }
        const ssize_t n = readFromStart(fd, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        auto stat = parse(buffer, n);
        Held held{pid, fd, -1, std::string(buffer, static_cast<std::size_t>(n)), std::nullopt};
        if (stat && stat->kernelThread) {
            held.runTimeFd = unlinks_ ? -1 : openRunTime(pid);
            // A kernel without scheduler statistics shows no run time (or zeros): the status
            // tells the CPU time there.
            const auto runTime = readRunTime(pid, held.runTimeFd);
            if (runTime && *runTime > 0) {
                held.byRunTime = true;
                held.runTimeNs = *runTime;
                stat->cpuTimeNs = *runTime;
            } else if (held.runTimeFd >= 0) {
                ::close(held.runTimeFd);
                held.runTimeFd = -1;
            }
        }
        held.stat = stat;
        if (ascending && nextFds_ + held.fds() <= capacity_) {
            if (unlinks_) {
                held.watch = unlinks_->watch(fd);
                // A removal between the open and the watch would go unreported.
                if (held.watch >= 0 && !UnlinkWatch::linked(fd)) {
                    release(held);
                    return stat;
                }
            }
            nextFds_ += held.fds();
            next_.push_back(std::move(held));
        } else {
            release(held);
        }
        return stat;
    }

    void finishScan() override {
        while (cursor_ < held_.size()) {
            release(held_[cursor_++]);
        }
        held_.swap(next_);
        next_.clear();
        nextFds_ = 0;
        // After a burst of processes has ended, the room it took is given back.
        releaseSpareCapacity(next_, held_.size());
        shrinkSpareCapacity(held_);
        cursor_ = 0;
        if (unlinks_) {
            unlinks_->forget();
            collected_ = false;
        }
    }

private:
    static constexpr rlim_t kMostHeld = 16384;
    struct Held {
        std::int64_t pid;
        int fd;
        int watch; // off /proc only
        // The line last read and what it told.
        std::string line;
        std::optional<ProcessStat> stat;
        // A kernel thread's CPU time is its run time, read before its status; on /proc its
        // schedstat file is held as well.
        bool byRunTime = false;
        int runTimeFd = -1;
        std::uint64_t runTimeNs = 0;

        std::size_t fds() const { return runTimeFd >= 0 ? 2 : 1; }
    };

    bool current(const Held& held) const {
        return !unlinks_ || !unlinks_->replaced(held.watch, held.fd);
    }
    void release(const Held& held) {
        if (unlinks_) {
            unlinks_->unwatch(held.watch);
        }
        ::close(held.fd);
        if (held.runTimeFd >= 0) {
            ::close(held.runTimeFd);
        }
    }

    // Reads a held process again into `held`; false once it has ended.
    bool readHeld(Held& held, char* buffer, std::size_t size) const {
        if (held.byRunTime) {
            const auto runTime = readRunTime(held.pid, held.runTimeFd);
            if (!runTime) {
                return false;
            }
            // A kernel thread that has not run since has changed in nothing the scan reads: it
            // runs no program and owns no memory, and a worker renames itself only for work.
            if (*runTime == held.runTimeNs) {
                return true;
            }
            held.runTimeNs = *runTime;
        }
        const ssize_t n = readFromStart(held.fd, buffer, size);
        if (n <= 0) {
            return false;
        }
        const std::string_view line(buffer, static_cast<std::size_t>(n));
        // An idle process's line reads the same as before: its figures are known.
        if (line != held.line) {
            held.line.assign(line);
            held.stat = parse(buffer, n);
        }
        if (held.byRunTime && held.stat) {
            held.stat->cpuTimeNs = held.runTimeNs;
        }
        return true;
    }

    int openRunTime(std::int64_t pid) const {
        char path[32];
        return openRegularFileAt(*rootFd_, pidFilePath(path, pid, "schedstat"));
    }
    // The run time in ns, the first field of schedstat, from `heldFd`; without one (off /proc,
    // where the held status file's watch answers for the process) the file is opened each time.
    std::optional<std::uint64_t> readRunTime(std::int64_t pid, int heldFd) const {
        const int fd = heldFd >= 0 ? heldFd : openRunTime(pid);
        if (fd < 0) {
            return std::nullopt;
        }
        char buffer[128];
        const ssize_t n = readFromStart(fd, buffer, sizeof buffer);
        if (fd != heldFd) {
            ::close(fd);
        }
        if (n <= 0) {
            return std::nullopt;
        }
        const std::string_view text(buffer, static_cast<std::size_t>(n));
        return parseNumber<std::uint64_t>(text.substr(0, text.find_first_of(" \n")));
    }

    std::optional<ProcessStat> parse(const char* buffer, ssize_t n) const {
        return LinuxProcessTable::parseStat(std::string_view(buffer, static_cast<std::size_t>(n)),
                                            clockTicksPerSecond_, pageSize_);
    }

    std::shared_ptr<const int> rootFd_;
    long clockTicksPerSecond_;
    long pageSize_;
    std::optional<UnlinkWatch> unlinks_; // off /proc only
    bool collected_ = false;
    // Of open files.
    std::size_t capacity_ = 0;
    // The files the previous scan kept, ascending by pid, and those this scan keeps.
    std::vector<Held> held_;
    std::vector<Held> next_;
    std::size_t nextFds_ = 0;
    std::size_t cursor_ = 0;
};

} // namespace

std::unique_ptr<ProcessStatScanner> ProcessTable::statScanner() const {
    return std::make_unique<TableStatScanner>(*this);
}

std::unique_ptr<ProcessStatScanner> LinuxProcessTable::statScanner() const {
    if (!rootFd_) {
        return ProcessTable::statScanner();
    }
    return std::make_unique<HeldStatScanner>(rootFd_, clockTicksPerSecond_, pageSize_);
}

std::optional<std::uint64_t> ProcessTable::cpuTimeNs(std::int64_t pid) const {
    auto s = stat(pid);
    return s ? std::optional<std::uint64_t>(s->cpuTimeNs) : std::nullopt;
}

namespace {

std::shared_ptr<const int> heldDescriptor(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
}

// loadavg of `root`, where `root` is the proc file system that names this process as getpid()
// does: there the pid loadavg reports last handed out counts through the same pids it lists.
// A copy of the layout, or the proc of another pid namespace, gives none.
int openCreationMarkSource(int root) {
    struct statfs fs {};
    if (::fstatfs(root, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
        return -1;
    }
    char self[32];
    const ssize_t n = ::readlinkat(root, "self", self, sizeof self);
    char own[32];
    const char* end = std::to_chars(own, own + sizeof own, ::getpid()).ptr;
    if (n <= 0 || std::string_view(self, static_cast<std::size_t>(n)) !=
                      std::string_view(own, static_cast<std::size_t>(end - own))) {
        return -1;
    }
    return openRegularFileAt(root, "loadavg");
}

} // namespace

LinuxProcessTable::LinuxProcessTable(std::string procRoot, long clockTicksPerSecond, long pageSize)
    : procRoot_(std::move(procRoot)),
      clockTicksPerSecond_(clockTicksPerSecond > 0 ? clockTicksPerSecond : ::sysconf(_SC_CLK_TCK)),
      pageSize_(pageSize > 0 ? pageSize : ::sysconf(_SC_PAGESIZE)),
      bootTimeUnixSeconds_(readBootTime(procRoot_)) {
    rootFd_ = heldDescriptor(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd_) {
        loadAverageFd_.reset(openCreationMarkSource(*rootFd_));
    }
    if (clockTicksPerSecond_ <= 0) {
        clockTicksPerSecond_ = 100;
    }
    if (pageSize_ <= 0) {
        pageSize_ = 4096;
    }
}

const LinuxProcessTable& LinuxProcessTable::shared() {
    static const LinuxProcessTable table;
    return table;
}

std::vector<std::int64_t> LinuxProcessTable::pids() const {
    std::vector<std::int64_t> out;
    out.reserve(512);
    listPids(out);
    return out;
}

std::optional<std::uint64_t> LinuxProcessTable::processCreationMark() const {
    if (!loadAverageFd_) {
        return std::nullopt;
    }
    // "0.52 0.58 0.59 2/612 123456": the last field is the pid last handed out.
    char buffer[128];
    const ssize_t n = readFromStart(loadAverageFd_.get(), buffer, sizeof buffer);
    if (n <= 0) {
        return std::nullopt;
    }
    std::string_view text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    const auto space = text.rfind(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    return parseNumber<std::uint64_t>(text.substr(space + 1));
}

void LinuxProcessTable::listPids(std::vector<std::int64_t>& out) const {
    out.clear();
    // A listing cut short by an error keeps what it read, as a directory stream's would.
    forEachFolderEntry(procRoot_.c_str(), [&](std::string_view name) {
        if (name[0] < '1' || name[0] > '9') {
            return;
        }
        if (auto pid = parseNumber<std::int64_t>(name)) {
            out.push_back(*pid);
        }
    });
}

std::optional<ProcessStat> LinuxProcessTable::parseStat(std::string_view text,
                                                        long clockTicksPerSecond, long pageSize) {
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so split at the last ')'.
    auto open = text.find(" (");
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    auto pid = parseNumber<std::int64_t>(text.substr(0, open));
    if (!pid) {
        return std::nullopt;
    }
    // Fields after the name: state(0) ppid(1) ... utime(11) stime(12) ... starttime(19)
    // vsize(20) rss(21) rsslim(22) startcode(23) endcode(24) startstack(25); those after rss
    // may be missing.
    constexpr std::size_t kRequired = 22;
    std::array<std::string_view, 26> rest;
    FieldReader reader(text.substr(close + 1));
    for (std::size_t i = 0; i < rest.size(); ++i) {
        rest[i] = reader.next();
        if (rest[i].empty() && i < kRequired) {
            return std::nullopt;
        }
    }
    if (rest[0].size() != 1) {
        return std::nullopt;
    }
    auto ppid = parseNumber<std::int64_t>(rest[1]);
    auto session = parseNumber<std::int64_t>(rest[3]);
    auto utime = parseNumber<std::uint64_t>(rest[11]);
    auto stime = parseNumber<std::uint64_t>(rest[12]);
    auto start = parseNumber<std::uint64_t>(rest[19]);
    auto rssPages = parseNumber<std::int64_t>(rest[21]);
    if (!ppid || !utime || !stime || !start || !rssPages) {
        return std::nullopt;
    }
    ProcessStat stat;
    stat.pid = *pid;
    stat.parentPID = *ppid;
    stat.commandName = utf8WithReplacement(text.substr(open + 2, close - open - 2));
    stat.state = rest[0][0];
    stat.sessionID = session.value_or(0);
    std::uint64_t ticks = *utime + *stime;
    if (ticks < *utime) {
        ticks = UINT64_MAX;
    }
    stat.cpuTimeNs = ticksToNs(ticks, clockTicksPerSecond);
    stat.startTimeTicks = *start;
    stat.codeStartAddress = parseNumber<std::uint64_t>(rest[23]).value_or(0);
    stat.stackStartAddress = parseNumber<std::uint64_t>(rest[25]).value_or(0);
    stat.kernelThread = (parseNumber<std::uint64_t>(rest[6]).value_or(0) & kKernelThreadFlag) != 0;
    stat.residentBytes =
        *rssPages > 0 ? static_cast<std::uint64_t>(*rssPages) * static_cast<std::uint64_t>(pageSize)
                      : 0;
    return stat;
}

std::optional<ProcessStat> LinuxProcessTable::stat(std::int64_t pid) const {
    if (pid < 1) {
        return std::nullopt;
    }
    char buffer[1024];
    if (!rootFd_) {
        return std::nullopt;
    }
    char path[32];
    ssize_t n = readSmallFile(*rootFd_, pidFilePath(path, pid, "stat"), buffer, sizeof buffer);
    if (n <= 0) {
        return std::nullopt;
    }
    return parseStat(std::string_view(buffer, static_cast<std::size_t>(n)), clockTicksPerSecond_,
                     pageSize_);
}

std::optional<std::string> LinuxProcessTable::executablePath(std::int64_t pid) const {
    if (pid < 1) {
        return std::nullopt;
    }
    if (!rootFd_) {
        return std::nullopt;
    }
    char link[32];
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlinkat(*rootFd_, pidFilePath(link, pid, "exe"), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return std::nullopt;
    }
    std::string path(buffer, static_cast<std::size_t>(n));
    // An executable replaced on disk (a package upgrade) is still the same program.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
        path.resize(path.size() - kDeleted.size());
    }
    // A program started from memory (a sealed memfd, as runc and sandboxes run themselves) has
    // no file: the link names the memory file, which no path reaches.
    if (path.empty() || path.front() != '/' || path.starts_with("/memfd:")) {
        return std::nullopt;
    }
    return utf8WithReplacement(path);
}

std::optional<std::string> LinuxProcessTable::commandLineName(std::int64_t pid) const {
    if (pid < 1 || !rootFd_) {
        return std::nullopt;
    }
    char path[32];
    char buffer[1024];
    ssize_t n = readSmallFile(*rootFd_, pidFilePath(path, pid, "cmdline"), buffer, sizeof buffer);
    if (n <= 0) {
        return std::nullopt;
    }
    std::string_view text(buffer, static_cast<std::size_t>(n));
    text = text.substr(0, text.find('\0'));
    if (text.empty()) {
        return std::nullopt;
    }
    return utf8WithReplacement(text);
}

std::optional<std::string> LinuxProcessTable::commandLine(std::int64_t pid) const {
    if (pid < 1 || !rootFd_) {
        return std::nullopt;
    }
    char path[32];
    const int fd = openRegularFileAt(*rootFd_, pidFilePath(path, pid, "cmdline"));
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    readToEndAndClose(fd, text);
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::replace(text.begin(), text.end(), '\0', ' ');
    return utf8WithReplacement(text);
}

std::optional<std::uint64_t> LinuxProcessTable::residentBytes(std::int64_t pid) const {
    if (pid < 1) {
        return std::nullopt;
    }
    char buffer[256];
    if (!rootFd_) {
        return std::nullopt;
    }
    char path[32];
    ssize_t n = readSmallFile(*rootFd_, pidFilePath(path, pid, "statm"), buffer, sizeof buffer);
    if (n <= 0) {
        return std::nullopt;
    }
    // "size resident shared text lib data dt", in pages.
    FieldReader reader(std::string_view(buffer, static_cast<std::size_t>(n)));
    reader.next();
    auto resident = reader.next();
    if (resident.empty()) {
        return std::nullopt;
    }
    auto pages = parseNumber<std::uint64_t>(resident);
    if (!pages) {
        return std::nullopt;
    }
    return *pages * static_cast<std::uint64_t>(pageSize_);
}

std::optional<Date> LinuxProcessTable::startTime(std::int64_t pid) const {
    if (!bootTimeUnixSeconds_) {
        return std::nullopt;
    }
    auto s = stat(pid);
    if (!s) {
        return std::nullopt;
    }
    double seconds =
        static_cast<double>(s->startTimeTicks) / static_cast<double>(clockTicksPerSecond_);
    return Date::fromUnixSeconds(static_cast<double>(*bootTimeUnixSeconds_) + seconds);
}

std::optional<std::string> LinuxProcessTable::controlGroup(std::int64_t pid) const {
    if (pid < 1 || !rootFd_) {
        return std::nullopt;
    }
    char buffer[4096];
    char path[32];
    ssize_t n = readSmallFile(*rootFd_, pidFilePath(path, pid, "cgroup"), buffer, sizeof buffer);
    if (n <= 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::uint32_t> LinuxProcessTable::ownerUID(std::int64_t pid) const {
    if (pid < 1 || !rootFd_) {
        return std::nullopt;
    }
    char path[32];
    char* end = std::to_chars(path, path + 20, pid).ptr;
    *end = '\0';
    struct stat info {};
    if (::fstatat(*rootFd_, path, &info, 0) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(info.st_uid);
}

} // namespace voltaro
