// Unique process rows of a window: one row per group with its energy, average power and share.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "naming/name_text.h"
#include "naming/naming_rules.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/process_display.h"

namespace voltaro::ProcessAttributionPresentationService {
namespace {

using naming_detail::CacheNamingPolicy;
using naming_detail::PreferredNames;

// Energy has to exceed this strictly to earn a row. It is also the smallest divisor used for
// energy shares, which rules out a division by zero.
constexpr double kMinimumWh = 0.0001;

// Higher score; then more characters in the name (a full path over a bare name); then the
// lower pid.
bool isBetterRepresentative(const ProcessDrain& candidate, const ProcessDrain& current) {
    const int candidateScore = processPresentationScore(candidate);
    const int currentScore = processPresentationScore(current);
    if (candidateScore != currentScore) {
        return candidateScore > currentScore;
    }
    const auto candidateLength = nametext::characterCount(candidate.name);
    const auto currentLength = nametext::characterCount(current.name);
    if (candidateLength != currentLength) {
        return candidateLength > currentLength;
    }
    // Equal pids give false, so the current representative stays.
    return candidate.pid < current.pid;
}

// Descending; NaN sorts last.
bool higher(double a, double b) {
    // A bare a > b would make NaN equivalent to every number, which breaks the strict weak
    // ordering std::stable_sort requires.
    if (std::isnan(a)) {
        return false;
    }
    if (std::isnan(b)) {
        return true;
    }
    return a > b;
}

struct EnergyGroup {
    double wh = 0.0;
    std::vector<ProcessDrain> members;
    // Points at a row inside the snapshots, not into members, so it stays valid while members
    // grows and after members is moved away.
    const ProcessDrain* representative = nullptr;
};

// A row with the name of the group it was built for; the name is not derived from the row
// again, since the row no longer carries the pid and parent it was named by.
struct GroupedRow {
    std::string groupName;
    ProcessDrain row;
    // Sort key where energy figures exist; rows taken from the fallback snapshot leave it at 0.
    double wh = 0.0;
};

// Sums the canonical names of the snapshot's rows, named against `processByPID`.
class WindowNaming {
public:
    WindowNaming(const std::unordered_map<std::int64_t, const ProcessDrain*>& processByPID,
                 StringMap<std::string>& displayNameCache,
                 const StringMap<std::string>& aliasByExecutableLeaf)
        : policy_(processByPID, displayNameCache), aliases_(aliasByExecutableLeaf) {}

    // Has to run before canonicalName, which reads the preferred names gathered here; without it
    // they would still be empty.
    template <typename Rows> void prefer(const Rows& rows) {
        preferred_ = naming_detail::preferredDisplayNameByPID(policy_, rows, aliases_);
    }
    std::string canonicalName(const ProcessDrain& process) {
        return std::string(
            naming_detail::canonicalDisplayName(policy_, process, preferred_, aliases_));
    }

private:
    CacheNamingPolicy policy_;
    // Held by reference, so the caller's alias map has to outlive this object.
    const StringMap<std::string>& aliases_;
    PreferredNames preferred_;
};

// Turns summed energy per id into rows, largest first. If no id has both enough energy and a known
// row, the fallback snapshot's hidden rows are returned instead with their own drainW, ordered by
// whatever energy is recorded for them.
std::vector<HiddenDrain> hiddenRows(const StringMap<double>& hiddenWhByID,
                                    const StringMap<const HiddenDrain*>& hiddenByID,
                                    double sampleHours, const DrainSnapshot& fallbackSnapshot) {
    std::vector<std::pair<double, HiddenDrain>> rows;
    // Key order, so that equal figures keep the same order on every run.
    std::map<std::string_view, double> ordered(hiddenWhByID.begin(), hiddenWhByID.end());
    for (const auto& [id, wh] : ordered) {
        const auto hidden = hiddenByID.find(id);
        // Written as a negated comparison so that NaN is skipped too; wh <= kMinimumWh would let
        // it through.
        if (!(wh > kMinimumWh) || hidden == hiddenByID.end()) {
            continue;
        }
        HiddenDrain row = *hidden->second;
        // Average power over the sampled time: 0.5 Wh in 0.25 h gives 2 W. Without a sampled time
        // the row keeps the draw it was recorded with.
        row.drainW = sampleHours > 0 ? wh / sampleHours : hidden->second->drainW;
        rows.emplace_back(wh, std::move(row));
    }
    if (rows.empty()) {
        for (const auto& hidden : fallbackSnapshot.hidden) {
            const auto wh = hiddenWhByID.find(hidden.id());
            rows.emplace_back(wh == hiddenWhByID.end() ? 0.0 : wh->second, hidden);
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return higher(a.first, b.first); });
    std::vector<HiddenDrain> result;
    result.reserve(rows.size());
    for (auto& entry : rows) {
        result.push_back(std::move(entry.second));
    }
    return result;
}

} // namespace

// Indexes the snapshots' rows, prepares the naming from them, then groups by canonical name: from
// the energy figures if there are any, otherwise from the fallback snapshot. The last loop picks
// the visible row of each group and files its energy, source process and remaining members under
// that row's id. The indexes hold pointers into the snapshots, which therefore must not change
// during the call.
UniqueProcessesResult makeUniqueProcesses(std::span<const DrainSnapshot> snapshots,
                                          const StringMap<double>& processWhByID,
                                          const StringMap<double>& hiddenWhByID, double sampleHours,
                                          const DrainSnapshot& fallbackSnapshot,
                                          const ProcessPresentationContext* presentationContext) {
    StringMap<const ProcessDrain*> processByID;
    std::unordered_map<std::int64_t, const ProcessDrain*> processByPID;
    StringMap<const HiddenDrain*> hiddenByID;
    for (const auto& snapshot : snapshots) {
        for (const auto& process : snapshot.processes) {
            // Later snapshots overwrite earlier ones, so with the oldest first each id and pid
            // ends at its newest row.
            processByID.insert_or_assign(process.id(), &process);
            processByPID.insert_or_assign(process.pid, &process);
        }
        for (const auto& hidden : snapshot.hidden) {
            hiddenByID.insert_or_assign(hidden.id(), &hidden);
        }
    }

    StringMap<std::string> displayNameCache;
    StringMap<std::string> aliases;
    if (presentationContext != nullptr) {
        // Copied because the naming takes its cache by non-const reference, while the context is
        // const.
        displayNameCache = presentationContext->displayNameByProcessID;
        aliases = presentationContext->aliasByExecutableLeaf;
    } else {
        aliases = buildExecutableAliasMap(snapshots, displayNameCache);
    }
    std::vector<const ProcessDrain*> indexed;
    indexed.reserve(processByID.size());
    for (const auto& entry : processByID) {
        indexed.push_back(entry.second);
    }
    // Sorted so that the preferred names do not depend on the iteration order of processByID.
    std::sort(indexed.begin(), indexed.end(), naming_detail::byNameThenPID);
    WindowNaming naming(processByPID, displayNameCache, aliases);
    naming.prefer(indexed);

    // Ordered by group name, as are the group maps below, so the stable sorts leave groups with
    // equal figures in name order.
    std::map<std::string, std::vector<ProcessDrain>, std::less<>> membersByGroup;
    std::map<std::string, double, std::less<>> whByGroup;
    std::vector<GroupedRow> rows;

    // Only an empty map selects the snapshot path; a filled map without a usable entry stays in
    // this branch and is handled after the sort.
    if (!processWhByID.empty()) {
        std::vector<std::pair<const ProcessDrain*, double>> entries;
        for (const auto& [id, wh] : processWhByID) {
            const auto process = processByID.find(id);
            // Energy whose id has no row in the window is dropped here, so it does not count
            // towards the total behind the shares either.
            if (wh > kMinimumWh && process != processByID.end()) {
                entries.emplace_back(process->second, wh);
            }
        }
        // A fixed order matters beyond the member lists: floating-point sums can differ in their
        // last digits when added in another order.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return naming_detail::byNameThenPID(a.first, b.first);
        });
        std::map<std::string, EnergyGroup, std::less<>> groups;
        for (const auto& [process, wh] : entries) {
            EnergyGroup& group = groups[naming.canonicalName(*process)];
            group.wh += wh;
            group.members.push_back(*process);
            if (group.representative == nullptr ||
                isBetterRepresentative(*process, *group.representative)) {
                group.representative = process;
            }
        }
        double total = 0.0;
        for (const auto& [name, group] : groups) {
            total += group.wh;
        }
        // Groups of 3 Wh and 1 Wh make a total of 4 and get shares of 0.75 and 0.25.
        const double denominator = total > kMinimumWh ? total : kMinimumWh;
        for (auto& [name, group] : groups) {
            if (!(group.wh > kMinimumWh) || group.representative == nullptr) {
                continue;
            }
            ProcessDrain row = *group.representative;
            // Computed from the group name alone, so the pid stays the same when another process
            // becomes the representative. The parent is cleared because it belonged to the real
            // process.
            row.pid = stableSyntheticPID(name);
            row.parentPID.reset();
            // The group's energy spread over the sampled time; without a sampled time this is the
            // representative's own draw, not the sum of the members.
            row.drainW = sampleHours > 0 ? group.wh / sampleHours : group.representative->drainW;
            row.energyShare = group.wh / denominator;
            whByGroup[name] = group.wh;
            rows.push_back(GroupedRow{name, std::move(row), group.wh});
            membersByGroup[name] = std::move(group.members);
        }
        std::stable_sort(rows.begin(), rows.end(), [](const GroupedRow& a, const GroupedRow& b) {
            return higher(a.wh, b.wh);
        });
        if (rows.empty()) {
            // No figure worth showing: the fallback snapshot's rows as they are, named afresh.
            for (const auto& process : fallbackSnapshot.processes) {
                // These rows are not merged and get no entry in membersByGroup or whByGroup, so
                // the last loop passes them through with their real pid, 0 Wh and no subprocesses.
                rows.push_back(GroupedRow{naming.canonicalName(process), process, 0.0});
            }
            std::stable_sort(rows.begin(), rows.end(),
                             [](const GroupedRow& a, const GroupedRow& b) {
                                 return higher(a.row.drainW, b.row.drainW);
                             });
        }
    } else {
        struct SnapshotGroup {
            ProcessDrain row;
        };
        std::map<std::string, SnapshotGroup, std::less<>> groups;
        for (const auto& process : fallbackSnapshot.processes) {
            const std::string name = naming.canonicalName(process);
            membersByGroup[name].push_back(process);
            const auto [it, inserted] = groups.try_emplace(name);
            SnapshotGroup& group = it->second;
            if (inserted) {
                group.row = process;
            } else {
                // The sums are taken before group.row may be replaced by a better representative,
                // then written back: 2 W and 3 W give 5 W whichever row is kept.
                const double drainW = group.row.drainW + process.drainW;
                const double energyShare = group.row.energyShare + process.energyShare;
                // The set drops flags that both rows carry and leaves the merged list sorted.
                std::set<std::string> flags(group.row.sourceFlags.begin(),
                                            group.row.sourceFlags.end());
                flags.insert(process.sourceFlags.begin(), process.sourceFlags.end());
                if (isBetterRepresentative(process, group.row)) {
                    group.row = process;
                }
                group.row.drainW = drainW;
                group.row.energyShare = energyShare;
                group.row.sourceFlags.assign(flags.begin(), flags.end());
            }
            // Repeated for each member, since taking over a better representative brings back its
            // real pid and parent.
            group.row.pid = stableSyntheticPID(name);
            group.row.parentPID.reset();
        }
        for (auto& [name, group] : groups) {
            rows.push_back(GroupedRow{name, std::move(group.row), 0.0});
        }
        std::stable_sort(rows.begin(), rows.end(), [](const GroupedRow& a, const GroupedRow& b) {
            return higher(a.row.drainW, b.row.drainW);
        });
        const double hours = sampleHours > 0 ? sampleHours : 0.0;
        for (const auto& grouped : rows) {
            // 12 W over 0.5 h counts as 6 Wh. Without a sampled time the result is 0, and the
            // check below also turns negative or NaN values into 0.
            const double wh = grouped.row.drainW * hours;
            whByGroup[grouped.groupName] = wh > 0 ? wh : 0.0;
        }
    }

    UniqueProcessesResult result;
    result.processes.reserve(rows.size());
    for (const auto& grouped : rows) {
        const auto members = membersByGroup.find(grouped.groupName);
        ProcessDrain finalRow;
        ProcessDrain source;
        if (members != membersByGroup.end() && !members->second.empty()) {
            // The source is the process the row is drawn from, while finalRow is what is shown;
            // both are chosen from the same members.
            source =
                bestVisibleRepresentativeSource(grouped.groupName, grouped.row, members->second);
            finalRow = visibleRepresentative(grouped.groupName, grouped.row, members->second);
        } else {
            finalRow = grouped.row;
            source = finalRow;
        }
        // Taken from the finished row, so the result maps share the key of the row in
        // result.processes, and read before that row is moved away.
        const std::string rowID = finalRow.id();
        const auto wh = whByGroup.find(grouped.groupName);
        result.processWhByID.insert_or_assign(rowID, wh == whByGroup.end() ? 0.0 : wh->second);
        std::vector<ProcessDrain> others;
        if (members != membersByGroup.end()) {
            for (const auto& member : members->second) {
                // Leaves the source out of the subprocess list, as it is already given by
                // representativeByID.
                if (!member.hasSameID(source)) {
                    others.push_back(member);
                }
            }
        }
        result.subprocessesByID.insert_or_assign(rowID, std::move(others));
        result.representativeByID.insert_or_assign(rowID, std::move(source));
        result.processes.push_back(std::move(finalRow));
    }
    result.hidden = hiddenRows(hiddenWhByID, hiddenByID, sampleHours, fallbackSnapshot);
    return result;
}

// Adds up the recorded draw of one snapshot by canonical name, with no minimum. The cache belongs
// to the caller, so whatever the naming stores in it outlasts the call.
StringMap<double> processWattsByDisplayName(const DrainSnapshot& snapshot,
                                            const StringMap<std::string>& aliasByExecutableLeaf,
                                            StringMap<std::string>& displayNameCache) {
    std::unordered_map<std::int64_t, const ProcessDrain*> processByPID;
    std::vector<const ProcessDrain*> rows;
    rows.reserve(snapshot.processes.size());
    for (const auto& process : snapshot.processes) {
        // Filled for the whole snapshot before any naming, so a parent listed after its child can
        // still be found.
        processByPID.insert_or_assign(process.pid, &process);
        rows.push_back(&process);
    }
    WindowNaming naming(processByPID, displayNameCache, aliasByExecutableLeaf);
    naming.prefer(rows);
    StringMap<double> watts;
    for (const auto& process : snapshot.processes) {
        // A new name starts at 0, so rows of 2 W and 3 W under one name end at 5 W.
        watts[naming.canonicalName(process)] += process.drainW;
    }
    return watts;
}

} // namespace voltaro::ProcessAttributionPresentationService
