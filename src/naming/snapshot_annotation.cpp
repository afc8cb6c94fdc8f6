// Snapshot annotation: display name, canonical name and group key on every row.

#include <unordered_map>

#include "naming/name_text.h"
#include "naming/naming_rules.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/process_display.h"

namespace voltaro::ProcessAttributionPresentationService {
namespace {

template <typename Map, typename Key>
std::optional<std::string_view> lookup(const Map& map, const Key& key) {
    const auto it = map.find(key);
    if (it == map.end()) {
        return std::nullopt;
    }
    return std::string_view(it->second);
}

std::string lowercasedTrimmed(std::string_view s) {
    return nametext::lowercased(nametext::trimmedView(s));
}

// The key under which a row's energy is summed across snapshots.
std::string processGroupKeySource(const ProcessDrain& process, std::string_view canonicalName) {
    if (nametext::isAbsolute(process.name)) {
        if (auto bundle = processAppBundlePath(process)) {
            if (process.bundleID && !nametext::isBlank(*process.bundleID)) {
                return "bundle:" + lowercasedTrimmed(*process.bundleID);
            }
            return "app:" + lowercasedTrimmed(*bundle);
        }
        return "exec:" + lowercasedTrimmed(process.name);
    }
    const auto canonical = nametext::trimmedView(canonicalName);
    if (!canonical.empty()) {
        return "name:" + nametext::lowercased(canonical);
    }
    return "raw:" + lowercasedTrimmed(process.name);
}

// Walks the window's latest rows by pid for the application that started a tool or service.
class HostFinder {
public:
    explicit HostFinder(const ProcessPresentationContext& context) : context_(context) {}

    const ProcessDrain* hostApplicationProcess(const ProcessDrain& process) {
        if (naming_detail::isThirdPartyApplication(process)) {
            return nullptr;
        }
        return naming_detail::walkToHost<ProcessDrain>(
            process.pid, process.parentPID,
            [&](std::int64_t pid) -> const ProcessDrain* {
                const auto it = context_.latestProcessByPID.find(pid);
                return it == context_.latestProcessByPID.end() ? nullptr : &it->second;
            },
            [](const ProcessDrain& ancestor) { return ancestor.parentPID; },
            [&](const ProcessDrain& ancestor) { return isApplication(ancestor); });
    }

private:
    // Ancestors recur across the rows of a snapshot; judge each once.
    bool isApplication(const ProcessDrain& ancestor) {
        const auto [it, inserted] = verdicts_.try_emplace(&ancestor, false);
        if (inserted) {
            it->second = naming_detail::isThirdPartyApplication(ancestor);
        }
        return it->second;
    }

    const ProcessPresentationContext& context_;
    std::unordered_map<const ProcessDrain*, bool> verdicts_;
};

// Sets the three derived fields of a row copied from the snapshot.
void annotateProcess(ProcessDrain& process, const ProcessPresentationContext& context,
                     HostFinder& hosts) {
    const ProcessIdentityView identity{process.pid, process.name};
    const std::string id = process.id();

    std::string displayName;
    if (auto name = lookup(context.displayNameByIdentity, identity)) {
        displayName = *name;
    } else if (auto byID = lookup(context.displayNameByProcessID, std::string_view(id))) {
        displayName = *byID;
    } else if (auto stored = naming_detail::storedName(process.displayName)) {
        displayName = *stored;
    } else {
        displayName = processDisplayName(process);
    }

    std::string canonicalName;
    if (auto name = lookup(context.canonicalNameByIdentity, identity)) {
        canonicalName = *name;
    } else if (auto byID = lookup(context.canonicalNameByProcessID, std::string_view(id))) {
        canonicalName = *byID;
    } else if (auto stored = naming_detail::storedName(process.canonicalName)) {
        canonicalName = *stored;
    } else {
        canonicalName = displayName;
    }

    std::string groupKey;
    if (auto stored = naming_detail::storedName(process.processGroupKey)) {
        groupKey = *stored;
    } else {
        // A tool started by an application is summed under the application's key.
        const ProcessDrain* host = hosts.hostApplicationProcess(process);
        groupKey = processGroupKeySource(host != nullptr ? *host : process, canonicalName);
    }

    process.displayName = std::move(displayName);
    process.canonicalName = std::move(canonicalName);
    process.processGroupKey = std::move(groupKey);
}

} // namespace

DrainSnapshot annotateSnapshot(const DrainSnapshot& snapshot,
                               std::span<const DrainSnapshot> recentSnapshots,
                               std::stop_token stopToken) {
    const auto window =
        recentSnapshots.empty() ? std::span<const DrainSnapshot>(&snapshot, 1) : recentSnapshots;
    return annotateSnapshot(snapshot, makePresentationContext(window, std::move(stopToken)));
}

DrainSnapshot annotateSnapshot(const DrainSnapshot& snapshot,
                               const ProcessPresentationContext& presentationContext) {
    HostFinder hosts(presentationContext);
    DrainSnapshot annotated = snapshot;
    for (auto& process : annotated.processes) {
        annotateProcess(process, presentationContext, hosts);
    }
    return annotated;
}

} // namespace voltaro::ProcessAttributionPresentationService
