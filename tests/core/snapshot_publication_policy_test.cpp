/*
 * Tests which snapshots may be published and how the decision values map to text. The decision
 * depends on total discharge power alone: it must be finite and above 0.1 W. The decisions tried
 * here come out as publishable or insufficientTotalPower; the other two values appear only in the
 * table test, which checks raw names, the publishable flag and the rejection reason.
 */
#include "core/snapshot_publication_policy.h"

#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

using Decision = SnapshotPublicationDecision;

TEST(SnapshotPublicationPolicyTest, DecidesOnTotalPowerOnly) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    struct Case {
        double totalW;
        Decision expected;
    };
    // The limit itself is excluded: 0.1 is refused and 0.1000001 passes. Positive infinity is
    // above the limit too, so a plain comparison is not enough and the value must also be finite.
    const Case cases[] = {
        {0.1, Decision::insufficientTotalPower},
        {0.0, Decision::insufficientTotalPower},
        {-2.0, Decision::insufficientTotalPower},
        // Not a measurement at all: nothing to publish.
        {std::numeric_limits<double>::quiet_NaN(), Decision::insufficientTotalPower},
        {kInfinity, Decision::insufficientTotalPower},
        {-kInfinity, Decision::insufficientTotalPower},
        {0.1000001, Decision::publishable},
        {25.0, Decision::publishable},
    };
    for (const auto& c : cases) {
        DrainSnapshot snapshot;
        snapshot.totalDischargeW = c.totalW;
        EXPECT_EQ(SnapshotPublicationPolicy::decision(snapshot), c.expected) << c.totalW;
    }
    // Processes, hidden rows and components are not looked at.
    DrainSnapshot empty;
    // With no processes and the whole 3 W unattributed, the snapshot is still publishable.
    empty.totalDischargeW = 3.0;
    empty.unattributedW = 3.0;
    EXPECT_EQ(SnapshotPublicationPolicy::decision(empty), Decision::publishable);
}

TEST(SnapshotPublicationPolicyTest, DecisionTable) {
    struct Case {
        Decision decision;
        const char* raw;
        bool publishable;
        std::optional<std::string_view> reason;
    };
    // Only publishable has no reason. The raw names and reasons are compared word for word, so
    // changing a text means changing it here as well.
    const Case cases[] = {
        {Decision::publishable, "publishable", true, std::nullopt},
        {Decision::insufficientTotalPower, "insufficientTotalPower", false,
         "total power was not high enough to publish"},
        {Decision::missingAttributedProcesses, "missingAttributedProcesses", false,
         "powermetrics reported attributed power but no processes were publishable"},
        {Decision::missingProcessDrain, "missingProcessDrain", false,
         "powermetrics reported attributed power but process drain summed to zero"},
    };
    std::unordered_set<Decision> seen;
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.decision), c.raw);
        EXPECT_EQ(snapshotPublicationDecisionFromRaw(c.raw), c.decision);
        EXPECT_EQ(isPublishable(c.decision), c.publishable) << c.raw;
        EXPECT_EQ(rejectionReason(c.decision), c.reason) << c.raw;
        seen.insert(c.decision);
    }
    // The set drops duplicates, so 4 proves that the rows cover four different decisions. It does
    // not notice a new enumerator; that needs its own row and a higher count.
    EXPECT_EQ(seen.size(), 4U);
    // Names are matched exactly, including case.
    EXPECT_EQ(snapshotPublicationDecisionFromRaw("Publishable"), std::nullopt);
    EXPECT_EQ(snapshotPublicationDecisionFromRaw(""), std::nullopt);
}

} // namespace
} // namespace voltaro
