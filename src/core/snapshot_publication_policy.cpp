/*
 * Decides from a snapshot's total power whether it can be published, and maps decisions to stable
 * names and readable reasons. The policy function yields a decision, which callers can pass to
 * isPublishable or rejectionReason; the raw-name functions convert it to text and back.
 */
#include "core/snapshot_publication_policy.h"

#include <cmath>

namespace voltaro {
namespace {

// The limit itself is rejected: 0.1 W is insufficient, 0.2 W is publishable.
constexpr double kMinimumPublishableTotalW = 0.1;

// Parsing searches only this list, so a new enumerator must be added here too or its name will not
// be recognised.
constexpr SnapshotPublicationDecision kAllDecisions[] = {
    SnapshotPublicationDecision::publishable,
    SnapshotPublicationDecision::insufficientTotalPower,
    SnapshotPublicationDecision::missingAttributedProcesses,
    SnapshotPublicationDecision::missingProcessDrain,
};

} // namespace

std::string_view rawValue(SnapshotPublicationDecision decision) {
    switch (decision) {
    case SnapshotPublicationDecision::publishable:
        return "publishable";
    case SnapshotPublicationDecision::insufficientTotalPower:
        return "insufficientTotalPower";
    case SnapshotPublicationDecision::missingAttributedProcesses:
        return "missingAttributedProcesses";
    case SnapshotPublicationDecision::missingProcessDrain:
        return "missingProcessDrain";
    }
    return "";
}

std::optional<SnapshotPublicationDecision>
snapshotPublicationDecisionFromRaw(std::string_view raw) {
    for (SnapshotPublicationDecision decision : kAllDecisions) {
        if (rawValue(decision) == raw) {
            return decision;
        }
    }
    return std::nullopt;
}

bool isPublishable(SnapshotPublicationDecision decision) {
    return decision == SnapshotPublicationDecision::publishable;
}

// Empty means there is nothing to explain, as for publishable. The returned views point at string
// literals, so they stay valid for the whole run.
std::optional<std::string_view> rejectionReason(SnapshotPublicationDecision decision) {
    switch (decision) {
    case SnapshotPublicationDecision::publishable:
        return std::nullopt;
    case SnapshotPublicationDecision::insufficientTotalPower:
        return "total power was not high enough to publish";
    case SnapshotPublicationDecision::missingAttributedProcesses:
        return "powermetrics reported attributed power but no processes were publishable";
    case SnapshotPublicationDecision::missingProcessDrain:
        return "powermetrics reported attributed power but process drain summed to zero";
    }
    return std::nullopt;
}

namespace SnapshotPublicationPolicy {

// The finite check is needed beside the limit: NaN <= 0.1 is false, so NaN would otherwise count
// as publishable, and so would positive infinity. Negative totals fail the limit.
SnapshotPublicationDecision decision(const DrainSnapshot& snapshot) {
    // A total that is not a finite number says nothing about the machine's power.
    if (!std::isfinite(snapshot.totalDischargeW) ||
        snapshot.totalDischargeW <= kMinimumPublishableTotalW) {
        return SnapshotPublicationDecision::insufficientTotalPower;
    }
    return SnapshotPublicationDecision::publishable;
}

} // namespace SnapshotPublicationPolicy
} // namespace voltaro
