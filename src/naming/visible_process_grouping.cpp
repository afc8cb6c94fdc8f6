// Grouping of a snapshot's visible processes into one row per group name.

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "naming/name_text.h"
#include "naming/naming_rules.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/process_display.h"

namespace voltaro::ProcessAttributionPresentationService {
namespace {

// The key is the pid together with the name, so an entry recorded for the same pid under another
// name is not found.
std::optional<std::string> mapped(const ProcessIdentityMap<std::string>& map,
                                  const ProcessDrain& process) {
    const auto it = map.find(ProcessIdentityView{process.pid, process.name});
    if (it == map.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Values are passed on as stored, without the blank check of nonBlankTrimmed, so any entry found
// ends the search in contextName.
std::optional<std::string> mapped(const StringMap<std::string>& map, std::string_view key) {
    const auto it = map.find(key);
    if (it == map.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Copies the accepted text into a string of its own, so the result does not depend on how long
// `field` lives.
std::optional<std::string> nonBlankTrimmed(const std::optional<std::string>& field) {
    if (auto stored = naming_detail::storedName(field)) {
        return std::string(*stored);
    }
    return std::nullopt;
}

// The stored canonical name, the context's names for the process (with the alias of its
// executable's leaf when `byLeafAlias`), its stored display name, else its own.
std::string contextName(const ProcessDrain& process, const ProcessPresentationContext& context,
                        bool byLeafAlias) {
    // The first source that yields a name wins and the later ones are not consulted, so reordering
    // these steps renames rows and can split or merge groups.
    if (auto name = nonBlankTrimmed(process.canonicalName)) {
        return std::move(*name);
    }
    if (auto name = mapped(context.canonicalNameByIdentity, process)) {
        return std::move(*name);
    }
    // Only presentationName asks for the alias. Group names leave it out, so an alias alone does
    // not change which group a row falls into. The leaf is lowercased before the lookup, so the
    // map's keys have to be lower case to match.
    if (byLeafAlias) {
        if (auto name = mapped(context.aliasByExecutableLeaf,
                               nametext::lowercased(executableLeaf(process)))) {
            return std::move(*name);
        }
    }
    if (auto name = mapped(context.displayNameByIdentity, process)) {
        return std::move(*name);
    }
    if (auto name = mapped(context.displayNameByProcessID, process.id())) {
        return std::move(*name);
    }
    if (auto name = nonBlankTrimmed(process.displayName)) {
        return std::move(*name);
    }
    return processDisplayName(process);
}

std::string groupName(const ProcessDrain& process, const ProcessPresentationContext& context) {
    return contextName(process, context, false);
}

std::string presentationName(const ProcessDrain& process,
                             const ProcessPresentationContext& context) {
    return contextName(process, context, true);
}

// The key of the map in groupVisible. An empty `key` stands for a row without an accepted
// collector key. Comparing the name first makes the map run in name order, with the collector key
// deciding between groups of the same name.
struct GroupIdentity {
    std::string name;
    std::string key;

    bool operator<(const GroupIdentity& other) const {
        return name != other.name ? name < other.name : key < other.key;
    }
};

// What groupVisible gathers for one row: the members in snapshot order, the running sums of their
// power and share, and the union of their flags. The set drops duplicate flags and hands them out
// sorted.
struct Group {
    // Rows of the snapshot being grouped, which outlives the group.
    std::vector<const ProcessDrain*> members;
    double drainW = 0.0;
    double energyShare = 0.0;
    std::set<std::string> sourceFlags;
};

// Descending by drainW; a NaN figure sorts last instead of breaking the ordering.
bool higherDrain(const ProcessDrain& a, const ProcessDrain& b) {
    // With a plain `>` a NaN would count as equal to every number while those numbers differ among
    // themselves, which is not a valid ordering for a sort. Two NaN figures give false both ways
    // and so count as equal.
    if (std::isnan(a.drainW)) {
        return false;
    }
    if (std::isnan(b.drainW)) {
        return true;
    }
    return a.drainW > b.drainW;
}

} // namespace

// Rows of one name under different keys are different programs (or another user's), so they
// stay apart.
std::optional<std::string_view> collectorGroupKey(const ProcessDrain& process) {
    if (!process.processGroupKey) {
        return std::nullopt;
    }
    // The returned view points into the process's own string, so it must not be used after that
    // process is gone or its key has changed.
    const std::string_view key = *process.processGroupKey;
    for (const std::string_view prefix : {"application:", "program:", "process:"}) {
        // The whole key is returned, prefix included, and the match is case-sensitive. A key with
        // another prefix counts as no key, so such rows are grouped by name alone.
        if (key.starts_with(prefix)) {
            return key;
        }
    }
    return std::nullopt;
}

// Joins name and key with a line break: "Editor" with "program:x" gives "Editor", a newline, then
// "program:x". An absent key and an empty one give the same string, which groupVisible relies on
// because it stores a missing key as an empty string.
std::string visibleRowIdentity(std::string_view name, std::optional<std::string_view> key) {
    std::string identity(name);
    if (key && !key->empty()) {
        identity += '\n';
        identity += *key;
    }
    return identity;
}

// An FNV-1a hash of the bytes, written out here so that the same name gives the same number in
// every run. The remainder lies between 0 and 1999999999, so the result lies between -1000000 and
// -2000999999: always negative, unlike the pid of a real process, and within 32 bits. Different
// names can still collide.
std::int64_t stableSyntheticPID(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : name) {
        // Going through unsigned char keeps bytes above 127 from being sign-extended, which would
        // change the hash where char is signed.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return -static_cast<std::int64_t>(hash % 2000000000ULL) - 1000000;
}

namespace {

// The chosen member of a group of `count` members, `at(i)` the i-th; none for an empty group.
template <typename At>
std::optional<std::size_t> bestMemberIndex(std::string_view groupName, std::size_t count, At&& at) {
    if (count < 2) {
        return count == 1 ? std::optional<std::size_t>(0) : std::nullopt;
    }
    // The first member that both carries the group's name and has an app bundle path wins
    // outright, whatever its score. Scores matter only when there is no such member.
    for (std::size_t i = 0; i < count; ++i) {
        const ProcessDrain& member = at(i);
        if (nametext::equalsCaseInsensitive(processDisplayName(member), groupName) &&
            processAppBundlePath(member)) {
            return i;
        }
    }
    std::size_t best = 0;
    int bestScore = processPresentationScore(at(0));
    int bestOrder = nametext::compareCaseInsensitive(processDisplayName(at(0)), groupName);
    for (std::size_t i = 1; i < count; ++i) {
        const ProcessDrain& member = at(i);
        const int score = processPresentationScore(member);
        const int order = nametext::compareCaseInsensitive(processDisplayName(member), groupName);
        bool replaces = false;
        // A higher score decides first. At equal scores, a current best whose name equals the
        // group's (order 0) keeps its place against a member with another name: in group "Editor",
        // "Editor" with pid 900 stays ahead of "Helper" with pid 100. The pid counts only when
        // score and order are both equal, and then the lower one wins.
        if (score != bestScore) {
            replaces = score > bestScore;
        } else if (order != bestOrder) {
            replaces = bestOrder != 0;
        } else {
            replaces = member.pid < at(best).pid;
        }
        if (replaces) {
            best = i;
            bestScore = score;
            bestOrder = order;
        }
    }
    return best;
}

} // namespace

ProcessDrain bestVisibleRepresentativeSource(std::string_view groupName,
                                             const ProcessDrain& groupedProcess,
                                             std::span<const ProcessDrain> subprocesses) {
    const auto best =
        bestMemberIndex(groupName, subprocesses.size(),
                        [&](std::size_t i) -> const ProcessDrain& { return subprocesses[i]; });
    // Without subprocesses the grouped process stands in for itself.
    return best ? subprocesses[*best] : groupedProcess;
}

namespace {

// The row of a group drawn from its chosen member.
ProcessDrain representativeFrom(const ProcessDrain& source, std::string_view groupName,
                                const ProcessDrain& groupedProcess, bool single) {
    ProcessDrain row;
    // A lone member keeps its pid, parent and start time. A row for several members takes the pid
    // of the grouped process and leaves the other two empty, since they would describe just one
    // member.
    row.pid = single ? source.pid : groupedProcess.pid;
    row.parentPID = single ? source.parentPID : std::nullopt;
    row.startTimeTicks = single ? source.startTimeTicks : std::nullopt;
    // The bundle path is preferred as the name. Otherwise the source's own name is kept only if
    // its display name matches the group's; a member that is called something else must not lend
    // its name to the row.
    if (auto bundle = processAppBundlePath(source)) {
        row.name = std::move(*bundle);
    } else if (!nametext::equalsCaseInsensitive(processDisplayName(source), groupName)) {
        row.name = std::string(groupName);
    } else {
        row.name = source.name;
    }
    row.bundleID = source.bundleID;
    row.displayName = std::string(groupName);
    row.canonicalName = std::string(groupName);
    row.processGroupKey = source.processGroupKey;
    // Power, share and flags are those of the whole group, while the CPU and attributed figures
    // below come from the source alone. In a row of several members they need not add up to
    // drainW.
    row.drainW = groupedProcess.drainW;
    row.energyShare = groupedProcess.energyShare;
    row.rawCPUPercent = source.rawCPUPercent;
    row.cpuCapacityFraction = source.cpuCapacityFraction;
    row.cpuAttributedW = source.cpuAttributedW;
    row.ramAttributedW = source.ramAttributedW;
    row.sourceFlags = groupedProcess.sourceFlags;
    return row;
}

} // namespace

ProcessDrain visibleRepresentative(std::string_view groupName, const ProcessDrain& groupedProcess,
                                   std::span<const ProcessDrain> subprocesses) {
    return representativeFrom(
        bestVisibleRepresentativeSource(groupName, groupedProcess, subprocesses), groupName,
        groupedProcess, subprocesses.size() < 2);
}

namespace {

// The name of the row `process` is grouped into. `contextOf()` gives the presentation context;
// it is asked only for rows that have no name of their own.
template <typename ContextOf>
std::string rowName(const ProcessDrain& process, ContextOf&& contextOf) {
    // Rows keyed "program:" or "process:" end in this branch, so neither their canonical name nor
    // the context is used. "application:" rows and rows without an accepted key go on below.
    if (const auto key = collectorGroupKey(process); key && !key->starts_with("application:")) {
        // Named as itself: a tool outside its application's unit is not that application.
        if (auto name = nonBlankTrimmed(process.displayName)) {
            return std::move(*name);
        }
        return processDisplayName(process);
    }
    // A stored canonical name needs no context (groupName's first choice).
    if (auto name = nonBlankTrimmed(process.canonicalName)) {
        return std::move(*name);
    }
    // The one place where contextOf() is called, which lets groupVisibleProcessesOverWindow put
    // off building its context.
    return groupName(process, contextOf());
}

// `contextOf()` gives the presentation context; it is asked only for rows that have no name of
// their own.
template <typename ContextOf>
VisibleProcessGroupingResult groupVisible(const DrainSnapshot& snapshot, ContextOf&& contextOf,
                                          const StringMap<double>& groupedWhByIdentity) {
    // Ordered by name, so that rows of equal power come out the same on every run.
    std::map<GroupIdentity, Group> groups;
    for (const auto& process : snapshot.processes) {
        GroupIdentity identity;
        if (const auto key = collectorGroupKey(process)) {
            identity.key = std::string(*key);
        }
        identity.name = rowName(process, contextOf);
        Group& group = groups[std::move(identity)];
        // The address of the snapshot's own element is kept, so the loop has to go by reference; a
        // copy would leave the pointer dangling.
        group.members.push_back(&process);
        group.drainW += process.drainW;
        group.energyShare += process.energyShare;
        group.sourceFlags.insert(process.sourceFlags.begin(), process.sourceFlags.end());
    }

    VisibleProcessGroupingResult result;
    result.processes.reserve(groups.size());
    for (auto& [identity, group] : groups) {
        const std::string& name = identity.name;
        ProcessDrain summary;
        // Derived from name and key, so a group of several members keeps its pid from one snapshot
        // to the next, and groups of one name under different keys normally get different pids.
        summary.pid = stableSyntheticPID(visibleRowIdentity(name, identity.key));
        summary.name = name;
        summary.displayName = name;
        summary.canonicalName = name;
        summary.drainW = group.drainW;
        summary.energyShare = group.energyShare;
        summary.sourceFlags.assign(group.sourceFlags.begin(), group.sourceFlags.end());

        const auto best =
            bestMemberIndex(name, group.members.size(), [&](std::size_t i) -> const ProcessDrain& {
                return *group.members[i];
            });
        const ProcessDrain& source = best ? *group.members[*best] : summary;
        ProcessDrain row = representativeFrom(source, name, summary, group.members.size() < 2);
        std::vector<ProcessDrain> others;
        // A group is created only when a member is about to be added, so it is never empty here
        // and the subtraction cannot wrap.
        others.reserve(group.members.size() - 1);
        for (const ProcessDrain* member : group.members) {
            // The chosen member is left out because representativeByID holds it. Three members
            // with distinct ids leave two here, and a lone member leaves an empty list.
            if (!member->hasSameID(source)) {
                others.push_back(*member);
            }
        }
        const auto wh = groupedWhByIdentity.find(visibleRowIdentity(name, identity.key));
        // Taken before `row` is moved into the result below. It is the id of the finished row, not
        // of the source, as the two differ once the row has a synthetic pid.
        const std::string rowID = row.id();
        result.processWhByID.insert_or_assign(rowID,
                                              wh == groupedWhByIdentity.end() ? 0.0 : wh->second);
        result.subprocessesByID.insert_or_assign(rowID, std::move(others));
        result.representativeByID.insert_or_assign(rowID, source);
        result.processes.push_back(std::move(row));
    }
    // The rows arrive in name order, and a stable sort keeps that order among rows of equal power.
    std::stable_sort(result.processes.begin(), result.processes.end(), higherDrain);
    return result;
}

} // namespace

VisibleProcessGroupingResult
groupVisibleProcesses(const DrainSnapshot& snapshot,
                      const ProcessPresentationContext& presentationContext,
                      const StringMap<double>& groupedWhByIdentity) {
    return groupVisible(
        snapshot, [&]() -> const ProcessPresentationContext& { return presentationContext; },
        groupedWhByIdentity);
}

VisibleProcessGroupingResult
groupVisibleProcessesOverWindow(const DrainSnapshot& snapshot,
                                std::span<const DrainSnapshot> namingWindow,
                                const StringMap<double>& groupedWhByIdentity) {
    // Annotated rows carry their names, so the context is rarely needed at all.
    std::optional<ProcessPresentationContext> context;
    return groupVisible(
        snapshot,
        [&]() -> const ProcessPresentationContext& {
            // Built on the first request and then reused for the rest of the call. The reference
            // handed out stays valid because `context` outlives groupVisible.
            if (!context) {
                context = makeLatestOnlyPresentationContext(namingWindow);
            }
            return *context;
        },
        groupedWhByIdentity);
}

std::string visibleRowName(const ProcessDrain& process,
                           const ProcessPresentationContext& presentationContext) {
    return rowName(process,
                   [&]() -> const ProcessPresentationContext& { return presentationContext; });
}

std::string visibleRowIdentity(const ProcessDrain& process,
                               const ProcessPresentationContext& presentationContext) {
    // Uses the same name and key rules as groupVisible, so the string equals the one under which
    // that function looks up a row's energy.
    return visibleRowIdentity(visibleRowName(process, presentationContext),
                              collectorGroupKey(process));
}

// Works from a finished row without a context, because representativeFrom stored the group name as
// the canonical name and kept the source's key.
std::string groupedRowIdentity(const ProcessDrain& row) {
    const auto name = nonBlankTrimmed(row.canonicalName);
    return visibleRowIdentity(name ? *name : processDisplayName(row), collectorGroupKey(row));
}

StringMap<double> processWattsByRowIdentity(const DrainSnapshot& snapshot,
                                            const ProcessPresentationContext& presentationContext) {
    StringMap<double> watts;
    for (const auto& process : snapshot.processes) {
        watts[visibleRowIdentity(process, presentationContext)] += process.drainW;
    }
    return watts;
}

// Sums by name alone, aliases included. Two "Editor" rows of 2 W and 3 W under different keys
// become one entry of 5 W here, but stay two entries in processWattsByRowIdentity.
StringMap<double> processWattsByDisplayName(const DrainSnapshot& snapshot,
                                            const ProcessPresentationContext& presentationContext) {
    StringMap<double> watts;
    for (const auto& process : snapshot.processes) {
        watts[presentationName(process, presentationContext)] += process.drainW;
    }
    return watts;
}

} // namespace voltaro::ProcessAttributionPresentationService
