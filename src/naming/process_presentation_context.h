#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/drain_snapshot.h"

namespace voltaro {

// A process as the naming rules key it: pid and executable name.
struct ProcessIdentity {
    std::int64_t pid = 0;
    std::string name;

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// A hidden workload as the per-workload maps key it.
struct HiddenIdentity {
    HiddenDrainKind kind = HiddenDrainKind::dockerContainer;
    std::string identifier;

    friend bool operator==(const HiddenIdentity&, const HiddenIdentity&) = default;
};

// Borrowed form of a ProcessIdentity, for lookups that need not copy the name.
struct ProcessIdentityView {
    std::int64_t pid = 0;
    std::string_view name;
};

std::size_t hashProcessIdentity(std::int64_t pid, std::string_view name) noexcept;

// Hash and equality of ProcessIdentity keys that also accept a ProcessIdentityView.
struct ProcessIdentityHash {
    using is_transparent = void;
    std::size_t operator()(const ProcessIdentity& identity) const noexcept {
        return hashProcessIdentity(identity.pid, identity.name);
    }
    std::size_t operator()(const ProcessIdentityView& identity) const noexcept {
        return hashProcessIdentity(identity.pid, identity.name);
    }
};

struct ProcessIdentityEqual {
    using is_transparent = void;
    template <typename A, typename B> bool operator()(const A& a, const B& b) const noexcept {
        return a.pid == b.pid && std::string_view(a.name) == std::string_view(b.name);
    }
};

// Hash of string keys that also accepts a std::string_view.
struct StringKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringKeyHash, std::equal_to<>>;
template <typename Value>
using ProcessIdentityMap =
    std::unordered_map<ProcessIdentity, Value, ProcessIdentityHash, ProcessIdentityEqual>;

// The naming memory of one window of snapshots. Invariant of a context built by the naming
// rules: every identity in latestProcessByIdentity has display and canonical names by identity and
// by process-id string, and both alias maps have the same keys.
struct ProcessPresentationContext {
    // Lower-cased executable leaf -> display name of the best-scored bundle executable with it.
    StringMap<std::string> aliasByExecutableLeaf;
    std::unordered_map<std::int64_t, ProcessDrain> latestProcessByPID;
    // Keyed by ProcessDrain::id().
    StringMap<std::string> displayNameByProcessID;
    StringMap<std::string> canonicalNameByProcessID;
    ProcessIdentityMap<ProcessDrain> latestProcessByIdentity;
    ProcessIdentityMap<std::string> displayNameByIdentity;
    ProcessIdentityMap<std::string> canonicalNameByIdentity;
    // The presentation score of each entry of aliasByExecutableLeaf.
    StringMap<std::int64_t> aliasScoreByExecutableLeaf;

    ProcessPresentationContext() = default;
    // A context from the four public maps; the other four start empty.
    ProcessPresentationContext(StringMap<std::string> aliasByExecutableLeaf,
                               std::unordered_map<std::int64_t, ProcessDrain> latestProcessByPID,
                               StringMap<std::string> displayNameByProcessID,
                               StringMap<std::string> canonicalNameByProcessID);

    friend bool operator==(const ProcessPresentationContext&,
                           const ProcessPresentationContext&) = default;
};

} // namespace voltaro

template <> struct std::hash<voltaro::ProcessIdentity> {
    std::size_t operator()(const voltaro::ProcessIdentity& identity) const noexcept {
        return voltaro::hashProcessIdentity(identity.pid, identity.name);
    }
};

template <> struct std::hash<voltaro::HiddenIdentity> {
    std::size_t operator()(const voltaro::HiddenIdentity& identity) const noexcept;
};
