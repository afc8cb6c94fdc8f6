// Presentation contexts: the naming memory of a window of snapshots.

#include "naming/process_attribution_presentation_service.h"

#include <memory>
#include <utility>

#include "naming/name_text.h"
#include "naming/naming_rules.h"
#include "naming/process_display.h"

namespace voltaro::ProcessAttributionPresentationService {
namespace {

using naming_detail::PreferredNames;
using naming_detail::RowFacts;

// --- Seed variant: contexts built from the latest row per pid and per identity. ---

struct Seed {
    // Points at the value inside latestProcessByIdentity, so a seed is usable only while that map
    // still holds its rows.
    const ProcessDrain* process = nullptr;
    // Left empty when the seed is made and filled after the sort, which needs nothing but the
    // row's name and pid.
    RowFacts facts;
};

// Ancestors come from the latest row of each pid over the whole window, so a row can find its host
// even when the two were last seen in different snapshots.
class SeedNamingPolicy {
public:
    using Unit = Seed;

    // Keeps a reference to the index, not a copy, so the map must outlive the policy.
    explicit SeedNamingPolicy(const std::unordered_map<std::int64_t, const Seed*>& seedByPID)
        : seedByPID_(seedByPID) {}

    const ProcessDrain& row(const Seed& seed) const { return *seed.process; }
    const RowFacts& facts(const Seed& seed) const { return seed.facts; }
    // A null result ends the host walk, and the row is then named without a host.
    const Seed* ancestor(std::int64_t pid) const {
        const auto it = seedByPID_.find(pid);
        return it == seedByPID_.end() ? nullptr : it->second;
    }
    std::string_view displayName(const Seed& seed) const { return seed.facts.displayName; }
    // Ignores any canonical name the row carries, so canonicalDisplayName goes on to the host, the
    // preferred name, the alias and at last the display name.
    std::optional<std::string_view> storedCanonicalName(const Seed&) const { return std::nullopt; }

private:
    const std::unordered_map<std::int64_t, const Seed*>& seedByPID_;
};

// The steps build on one another: facts first, then aliases, which the preferred names read, then
// preferred names, which the canonical names read. Moving a step up would make it work from
// half-filled maps.
ProcessPresentationContext
makeContextFromLatest(std::unordered_map<std::int64_t, ProcessDrain> latestProcessByPID,
                      ProcessIdentityMap<ProcessDrain> latestProcessByIdentity) {
    std::vector<Seed> seeds;
    seeds.reserve(latestProcessByIdentity.size());
    for (const auto& [identity, process] : latestProcessByIdentity) {
        seeds.push_back(Seed{&process, {}});
    }
    // The identity map leaves the order open; it decides ties between equal scores, so fix it.
    std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) {
        // Seeds come from distinct (pid, name) identities, so no two compare equal and the order
        // is the same in each run.
        return naming_detail::byNameThenPID(a.process, b.process);
    });
    ProcessIdentityMap<const Seed*> seedByIdentity;
    seedByIdentity.reserve(seeds.size());
    // Addresses of seeds are taken here, after the sort. Sorting again or adding a seed later
    // would leave both indexes pointing at the wrong row or at freed memory.
    for (auto& seed : seeds) {
        seed.facts = naming_detail::rowFacts(*seed.process);
        seedByIdentity.emplace(ProcessIdentity{seed.process->pid, seed.process->name}, &seed);
    }
    std::unordered_map<std::int64_t, const Seed*> seedByPID;
    seedByPID.reserve(latestProcessByPID.size());
    for (const auto& [pid, process] : latestProcessByPID) {
        // The latest row of a pid is also the latest row of its own (pid, name), so the seed found
        // here stands for the same row and its facts need not be computed twice.
        const auto it = seedByIdentity.find(ProcessIdentityView{process.pid, process.name});
        if (it != seedByIdentity.end()) {
            seedByPID.emplace(pid, it->second);
        }
    }

    ProcessPresentationContext context;
    context.displayNameByIdentity.reserve(seeds.size());
    context.displayNameByProcessID.reserve(seeds.size());
    context.canonicalNameByIdentity.reserve(seeds.size());
    context.canonicalNameByProcessID.reserve(seeds.size());
    for (const auto& seed : seeds) {
        context.displayNameByIdentity.emplace(
            ProcessIdentity{seed.process->pid, seed.process->name}, seed.facts.displayName);
        // Should two seeds carry the same id, the later one in name order gives the name.
        context.displayNameByProcessID.insert_or_assign(seed.facts.id, seed.facts.displayName);
    }

    for (const auto& seed : seeds) {
        const auto& facts = seed.facts;
        if (!facts.aliasEligible || facts.leafLowercased.empty() || facts.displayName.empty()) {
            continue;
        }
        const auto score = context.aliasScoreByExecutableLeaf.find(facts.leafLowercased);
        // Only a strictly better score takes a leaf over. With seeds scoring 2, 2 and 5 for one
        // leaf, the first sets the alias, the second changes nothing and the third replaces it.
        if (score == context.aliasScoreByExecutableLeaf.end() || facts.score > score->second) {
            context.aliasScoreByExecutableLeaf.insert_or_assign(facts.leafLowercased, facts.score);
            context.aliasByExecutableLeaf.insert_or_assign(facts.leafLowercased, facts.displayName);
        }
    }

    SeedNamingPolicy policy(seedByPID);
    PreferredNames preferred;
    // Sized by pids rather than seeds, since seeds that share a pid share one entry. For 20 pids
    // the table needs at least 40 slots and doubles 16 to 32 to 64.
    preferred.reset(seedByPID.size());
    // A row's host is looked up among the names noted so far: a host that sorts earlier gives its
    // preferred name, one that sorts later gives its plain display name. The seed order therefore
    // affects the result.
    for (const auto& seed : seeds) {
        naming_detail::notePreferredDisplayName(policy, seed, context.aliasByExecutableLeaf,
                                                preferred);
    }
    // Needs a pass of its own: only now does the table hold the best-scored name of each pid,
    // including those whose rows sort last.
    for (const auto& seed : seeds) {
        // The result is a view into the facts, the aliases or the preferred names, so it is copied
        // before it goes into the maps.
        const std::string canonical(naming_detail::canonicalDisplayName(
            policy, seed, preferred, context.aliasByExecutableLeaf));
        context.canonicalNameByIdentity.emplace(
            ProcessIdentity{seed.process->pid, seed.process->name}, canonical);
        context.canonicalNameByProcessID.insert_or_assign(seed.facts.id, canonical);
    }

    // The moves come last because the seeds point into latestProcessByIdentity and both policy and
    // seeds are finished with by now.
    context.latestProcessByPID = std::move(latestProcessByPID);
    context.latestProcessByIdentity = std::move(latestProcessByIdentity);
    return context;
}

// --- Lookup variant: appending snapshot by snapshot. ---

// What the appending path keeps about one identity during one call: the facts of its latest row
// (recomputed only when a field they depend on changes) and its latest names. They are written
// into the context once, when the call ends, instead of at every one of the identity's rows.
struct IdentityEntry {
    // This and displayName are copies of the row's fields as they were when the facts were
    // computed. The identity fixes pid and name, so a difference in either copy is what marks the
    // facts as stale.
    std::optional<std::string> bundleID;
    std::optional<std::string> displayName;
    // Held by pointer so that replaced facts can move to the retired list without changing
    // address, which keeps the pointers in earlier rows valid.
    std::unique_ptr<RowFacts> facts;
    // Points into the caller's snapshots, and is copied into the context when the call ends.
    const ProcessDrain* latestRow = nullptr;
    // Stays empty until a row of the identity has been named, which a cancellation can prevent.
    std::optional<std::string> canonicalName;
};

// The facts here are those of this very row, while entry->facts are those of the identity's latest
// row. They differ when a snapshot repeats a pid and name with another bundle id or display name.
struct RowRef {
    const ProcessDrain* process = nullptr;
    const RowFacts* facts = nullptr;
    // Points into the entries map, which gains identities while rows are being collected, so the
    // map's elements must keep their addresses as it grows.
    IdentityEntry* entry = nullptr;
};

// Ancestors are sought in the current snapshot only, unlike the seed variant. The policy refers to
// the caller's rows and index, and so must be made after both are filled.
class LookupNamingPolicy {
public:
    using Unit = RowRef;

    LookupNamingPolicy(const std::vector<RowRef>& rows,
                       const naming_detail::PidTable<std::size_t>& rowByPID)
        : rows_(rows), rowByPID_(rowByPID) {}

    const ProcessDrain& row(const RowRef& ref) const { return *ref.process; }
    const RowFacts& facts(const RowRef& ref) const { return *ref.facts; }
    const RowRef* ancestor(std::int64_t pid) const {
        // The table holds positions rather than pointers, because the rows vector may reallocate
        // while the table is being filled.
        const std::size_t* index = rowByPID_.find(pid);
        return index == nullptr ? nullptr : &rows_[*index];
    }
    // The display name entered under the row's process id, which every row of the snapshot
    // has done before it is named: that of the latest row with the same pid and name.
    std::string_view displayName(const RowRef& ref) const { return ref.entry->facts->displayName; }
    // A name already stored on the row wins over all derived ones; a blank one counts as absent.
    std::optional<std::string_view> storedCanonicalName(const RowRef& ref) const {
        return naming_detail::storedName(ref.process->canonicalName);
    }

private:
    const std::vector<RowRef>& rows_;
    const naming_detail::PidTable<std::size_t>& rowByPID_;
};

} // namespace

std::string executableLeaf(const ProcessDrain& process) {
    return naming_detail::executableLeaf(process, processDisplayName(process));
}

ProcessPresentationContext
makeLatestOnlyPresentationContext(std::span<const DrainSnapshot> snapshots,
                                  std::stop_token stopToken) {
    // Gathers pointers first and copies rows afterwards, so a process present in 100 snapshots is
    // copied once per map instead of 100 times.
    std::unordered_map<std::int64_t, const ProcessDrain*> byPID;
    ProcessIdentityMap<const ProcessDrain*> byIdentity;
    if (!snapshots.empty()) {
        // The newest snapshot serves as an estimate of the number of identities; processes that
        // have since ended merely make the map grow.
        byIdentity.reserve(snapshots.back().processes.size());
    }
    for (const auto& snapshot : snapshots) {
        // Stopping keeps the snapshots read so far, and the context is still built from them in
        // full.
        if (stopToken.stop_requested()) {
            break;
        }
        for (const auto& process : snapshot.processes) {
            // Snapshots run oldest first, so overwriting leaves the latest row of the pid,
            // whatever its name.
            byPID.insert_or_assign(process.pid, &process);
            // Looking up by view avoids building an owned key for an identity that is already
            // present.
            if (auto it = byIdentity.find(ProcessIdentityView{process.pid, process.name});
                it != byIdentity.end()) {
                it->second = &process;
            } else {
                byIdentity.emplace(ProcessIdentity{process.pid, process.name}, &process);
            }
        }
    }
    std::unordered_map<std::int64_t, ProcessDrain> latestByPID;
    latestByPID.reserve(byPID.size());
    for (const auto& [pid, process] : byPID) {
        latestByPID.emplace(pid, *process);
    }
    ProcessIdentityMap<ProcessDrain> latestByIdentity;
    latestByIdentity.reserve(byIdentity.size());
    for (const auto& [identity, process] : byIdentity) {
        latestByIdentity.emplace(identity, *process);
    }
    return makeContextFromLatest(std::move(latestByPID), std::move(latestByIdentity));
}

ProcessPresentationContext makePresentationContext(std::span<const DrainSnapshot> snapshots,
                                                   std::stop_token stopToken) {
    return appendingPresentationContext(ProcessPresentationContext{}, snapshots,
                                        std::move(stopToken));
}

// Aliases and their scores carry over from the given context and from snapshot to snapshot, while
// ancestors and preferred names are found afresh in each. A row is thus named with the aliases
// known up to its own snapshot, not with later ones.
ProcessPresentationContext appendingPresentationContext(ProcessPresentationContext context,
                                                        std::span<const DrainSnapshot> snapshots,
                                                        std::stop_token stopToken) {
    ProcessIdentityMap<IdentityEntry> entries;
    std::unordered_map<std::int64_t, const ProcessDrain*> latestRowByPID;
    // Facts replaced during a snapshot stay alive until it ends: its rows may still point at them.
    std::vector<std::unique_ptr<RowFacts>> retiredFacts;
    std::vector<RowRef> rows;
    naming_detail::PidTable<std::size_t> rowByPID;
    PreferredNames preferred;

    // Enters the latest rows and names of the call into the context; after a cancellation,
    // those of the rows handled before it.
    auto finish = [&]() -> ProcessPresentationContext {
        for (const auto& [identity, entry] : entries) {
            // Not null: a new entry gets its facts and latest row before the next point at which
            // the call can stop.
            const RowFacts& facts = *entry.facts;
            context.latestProcessByIdentity.insert_or_assign(identity, *entry.latestRow);
            context.displayNameByIdentity.insert_or_assign(identity, facts.displayName);
            context.displayNameByProcessID.insert_or_assign(facts.id, facts.displayName);
            // Without a new name, the canonical name the context already had for the identity
            // stays in place.
            if (entry.canonicalName) {
                context.canonicalNameByIdentity.insert_or_assign(identity, *entry.canonicalName);
                context.canonicalNameByProcessID.insert_or_assign(facts.id, *entry.canonicalName);
            }
        }
        for (const auto& [pid, row] : latestRowByPID) {
            context.latestProcessByPID.insert_or_assign(pid, *row);
        }
        // Gives the context away, so each path that calls this must return at once.
        return std::move(context);
    };

    for (const auto& snapshot : snapshots) {
        if (stopToken.stop_requested()) {
            return finish();
        }
        retiredFacts.clear();
        rows.clear();
        rowByPID.reset(snapshot.processes.size());

        // Latest rows and display names.
        bool everyRowHasStoredCanonicalName = true;
        for (const auto& process : snapshot.processes) {
            if (stopToken.stop_requested()) {
                return finish();
            }
            auto found = entries.find(ProcessIdentityView{process.pid, process.name});
            if (found == entries.end()) {
                found = entries.try_emplace(ProcessIdentity{process.pid, process.name}).first;
            }
            IdentityEntry& entry = found->second;
            // An identity whose bundle id and display name stay the same has its facts computed
            // once for the whole call, however many snapshots it appears in.
            if (!entry.facts || entry.bundleID != process.bundleID ||
                entry.displayName != process.displayName) {
                if (entry.facts) {
                    retiredFacts.push_back(std::move(entry.facts));
                }
                entry.facts = std::make_unique<RowFacts>(naming_detail::rowFacts(process));
                entry.bundleID = process.bundleID;
                entry.displayName = process.displayName;
            }
            // One row without a usable stored name is enough to require the preferred names of the
            // whole snapshot, since its host or another row of its pid may supply the name.
            everyRowHasStoredCanonicalName =
                everyRowHasStoredCanonicalName && naming_detail::storedName(process.canonicalName);
            entry.latestRow = &process;
            latestRowByPID.insert_or_assign(process.pid, &process);
            // Must run before the push below, while rows.size() is still the position this row
            // will take. When a pid repeats, the last row becomes the one found as an ancestor.
            rowByPID.insertOrAssign(process.pid, rows.size());
            rows.push_back(RowRef{&process, entry.facts.get(), &entry});
        }

        // Aliases: a leaf changes hands only to a strictly better score.
        for (const auto& ref : rows) {
            if (stopToken.stop_requested()) {
                return finish();
            }
            const RowFacts& facts = *ref.facts;
            if (!facts.aliasEligible || facts.leafLowercased.empty()) {
                continue;
            }
            const auto score = context.aliasScoreByExecutableLeaf.find(facts.leafLowercased);
            // The score may come from an earlier snapshot or the given context. Against a held
            // score of 4, a row with 4 is passed over and one with 5 takes the leaf.
            if (score != context.aliasScoreByExecutableLeaf.end() && score->second >= facts.score) {
                continue;
            }
            context.aliasScoreByExecutableLeaf.insert_or_assign(facts.leafLowercased, facts.score);
            context.aliasByExecutableLeaf.insert_or_assign(facts.leafLowercased,
                                                           ref.entry->facts->displayName);
        }

        // Preferred names serve only rows without a stored canonical name; a snapshot read back
        // from the history has none of those.
        LookupNamingPolicy policy(rows, rowByPID);
        // The old entries are views into facts and aliases of the previous snapshot, which may
        // have been freed or replaced since, so they must go before any lookup. The aliases are
        // settled for this snapshot, so new views into them hold until its rows are named.
        preferred.reset(rows.size());
        if (!everyRowHasStoredCanonicalName) {
            for (const auto& ref : rows) {
                naming_detail::notePreferredDisplayName(policy, ref, context.aliasByExecutableLeaf,
                                                        preferred);
            }
        }

        for (const auto& ref : rows) {
            if (stopToken.stop_requested()) {
                return finish();
            }
            // The view never points into the entry's own canonical name, so overwriting that
            // string below cannot disturb it.
            const auto canonical = naming_detail::canonicalDisplayName(
                policy, ref, preferred, context.aliasByExecutableLeaf);
            auto& stored = ref.entry->canonicalName;
            if (stored) {
                // Reuses the string's storage, which spares an allocation in most snapshots when
                // names stay short or unchanged in length.
                stored->assign(canonical);
            } else {
                stored.emplace(canonical);
            }
        }
    }
    return finish();
}

StringMap<std::string> buildExecutableAliasMap(std::span<const ProcessDrain> processes,
                                               StringMap<std::string>& displayNameCache) {
    // Only facts and display names are asked of the policy here, so the ancestor index can stay
    // empty.
    std::unordered_map<std::int64_t, const ProcessDrain*> noAncestors;
    naming_detail::CacheNamingPolicy policy(noAncestors, displayNameCache);
    StringMap<std::string> aliases;
    StringMap<int> scores;
    for (const auto& process : processes) {
        const RowFacts& facts = policy.facts(process);
        if (!facts.aliasEligible || facts.leafLowercased.empty()) {
            continue;
        }
        // Taken through the cache rather than from the facts, so a name the caller has already
        // cached for the process id can become the alias.
        const auto name = policy.displayName(process);
        if (name.empty()) {
            continue;
        }
        const auto score = scores.find(facts.leafLowercased);
        // At equal scores the earlier row keeps the leaf, so the order of the input decides ties.
        if (score == scores.end() || facts.score > score->second) {
            scores.insert_or_assign(facts.leafLowercased, facts.score);
            aliases.insert_or_assign(facts.leafLowercased, std::string(name));
        }
    }
    return aliases;
}

StringMap<std::string> buildExecutableAliasMap(std::span<const DrainSnapshot> snapshots,
                                               StringMap<std::string>& displayNameCache) {
    std::vector<ProcessDrain> rows;
    // These rows come ordered by name, then pid, which settles ties between equal scores. They are
    // copied because the other overload takes a contiguous run of rows, not pointers.
    for (const ProcessDrain* process : naming_detail::uniqueLatestProcesses(snapshots)) {
        rows.push_back(*process);
    }
    return buildExecutableAliasMap(std::span<const ProcessDrain>(rows), displayNameCache);
}

} // namespace voltaro::ProcessAttributionPresentationService
