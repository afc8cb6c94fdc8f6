#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/drain_snapshot.h"
#include "naming/process_presentation_context.h"

namespace voltaro {

// One row per group of a snapshot's visible processes.
struct VisibleProcessGroupingResult {
    // Ordered by drainW, highest first.
    std::vector<ProcessDrain> processes;
    // Row id -> the watt-hours the caller gave for the row's group name (0 when none).
    StringMap<double> processWhByID;
    // Row id -> the group's other members.
    StringMap<std::vector<ProcessDrain>> subprocessesByID;
    // Row id -> the member the row is drawn from. A row of several members shows a synthetic
    // pid, so this is where its real process is: a terminate request must reach it too.
    StringMap<ProcessDrain> representativeByID;

    friend bool operator==(const VisibleProcessGroupingResult&,
                           const VisibleProcessGroupingResult&) = default;
};

// The rows of a window-wide process table.
struct UniqueProcessesResult {
    std::vector<ProcessDrain> processes;
    StringMap<double> processWhByID;
    StringMap<std::vector<ProcessDrain>> subprocessesByID;
    // Row id -> the member the row is drawn from (the row itself when its group has none).
    StringMap<ProcessDrain> representativeByID;
    std::vector<HiddenDrain> hidden;

    friend bool operator==(const UniqueProcessesResult&, const UniqueProcessesResult&) = default;
};

// Names, group keys and groups of processes over windows of snapshots. Every operation is a pure
// function of its arguments and may run on any thread at once. Snapshot lists run oldest first.
// Operations taking a stop token check it before each snapshot (and, while appending, before each
// row) and then return what they have built so far.
namespace ProcessAttributionPresentationService {

// --- Presentation contexts ---------------------------------------------------------------

// A context from the latest row per pid and per (pid, name) over the snapshots.
ProcessPresentationContext
makeLatestOnlyPresentationContext(std::span<const DrainSnapshot> snapshots,
                                  std::stop_token stopToken = {});
// A context built snapshot by snapshot over every row of the window.
ProcessPresentationContext makePresentationContext(std::span<const DrainSnapshot> snapshots,
                                                   std::stop_token stopToken = {});
// `context` extended by the snapshots, in order; no snapshots give it back unchanged.
ProcessPresentationContext appendingPresentationContext(ProcessPresentationContext context,
                                                        std::span<const DrainSnapshot> snapshots,
                                                        std::stop_token stopToken = {});
// The executable file name of a row: its trimmed name without parentheses or folders.
std::string executableLeaf(const ProcessDrain& process);

// Lower-cased executable leaf -> display name of the best-scored application-bundle executable.
// `displayNameCache` (process id -> display name) is read and filled.
StringMap<std::string> buildExecutableAliasMap(std::span<const ProcessDrain> processes,
                                               StringMap<std::string>& displayNameCache);
// The same over the latest row of each (pid, name) of the snapshots.
StringMap<std::string> buildExecutableAliasMap(std::span<const DrainSnapshot> snapshots,
                                               StringMap<std::string>& displayNameCache);

// --- Annotation ---------------------------------------------------------------------------

// The snapshot with displayName, canonicalName and processGroupKey set on every row, named by a
// full context of `recentSnapshots` (the caller includes the snapshot itself, last). An empty
// list names the snapshot against itself alone.
DrainSnapshot annotateSnapshot(const DrainSnapshot& snapshot,
                               std::span<const DrainSnapshot> recentSnapshots,
                               std::stop_token stopToken = {});
DrainSnapshot annotateSnapshot(const DrainSnapshot& snapshot,
                               const ProcessPresentationContext& presentationContext);

// The last `limit` snapshots, oldest first, that each new one is named over. What a snapshot
// gives the naming of those after it (its rows that may give an executable alias, its rows as the
// latest of their pids) is found once, as it enters, so that naming a new snapshot costs its own
// rows, not every row of the window. Not safe for concurrent use.
class PresentationWindow {
public:
    explicit PresentationWindow(std::size_t limit);

    // Appends the snapshot, lets the oldest go beyond the limit and returns the snapshot named
    // as annotateSnapshot(snapshot, snapshots()) names it.
    DrainSnapshot append(DrainSnapshot snapshot);
    std::span<const DrainSnapshot> snapshots() const { return snapshots_; }

private:
    struct RowAt {
        std::uint64_t snapshot = 0;
        std::uint32_t row = 0;
    };

    void dropOldest();
    const ProcessDrain* latestRowOf(std::int64_t pid) const;

    std::size_t limit_;
    std::vector<DrainSnapshot> snapshots_;
    // Beside each snapshot: the rows that may give an alias.
    std::vector<std::vector<std::uint32_t>> aliasRows_;
    // The number of snapshots that have left: the sequence number of the oldest held.
    std::uint64_t dropped_ = 0;
    std::unordered_map<std::int64_t, RowAt> latestRowByPID_;
};

// --- Grouping -----------------------------------------------------------------------------

// `groupedWhByIdentity` holds each row's energy under its visibleRowIdentity; a row without an
// entry gets 0.
VisibleProcessGroupingResult
groupVisibleProcesses(const DrainSnapshot& snapshot,
                      const ProcessPresentationContext& presentationContext,
                      const StringMap<double>& groupedWhByIdentity);
// The same as groupVisibleProcesses with makeLatestOnlyPresentationContext(namingWindow), which
// is built only when a row has no name of its own.
VisibleProcessGroupingResult
groupVisibleProcessesOverWindow(const DrainSnapshot& snapshot,
                                std::span<const DrainSnapshot> namingWindow,
                                const StringMap<double>& groupedWhByIdentity);
// The row a group shows, drawn from its best member; `groupedProcess` carries the group's
// synthetic id, summed power and merged source flags.
ProcessDrain visibleRepresentative(std::string_view groupName, const ProcessDrain& groupedProcess,
                                   std::span<const ProcessDrain> subprocesses);
// The member a group's row is drawn from; `groupedProcess` itself when there are no members.
ProcessDrain bestVisibleRepresentativeSource(std::string_view groupName,
                                             const ProcessDrain& groupedProcess,
                                             std::span<const ProcessDrain> subprocesses);
// The key a row was grouped under where its processes were read ("application:…", "program:…",
// "process:…"), or none for rows read without one (older history, hidden workloads).
std::optional<std::string_view> collectorGroupKey(const ProcessDrain& process);
// What tells one visible row from another: its name, and its collector key where it has one.
// Everything kept per row (energy, selection, dismissal, widgets) is keyed by this, so rows that
// share a name keep their own figures.
std::string visibleRowIdentity(std::string_view name, std::optional<std::string_view> key);
// The name of the row that `process` is grouped into: under a program or process key its own
// name (a tool outside its application's unit is not that application), else its group name.
std::string visibleRowName(const ProcessDrain& process,
                           const ProcessPresentationContext& presentationContext);
// The identity of the row that `process` is grouped into, as groupVisibleProcesses makes it.
std::string visibleRowIdentity(const ProcessDrain& process,
                               const ProcessPresentationContext& presentationContext);
// The identity of a row that grouping made: its name with the key it carries.
std::string groupedRowIdentity(const ProcessDrain& row);
// The snapshot's drainW summed by the identity of the row each process is grouped into.
StringMap<double> processWattsByRowIdentity(const DrainSnapshot& snapshot,
                                            const ProcessPresentationContext& presentationContext);
// The id of a grouped row: the same for the same name in every run, from -2,000,999,999 to
// -1,000,000, so it never meets a real process id.
std::int64_t stableSyntheticPID(std::string_view name);
// The snapshot's drainW summed by presentation name.
StringMap<double> processWattsByDisplayName(const DrainSnapshot& snapshot,
                                            const ProcessPresentationContext& presentationContext);

// --- Unique rows of a window ----------------------------------------------------------------

// One row per process group of the window with its energy and average power, or the
// fallback snapshot's rows when the window has no energy figures. `presentationContext` may be
// null.
UniqueProcessesResult makeUniqueProcesses(std::span<const DrainSnapshot> snapshots,
                                          const StringMap<double>& processWhByID,
                                          const StringMap<double>& hiddenWhByID, double sampleHours,
                                          const DrainSnapshot& fallbackSnapshot,
                                          const ProcessPresentationContext* presentationContext);
// The snapshot's drainW summed by canonical name, named from the snapshot alone.
StringMap<double> processWattsByDisplayName(const DrainSnapshot& snapshot,
                                            const StringMap<std::string>& aliasByExecutableLeaf,
                                            StringMap<std::string>& displayNameCache);

} // namespace ProcessAttributionPresentationService
} // namespace voltaro
