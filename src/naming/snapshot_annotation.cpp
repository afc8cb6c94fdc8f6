// Snapshot annotation: display name, canonical name and group key on every row.

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "naming/name_text.h"
#include "naming/naming_rules.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/process_display.h"

namespace voltaro::ProcessAttributionPresentationService {
namespace {

using naming_detail::RowFacts;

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

// --- The newest snapshot of a window, named without the window's context. ---
//
// The full context of a window names the rows of its newest snapshot from that snapshot alone,
// except for two things the older snapshots add: the executable-leaf aliases (which only rows
// inside application bundles give) and the latest row of each pid (where a host walk looks up
// ancestors). So the newest snapshot is named here from its rows and those two, without copying
// every row of the window into maps each cycle; a kept window finds the two once per snapshot.

// Whether the naming rules let the row give a leaf alias, without lower-casing the whole name.
bool mayGiveAlias(const ProcessDrain& process) {
    if (!nametext::isAbsolute(process.name)) {
        return false;
    }
    if (!nametext::isAscii(process.name)) {
        return nametext::lowercased(process.name).find(".app/") != std::string::npos;
    }
    constexpr std::string_view marker = ".app/";
    const std::string_view name = process.name;
    for (std::size_t at = name.find('.');
         at != std::string_view::npos && at + marker.size() <= name.size();
         at = name.find('.', at + 1)) {
        if (nametext::equalsCaseInsensitive(name.substr(at, marker.size()), marker)) {
            return true;
        }
    }
    return false;
}

bool sameIdentity(const ProcessDrain& a, const ProcessDrain& b) {
    return a.pid == b.pid && a.name == b.name;
}

// Lower-cased leaf -> alias and its score, as appending the snapshots one by one leaves them: a
// leaf changes hands only to a strictly better score, and takes the display name of the last row
// of the giving process in that snapshot.
struct WindowAliases {
    StringMap<std::string> aliasByLeaf;
    StringMap<int> scoreByLeaf;
};

// The rows of a snapshot that may give a leaf alias, in order.
std::vector<std::uint32_t> aliasRowsOf(const DrainSnapshot& snapshot) {
    std::vector<std::uint32_t> rows;
    for (std::size_t i = 0; i < snapshot.processes.size(); ++i) {
        if (mayGiveAlias(snapshot.processes[i])) {
            rows.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return rows;
}

// `aliasRows(i)` gives the rows of the i-th snapshot of the window that may give an alias.
template <typename AliasRows>
WindowAliases windowAliases(std::span<const DrainSnapshot> window, AliasRows&& aliasRows) {
    WindowAliases aliases;
    for (std::size_t s = 0; s < window.size(); ++s) {
        const auto& processes = window[s].processes;
        const std::span<const std::uint32_t> candidates = aliasRows(s);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const ProcessDrain& candidate = processes[candidates[i]];
            // The leaf and score of the row's facts: an absolute name is its own trimmed text,
            // so its leaf is its last path component.
            const std::string leaf = nametext::lowercased(
                nametext::lastPathComponent(nametext::trimmedView(candidate.name)));
            if (leaf.empty()) {
                continue;
            }
            const int rowScore = processPresentationScore(candidate);
            const auto score = aliases.scoreByLeaf.find(leaf);
            if (score != aliases.scoreByLeaf.end() && score->second >= rowScore) {
                continue;
            }
            // Rows of one process share its name, so its later rows are candidates too.
            const ProcessDrain* last = &candidate;
            for (std::size_t j = i + 1; j < candidates.size(); ++j) {
                if (sameIdentity(processes[candidates[j]], *last)) {
                    last = &processes[candidates[j]];
                }
            }
            aliases.scoreByLeaf.insert_or_assign(leaf, rowScore);
            aliases.aliasByLeaf.insert_or_assign(leaf, processDisplayName(*last));
        }
    }
    return aliases;
}

struct NewestRow {
    const ProcessDrain* process = nullptr;
    RowFacts facts;
    // The last row of the same process in the snapshot: its names are the process's names.
    std::size_t lastOfIdentity = 0;
    std::string canonicalName;
};

class NewestNamingPolicy {
public:
    using Unit = NewestRow;

    NewestNamingPolicy(const std::vector<NewestRow>& rows,
                       const naming_detail::PidTable<std::size_t>& rowByPID)
        : rows_(rows), rowByPID_(rowByPID) {}

    const ProcessDrain& row(const NewestRow& unit) const { return *unit.process; }
    const RowFacts& facts(const NewestRow& unit) const { return unit.facts; }
    const NewestRow* ancestor(std::int64_t pid) const {
        const std::size_t* index = rowByPID_.find(pid);
        return index == nullptr ? nullptr : &rows_[*index];
    }
    std::string_view displayName(const NewestRow& unit) const {
        return rows_[unit.lastOfIdentity].facts.displayName;
    }
    std::optional<std::string_view> storedCanonicalName(const NewestRow& unit) const {
        return naming_detail::storedName(unit.process->canonicalName);
    }

private:
    const std::vector<NewestRow>& rows_;
    const naming_detail::PidTable<std::size_t>& rowByPID_;
};

// The latest row of each pid over the window, filled on the first host walk that needs it.
class WindowAncestors {
public:
    explicit WindowAncestors(std::span<const DrainSnapshot> window) : window_(window) {}

    const ProcessDrain* find(std::int64_t pid) {
        if (!filled_) {
            std::size_t rows = 0;
            for (const auto& snapshot : window_) {
                rows += snapshot.processes.size();
            }
            byPID_.reset(std::min(rows, window_.back().processes.size() * 2));
            for (const auto& snapshot : window_) {
                for (const auto& process : snapshot.processes) {
                    byPID_.insertOrAssign(process.pid, &process);
                }
            }
            filled_ = true;
        }
        const ProcessDrain* const* found = byPID_.find(pid);
        return found == nullptr ? nullptr : *found;
    }

private:
    std::span<const DrainSnapshot> window_;
    naming_detail::PidTable<const ProcessDrain*> byPID_;
    bool filled_ = false;
};

// `latestRowOf(pid)` gives the latest row of the pid over the window, or null.
template <typename LatestRowOf>
DrainSnapshot annotateNewestOfWindow(const DrainSnapshot& newest, const WindowAliases& aliases,
                                     LatestRowOf&& latestRowOf) {
    std::vector<NewestRow> rows(newest.processes.size());
    naming_detail::PidTable<std::size_t> rowByPID;
    rowByPID.reset(rows.size());
    bool everyRowHasStoredCanonicalName = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ProcessDrain& process = newest.processes[i];
        rows[i].process = &process;
        rows[i].facts = naming_detail::rowFacts(process);
        rows[i].lastOfIdentity = i;
        rowByPID.insertOrAssign(process.pid, i);
        everyRowHasStoredCanonicalName =
            everyRowHasStoredCanonicalName && naming_detail::storedName(process.canonicalName);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t lastOfPID = *rowByPID.find(rows[i].process->pid);
        if (sameIdentity(*rows[lastOfPID].process, *rows[i].process)) {
            rows[i].lastOfIdentity = lastOfPID;
            continue;
        }
        // A pid with rows of several names: rare, so searched for.
        for (std::size_t j = lastOfPID; j > i; --j) {
            if (sameIdentity(*rows[j].process, *rows[i].process)) {
                rows[i].lastOfIdentity = j;
                break;
            }
        }
    }

    NewestNamingPolicy policy(rows, rowByPID);
    naming_detail::PreferredNames preferred;
    preferred.reset(rows.size());
    if (!everyRowHasStoredCanonicalName) {
        for (const auto& row : rows) {
            naming_detail::notePreferredDisplayName(policy, row, aliases.aliasByLeaf, preferred);
        }
    }
    for (auto& row : rows) {
        row.canonicalName = std::string(
            naming_detail::canonicalDisplayName(policy, row, preferred, aliases.aliasByLeaf));
    }

    std::unordered_map<const ProcessDrain*, bool> verdicts;
    auto isApplication = [&](const ProcessDrain& ancestor) {
        const auto [it, inserted] = verdicts.try_emplace(&ancestor, false);
        if (inserted) {
            it->second = naming_detail::isThirdPartyApplication(ancestor);
        }
        return it->second;
    };

    DrainSnapshot annotated = newest;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ProcessDrain& process = annotated.processes[i];
        const NewestRow& names = rows[rows[i].lastOfIdentity];
        std::string groupKey;
        if (auto stored = naming_detail::storedName(process.processGroupKey)) {
            groupKey = *stored;
        } else {
            const ProcessDrain* host = nullptr;
            if (!naming_detail::isThirdPartyApplication(process)) {
                host = naming_detail::walkToHost<ProcessDrain>(
                    process.pid, process.parentPID,
                    [&](std::int64_t pid) -> const ProcessDrain* { return latestRowOf(pid); },
                    [](const ProcessDrain& ancestor) { return ancestor.parentPID; }, isApplication);
            }
            groupKey =
                processGroupKeySource(host != nullptr ? *host : process, names.canonicalName);
        }
        process.displayName = names.facts.displayName;
        process.canonicalName = names.canonicalName;
        process.processGroupKey = std::move(groupKey);
    }
    return annotated;
}

} // namespace

DrainSnapshot annotateSnapshot(const DrainSnapshot& snapshot,
                               std::span<const DrainSnapshot> recentSnapshots,
                               std::stop_token stopToken) {
    const auto window =
        recentSnapshots.empty() ? std::span<const DrainSnapshot>(&snapshot, 1) : recentSnapshots;
    if (&window.back() == &snapshot && !stopToken.stop_possible()) {
        std::vector<std::uint32_t> rows;
        const WindowAliases aliases = windowAliases(window, [&](std::size_t i) {
            rows = aliasRowsOf(window[i]);
            return std::span<const std::uint32_t>(rows);
        });
        WindowAncestors ancestors(window);
        return annotateNewestOfWindow(snapshot, aliases,
                                      [&](std::int64_t pid) { return ancestors.find(pid); });
    }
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

PresentationWindow::PresentationWindow(std::size_t limit)
    : limit_(std::max<std::size_t>(limit, 1)) {}

DrainSnapshot PresentationWindow::append(DrainSnapshot snapshot) {
    while (snapshots_.size() >= limit_) {
        dropOldest();
    }
    const std::uint64_t sequence = dropped_ + snapshots_.size();
    for (std::size_t i = 0; i < snapshot.processes.size(); ++i) {
        latestRowByPID_.insert_or_assign(snapshot.processes[i].pid,
                                         RowAt{sequence, static_cast<std::uint32_t>(i)});
    }
    aliasRows_.push_back(aliasRowsOf(snapshot));
    snapshots_.push_back(std::move(snapshot));

    const WindowAliases aliases = windowAliases(
        snapshots_, [&](std::size_t i) { return std::span<const std::uint32_t>(aliasRows_[i]); });
    return annotateNewestOfWindow(snapshots_.back(), aliases,
                                  [&](std::int64_t pid) { return latestRowOf(pid); });
}

void PresentationWindow::dropOldest() {
    // A pid whose latest row is in the oldest snapshot has no row left in the window.
    for (const auto& process : snapshots_.front().processes) {
        const auto it = latestRowByPID_.find(process.pid);
        if (it != latestRowByPID_.end() && it->second.snapshot == dropped_) {
            latestRowByPID_.erase(it);
        }
    }
    snapshots_.erase(snapshots_.begin());
    aliasRows_.erase(aliasRows_.begin());
    ++dropped_;
}

const ProcessDrain* PresentationWindow::latestRowOf(std::int64_t pid) const {
    const auto it = latestRowByPID_.find(pid);
    if (it == latestRowByPID_.end()) {
        return nullptr;
    }
    return &snapshots_[it->second.snapshot - dropped_].processes[it->second.row];
}

} // namespace voltaro::ProcessAttributionPresentationService
