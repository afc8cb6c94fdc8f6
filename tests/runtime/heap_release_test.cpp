#include "runtime/heap_release.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace voltaro {
namespace {

constexpr std::size_t kMB = std::size_t{1} << 20;
constexpr std::size_t kGrowth = 2 * kMB;
// In a case's steps: the end of a burst hands the free pages back itself.
constexpr double kEndOfBurst = -1;

// The heap at a look: its free resident megabytes beside its live blocks' (the two make up its
// resident pages).
struct Look {
    // NOLINTNEXTLINE(google-explicit-constructor): a case lists most looks by their free bytes.
    Look(double free, double live = 10) : freeMB(free), liveMB(live) {}
    double freeMB;
    double liveMB;
};

struct LookCase {
    const char* name;
    // Each look, or kEndOfBurst.
    std::vector<Look> steps;
    // What stays free after each hand-back.
    double stayedMB;
    // Per look: 'R' where it hands pages back, '-' where it leaves them.
    std::string expected;
};

class HeapReleaseDecisionTest : public ::testing::TestWithParam<LookCase> {};

TEST_P(HeapReleaseDecisionTest, HandsBackWhatStaysFreeAndLeavesWhatRecurs) {
    const LookCase& c = GetParam();
    const auto bytes = [](double mb) { return static_cast<std::size_t>(mb * kMB); };
    const auto afterRelease = [&](const Look& look) {
        return HeapPages{bytes(look.liveMB + c.stayedMB), bytes(c.stayedMB)};
    };
    HeapReleaseDecision decision;
    std::string seen;
    for (const Look& step : c.steps) {
        if (step.freeMB == kEndOfBurst) {
            decision.released(afterRelease(step), false);
            continue;
        }
        const bool release = decision.shouldRelease(
            HeapPages{bytes(step.liveMB + step.freeMB), bytes(step.freeMB)}, kGrowth);
        seen += release ? 'R' : '-';
        if (release) {
            decision.released(afterRelease(step), true);
        }
    }
    EXPECT_EQ(seen, c.expected);
}

// Looks that each find `freeMB` free beside the same live blocks.
std::vector<Look> looks(std::size_t count, double freeMB) {
    return std::vector<Look>(count, Look{freeMB});
}

// 'R', then each gap's looks left alone followed by an 'R'.
std::string releasesAfterGaps(std::initializer_list<int> gaps) {
    std::string looks = "R";
    for (const int gap : gaps) {
        looks += std::string(static_cast<std::size_t>(gap), '-') + 'R';
    }
    return looks;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeapReleaseDecisionTest,
    ::testing::Values(
        LookCase{"GrowthUnderTheThreshold", {1.5, 2.0, 0.5, 1.9}, 0.2, "----"},
        LookCase{"OneBurst", {0.5, 9, 0.5, 0.5}, 0.3, "-R--"},
        // Each burst grows the free pages back to what the first left: each is handed back.
        LookCase{"BurstsThatComeBack", {9, 0.5, 0.5, 9, 0.5, 9, 0.5, 0.5, 9}, 0.3, "R--R-R--R"},
        // Small free blocks pin their pages: a hand-back that gives nothing up is not repeated.
        LookCase{"FreeThatCannotBeGivenUp", {9, 9, 9, 9.5, 12}, 8.5, "R---R"},
        // A working set faulted in again by each next look: left alone longer each time.
        LookCase{"WorkThatRecurs", looks(14, 9), 0.3, "R--R---R-----R"},
        LookCase{"WorkThatRecursForLong",
                 looks(releasesAfterGaps({2, 3, 5, 9, 17, 17, 17}).size(), 9), 0.3,
                 releasesAfterGaps({2, 3, 5, 9, 17, 17, 17})},
        // Once what it handed back stays away, the next burst is handed back at once.
        LookCase{"WorkThatRecursThenStops", {9, 9, 9, 9, 0.5, 9}, 0.3, "R--R-R"},
        // Whoever ends the recurring work hands its pages back; a burst after is handed back at
        // the next look.
        LookCase{"WorkThatRecursEndedByItsOwner", {9, 9, 9, 9, 9, kEndOfBurst, 9}, 0.3, "R--R-R"},
        // A burst that ends while the work recurs is not left for the rest of the wait; work
        // that grows a little from look to look still is.
        LookCase{"BurstWhileWorkRecurs", {9, 9, 9, 9, 9, 9, 30, 9, 9}, 0.3, "R--R--R--"},
        LookCase{"RecurringWorkThatGrows", {9, 9, 9, 9, 11, 12, 13, 14, 15, 16}, 0.3, "R--R---R--"},
        // What a burst held, let go over the looks after its end: freed on pages that stayed
        // resident, so no work faulted them in again, and each look hands them back.
        LookCase{"BlocksABurstHeldFreedOverSeveralLooks",
                 {Look{kEndOfBurst, 20}, Look{6.3, 14}, Look{3.3, 11}, Look{0.3, 11}},
                 0.3,
                 "RR-"},
        LookCase{"BlocksFreedWhileWorkRecurs", {9, 9, 9, 9, Look{15, 4}, 0.3}, 0.3, "R--RR-"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessBurstEndTest, EndsWhenTheRowsFallFarBelowTheMostSinceTheLastEnd) {
    const struct {
        const char* name;
        std::vector<std::size_t> rows;
        // Per cycle: 'E' where a burst ends.
        std::string expected;
    } cases[] = {
        {"a steady machine", {120, 125, 118, 130, 121}, "-----"},
        {"a build's few hundred", {200, 600, 650, 210}, "----"},
        {"a burst of thousands", {120, 2120, 2125, 300, 125, 124}, "---E--"},
        {"falling over several cycles", {120, 2120, 1500, 900, 400, 125}, "---E-E"},
        {"two bursts", {120, 2120, 125, 130, 2130, 120}, "--E--E"},
    };
    for (const auto& c : cases) {
        ProcessBurstEnd burst;
        std::string seen;
        for (const auto rows : c.rows) {
            seen += burst.ended(rows) ? 'E' : '-';
        }
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

} // namespace
} // namespace voltaro
