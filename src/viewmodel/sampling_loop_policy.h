#pragma once

#include "core/drain_snapshot.h"

#include <cstdint>
#include <optional>

namespace voltaro {

// The pure rules of the sampling loop: the tick delay, which snapshot is shown, and how refresh
// requests fold into cycles.
namespace SamplingLoop {

// The jitter draw: a whole number from 0 to 2^53 inclusive.
inline constexpr std::uint64_t jitterDrawMaximum = std::uint64_t{1} << 53;
inline constexpr double minimumTickDelaySeconds = 0.35;
// Longer delays are held here, far above any interval in use, so the conversion to a duration
// never overflows.
inline constexpr double longestTickDelaySeconds = 86400.0;

// 0.95 + draw / 2^53 × 0.1: uniform in 0.95 ... 1.05, both ends included (a draw above 2^53
// counts as 2^53).
double jitterFactor(std::uint64_t draw);
// The larger of interval × jitter and 0.35 s; NaN gives 0.35 s.
double tickDelaySeconds(double intervalSeconds, std::uint64_t draw);

// The previous visible snapshot when the latest has no processes and the previous has some;
// else the latest. An empty attribution never replaces a populated one on screen.
const DrainSnapshot& preferredVisibleAttributionSnapshot(const DrainSnapshot& latest,
                                                         const DrainSnapshot* previousVisible);

// The latest snapshot's time, telemetry, power context and battery status (the stable one's when
// the latest has none) over the stable snapshot's power split.
DrainSnapshot snapshotWithStablePowerDetails(const DrainSnapshot& stable,
                                             const DrainSnapshot& latest);

// The refresh loop's flags: at most one loop runs; requests made while it runs fold into one
// follow-up cycle, forced when any of them asked to force.
struct RefreshState {
    bool samplingInFlight = false;
    bool pendingRefresh = false;
    bool pendingForceImmediate = false;

    // A refresh request: the force of the loop to start now, or none when one runs (the request
    // is then recorded).
    std::optional<bool> requestRefresh(bool manual);
    // A forced request as it is made: recorded when a loop runs (true), which then runs it as
    // its follow-up cycle. Otherwise the caller posts requestRefresh(true) to start a loop.
    bool noteForcedRequest();
    // After a cycle: the force of the follow-up cycle, or none when the loop ends.
    std::optional<bool> nextCycle();
};

} // namespace SamplingLoop
} // namespace voltaro
