#pragma once

// The naming rules shared by the context builders, the snapshot annotation and the unique rows
// of a window. Internal to the naming library.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/drain_snapshot.h"
#include "naming/process_presentation_context.h"

namespace voltaro::naming_detail {

// What the rules read of one row, computed once.
struct RowFacts {
    std::string id;
    // processDisplayName.
    std::string displayName;
    // executableLeaf, lower-cased.
    std::string leafLowercased;
    int score = 0;
    // The row is an application outside the operating system, which names itself and the
    // processes it starts.
    bool thirdPartyApplication = false;
    // An absolute name with ".app/" in it (any case): a candidate for the leaf aliases.
    bool aliasEligible = false;
};

RowFacts rowFacts(const ProcessDrain& process);
std::string executableLeaf(const ProcessDrain& process, std::string_view displayName);
bool isThirdPartyApplication(const ProcessDrain& process, std::string_view displayName);
bool isThirdPartyApplication(const ProcessDrain& process);
// The stored field trimmed, or nothing when absent or blank.
std::optional<std::string_view> storedName(const std::optional<std::string>& field);

// Ancestors examined by a host walk.
inline constexpr int kMaxHostWalkSteps = 8;

// Follows parent pids from `startPID` until `isHost` accepts an ancestor, at most 8 ancestors;
// stops at a missing parent, an unknown pid or a pid seen before. `lookup(pid)` gives a pointer
// to the ancestor or null; `parentOf` its optional parent pid.
template <typename Unit, typename Lookup, typename ParentOf, typename IsHost>
const Unit* walkToHost(std::int64_t startPID, std::optional<std::int64_t> parent, Lookup&& lookup,
                       ParentOf&& parentOf, IsHost&& isHost) {
    if (!parent) {
        return nullptr;
    }
    std::array<std::int64_t, kMaxHostWalkSteps + 1> visited{};
    std::size_t visitedCount = 0;
    visited[visitedCount++] = startPID;
    std::int64_t current = *parent;
    for (int step = 0; step < kMaxHostWalkSteps; ++step) {
        const auto seenEnd = visited.begin() + static_cast<std::ptrdiff_t>(visitedCount);
        if (std::find(visited.begin(), seenEnd, current) != seenEnd) {
            return nullptr;
        }
        visited[visitedCount++] = current;
        const Unit* ancestor = lookup(current);
        if (ancestor == nullptr) {
            return nullptr;
        }
        if (isHost(*ancestor)) {
            return ancestor;
        }
        const std::optional<std::int64_t> next = parentOf(*ancestor);
        if (!next) {
            return nullptr;
        }
        current = *next;
    }
    return nullptr;
}

// A map from pid to a small value, rebuilt for every snapshot of a window: open addressing over
// one reused array, so that clearing and refilling it allocates nothing once it has grown.
template <typename Value> class PidTable {
public:
    // Empties the table and makes room for `expected` entries.
    void reset(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2) {
            capacity *= 2;
        }
        if (capacity > slots_.size()) {
            slots_.assign(capacity, Slot{});
            generation_ = 1;
        } else if (++generation_ == 0) {
            // The stamp wrapped: stale slots could look current again.
            slots_.assign(slots_.size(), Slot{});
            generation_ = 1;
        }
        size_ = 0;
    }

    Value* find(std::int64_t pid) {
        if (slots_.empty()) {
            return nullptr;
        }
        for (std::size_t i = indexOf(pid);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[i];
            if (slot.generation != generation_) {
                return nullptr;
            }
            if (slot.pid == pid) {
                return &slot.value;
            }
        }
    }
    const Value* find(std::int64_t pid) const { return const_cast<PidTable*>(this)->find(pid); }

    // The entry of `pid`, and whether it was created (holding `initial`).
    std::pair<Value*, bool> tryEmplace(std::int64_t pid, const Value& initial) {
        if ((size_ + 1) * 2 > slots_.size()) {
            grow();
        }
        for (std::size_t i = indexOf(pid);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[i];
            if (slot.generation != generation_) {
                slot = Slot{pid, initial, generation_};
                ++size_;
                return {&slot.value, true};
            }
            if (slot.pid == pid) {
                return {&slot.value, false};
            }
        }
    }

    void insertOrAssign(std::int64_t pid, const Value& value) {
        auto [entry, inserted] = tryEmplace(pid, value);
        if (!inserted) {
            *entry = value;
        }
    }

    std::size_t size() const { return size_; }

private:
    struct Slot {
        std::int64_t pid = 0;
        Value value{};
        std::uint32_t generation = 0;
    };

    std::size_t indexOf(std::int64_t pid) const {
        auto h = static_cast<std::uint64_t>(pid) * 0x9e3779b97f4a7c15ULL;
        return static_cast<std::size_t>(h >> 32) & (slots_.size() - 1);
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        const std::uint32_t oldGeneration = generation_;
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        generation_ = 1;
        size_ = 0;
        for (const Slot& slot : old) {
            if (slot.generation == oldGeneration && oldGeneration != 0) {
                tryEmplace(slot.pid, slot.value);
            }
        }
    }

    std::vector<Slot> slots_;
    std::uint32_t generation_ = 0;
    std::size_t size_ = 0;
};

struct PreferredName {
    std::string_view name;
    int score = 0;
};
// pid -> the preferred display name of the pid and the score of the row that gave it. The names
// point into storage that outlives the map (rows, facts, name maps, caches).
using PreferredNames = PidTable<PreferredName>;

// The three variants of the naming rules differ only in where a unit (a row and its facts) finds
// its ancestors and its own display name. A Policy provides:
//   using Unit;
//   const ProcessDrain& row(const Unit&);  const RowFacts& facts(const Unit&);
//   const Unit* ancestor(std::int64_t pid);
//   std::string_view displayName(const Unit&);
//   std::optional<std::string_view> storedCanonicalName(const Unit&);
template <typename Policy>
std::optional<std::string_view> hostApplicationDisplayName(Policy& policy,
                                                           const typename Policy::Unit& unit,
                                                           const PreferredNames& preferred) {
    using Unit = typename Policy::Unit;
    if (policy.facts(unit).thirdPartyApplication) {
        return std::nullopt;
    }
    const ProcessDrain& row = policy.row(unit);
    std::int64_t hostPID = 0;
    const Unit* host = walkToHost<Unit>(
        row.pid, row.parentPID,
        [&](std::int64_t pid) {
            hostPID = pid;
            return policy.ancestor(pid);
        },
        [&](const Unit& ancestor) { return policy.row(ancestor).parentPID; },
        [&](const Unit& ancestor) { return policy.facts(ancestor).thirdPartyApplication; });
    if (host == nullptr) {
        return std::nullopt;
    }
    if (const PreferredName* name = preferred.find(hostPID)) {
        return name->name;
    }
    return policy.displayName(*host);
}

// Offers the unit's candidate for the preferred name of its pid: a better-scored row replaces
// the name; at equal scores the first stays.
template <typename Policy>
void notePreferredDisplayName(Policy& policy, const typename Policy::Unit& unit,
                              const StringMap<std::string>& aliasByExecutableLeaf,
                              PreferredNames& preferred) {
    const RowFacts& facts = policy.facts(unit);
    std::string_view candidate;
    if (const auto host = hostApplicationDisplayName(policy, unit, preferred)) {
        candidate = *host;
    } else if (const auto alias = aliasByExecutableLeaf.find(facts.leafLowercased);
               alias != aliasByExecutableLeaf.end()) {
        candidate = alias->second;
    } else {
        candidate = policy.displayName(unit);
    }
    const auto [entry, inserted] =
        preferred.tryEmplace(policy.row(unit).pid, PreferredName{candidate, facts.score});
    if (!inserted && facts.score > entry->score) {
        *entry = PreferredName{candidate, facts.score};
    }
}

template <typename Policy>
std::string_view canonicalDisplayName(Policy& policy, const typename Policy::Unit& unit,
                                      const PreferredNames& preferred,
                                      const StringMap<std::string>& aliasByExecutableLeaf) {
    if (const auto stored = policy.storedCanonicalName(unit)) {
        return *stored;
    }
    if (const auto host = hostApplicationDisplayName(policy, unit, preferred)) {
        return *host;
    }
    if (const PreferredName* name = preferred.find(policy.row(unit).pid);
        name != nullptr && !name->name.empty()) {
        return name->name;
    }
    if (const auto it = aliasByExecutableLeaf.find(policy.facts(unit).leafLowercased);
        it != aliasByExecutableLeaf.end() && !it->second.empty()) {
        return it->second;
    }
    return policy.displayName(unit);
}

// The cache variant: rows of one call, ancestors from a pid index, display names from an in-out
// cache keyed by process id.
class CacheNamingPolicy {
public:
    using Unit = ProcessDrain;

    CacheNamingPolicy(const std::unordered_map<std::int64_t, const ProcessDrain*>& processByPID,
                      StringMap<std::string>& displayNameCache)
        : processByPID_(processByPID), cache_(displayNameCache) {}

    const ProcessDrain& row(const ProcessDrain& process) const { return process; }
    const RowFacts& facts(const ProcessDrain& process);
    const ProcessDrain* ancestor(std::int64_t pid) const;
    std::string_view displayName(const ProcessDrain& process);
    std::optional<std::string_view> storedCanonicalName(const ProcessDrain& process) const {
        return storedName(process.canonicalName);
    }

private:
    const std::unordered_map<std::int64_t, const ProcessDrain*>& processByPID_;
    StringMap<std::string>& cache_;
    std::unordered_map<const ProcessDrain*, RowFacts> facts_;
};

// The latest row of each (pid, name) of the snapshots, ordered by name, then pid.
std::vector<const ProcessDrain*> uniqueLatestProcesses(std::span<const DrainSnapshot> snapshots);

// The preferred names of the rows with the cache variant.
template <typename Rows>
PreferredNames preferredDisplayNameByPID(CacheNamingPolicy& policy, const Rows& rows,
                                         const StringMap<std::string>& aliasByExecutableLeaf) {
    PreferredNames preferred;
    preferred.reset(std::size(rows));
    for (const ProcessDrain* process : rows) {
        notePreferredDisplayName(policy, *process, aliasByExecutableLeaf, preferred);
    }
    return preferred;
}

// Orders rows by name, then pid: where a window leaves the order open, the result must not
// depend on hash-map iteration.
inline bool byNameThenPID(const ProcessDrain* a, const ProcessDrain* b) {
    if (a->name != b->name) {
        return a->name < b->name;
    }
    return a->pid < b->pid;
}

} // namespace voltaro::naming_detail
