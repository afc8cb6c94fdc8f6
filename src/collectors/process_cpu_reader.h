#pragma once

#include "collectors/running_process_metadata.h"
#include "collectors/shell_runner.h"
#include "core/date.h"
#include "core/process_sample.h"
#include "platform/process_table.h"
#include "platform/process_unit.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace voltaro {

// The processes that one responsible process answers for, with one sample that stands for all.
struct ProcessCPUGroup {
    ProcessSample representativeProcess;
    std::vector<ProcessSample> memberProcesses;
    std::int64_t responsiblePID = 0;

    bool operator==(const ProcessCPUGroup&) const = default;
};

struct ProcessCPUReadout {
    std::vector<ProcessCPUGroup> groups;
    std::vector<ProcessSample> rawProcesses;
    double intervalSeconds = 0;

    bool operator==(const ProcessCPUReadout&) const = default;
};

// Where a process belongs: its unit, its program and its owner. Read once per process (pid and
// start time), since a scan of every process's files at every sample would cost too much.
struct ProcessPlacement {
    std::optional<ProcessUnit> unit;
    std::optional<std::string> executablePath;
    std::optional<std::uint32_t> ownerUID;
    std::uint64_t startTimeTicks = 0;
    std::int64_t sessionID = 0;
    // The kernel's command name when it was read: a process that runs another program since
    // (exec keeps the pid and start time) is read again.
    std::string commandName;
    // argv[0], where the kernel cut the command name and the executable link cannot be read
    // (another user's process): it still tells the whole name.
    std::optional<std::string> commandLineName;
    // argv[0] wherever the executable link cannot be read: what tells one program of another
    // user from another program of theirs.
    std::optional<std::string> programName;
    // What the process groups under on its own (ProcessCPUReader::groupKey).
    std::string ownKey;
    // Taken from the parent of a new process that was not read: where it groups, not
    // necessarily its own program.
    bool inherited = false;

    bool operator==(const ProcessPlacement&) const = default;
};

// One process of a CPU listing.
struct ProcessCPURow {
    std::int64_t pid = 0;
    std::optional<std::int64_t> parentPID;
    double cpuPercent = 0;
    std::string command;

    bool operator==(const ProcessCPURow&) const = default;
};

// Where the rows come from. Called under the reader's lock, one call at a time.
class ProcessCPURowSource {
public:
    virtual ~ProcessCPURowSource() = default;
    // Every process with its CPU use over the last `intervalSeconds`; absent when the listing
    // could not be taken.
    virtual std::optional<std::vector<ProcessCPURow>> readRows(double intervalSeconds) = 0;
};

// Rows from `/bin/ps -Aceo pid=,ppid=,pcpu=,comm= -r`, for systems whose ps reports recent CPU
// use in that form.
class PSProcessCPURowSource final : public ProcessCPURowSource {
public:
    explicit PSProcessCPURowSource(std::shared_ptr<const ShellRunning> shell);
    std::optional<std::vector<ProcessCPURow>> readRows(double intervalSeconds) override;

    // One output line; absent for a blank line, a missing number or a missing name.
    static std::optional<ProcessCPURow> parsePSLine(std::string_view line);

private:
    std::shared_ptr<const ShellRunning> shell_;
};

// Rows from the change of each process's CPU time between two scans of the process table.
// On the first scan every process counts 0 %; a process started since the previous scan counts
// all of its CPU time.
//
// Most processes that start end within a second, having used no CPU time a scan can see. Such
// a process is not read beyond its status at the scan that first finds it: it is placed where
// its parent is (as a child starts out) until a later scan finds it still running, which then
// reads where it belongs, once.
class ProcFSProcessCPURowSource final : public ProcessCPURowSource {
public:
    explicit ProcFSProcessCPURowSource(std::shared_ptr<const ProcessTable> processes);
    std::optional<std::vector<ProcessCPURow>> readRows(double intervalSeconds) override;

    // Resident memory as read by the last scan, which saves reading it a second time.
    std::optional<std::uint64_t> residentBytesFromLastScan(std::int64_t pid) const;
    // The start time (clock ticks after boot) the last scan read.
    std::optional<std::uint64_t> startTimeFromLastScan(std::int64_t pid) const;
    // Where the process the last scan read groups; null for a pid it did not read. For a new
    // process not read yet, that is its parent's placement.
    std::shared_ptr<const ProcessPlacement> placementFromLastScan(std::int64_t pid) const;
    // Where the process the last scan read belongs, read now if the scan passed it over.
    std::shared_ptr<const ProcessPlacement> readPlacementFromLastScan(std::int64_t pid);

private:
    enum class Placing : std::uint8_t {
        read,
        // New, without CPU time: not read yet.
        passedOver,
        // Passed over and given its parent's placement.
        inherited,
        // Being given its parent's placement.
        inheriting,
    };

    // What a scan read of one process.
    struct Scanned {
        std::int64_t pid = 0;
        std::int64_t parentPID = 0;
        std::uint64_t startTimeTicks = 0;
        std::uint64_t cpuTimeNs = 0;
        std::uint64_t residentBytes = 0;
        std::shared_ptr<const ProcessPlacement> placement;
        // Read again at the next scan: a desktop moves a process it starts into the
        // application's unit just after starting it.
        bool placementSettled = false;
        Placing placing = Placing::read;
        // Where the program's code and stack began: moved by an exec.
        std::uint64_t codeStartAddress = 0;
        std::uint64_t stackStartAddress = 0;
    };

    std::shared_ptr<const ProcessPlacement> readPlacement(const ProcessStat& stat) const;
    // Reads the placement of an entry the scan passed over.
    void readPassedOver(Scanned& entry) const;
    // Places the entries the scan passed over: a read process's parent is read (whether the
    // child continues its parent's program decides its group); any other takes its parent's.
    void placePassedOver();
    void inheritPlacement(Scanned& entry, int depth);

    // The entry of `pid` in `scan` (sorted by pid), or null.
    template <typename Scan> static auto* find(Scan& scan, std::int64_t pid);
    // The last scan's entry of `pid`, or null.
    const Scanned* lastScanned(std::int64_t pid) const;

    std::shared_ptr<const ProcessTable> processes_;
    std::unique_ptr<ProcessStatScanner> scanner_;
    bool scannedBefore_ = false;
    // Ascending by pid, so that the scans are matched by a merge instead of hashing every pid;
    // the two vectors swap at each scan and keep their storage.
    std::vector<Scanned> previous_;
    std::vector<Scanned> current_;
    // The listing, kept from scan to scan for its room.
    std::vector<std::int64_t> pids_;
    // The table's creation mark taken with the last listing.
    std::optional<std::uint64_t> listedMark_;
    // How many entries of the scan under way were passed over.
    std::size_t passedOver_ = 0;
};

// The name and icon of the application with a desktop file id; absent when it has no entry.
struct ApplicationEntry {
    std::string name;
    std::string icon;
};

// Samples the CPU use of every process and groups the processes by the application they belong
// to: the processes of one application unit are one group (its oldest process answers for
// them); outside one, a process groups only with processes of the same program, owner and unit,
// or with its parent when that runs the same program.
class ProcessCPUReader {
public:
    using MetadataResolver = RunningProcessMetadataCache::Resolver;
    using ApplicationLookup = std::function<std::optional<ApplicationEntry>(const std::string&)>;
    using ResponsiblePIDResolver = std::function<std::int64_t(std::int64_t)>;
    using ResidentMemoryResolver = std::function<std::optional<std::uint64_t>(std::int64_t)>;
    // The start time of a pid's process, which tells a reused pid from its predecessor.
    using StartTimeResolver = std::function<std::optional<std::uint64_t>(std::int64_t)>;
    // Where a listed process groups; null where the listing cannot tell, and the
    // responsible-process lookup groups it then.
    using PlacementResolver = std::function<std::shared_ptr<const ProcessPlacement>(std::int64_t)>;

    // This machine's processes. Linux's ps cannot report the CPU use of the last interval, so
    // the rows come from /proc deltas as with the table constructor; `shell` is not needed.
    explicit ProcessCPUReader(std::shared_ptr<const ShellRunning> shell);
    // Rows from /proc deltas of the given table, which also answers metadata, memory,
    // responsibility and start times.
    explicit ProcessCPUReader(std::shared_ptr<const ProcessTable> processes);
    // Every collaborator replaceable. The resolvers must be callable from any thread; the cache
    // must outlive the reader. Without `startTimeResolver` the cache finds start times itself.
    // `readPlacementResolver` tells where a process belongs where the listing only grouped it
    // (placement() and the metadata lookups ask it); without it `placementResolver` does.
    ProcessCPUReader(std::unique_ptr<ProcessCPURowSource> rows, MetadataResolver metadataResolver,
                     RunningProcessMetadataCache& metadataCache,
                     ResponsiblePIDResolver responsiblePIDResolver,
                     ResidentMemoryResolver residentMemoryResolver,
                     StartTimeResolver startTimeResolver = {},
                     PlacementResolver placementResolver = {},
                     PlacementResolver readPlacementResolver = {});

    // Never fails: a listing that cannot be taken gives no groups and no samples. Calls on one
    // reader run one after another.
    ProcessCPUReadout sample(std::optional<std::int64_t> limit, Date now);

    // The start time (clock ticks after boot) of `pid` as the last sample read it, else as the
    // process table gives it now; absent when unknown.
    std::optional<std::uint64_t> startTime(std::int64_t pid);
    // Where the last sample found `pid` to belong (read now for a new process it only grouped
    // with its parent); null for a pid it did not place.
    std::shared_ptr<const ProcessPlacement> placement(std::int64_t pid);
    // Where application names come from (the desktop's entries by default).
    void setApplicationLookup(ApplicationLookup lookup);

    // The key a placed process groups under on its own.
    static std::string groupKey(std::int64_t pid, const ProcessPlacement& placement);
    // The same, for a process whose parent runs the same program as the same user: the
    // parent's group.
    static bool continuesParent(const ProcessPlacement& child, const ProcessPlacement& parent);

    static ProcessSample makeProcessSample(std::int64_t pid, std::optional<std::int64_t> parentPID,
                                           std::int64_t responsiblePID, std::string name,
                                           std::optional<std::string> bundleID,
                                           std::uint64_t residentMemoryBytes, double cpuPercent,
                                           double intervalSeconds);

private:
    struct Collaborators {
        std::unique_ptr<ProcessCPURowSource> rows;
        MetadataResolver metadataResolver;
        RunningProcessMetadataCache* metadataCache;
        ResponsiblePIDResolver responsiblePIDResolver;
        ResidentMemoryResolver residentMemoryResolver;
        StartTimeResolver startTimeResolver;
        PlacementResolver placementResolver;
        PlacementResolver readPlacementResolver;
    };
    explicit ProcessCPUReader(Collaborators collaborators);
    static Collaborators procFSCollaborators(std::shared_ptr<const ProcessTable> processes);

    struct GroupAccumulator {
        std::int64_t responsiblePID = 0;
        double totalCPUPercent = 0;
        std::vector<ProcessSample> memberProcesses;
        // For placed processes: the key, the application id (both held by the sample's
        // placements), and the oldest member's start.
        std::optional<std::string_view> key;
        std::string_view applicationID;
        std::uint64_t oldestStart = 0;

        const ProcessSample* highestCPUProcess() const;
    };

    // A placed process, as the grouping finds it by pid.
    struct Placed {
        std::int64_t pid;
        const ProcessCPURow* row;
        const ProcessPlacement* placement;
    };
    // The grouping's working lists, kept from sample to sample for their storage. Emptied at
    // the end of each sample: their keys point into placements that are then let go.
    struct Scratch {
        std::vector<GroupAccumulator> accumulators;
        std::vector<std::size_t> keySlots;
        std::vector<std::size_t> groupOfRaw;
        std::vector<std::shared_ptr<const ProcessPlacement>> placements;
        std::vector<Placed> placedByPID;
        std::vector<std::size_t> memberCount;

        // Room far beyond `rows` (after a burst of processes ended) is given back.
        void prepare(std::size_t rows);
        void clear();
    };

    std::optional<ProcessSample> resolveRepresentative(const GroupAccumulator& group, Date now,
                                                       double intervalSeconds);
    std::optional<RunningProcessMetadata> usableMetadata(std::int64_t pid, Date now);
    bool inheritedPlacement(std::int64_t pid) const;
    // Drops the cached metadata of the processes asked about before that are no longer listed.
    void forgetEndedMetadata(const std::vector<ProcessCPURow>& rows);

    std::mutex lock_;
    std::unique_ptr<ProcessCPURowSource> rows_;
    MetadataResolver metadataResolver_;
    RunningProcessMetadataCache& metadataCache_;
    ResponsiblePIDResolver responsiblePIDResolver_;
    ResidentMemoryResolver residentMemoryResolver_;
    StartTimeResolver startTimeResolver_;
    PlacementResolver placementResolver_;
    PlacementResolver readPlacementResolver_;
    // The processes whose metadata the cache holds for this reader, by pid, with the start time
    // asked for.
    struct Asked {
        std::int32_t pid;
        std::optional<std::uint64_t> startTime;
        bool listed;
    };
    std::vector<Asked> metadataAsked_;
    Scratch scratch_;
    ApplicationLookup applicationLookup_;
    std::optional<Date> lastSampleAt_;
};

} // namespace voltaro
