/*
 * Derives from a process row what the naming rules compare: its display name, lower-case leaf,
 * score and whether it is a third-party application. CacheNamingPolicy keeps these facts by row
 * address and the chosen name by row id, so rows must stay in place and unchanged while a policy
 * uses them. uniqueLatestProcesses reduces a series of snapshots to one row per pid and name.
 */
#include "naming/naming_rules.h"

#include "naming/apple_process_detector.h"
#include "naming/name_text.h"
#include "naming/process_display.h"

namespace voltaro::naming_detail {

// A blank name falls back to `displayName`. Parentheses are stripped before any path split, so
// "(sd-pam)" gives "sd-pam", while "/usr/bin/foo/" gives "foo".
std::string executableLeaf(const ProcessDrain& process, std::string_view displayName) {
    const auto trimmed = nametext::trimmedView(process.name);
    if (trimmed.empty()) {
        return std::string(displayName);
    }
    if (!nametext::isAbsolute(trimmed) && nametext::isParenthesized(trimmed)) {
        return std::string(trimmed.substr(1, trimmed.size() - 2));
    }
    return std::string(nametext::lastPathComponent(trimmed));
}

bool isThirdPartyApplication(const ProcessDrain& process, std::string_view displayName) {
    if (nametext::isAbsolute(process.name)) {
        // The bundle, not the executable inside it, decides: a helper deep inside a system
        // bundle is still part of the system.
        if (auto bundle = topLevelAppBundlePath(process.name)) {
            // The bundle path stands in for the process name here, but a "com.apple." bundle
            // identifier still makes the row a system one.
            return !AppleProcessDetector::isAppleSystemProcess(*bundle, process.bundleID,
                                                               displayName);
        }
    }
    if (process.bundleID) {
        return !nametext::lowercased(*process.bundleID).starts_with("com.apple.");
    }
    // With neither a bundle path nor an identifier there is no evidence of an application, so a
    // plain daemon or command name ends here.
    return false;
}

bool isThirdPartyApplication(const ProcessDrain& process) {
    return isThirdPartyApplication(process, processDisplayName(process));
}

// The result views into `field` and is valid only while that string lives unchanged.
std::optional<std::string_view> storedName(const std::optional<std::string>& field) {
    if (!field) {
        return std::nullopt;
    }
    const auto trimmed = nametext::trimmedView(*field);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

RowFacts rowFacts(const ProcessDrain& process) {
    RowFacts facts;
    facts.id = process.id();
    facts.displayName = processDisplayName(process);
    // Needs `displayName` set first, as the leaf of a blank name is taken from it.
    facts.leafLowercased = nametext::lowercased(executableLeaf(process, facts.displayName));
    facts.score = processPresentationScore(process);
    facts.thirdPartyApplication = isThirdPartyApplication(process, facts.displayName);
    facts.aliasEligible = nametext::isAbsolute(process.name) &&
                          nametext::lowercased(process.name).find(".app/") != std::string::npos;
    return facts;
}

const RowFacts& CacheNamingPolicy::facts(const ProcessDrain& process) {
    auto it = facts_.find(&process);
    if (it == facts_.end()) {
        it = facts_.emplace(&process, rowFacts(process)).first;
    }
    return it->second;
}

// Finds the row with exactly this pid and climbs no parents itself; null when the pid is not in
// the map.
const ProcessDrain* CacheNamingPolicy::ancestor(std::int64_t pid) const {
    const auto it = processByPID_.find(pid);
    return it == processByPID_.end() ? nullptr : it->second;
}

std::string_view CacheNamingPolicy::displayName(const ProcessDrain& process) {
    const RowFacts& rowFacts = facts(process);
    // The first row seen with an id fixes the name for later rows sharing that id.
    auto it = cache_.find(rowFacts.id);
    if (it == cache_.end()) {
        it = cache_.emplace(rowFacts.id, rowFacts.displayName).first;
    }
    return it->second;
}

// The last occurrence in span order wins, so snapshots must run from oldest to newest. Pid 7 named
// "a" in two snapshots yields the second row; pid 7 reused as "b" yields another. The pointers
// lead into `snapshots`, which must outlive them.
std::vector<const ProcessDrain*> uniqueLatestProcesses(std::span<const DrainSnapshot> snapshots) {
    ProcessIdentityMap<const ProcessDrain*> latest;
    if (!snapshots.empty()) {
        latest.reserve(snapshots.back().processes.size());
    }
    for (const auto& snapshot : snapshots) {
        for (const auto& process : snapshot.processes) {
            const ProcessIdentityView key{process.pid, process.name};
            if (auto it = latest.find(key); it != latest.end()) {
                it->second = &process;
            } else {
                latest.emplace(ProcessIdentity{process.pid, process.name}, &process);
            }
        }
    }
    std::vector<const ProcessDrain*> rows;
    rows.reserve(latest.size());
    for (const auto& entry : latest) {
        rows.push_back(entry.second);
    }
    // Map order is arbitrary; sorting gives callers a repeatable one.
    std::sort(rows.begin(), rows.end(), byNameThenPID);
    return rows;
}

} // namespace voltaro::naming_detail
