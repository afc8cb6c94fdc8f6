/*
 * Turns a row into the ordered pids a terminate request acts on, and into a text for noticing that
 * the row's processes have changed. Subprocesses are filtered to real pids, given a six-part
 * priority, sorted and stripped of duplicates; the row's own pid is used only when no subprocess
 * qualifies. The overload with a representative adds it to the members and follows the same path.
 */
#include "naming/process_termination_target_resolver.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "naming/name_text.h"
#include "naming/process_display.h"

namespace voltaro::ProcessTerminationTargetResolver {
namespace {

using Priority = std::array<int, 6>;

// Only ids a signal can reach: pid 0 and below address process groups, and a pid beyond 32 bits
// does not exist.
bool isRealPID(std::int64_t pid) {
    // The upper bound also makes the later casts to 32 bits lossless.
    return pid >= 1 && pid <= std::numeric_limits<std::int32_t>::max();
}

// Scores the executables under the outermost bundle's own Contents/MacOS. For a helper in
// "/Apps/A.app/Contents/Helpers/B.app/Contents/MacOS/B" the bundle is A.app, so it scores 0.
int directAppExecutableScore(const ProcessDrain& candidate) {
    const auto bundle = processAppBundlePath(candidate);
    if (!bundle) {
        return 0;
    }
    return candidate.name.starts_with(*bundle + "/Contents/MacOS/") ? 1 : 0;
}

int hasBundleIDScore(const ProcessDrain& candidate) {
    return candidate.bundleID && !nametext::isBlank(*candidate.bundleID) ? 1 : 0;
}

// The array compares from left to right, so its order is the order of importance: {1,0,0,0,0,0}
// ranks above {0,1,1,1,1,34}.
Priority terminationPriority(const ProcessDrain& candidate, const ProcessDrain& groupedProcess,
                             std::string_view groupedDisplayName,
                             const std::unordered_set<std::int64_t>& candidatePIDs) {
    const bool sameBundle =
        candidate.bundleID && groupedProcess.bundleID &&
        nametext::lowercased(*candidate.bundleID) == nametext::lowercased(*groupedProcess.bundleID);
    const bool sameName =
        nametext::equalsCaseInsensitive(processDisplayName(candidate), groupedDisplayName);
    // A candidate whose parent is not among the candidates heads its own process tree and is
    // preferred to its children.
    const bool root = !candidate.parentPID || !candidatePIDs.contains(*candidate.parentPID);
    return Priority{
        sameBundle ? 1 : 0,          sameName ? 1 : 0, directAppExecutableScore(candidate),
        hasBundleIDScore(candidate), root ? 1 : 0,     processPresentationScore(candidate),
    };
}

std::vector<std::int32_t>
prioritizedTerminationTargets(const ProcessDrain& groupedProcess,
                              std::span<const ProcessDrain* const> candidates) {
    // All pids are gathered before any ranking, since the root test of each candidate looks among
    // all the others.
    std::unordered_set<std::int64_t> candidatePIDs;
    for (const ProcessDrain* candidate : candidates) {
        candidatePIDs.insert(candidate->pid);
    }
    const std::string groupedDisplayName = processDisplayName(groupedProcess);
    struct Ranked {
        Priority priority;
        std::int64_t pid;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(candidates.size());
    for (const ProcessDrain* candidate : candidates) {
        ranked.push_back(Ranked{
            terminationPriority(*candidate, groupedProcess, groupedDisplayName, candidatePIDs),
            candidate->pid});
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.priority != b.priority) {
            return a.priority > b.priority;
        }
        // The lower pid breaks ties, so the result does not depend on the order of the input.
        return a.pid < b.pid;
    });
    std::vector<std::int32_t> targets;
    std::unordered_set<std::int64_t> emitted;
    for (const auto& entry : ranked) {
        // Since the list is already sorted, a pid that occurs twice keeps its best place.
        if (isRealPID(entry.pid) && emitted.insert(entry.pid).second) {
            targets.push_back(static_cast<std::int32_t>(entry.pid));
        }
    }
    return targets;
}

} // namespace

std::vector<std::int32_t> targetPIDs(const ProcessDrain& process,
                                     std::span<const ProcessDrain> subprocesses) {
    std::vector<const ProcessDrain*> candidates;
    for (const auto& subprocess : subprocesses) {
        if (isRealPID(subprocess.pid)) {
            candidates.push_back(&subprocess);
        }
    }
    // Once a member qualifies, the row's own pid is left out, even if it is real.
    if (!candidates.empty()) {
        return prioritizedTerminationTargets(process, candidates);
    }
    if (isRealPID(process.pid)) {
        return {static_cast<std::int32_t>(process.pid)};
    }
    return {};
}

std::vector<std::int32_t> targetPIDs(const ProcessDrain& process,
                                     const ProcessDrain& representative,
                                     std::span<const ProcessDrain> subprocesses) {
    std::vector<ProcessDrain> members;
    members.reserve(subprocesses.size() + 1);
    // Being first gives the representative no precedence, as the ranking decides. If the
    // subprocesses hold it too, its pid is still returned once.
    members.push_back(representative);
    members.insert(members.end(), subprocesses.begin(), subprocesses.end());
    return targetPIDs(process, members);
}

std::string shownProcessesIdentity(const ProcessDrain& process,
                                   std::span<const ProcessDrain> subprocesses) {
    std::vector<std::pair<std::int64_t, std::optional<std::uint64_t>>> shown;
    shown.reserve(subprocesses.size() + 1);
    shown.emplace_back(process.pid, process.startTimeTicks);
    for (const auto& subprocess : subprocesses) {
        shown.emplace_back(subprocess.pid, subprocess.startTimeTicks);
    }
    // Sorting by pid, then start, makes the text independent of member order; a missing start
    // sorts before a known one.
    std::sort(shown.begin(), shown.end());
    std::string identity = process.id();
    for (const auto& [pid, start] : shown) {
        identity += ' ';
        identity += std::to_string(pid);
        identity += '@';
        // A missing start is written as "?", so it differs from every known start. Pid 40 without
        // a start and pid 12 started at 500 add " 12@500 40@?" to the id.
        identity += start ? std::to_string(*start) : std::string("?");
    }
    return identity;
}

} // namespace voltaro::ProcessTerminationTargetResolver
