/*
 * Turns per-process CPU readings into groups of related processes, each with one process to
 * represent it. A row source supplies a row per process, either parsed from ps or computed from
 * the CPU time gained between two /proc scans; the latter also keeps each process's placement. The
 * reader then groups rows by placement key, or by responsible pid where there is no placement,
 * sums and sorts the groups, cuts them to the limit and names them through the metadata cache. Its
 * resolvers look into the last scan, so the rows must be read before they are asked, all under the
 * reader's lock.
 */
#include "collectors/process_cpu_reader.h"

#include "core/spare_capacity.h"
#include "core/text.h"
#include "platform/desktop_applications.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace voltaro {

namespace {

// The longest command name the kernel keeps (TASK_COMM_LEN less its terminator).
constexpr std::size_t kKernelNameLength = 15;

// The shortest interval a sample is measured over. Two samples 0.1 s apart count as 0.25 s, so 25
// ms of CPU time shows as 10 % and not 25 %; it also covers a clock that stood still or went back.
constexpr double kMinimumIntervalSeconds = 0.25;

// CPU share of an interval in ns: at least 0, halves away from zero, held to the 64-bit range.
std::uint64_t cpuTimeDeltaNs(double cpuFraction, double intervalSeconds) {
    double ns = cpuFraction * intervalSeconds * 1'000'000'000.0;
    // Written as a negated comparison so that NaN gives 0 too.
    if (!(ns > 0)) {
        return 0;
    }
    double rounded = std::round(ns);
    // The bound is 2^64, which a double holds exactly, unlike the largest 64-bit integer.
    // Converting a double at or above it would be undefined behaviour.
    if (!(rounded < 18446744073709551616.0)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rounded);
}

// A child of kthreadd without a program image: it has no executable and no command line.
bool isKernelThread(std::int64_t parentPID, std::uint64_t codeStart, std::uint64_t stackStart) {
    // Both addresses must be zero besides the parent being pid 2. kthreadd itself has another
    // parent, so it does not match and is placed like an ordinary process.
    return parentPID == 2 && codeStart == 0 && stackStart == 0;
}

bool isKernelThread(const ProcessStat& stat) {
    return isKernelThread(stat.parentPID, stat.codeStartAddress, stat.stackStartAddress);
}

// NaN fails the comparison and becomes 0, which keeps it out of the sums and the sort comparisons.
double nonNegative(double value) {
    return value > 0 ? value : 0;
}

// A bundle identifier alone is enough; resolveRepresentative then takes the name from its
// fallback.
bool isUsable(const RunningProcessMetadata& metadata) {
    return metadata.executablePath || metadata.bundlePath || metadata.bundleID;
}

// Checked before a pid is narrowed to 32 bits, since a cut pid could name some other process.
bool fitsPid32(std::int64_t pid) {
    return pid >= std::numeric_limits<std::int32_t>::min() &&
           pid <= std::numeric_limits<std::int32_t>::max();
}

// A scanner over one line that skips spaces and tabs before each number.
class RowScanner {
public:
    // Keeps a view, not a copy: the text must outlive the scanner.
    explicit RowScanner(std::string_view text) : text_(text) {}

    // Reads an optionally signed whole number and stops at the first character that is no digit,
    // so "12abc" gives 12 and leaves "abc". On failure the position stays before the number.
    std::optional<std::int64_t> integer() {
        skipBlanks();
        std::size_t i = pos_;
        bool negative = false;
        if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) {
            negative = text_[i] == '-';
            ++i;
        }
        std::size_t digitsStart = i;
        // Accumulate as a negative number so the full range, INT64_MIN included, fits.
        std::int64_t value = 0;
        constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
        while (i < text_.size() && isDigit(text_[i])) {
            int digit = text_[i] - '0';
            // Tests before multiplying, since signed overflow is undefined. Division rounds toward
            // zero, so with -922337203685477580 so far a digit 8 still fits and gives INT64_MIN
            // exactly, while a digit 9 is refused.
            if (value < (kMin + digit) / 10) {
                return std::nullopt;
            }
            value = value * 10 - digit;
            ++i;
        }
        // A sign alone, or no number at all.
        if (i == digitsStart) {
            return std::nullopt;
        }
        if (!negative) {
            // 9223372036854775808 without a minus is one more than the positive range holds, and
            // negating INT64_MIN would overflow.
            if (value == kMin) {
                return std::nullopt;
            }
            value = -value;
        }
        pos_ = i;
        return value;
    }

    // A decimal number with a point as separator and an optional exponent.
    std::optional<double> decimal() {
        skipBlanks();
        std::size_t i = pos_;
        // The number is copied piece by piece so that the conversion sees nothing but checked
        // characters.
        std::string literal;
        if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) {
            literal.push_back(text_[i++]);
        }
        std::size_t digits = 0;
        while (i < text_.size() && isDigit(text_[i])) {
            literal.push_back(text_[i++]);
            ++digits;
        }
        if (i < text_.size() && text_[i] == '.') {
            literal.push_back(text_[i++]);
            while (i < text_.size() && isDigit(text_[i])) {
                literal.push_back(text_[i++]);
                ++digits;
            }
        }
        // Digits on both sides of the point are counted together: "5." and ".5" pass, a lone "."
        // does not.
        if (digits == 0) {
            return std::nullopt;
        }
        // The exponent is gathered aside and joins the number only once it has a digit. In "1.5e"
        // the value is 1.5 and the "e" stays unread.
        if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
            std::size_t j = i + 1;
            std::string exponent = "e";
            if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) {
                exponent.push_back(text_[j++]);
            }
            std::size_t exponentDigits = 0;
            while (j < text_.size() && isDigit(text_[j])) {
                exponent.push_back(text_[j++]);
                ++exponentDigits;
            }
            if (exponentDigits > 0) {
                literal += exponent;
                i = j;
            }
        }
        pos_ = i;
        return parseDouble(literal);
    }

    // What follows the last number, leading blanks included.
    std::string_view rest() const { return text_.substr(pos_); }

private:
    // Compares directly because std::isdigit depends on the locale and is undefined for negative
    // char values, which bytes of UTF-8 names can be.
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // from_chars ignores the process locale, so the separator is always a point.
    static double parseDouble(const std::string& literal) {
        // from_chars accepts a leading minus but no leading plus.
        std::size_t start = literal.front() == '+' ? 1 : 0;
        double value = 0;
        auto [end, ec] =
            std::from_chars(literal.data() + start, literal.data() + literal.size(), value);
        // On this error from_chars leaves the value untouched, so the result has to be made here.
        if (ec == std::errc::result_out_of_range) {
            // Too large or too small for a double: infinite or zero, with its sign.
            bool negative = literal.front() == '-';
            bool tiny = literal.find("e-") != std::string::npos;
            double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
            return negative ? -magnitude : magnitude;
        }
        (void)end;
        return value;
    }

    void skipBlanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
            ++pos_;
        }
    }

    std::string_view text_;
    // Index of the first unread character; moves past a number only when it was read whole.
    std::size_t pos_ = 0;
};

// Accumulator positions by group key: open addressing over one vector, since a node per group
// for a few hundred groups a sample costs more than the grouping itself.
class KeyIndex {
public:
    // The largest index, which no accumulator position reaches.
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

    // Kept in `slots`, whose storage serves again.
    KeyIndex(std::vector<std::size_t>& slots, std::size_t count) : slots_(slots) {
        // A power of two, so that a mask can replace the modulo, and at least twice the count, so
        // that at most half the slots fill up and each probe meets an empty one. 300 rows give
        // 1024 slots, as 512 is less than 600.
        std::size_t size = 16;
        while (size < count * 2) {
            size *= 2;
        }
        // Wipes the positions of the previous sample, which would point at accumulators that are
        // gone.
        slots_.assign(size, kEmpty);
    }

    // The slot of `key`: its accumulator's position, or kEmpty for the caller to fill.
    template <typename Accumulators>
    std::size_t& find(std::string_view key, const Accumulators& accumulators) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
            // Different keys can meet in one slot, so the stored key is compared in full.
            // Dereferencing it is valid because only groups with a key are entered here; groups by
            // responsible pid have their own map.
            if (slots_[i] == kEmpty || *accumulators[slots_[i]].key == key) {
                return slots_[i];
            }
        }
    }

private:
    // Borrowed from the reader's scratch space, which must outlive the index.
    std::vector<std::size_t>& slots_;
};

} // namespace

// MARK: ps rows

PSProcessCPURowSource::PSProcessCPURowSource(std::shared_ptr<const ShellRunning> shell)
    : shell_(std::move(shell)) {}

// The interval is not used, since ps works out its own percentages. A command that fails gives an
// absent result, which differs from an empty list: that means it ran and no line could be parsed.
std::optional<std::vector<ProcessCPURow>> PSProcessCPURowSource::readRows(double) {
    ShellResult result;
    try {
        // The "=" after each column suppresses its heading, so there is no header line to skip.
        // The name comes last because it may contain blanks.
        result = shell_->run("/bin/ps", {"-Aceo", "pid=,ppid=,pcpu=,comm=", "-r"});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (result.status != 0) {
        return std::nullopt;
    }
    // The lines are views into the command's output, so the result has to stay alive until the
    // loop ends.
    std::vector<std::string_view> lines = text::nonEmptyLines(result.stdout);
    std::vector<ProcessCPURow> rows;
    rows.reserve(lines.size());
    for (std::string_view line : lines) {
        // A line that does not parse is dropped without failing the rest.
        if (auto row = parsePSLine(line)) {
            rows.push_back(std::move(*row));
        }
    }
    return rows;
}

// Takes the columns in the order they were asked for. "  42     1  12.5 my tool" gives pid 42,
// parent 1, 12.5 % and the name "my tool"; a line lacking one of the four gives nothing.
std::optional<ProcessCPURow> PSProcessCPURowSource::parsePSLine(std::string_view line) {
    // A copy that lives to the end of the function, as the scanner only views it.
    std::string trimmed = text::trimmed(line);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    RowScanner scanner(trimmed);
    auto pid = scanner.integer();
    if (!pid) {
        return std::nullopt;
    }
    auto parentPID = scanner.integer();
    if (!parentPID) {
        return std::nullopt;
    }
    auto cpuPercent = scanner.decimal();
    if (!cpuPercent) {
        return std::nullopt;
    }
    std::string name = text::trimmed(scanner.rest());
    if (name.empty()) {
        return std::nullopt;
    }
    ProcessCPURow row;
    row.pid = *pid;
    // Parent 0 means no parent process, so it is stored as absent and no lookup is made for it.
    row.parentPID = *parentPID >= 1 ? std::optional<std::int64_t>(*parentPID) : std::nullopt;
    row.cpuPercent = nonNegative(*cpuPercent);
    row.command = std::move(name);
    return row;
}

// MARK: /proc rows

ProcFSProcessCPURowSource::ProcFSProcessCPURowSource(std::shared_ptr<const ProcessTable> processes)
    : processes_(std::move(processes)), scanner_(processes_->statScanner()) {}

// Reads the status of each listed process and charges it with the CPU time gained since the
// previous scan: 150 ms gained over 1 s is 15 %. Both scans are kept ascending by pid with each
// pid once, which lets them be walked side by side and searched by halving. Placements are carried
// over from scan to scan, so that most of a process's files need not be read again while it keeps
// its program.
std::optional<std::vector<ProcessCPURow>>
ProcFSProcessCPURowSource::readRows(double intervalSeconds) {
    // Taken before the listing: a process started while it runs changes the mark again.
    const std::optional<std::uint64_t> mark = processes_->processCreationMark();
    // An absent mark proves nothing, and an equal one is of no use without an earlier scan to take
    // the pids from; both cases need a full listing.
    if (mark && mark == listedMark_ && scannedBefore_ && !previous_.empty()) {
        // Nothing started since the last listing: the processes are those the last scan read,
        // and any of them that ended since fails its read below.
        pids_.clear();
        for (const Scanned& scanned : previous_) {
            pids_.push_back(scanned.pid);
        }
    } else {
        processes_->listPids(pids_);
    }
    listedMark_ = mark;
    // Counts the entries of current_ that still wait for a placement; placePassedOver has to bring
    // it down to 0.
    passedOver_ = 0;
    shrinkSpareCapacity(pids_);
    std::vector<std::int64_t>& pids = pids_;
    // An empty listing is reported as a failure, not as a machine without processes. previous_
    // stays as it was, so the next scan still has something to compare with.
    if (pids.empty()) {
        return std::nullopt;
    }
    // /proc lists ascending already; a copy of its layout need not.
    if (!std::is_sorted(pids.begin(), pids.end())) {
        // The walk through previous_ and the binary searches in find() depend on this order.
        std::sort(pids.begin(), pids.end());
    }
    const double intervalNs = intervalSeconds * 1'000'000'000.0;
    std::vector<ProcessCPURow> rows;
    rows.reserve(pids.size());
    current_.clear();
    releaseSpareCapacity(current_, pids.size());
    current_.reserve(pids.size());
    // Moves only forward, in step with the ascending pids, so the comparison with the previous
    // scan costs one pass.
    auto before = previous_.cbegin();
    for (std::int64_t pid : pids) {
        std::optional<ProcessStat> stat = scanner_->read(pid);
        if (!stat) {
            continue; // gone since the listing
        }
        std::uint64_t deltaNs = 0;
        const Scanned* known = nullptr;
        // On the first scan the gain stays 0 for each process, since its CPU time so far was spent
        // over its whole life and not in this interval.
        if (scannedBefore_) {
            // Steps over processes that ended since the previous scan.
            while (before != previous_.cend() && before->pid < pid) {
                ++before;
            }
            // The same pid with another start time is a new process that was given a used number,
            // so the old counter must not be subtracted from its own.
            if (before == previous_.cend() || before->pid != pid ||
                before->startTimeTicks != stat->startTimeTicks) {
                deltaNs = stat->cpuTimeNs; // new since the previous scan
            } else {
                known = &*before;
                // The counters are unsigned: subtracting a larger earlier value would wrap to a
                // huge gain, so a counter that did not rise counts as 0.
                if (stat->cpuTimeNs > before->cpuTimeNs) {
                    deltaNs = stat->cpuTimeNs - before->cpuTimeNs;
                }
            }
        }
        std::shared_ptr<const ProcessPlacement> placement;
        // Tells whether the placement has had its second reading. One taken, or inherited, when
        // the process was first seen is provisional.
        bool settled = false;
        Placing placing = Placing::read;
        // An exec keeps the pid and the start time; it shows as another command name, or as
        // the program's code and stack placed anew. A kernel thread (a child of kthreadd without
        // a program image) runs no program to replace: a worker renames itself after the work
        // it does, many times a second, and is not read again for that.
        const bool kernelThread = isKernelThread(*stat);
        if (known != nullptr && known->placement &&
            (known->placement->commandName == stat->commandName || kernelThread) &&
            known->codeStartAddress == stat->codeStartAddress &&
            known->stackStartAddress == stat->stackStartAddress) {
            placement = known->placement;
            settled = known->placementSettled;
            // The process has lasted until a second scan, so its provisional placement is replaced
            // by a real reading, which is then kept for as long as no exec shows.
            if (!settled) {
                placement = readPlacement(*stat);
                settled = true;
            }
        } else if (scannedBefore_ && known == nullptr && deltaNs == 0 && stat->parentPID >= 1 &&
                   (stat->commandName.size() < kKernelNameLength || kernelThread)) {
            // New and without CPU time to attribute: most such processes end before the next
            // scan. Its name is whole (or has no other), so the row needs nothing more than its
            // status.
            auto passed = std::make_shared<ProcessPlacement>();
            // Its group key is not set yet. placePassedOver has to replace this placement before
            // the scan is handed to the reader, which groups by that key.
            passed->startTimeTicks = stat->startTimeTicks;
            passed->sessionID = stat->sessionID;
            passed->commandName = stat->commandName;
            placement = std::move(passed);
            placing = Placing::passedOver;
        } else {
            // Reached on the first scan, after an exec, and for a new process that has used CPU
            // time or whose name may be cut. It is left unsettled, so the next scan reads it once
            // more.
            placement = readPlacement(*stat);
        }
        // A pid listed twice keeps its first reading, as the lookups below find it.
        if (current_.empty() || current_.back().pid != pid) {
            current_.push_back(Scanned{pid, stat->parentPID, stat->startTimeTicks, stat->cpuTimeNs,
                                       stat->residentBytes, placement, settled, placing,
                                       stat->codeStartAddress, stat->stackStartAddress});
            // Counted only with its entry: a repeated pid has none in current_, so nothing would
            // ever count it down again.
            if (placing == Placing::passedOver) {
                ++passedOver_;
            }
        }
        ProcessCPURow row;
        row.pid = pid;
        row.parentPID =
            stat->parentPID >= 1 ? std::optional<std::int64_t>(stat->parentPID) : std::nullopt;
        // The share is of one core, so a process that keeps two cores busy for the interval shows
        // 200 %. An interval of 0 gives 0 rather than a division by it.
        row.cpuPercent = intervalNs > 0 ? static_cast<double>(deltaNs) / intervalNs * 100.0 : 0;
        // The command-line name is set only where the kernel's name may have been cut. The status
        // gives its name away here, after its last use.
        row.command =
            placement->commandLineName ? *placement->commandLineName : std::move(stat->commandName);
        rows.push_back(std::move(row));
    }
    scanner_->finishScan();
    // Must run before the swap below, because it looks parents up in current_.
    if (passedOver_ > 0) {
        placePassedOver();
    }
    // From here on previous_ is the scan just made, which the ...FromLastScan lookups answer from.
    // Swapping keeps the storage of both vectors for the next scan.
    previous_.swap(current_);
    scannedBefore_ = true;
    // Busiest first, as ps -r lists them.
    std::sort(rows.begin(), rows.end(), [](const ProcessCPURow& a, const ProcessCPURow& b) {
        // Equal shares, such as those of idle processes at 0 %, fall back to the pid, so the order
        // does not change between samples without cause.
        if (a.cpuPercent != b.cpuPercent) {
            return a.cpuPercent > b.cpuPercent;
        }
        return a.pid < b.pid;
    });
    return rows;
}

// Gathers what grouping needs to know about a process from its control group, executable, owner
// and command line. Each of these can be missing, when the process has ended or its files are not
// readable, and is then left absent rather than failing the whole placement.
std::shared_ptr<const ProcessPlacement>
ProcFSProcessCPURowSource::readPlacement(const ProcessStat& stat) const {
    auto placement = std::make_shared<ProcessPlacement>();
    if (auto text = processes_->controlGroup(stat.pid)) {
        placement->unit = parseProcessUnit(*text);
    }
    // Kernel threads come and go by the dozen; reading their missing links would only fail.
    const bool kernelThread = isKernelThread(stat);
    if (!kernelThread) {
        placement->executablePath = processes_->executablePath(stat.pid);
    }
    placement->ownerUID = processes_->ownerUID(stat.pid);
    placement->startTimeTicks = stat.startTimeTicks;
    placement->sessionID = stat.sessionID;
    placement->commandName = stat.commandName;
    if (!placement->executablePath && !kernelThread) {
        placement->programName = processes_->commandLineName(stat.pid);
        // The kernel cuts its name to 15 bytes.
        if (stat.commandName.size() >= kKernelNameLength) {
            // A name of 15 bytes may be whole or cut, so the command line decides:
            // "a-rather-long-name" is kept by the kernel as "a-rather-long-n".
            placement->commandLineName = placement->programName;
        }
    }
    // Comes last, since the key is built from the fields filled in above.
    placement->ownKey = ProcessCPUReader::groupKey(stat.pid, *placement);
    return placement;
}

// Binary search by pid, valid because a scan is ascending and holds each pid once. A const scan
// gives a pointer to const; the pointer holds as long as the vector is not changed.
template <typename Scan> auto* ProcFSProcessCPURowSource::find(Scan& scan, std::int64_t pid) {
    auto it = std::lower_bound(scan.begin(), scan.end(), pid,
                               [](const Scanned& entry, std::int64_t p) { return entry.pid < p; });
    return it == scan.end() || it->pid != pid ? nullptr : &*it;
}

// Gives an entry a real placement. The status is rebuilt from what the scan stored, so it is not
// read again. The passedOver_ count is left to the caller.
void ProcFSProcessCPURowSource::readPassedOver(Scanned& entry) const {
    ProcessStat stat;
    stat.pid = entry.pid;
    stat.parentPID = entry.parentPID;
    stat.commandName = entry.placement->commandName;
    stat.startTimeTicks = entry.startTimeTicks;
    stat.sessionID = entry.placement->sessionID;
    stat.codeStartAddress = entry.codeStartAddress;
    stat.stackStartAddress = entry.stackStartAddress;
    entry.placement = readPlacement(stat);
    entry.placing = Placing::read;
    // Read within its first moments: the next scan reads it once more.
    entry.placementSettled = false;
}

// Places the processes that readRows left without one. A passed-over ancestor of a process that
// was read is read too, because a child can take its group key from a parent running the same
// executable. The others inherit. If 900 was read, its parent 850 was passed over and 800 above it
// was read, 850 is read; another new child of 800 inherits from 800.
void ProcFSProcessCPURowSource::placePassedOver() {
    // Going up from each process read, to the first parent read.
    for (Scanned& entry : current_) {
        if (entry.placing != Placing::read) {
            continue;
        }
        const Scanned* child = &entry;
        for (int step = 0; step < 64; ++step) {
            Scanned* parent = find(current_, child->parentPID);
            // The climb ends where the parent is not in the scan, is the process itself or has
            // been read. Parents read in this loop count as read at once, so a second child does
            // not read or count them again.
            if (parent == nullptr || parent == child || parent->placing == Placing::read) {
                break;
            }
            readPassedOver(*parent);
            --passedOver_;
            child = parent;
        }
    }
    for (Scanned& entry : current_) {
        // Nothing is left waiting, so the rest of the scan need not be looked at.
        if (passedOver_ == 0) {
            break;
        }
        if (entry.placing == Placing::passedOver) {
            inheritPlacement(entry, 0);
        }
    }
}

// Places the parent first when it is waiting as well, then copies the parent's placement, so that
// a chain of new processes is filled from the top down. The inheriting mark shows which entries
// are on the current path: meeting one again means the parents form a loop. Beyond 64 levels the
// parent is left waiting and the entry is read on its own; the caller's loop gets to the parent in
// its turn.
void ProcFSProcessCPURowSource::inheritPlacement(Scanned& entry, int depth) {
    // Counted down on entry. The mark set next keeps the entry from being taken up, and counted, a
    // second time.
    --passedOver_;
    entry.placing = Placing::inheriting;
    Scanned* parent = find(current_, entry.parentPID);
    if (parent != nullptr && parent->placing == Placing::passedOver && depth < 64) {
        inheritPlacement(*parent, depth + 1);
    }
    // Without a parent in the scan (or in a loop of parents) there is nothing to go by.
    if (parent == nullptr || parent->placing == Placing::passedOver ||
        parent->placing == Placing::inheriting) {
        readPassedOver(entry);
        return;
    }
    // A child starts in its parent's unit, as its user, and groups with its parent: what it
    // groups under on its own is its parent's group. Where the parent has no program to go
    // by (a kernel thread's parent), neither has the child: each is its own.
    auto inherited = std::make_shared<ProcessPlacement>(*parent->placement);
    // The copy brings the parent's unit, owner, program and group key; what identifies the process
    // itself is put back. The start time matters most, since the oldest start decides which
    // process answers for a group.
    inherited->startTimeTicks = entry.placement->startTimeTicks;
    inherited->sessionID = entry.placement->sessionID;
    inherited->commandName = entry.placement->commandName;
    // This is the fuller form of the parent's name and does not describe the child.
    inherited->commandLineName.reset();
    if (!inherited->executablePath && !inherited->programName) {
        // A copied "process:" key would carry the parent's pid and join the two. Without an
        // application unit, child 310 gets "process:310".
        inherited->ownKey = ProcessCPUReader::groupKey(entry.pid, *inherited);
    }
    // A kernel thread stays in its parent's group and runs no program: what it inherits is
    // what a reading would find.
    if (isKernelThread(entry.parentPID, entry.codeStartAddress, entry.stackStartAddress)) {
        entry.placement = std::move(inherited);
        entry.placing = Placing::read;
        entry.placementSettled = true;
        return;
    }
    // Marks the placement as assumed. The reader passes over such a member when it looks for a
    // process to represent the group.
    inherited->inherited = true;
    entry.placement = std::move(inherited);
    entry.placing = Placing::inherited;
}

// previous_ holds the last finished scan. While readRows is still running it is the scan before
// that one, so lookups belong after it has returned.
const ProcFSProcessCPURowSource::Scanned*
ProcFSProcessCPURowSource::lastScanned(std::int64_t pid) const {
    return find(previous_, pid);
}

// Turns an inherited placement into a read one on demand and stores it in the scan, so that a
// second question does not read the files again. Changes the scan, so calls must not run at the
// same time as other users of it. Gives null for a pid the scan does not hold.
std::shared_ptr<const ProcessPlacement>
ProcFSProcessCPURowSource::readPlacementFromLastScan(std::int64_t pid) {
    Scanned* entry = find(previous_, pid);
    if (entry == nullptr) {
        return nullptr;
    }
    if (entry->placing != Placing::read) {
        readPassedOver(*entry);
    }
    return entry->placement;
}

// Memory as the scan found it, without another read; absent for a pid outside the scan.
std::optional<std::uint64_t>
ProcFSProcessCPURowSource::residentBytesFromLastScan(std::int64_t pid) const {
    const Scanned* entry = lastScanned(pid);
    return entry == nullptr ? std::nullopt : std::optional(entry->residentBytes);
}

// Returns the stored placement as it is, which may be an inherited one; readPlacementFromLastScan
// is the variant that reads.
std::shared_ptr<const ProcessPlacement>
ProcFSProcessCPURowSource::placementFromLastScan(std::int64_t pid) const {
    const Scanned* entry = lastScanned(pid);
    return entry == nullptr ? nullptr : entry->placement;
}

// The start time also tells two processes apart that held the same pid at different times.
std::optional<std::uint64_t>
ProcFSProcessCPURowSource::startTimeFromLastScan(std::int64_t pid) const {
    const Scanned* entry = lastScanned(pid);
    return entry == nullptr ? std::nullopt : std::optional(entry->startTimeTicks);
}

// MARK: reader

ProcessCPUReader::ProcessCPUReader(std::shared_ptr<const ShellRunning>)
    : ProcessCPUReader(procFSCollaborators(std::shared_ptr<const ProcessTable>(
          std::shared_ptr<const ProcessTable>(), &LinuxProcessTable::shared()))) {}

ProcessCPUReader::ProcessCPUReader(std::shared_ptr<const ProcessTable> processes)
    : ProcessCPUReader(procFSCollaborators(std::move(processes))) {}

// Wires the reader to one /proc scan, so that memory, start times and placements come from the
// same moment as the CPU figures. The values are listed in the order of the fields of
// Collaborators.
ProcessCPUReader::Collaborators
ProcessCPUReader::procFSCollaborators(std::shared_ptr<const ProcessTable> processes) {
    auto rows = std::make_unique<ProcFSProcessCPURowSource>(processes);
    // A plain pointer taken before the ownership moves away. Moving the unique_ptr leaves the
    // object where it is, and the reader holds it along with the callbacks below that use it.
    ProcFSProcessCPURowSource* scan = rows.get();
    auto resolver = std::make_shared<RunningProcessMetadataResolver>(
        *processes, LinuxRunningApplications::shared());
    return Collaborators{
        std::move(rows),
        // Called under the reader's lock: the scan's placement tells the executable it read
        // for this process (an exec is placed anew), so the link is not read a second time.
        [resolver, scan](std::int32_t pid) {
            if (const auto placed = scan->readPlacementFromLastScan(pid)) {
                return resolver->resolvePid(pid, placed->executablePath);
            }
            return resolver->resolvePid(pid);
        },
        &RunningProcessMetadataCache::shared(),
        [processes](std::int64_t pid) { return processes->responsiblePID(pid); },
        // Called only by this reader, under its lock, right after the scan that fills it.
        [processes, scan](std::int64_t pid) {
            // The scan already holds this figure; the process table is asked only for a pid the
            // scan lacks.
            auto bytes = scan->residentBytesFromLastScan(pid);
            return bytes ? bytes : processes->residentBytes(pid);
        },
        [processes, scan](std::int64_t pid) -> std::optional<std::uint64_t> {
            // The same order for the start time: the scan first, a fresh status read otherwise.
            if (auto ticks = scan->startTimeFromLastScan(pid)) {
                return ticks;
            }
            if (auto stat = processes->stat(pid)) {
                return stat->startTimeTicks;
            }
            return std::nullopt;
        },
        [scan](std::int64_t pid) { return scan->placementFromLastScan(pid); },
        // Under the reader's lock too.
        [scan](std::int64_t pid) { return scan->readPlacementFromLastScan(pid); }};
}

// Keeps a reference to the cache, which must outlive the reader.
ProcessCPUReader::ProcessCPUReader(
    std::unique_ptr<ProcessCPURowSource> rows, MetadataResolver metadataResolver,
    RunningProcessMetadataCache& metadataCache, ResponsiblePIDResolver responsiblePIDResolver,
    ResidentMemoryResolver residentMemoryResolver, StartTimeResolver startTimeResolver,
    PlacementResolver placementResolver, PlacementResolver readPlacementResolver)
    : ProcessCPUReader(Collaborators{std::move(rows), std::move(metadataResolver), &metadataCache,
                                     std::move(responsiblePIDResolver),
                                     std::move(residentMemoryResolver),
                                     std::move(startTimeResolver), std::move(placementResolver),
                                     std::move(readPlacementResolver)}) {}

// The cache pointer is dereferenced here and must not be null. Without a reading placement
// resolver, a copy of the plain one serves, which requires placementResolver_ to be declared
// before readPlacementResolver_, as members are initialised in declaration order.
ProcessCPUReader::ProcessCPUReader(Collaborators collaborators)
    : rows_(std::move(collaborators.rows)),
      metadataResolver_(std::move(collaborators.metadataResolver)),
      metadataCache_(*collaborators.metadataCache),
      responsiblePIDResolver_(std::move(collaborators.responsiblePIDResolver)),
      residentMemoryResolver_(std::move(collaborators.residentMemoryResolver)),
      startTimeResolver_(std::move(collaborators.startTimeResolver)),
      placementResolver_(std::move(collaborators.placementResolver)),
      readPlacementResolver_(collaborators.readPlacementResolver
                                 ? std::move(collaborators.readPlacementResolver)
                                 : placementResolver_),
      applicationLookup_([](const std::string& id) -> std::optional<ApplicationEntry> {
          auto entry = DesktopApplications::shared().byID(id);
          if (!entry) {
              return std::nullopt;
          }
          return ApplicationEntry{entry->name, entry->icon};
      }) {}

// Replaced under the lock because sample() calls it there. An empty function turns the lookup off,
// and applications then get no display name from it.
void ProcessCPUReader::setApplicationLookup(ApplicationLookup lookup) {
    std::lock_guard guard(lock_);
    applicationLookup_ = std::move(lookup);
}

// Builds the key under which a process groups, from the most telling fact available:
// "application:1000:org.example.Editor" for an application's unit,
// "program:1000:session-12:/usr/bin/tool" for a program outside a unit, and "process:42" when no
// program is known. The owner is part of the first two, so the same program run by two users stays
// apart. sample() tests for the "application:" prefix, so the two have to agree.
std::string ProcessCPUReader::groupKey(std::int64_t pid, const ProcessPlacement& placement) {
    const std::string owner =
        placement.ownerUID ? std::to_string(*placement.ownerUID) : std::string("?");
    if (placement.unit && placement.unit->kind == ProcessUnit::Kind::application) {
        return "application:" + owner + ":" + placement.unit->applicationID;
    }
    // Another user's executable cannot be read; the name its command line starts with still
    // tells their program apart (a kernel thread has neither).
    const std::optional<std::string>& program =
        placement.executablePath ? placement.executablePath : placement.programName;
    if (program) {
        // Without a unit of its own (no service manager, or the manager's own processes) the
        // kernel session tells one terminal's programs from another's.
        const bool inUnit = placement.unit && placement.unit->kind != ProcessUnit::Kind::none;
        const std::string where = inUnit ? placement.unit->controlGroup
                                         : "session-" + std::to_string(placement.sessionID);
        return "program:" + owner + ":" + where + ":" + *program;
    }
    // With nothing to compare by, the process forms a group of its own.
    return "process:" + std::to_string(pid);
}

// Tells whether a child is more of its parent's program: both executables are known and equal, and
// so are the owners. The units are not compared, so a helper process in another control group
// still joins its parent. A child with an application's unit keeps its own key.
bool ProcessCPUReader::continuesParent(const ProcessPlacement& child,
                                       const ProcessPlacement& parent) {
    if (child.unit && child.unit->kind == ProcessUnit::Kind::application) {
        return false;
    }
    return child.executablePath && parent.executablePath &&
           *child.executablePath == *parent.executablePath && child.ownerUID &&
           child.ownerUID == parent.ownerUID;
}

// Clamps the percentage first and derives the CPU time from the clamped value, so that the two
// agree: 50 % over 2 s gives 1,000,000,000 ns and an interval of 2000 ms.
ProcessSample ProcessCPUReader::makeProcessSample(std::int64_t pid,
                                                  std::optional<std::int64_t> parentPID,
                                                  std::int64_t responsiblePID, std::string name,
                                                  std::optional<std::string> bundleID,
                                                  std::uint64_t residentMemoryBytes,
                                                  double cpuPercent, double intervalSeconds) {
    ProcessSample sample;
    sample.pid = pid;
    sample.parentPID = parentPID;
    sample.responsiblePID = responsiblePID;
    sample.name = std::move(name);
    sample.bundleID = std::move(bundleID);
    sample.residentMemoryBytes = residentMemoryBytes;
    sample.cpuPercent = nonNegative(cpuPercent);
    sample.cpuTimeDeltaNs = cpuTimeDeltaNs(sample.cpuPercent / 100.0, intervalSeconds);
    sample.samplingIntervalMs = intervalSeconds * 1000.0;
    return sample;
}

// Equal shares go to the lower pid. The result points into memberProcesses, so it holds until that
// vector changes; it is null for a group without members.
const ProcessSample* ProcessCPUReader::GroupAccumulator::highestCPUProcess() const {
    const ProcessSample* best = nullptr;
    for (const ProcessSample& member : memberProcesses) {
        if (best == nullptr || member.cpuPercent > best->cpuPercent ||
            (member.cpuPercent == best->cpuPercent && member.pid < best->pid)) {
            best = &member;
        }
    }
    return best;
}

// Takes the lock even for a lookup, because the resolver may read an inherited placement and store
// it in the scan that sample() works with.
std::shared_ptr<const ProcessPlacement> ProcessCPUReader::placement(std::int64_t pid) {
    std::lock_guard guard(lock_);
    return readPlacementResolver_ ? readPlacementResolver_(pid) : nullptr;
}

// Locked for the same reason: the answer may come from the scan that sample() replaces.
std::optional<std::uint64_t> ProcessCPUReader::startTime(std::int64_t pid) {
    std::lock_guard guard(lock_);
    return startTimeResolver_ ? startTimeResolver_(pid) : std::nullopt;
}

// Reads the rows, assigns each to a group, and gives back both the single processes and the
// groups, busiest first. The limit applies to the groups alone; rawProcesses holds each row. A
// limit below 1 counts as 1, and no limit keeps all groups.
ProcessCPUReadout ProcessCPUReader::sample(std::optional<std::int64_t> limit, Date now) {
    std::lock_guard guard(lock_);
    // The first sample has no predecessor and is taken to cover one second.
    Date previous = lastSampleAt_.value_or(now.addingSeconds(-1));
    double elapsed = now.secondsSince(previous);
    const double interval = elapsed > kMinimumIntervalSeconds ? elapsed : kMinimumIntervalSeconds;
    lastSampleAt_ = now;

    ProcessCPUReadout readout;
    readout.intervalSeconds = interval;
    std::optional<std::vector<ProcessCPURow>> rows = rows_->readRows(interval);
    // Without rows the readout has its interval and nothing else.
    if (!rows) {
        return readout;
    }
    // Needs the new scan, as it compares start times with it, and has to come before any metadata
    // is asked for, so that a reused pid does not get the answer of the process that had it
    // before.
    forgetEndedMetadata(*rows);
    std::optional<std::int64_t> groupLimit;
    if (limit) {
        groupLimit = *limit < 1 ? 1 : *limit;
    }

    readout.rawProcesses.reserve(rows->size());
    std::size_t tableSize = rows->size();
    if (groupLimit && static_cast<std::uint64_t>(*groupLimit) < tableSize) {
        tableSize = static_cast<std::size_t>(*groupLimit);
    }
    // Only a first guess at the room for groups; the vector grows when there are more.
    tableSize = std::max<std::size_t>(tableSize, 32);
    scratch_.prepare(rows->size());
    std::vector<GroupAccumulator>& accumulators = scratch_.accumulators;
    accumulators.reserve(tableSize);
    std::unordered_map<std::int64_t, std::size_t> accumulatorIndex;
    // There are at most as many groups as rows, so a table sized by the rows stays at most half
    // full.
    KeyIndex keyedIndex(scratch_.keySlots, rows->size());
    // The accumulator of each raw process, by position.
    std::vector<std::size_t>& groupOfRaw = scratch_.groupOfRaw;
    groupOfRaw.reserve(rows->size());

    // Placed processes group by key; a process that continues its parent's program takes the
    // parent's key, following the chain up.
    std::vector<std::shared_ptr<const ProcessPlacement>>& placements = scratch_.placements;
    // Without a resolver the entries stay null, which sends each row to grouping by responsible
    // pid.
    placements.resize(rows->size());
    // Ascending by pid (the first of a pid listed twice first), searched by halving.
    std::vector<Placed>& placedByPID = scratch_.placedByPID;
    if (placementResolver_) {
        placedByPID.reserve(rows->size());
        for (std::size_t i = 0; i < rows->size(); ++i) {
            // This vector keeps the placements alive for the loops below; placedByPID and the keys
            // found through it refer to them by plain pointer and reference.
            placements[i] = placementResolver_((*rows)[i].pid);
            if (placements[i]) {
                placedByPID.push_back(Placed{(*rows)[i].pid, &(*rows)[i], placements[i].get()});
            }
        }
        std::stable_sort(placedByPID.begin(), placedByPID.end(),
                         [](const Placed& a, const Placed& b) { return a.pid < b.pid; });
    }
    auto placedParent = [&placedByPID](std::int64_t pid) -> const Placed* {
        const auto it =
            std::lower_bound(placedByPID.begin(), placedByPID.end(), pid,
                             [](const Placed& entry, std::int64_t p) { return entry.pid < p; });
        return it == placedByPID.end() || it->pid != pid ? nullptr : &*it;
    };
    auto keyOf = [&](const ProcessCPURow& row,
                     const ProcessPlacement& placement) -> const std::string& {
        Placed current{row.pid, &row, &placement};
        // Climbs while the process continues its parent's program. With 130 under 120 under 100,
        // all of one executable and owner, 130 and 120 both take the key of 100; a shell above
        // them runs another executable and ends the climb. The 64 steps bound a loop of parents.
        for (int step = 0; step < 64 && current.row->parentPID; ++step) {
            const Placed* parent = placedParent(*current.row->parentPID);
            if (parent == nullptr || parent->row == current.row ||
                !continuesParent(*current.placement, *parent->placement)) {
                break;
            }
            current = *parent;
        }
        return current.placement->ownKey;
    };

    for (std::size_t rowIndex = 0; rowIndex < rows->size(); ++rowIndex) {
        ProcessCPURow& row = (*rows)[rowIndex];
        const ProcessPlacement* placement = placements[rowIndex].get();
        std::size_t index = 0;
        std::optional<std::int64_t> responsiblePID;
        if (placement != nullptr) {
            const std::string& key = keyOf(row, *placement);
            // A reference into the table, so filling it in enters the group. Adding an accumulator
            // does not disturb it, as the table is separate storage.
            std::size_t& slot = keyedIndex.find(key, accumulators);
            if (slot == KeyIndex::kEmpty) {
                slot = accumulators.size();
                GroupAccumulator group;
                group.responsiblePID = row.pid;
                group.key = key;
                if (placement->unit && placement->unit->kind == ProcessUnit::Kind::application &&
                    key.starts_with("application:")) {
                    group.applicationID = placement->unit->applicationID;
                }
                group.oldestStart = placement->startTimeTicks;
                accumulators.push_back(std::move(group));
            }
            index = slot;
            GroupAccumulator& group = accumulators[index];
            // The oldest process of the group answers for it.
            const std::uint64_t start = placement->startTimeTicks;
            if (start < group.oldestStart ||
                (start == group.oldestStart && row.pid < group.responsiblePID)) {
                // Start times are counted in ticks, so processes can share one; the lower pid then
                // answers, whatever order the rows came in.
                group.oldestStart = start;
                group.responsiblePID = row.pid;
            }
        } else {
            // No placement: the process is grouped under the pid the resolver holds responsible
            // for it.
            responsiblePID = responsiblePIDResolver_(row.pid);
            // The position stored is that of the accumulator added next, so the two steps belong
            // together.
            auto [it, inserted] =
                accumulatorIndex.try_emplace(*responsiblePID, accumulators.size());
            if (inserted) {
                GroupAccumulator group;
                group.responsiblePID = *responsiblePID;
                accumulators.push_back(std::move(group));
            }
            index = it->second;
        }
        // Memory that cannot be read counts as 0 in the group's sum.
        std::uint64_t resident = residentMemoryResolver_(row.pid).value_or(0);
        // For a keyed group the responsible pid is still 0 here and is filled in after this loop.
        // The row gives its command away and must not be asked for it again.
        ProcessSample sample = makeProcessSample(row.pid, row.parentPID, responsiblePID.value_or(0),
                                                 std::move(row.command), std::nullopt, resident,
                                                 row.cpuPercent, interval);
        if (placement != nullptr) {
            sample.startTimeTicks = placement->startTimeTicks;
        }
        // Adds the clamped share, so a group's total cannot be lowered by one of its members.
        accumulators[index].totalCPUPercent += sample.cpuPercent;
        groupOfRaw.push_back(index);
        readout.rawProcesses.push_back(std::move(sample));
    }
    // The oldest member of a keyed group is known only once every row is in.
    std::vector<std::size_t>& memberCount = scratch_.memberCount;
    memberCount.assign(accumulators.size(), 0);
    for (std::size_t raw = 0; raw < groupOfRaw.size(); ++raw) {
        const GroupAccumulator& group = accumulators[groupOfRaw[raw]];
        if (group.key) {
            readout.rawProcesses[raw].responsiblePID = group.responsiblePID;
        }
        ++memberCount[groupOfRaw[raw]];
    }
    // Each group's members are copied once, into room made for all of them.
    for (std::size_t index = 0; index < accumulators.size(); ++index) {
        accumulators[index].memberProcesses.reserve(memberCount[index]);
    }
    for (std::size_t raw = 0; raw < groupOfRaw.size(); ++raw) {
        // Copied after the responsible pids were filled in, so that the copies carry them.
        accumulators[groupOfRaw[raw]].memberProcesses.push_back(readout.rawProcesses[raw]);
    }

    // Sorting moves the accumulators, and the positions in groupOfRaw, the key table and the pid
    // map no longer hold. Work that goes by position has to come before this.
    std::sort(accumulators.begin(), accumulators.end(),
              [](const GroupAccumulator& a, const GroupAccumulator& b) {
                  if (a.totalCPUPercent != b.totalCPUPercent) {
                      return a.totalCPUPercent > b.totalCPUPercent;
                  }
                  return a.responsiblePID < b.responsiblePID;
              });
    if (groupLimit && static_cast<std::uint64_t>(*groupLimit) < accumulators.size()) {
        // Cut before the groups are named, so metadata is asked for only where it will be shown.
        accumulators.resize(static_cast<std::size_t>(*groupLimit));
    }

    readout.groups.reserve(accumulators.size());
    for (GroupAccumulator& group : accumulators) {
        std::optional<ProcessSample> representative = resolveRepresentative(group, now, interval);
        if (!representative) {
            continue;
        }
        if (group.key) {
            representative->groupKey = std::string(*group.key);
        }
        if (!group.applicationID.empty()) {
            // The identifier from the unit takes precedence over one found through the metadata.
            representative->bundleID = std::string(group.applicationID);
            if (applicationLookup_) {
                // An unknown application, or one with a blank name, leaves the display name as it
                // was.
                if (auto entry = applicationLookup_(representative->bundleID.value());
                    entry && !text::isBlank(entry->name)) {
                    representative->displayName = entry->name;
                }
            }
        }
        std::sort(group.memberProcesses.begin(), group.memberProcesses.end(),
                  [](const ProcessSample& a, const ProcessSample& b) {
                      if (a.cpuPercent != b.cpuPercent) {
                          return a.cpuPercent > b.cpuPercent;
                      }
                      return a.pid < b.pid;
                  });
        // The members are moved out, so the accumulator is spent after this.
        readout.groups.push_back(ProcessCPUGroup{
            std::move(*representative), std::move(group.memberProcesses), group.responsiblePID});
    }
    // Lets go of the placements, and of the pointers to rows that end with this call, while the
    // storage stays for the next sample.
    scratch_.clear();
    return readout;
}

// Empties the vectors and then bounds the room they keep by the number of rows, so that one
// crowded sample does not hold its memory for good. The key table gets twice the rows, as KeyIndex
// needs at least that many slots.
void ProcessCPUReader::Scratch::prepare(std::size_t rows) {
    clear();
    releaseSpareCapacity(accumulators, rows);
    releaseSpareCapacity(keySlots, 2 * rows);
    releaseSpareCapacity(groupOfRaw, rows);
    releaseSpareCapacity(placements, rows);
    releaseSpareCapacity(placedByPID, rows);
    releaseSpareCapacity(memberCount, rows);
}

// keySlots is left out because KeyIndex overwrites it whole when it is made.
void ProcessCPUReader::Scratch::clear() {
    accumulators.clear();
    groupOfRaw.clear();
    placements.clear();
    placedByPID.clear();
    memberCount.clear();
}

// Drops cached metadata of processes that ended, judged by the pids asked for earlier and the rows
// just read. If pid 500 was asked about with start time 9000 and is now listed with 12000, the
// entry for 500 and 9000 is forgotten.
void ProcessCPUReader::forgetEndedMetadata(const std::vector<ProcessCPURow>& rows) {
    if (metadataAsked_.empty()) {
        return;
    }
    // Asked for in the order of the groups, some more than once: of a pid, the last ask is
    // what the cache holds.
    std::stable_sort(metadataAsked_.begin(), metadataAsked_.end(),
                     [](const Asked& a, const Asked& b) { return a.pid < b.pid; });
    std::size_t kept = 0;
    for (const Asked& asked : metadataAsked_) {
        // The stable sort kept repeated asks in their order, so overwriting leaves the last one.
        // Writing in place works because `kept` is never ahead of the element being read.
        if (kept > 0 && metadataAsked_[kept - 1].pid == asked.pid) {
            metadataAsked_[kept - 1] = asked;
        } else {
            metadataAsked_[kept++] = asked;
        }
    }
    metadataAsked_.resize(kept);
    for (Asked& asked : metadataAsked_) {
        asked.listed = false;
    }
    for (const ProcessCPURow& row : rows) {
        const auto it =
            std::lower_bound(metadataAsked_.begin(), metadataAsked_.end(), row.pid,
                             [](const Asked& asked, std::int64_t pid) { return asked.pid < pid; });
        // The pid alone does not prove that it is the same process, as pids are used again.
        // Without a start-time resolver it has to do.
        if (it != metadataAsked_.end() && it->pid == row.pid &&
            (!startTimeResolver_ || startTimeResolver_(row.pid) == it->startTime)) {
            it->listed = true;
        }
    }
    // The predicate also tells the cache, so it acts once for each entry that goes.
    std::erase_if(metadataAsked_, [this](const Asked& asked) {
        if (!asked.listed) {
            metadataCache_.forgetEnded(asked.pid, asked.startTime);
        }
        return !asked.listed;
    });
    shrinkSpareCapacity(metadataAsked_);
}

// Asks the cache for a process's metadata, notes the ask for forgetEndedMetadata, and asks once
// more when the cached executable differs from the one the process is placed under. Metadata
// without a path or an identifier counts as none.
std::optional<RunningProcessMetadata> ProcessCPUReader::usableMetadata(std::int64_t pid, Date now) {
    // Platform process ids are 32-bit; a larger one cannot name a running process.
    if (!fitsPid32(pid)) {
        return std::nullopt;
    }
    const auto pid32 = static_cast<std::int32_t>(pid);
    const std::optional<std::uint64_t> startTime =
        startTimeResolver_ ? startTimeResolver_(pid) : std::nullopt;
    const auto resolve = [&] {
        return startTimeResolver_ ? metadataCache_.resolve(pid32, startTime, now, metadataResolver_)
                                  : metadataCache_.resolve(pid32, now, metadataResolver_);
    };
    auto metadata = resolve();
    // Noted even if the answer proves unusable, so that forgetEndedMetadata covers each pid the
    // cache was asked about.
    metadataAsked_.push_back(Asked{pid32, startTime, true});
    // A process that ran another program since the answer was cached (an exec keeps the pid and
    // the start time) is placed under the new program's executable: ask again.
    if (readPlacementResolver_) {
        if (const auto placed = readPlacementResolver_(pid);
            placed && placed->executablePath &&
            (!metadata || placed->executablePath != metadata->executablePath)) {
            // Drops the answer so that the second call resolves anew. This is done once: a second
            // answer is taken as it comes, even if it still differs.
            metadataCache_.forget(pid32);
            metadata = resolve();
        }
    }
    if (metadata && isUsable(*metadata)) {
        return metadata;
    }
    return std::nullopt;
}

// Uses the plain resolver on purpose: the reading one would replace the inherited placement with a
// read one, and the answer would then be false.
bool ProcessCPUReader::inheritedPlacement(std::int64_t pid) const {
    if (!placementResolver_) {
        return false;
    }
    const auto placed = placementResolver_(pid);
    return placed && placed->inherited;
}

// Picks the process that stands for a group: the responsible one if it has usable metadata,
// otherwise the busiest member that has, otherwise the busiest member under its command name.
// Whichever it is, the sample carries the CPU share and memory of the whole group. An empty group
// gives nothing.
std::optional<ProcessSample> ProcessCPUReader::resolveRepresentative(const GroupAccumulator& group,
                                                                     Date now,
                                                                     double intervalSeconds) {
    const ProcessSample* top = group.highestCPUProcess();
    if (top == nullptr) {
        return std::nullopt;
    }
    std::uint64_t resident = 0;
    for (const ProcessSample& member : group.memberProcesses) {
        // An unsigned sum that wrapped is smaller than what it started from; it is then held at
        // the largest value.
        std::uint64_t sum = resident + member.residentMemoryBytes;
        resident = sum < resident ? std::numeric_limits<std::uint64_t>::max() : sum;
    }
    auto make = [&](std::int64_t pid, std::optional<std::int64_t> parentPID,
                    std::optional<RunningProcessMetadata> metadata, const std::string& fallbackName,
                    std::optional<std::string> fallbackBundleID) {
        std::string name;
        std::optional<std::string> bundleID;
        if (metadata) {
            // The executable's path is preferred to the bundle's. Metadata holding only an
            // identifier keeps the fallback name.
            name = metadata->executablePath ? std::move(*metadata->executablePath)
                   : metadata->bundlePath   ? std::move(*metadata->bundlePath)
                                            : fallbackName;
            bundleID = std::move(metadata->bundleID);
        } else {
            name = fallbackName;
            bundleID = std::move(fallbackBundleID);
        }
        ProcessSample sample = makeProcessSample(pid, parentPID, group.responsiblePID,
                                                 std::move(name), std::move(bundleID), resident,
                                                 group.totalCPUPercent, intervalSeconds);
        // A responsible pid found by the resolver need not be a member of the group; the start
        // time is then left unset.
        for (const ProcessSample& member : group.memberProcesses) {
            if (member.pid == pid) {
                sample.startTimeTicks = member.startTimeTicks;
                break;
            }
        }
        return sample;
    };

    if (auto metadata = usableMetadata(group.responsiblePID, now)) {
        // As the responsible process may have no row here, the parent and the fallback name come
        // from the busiest member.
        return make(group.responsiblePID, top->parentPID, std::move(metadata), top->name,
                    std::nullopt);
    }
    // The responsible process has just been asked: its answer would be the same. A new
    // process not read yet is passed by: it is its parent's as far as the sample knows.
    const auto fromMember = [&](const ProcessSample& member) -> std::optional<ProcessSample> {
        if (member.pid != group.responsiblePID && !inheritedPlacement(member.pid)) {
            if (auto metadata = usableMetadata(member.pid, now)) {
                return make(member.pid, member.parentPID, std::move(metadata), member.name,
                            std::nullopt);
            }
        }
        return std::nullopt;
    };
    // With a single member there is nothing to order.
    if (group.memberProcesses.size() == 1) {
        if (auto sample = fromMember(group.memberProcesses.front())) {
            return sample;
        }
    } else {
        // Sorts pointers, which leaves the group's own order alone and copies no samples. Members
        // with equal shares keep the order they have there.
        std::vector<const ProcessSample*> byCPU;
        byCPU.reserve(group.memberProcesses.size());
        for (const ProcessSample& member : group.memberProcesses) {
            byCPU.push_back(&member);
        }
        std::stable_sort(byCPU.begin(), byCPU.end(),
                         [](const ProcessSample* a, const ProcessSample* b) {
                             return a->cpuPercent > b->cpuPercent;
                         });
        for (const ProcessSample* member : byCPU) {
            if (auto sample = fromMember(*member)) {
                return sample;
            }
        }
    }
    // No process gave usable metadata, so the busiest member's command name is all there is to
    // show.
    return make(top->pid, top->parentPID, std::nullopt, top->name, top->bundleID);
}

} // namespace voltaro
