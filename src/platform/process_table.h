#pragma once

#include "core/date.h"
#include "platform/unique_fd.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voltaro {

// Process names and paths are bytes to the kernel; the program's text is UTF-8. Each ill-formed
// sequence becomes U+FFFD.
std::string utf8WithReplacement(std::string_view bytes);

// What one read of a process's status line tells.
struct ProcessStat {
    std::int64_t pid = 0;
    // 0 for the first process and for kernel threads started by the kernel itself.
    std::int64_t parentPID = 0;
    // The kernel's short command name (at most 15 bytes on Linux).
    std::string commandName;
    // The scheduler state letter ('R', 'S', 'Z', ...).
    char state = '?';
    // User plus system CPU time since the process started.
    std::uint64_t cpuTimeNs = 0;
    // Start time in clock ticks after boot; with the pid it names one process instance.
    std::uint64_t startTimeTicks = 0;
    std::uint64_t residentBytes = 0;
    // The kernel session (setsid) the process belongs to: a terminal's shell leads its own.
    std::int64_t sessionID = 0;
    // Where the running program's code and stack begin. Each exec places them anew, so a change
    // under the same pid and start time means the process runs another program. The kernel
    // shows them only to the process's own user (0 or 1 otherwise).
    std::uint64_t codeStartAddress = 0;
    std::uint64_t stackStartAddress = 0;
    // A kernel thread (PF_KTHREAD): one thread for good, no program, no memory of its own.
    bool kernelThread = false;

    bool operator==(const ProcessStat&) const = default;
};

// The flags field's bit of a kernel thread in /proc/PID/stat (PF_KTHREAD).
inline constexpr std::uint64_t kKernelThreadFlag = 0x00200000;

// Reads the status of the processes of one scan after another. A scanner may keep a process's
// status file open from one scan to the next, so that a scan reads it without opening it again.
// Calls run one at a time.
class ProcessStatScanner {
public:
    virtual ~ProcessStatScanner() = default;
    // The status of `pid` now, as ProcessTable::stat reads it, except that a scanner may take a
    // kernel thread's CPU time from its scheduler's run time (the same time, to the nanosecond).
    // Reads in ascending pid order keep files open; others read as stat does.
    virtual std::optional<ProcessStat> read(std::int64_t pid) = 0;
    // Ends a scan: the files of processes it did not read are closed.
    virtual void finishScan() {}
};

// The running processes of the machine. Readers never throw: a process that has gone, or that
// we may not inspect, gives an absent value.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // Every process id, in no particular order.
    virtual std::vector<std::int64_t> pids() const = 0;
    // The same into `out`, whose room a reader listing every cycle keeps.
    virtual void listPids(std::vector<std::int64_t>& out) const { out = pids(); }
    virtual std::optional<ProcessStat> stat(std::int64_t pid) const = 0;
    // The absolute path of the executable.
    virtual std::optional<std::string> executablePath(std::int64_t pid) const = 0;
    virtual std::optional<std::uint64_t> residentBytes(std::int64_t pid) const = 0;
    virtual std::optional<Date> startTime(std::int64_t pid) const = 0;
    // The process that answers for this one. Linux has no such notion: the process itself.
    virtual std::int64_t responsiblePID(std::int64_t pid) const { return pid; }
    // The first word of the command line (argv[0]), which everyone may read, where the
    // executable link is another user's; absent for kernel threads.
    virtual std::optional<std::string> commandLineName(std::int64_t) const { return std::nullopt; }
    // The whole command line, its arguments joined by spaces; absent for kernel threads and
    // processes that have gone. It may hold secrets: never log it.
    virtual std::optional<std::string> commandLine(std::int64_t) const { return std::nullopt; }
    // The text of the process's control-group file (/proc/PID/cgroup), readable for every
    // process.
    virtual std::optional<std::string> controlGroup(std::int64_t) const { return std::nullopt; }
    // The user the process runs as.
    virtual std::optional<std::uint32_t> ownerUID(std::int64_t) const { return std::nullopt; }

    // A scanner over this table, which must outlive it; by default each read is stat().
    virtual std::unique_ptr<ProcessStatScanner> statScanner() const;
    // A value that changes whenever a process may have been started since it was last taken
    // (every new process takes a new pid). Absent where the table knows none: a reader must then
    // list the processes every time.
    virtual std::optional<std::uint64_t> processCreationMark() const { return std::nullopt; }

    std::optional<std::uint64_t> cpuTimeNs(std::int64_t pid) const;
};

// Reads /proc (or a copy of its layout under another root, for tests).
class LinuxProcessTable final : public ProcessTable {
public:
    // `clockTicksPerSecond` and `pageSize` default to this machine's values when 0.
    explicit LinuxProcessTable(std::string procRoot = "/proc", long clockTicksPerSecond = 0,
                               long pageSize = 0);

    std::vector<std::int64_t> pids() const override;
    void listPids(std::vector<std::int64_t>& out) const override;
    std::optional<ProcessStat> stat(std::int64_t pid) const override;
    std::optional<std::string> executablePath(std::int64_t pid) const override;
    std::optional<std::uint64_t> residentBytes(std::int64_t pid) const override;
    std::optional<Date> startTime(std::int64_t pid) const override;
    std::optional<std::string> commandLineName(std::int64_t pid) const override;
    std::optional<std::string> commandLine(std::int64_t pid) const override;
    std::optional<std::string> controlGroup(std::int64_t pid) const override;
    std::optional<std::uint32_t> ownerUID(std::int64_t pid) const override;
    // Keeps up to a quarter of the open-file limit of status files open between scans. A kernel
    // thread's run time (schedstat) is read first, and its status only once that has moved: most
    // of a machine's processes are idle kernel threads, and their status is the dearer read.
    std::unique_ptr<ProcessStatScanner> statScanner() const override;
    // The pid last handed out (loadavg's last field), where the root is the proc file system of
    // this process's own pid namespace, the one whose pids that count runs through.
    std::optional<std::uint64_t> processCreationMark() const override;

    // Parses the text of /proc/PID/stat; absent when it is malformed.
    static std::optional<ProcessStat> parseStat(std::string_view text, long clockTicksPerSecond,
                                                long pageSize);

    // The shared reader of the real /proc.
    static const LinuxProcessTable& shared();

private:
    std::string procRoot_;
    long clockTicksPerSecond_;
    long pageSize_;
    // Boot time in Unix seconds from the "btime" line of stat; absent when unreadable.
    std::optional<std::int64_t> bootTimeUnixSeconds_;
    // The root folder, opened once; per-process files are opened relative to it.
    std::shared_ptr<const int> rootFd_;
    // loadavg, held open where it gives the creation mark.
    UniqueFd loadAverageFd_;
};

} // namespace voltaro
