/*
 * Declares the outcomes of the publication check with their text forms, and the check itself,
 * which takes a snapshot and returns one outcome.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "core/drain_snapshot.h"

namespace voltaro {

enum class SnapshotPublicationDecision {
    publishable,
    insufficientTotalPower,
    missingAttributedProcesses,
    missingProcessDrain,
};

std::string_view rawValue(SnapshotPublicationDecision decision);
// Inverse of rawValue; text that names no decision gives an empty optional.
std::optional<SnapshotPublicationDecision> snapshotPublicationDecisionFromRaw(std::string_view raw);
bool isPublishable(SnapshotPublicationDecision decision);
std::optional<std::string_view> rejectionReason(SnapshotPublicationDecision decision);

namespace SnapshotPublicationPolicy {

// Whether a snapshot is worth publishing: only its total power is looked at.
SnapshotPublicationDecision decision(const DrainSnapshot& snapshot);

} // namespace SnapshotPublicationPolicy
} // namespace voltaro

// Hashes the enumerator's integer value, so equal decisions hash alike in unordered containers.
template <> struct std::hash<voltaro::SnapshotPublicationDecision> {
    std::size_t operator()(voltaro::SnapshotPublicationDecision decision) const noexcept {
        return std::hash<int>{}(static_cast<int>(decision));
    }
};
