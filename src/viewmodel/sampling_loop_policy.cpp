/*
 * Holds the timing, snapshot choice and refresh bookkeeping around a sampling loop. A loop starts
 * when requestRefresh returns a value and continues while nextCycle returns one; samplingInFlight
 * stays set throughout. The flags have no locking, so calls must not overlap.
 */
#include "viewmodel/sampling_loop_policy.h"

namespace voltaro::SamplingLoop {

double jitterFactor(std::uint64_t draw) {
    if (draw >= jitterDrawMaximum) {
        return 1.05;
    }
    return 1.0 + (static_cast<double>(draw) / static_cast<double>(jitterDrawMaximum) * 0.1 - 0.05);
}

double tickDelaySeconds(double intervalSeconds, std::uint64_t draw) {
    // A 30 s interval with draw 0 waits 28.5 s.
    const double delay = intervalSeconds * jitterFactor(draw);
    if (!(delay > minimumTickDelaySeconds)) {
        return minimumTickDelaySeconds;
    }
    return delay < longestTickDelaySeconds ? delay : longestTickDelaySeconds;
}

const DrainSnapshot& preferredVisibleAttributionSnapshot(const DrainSnapshot& latest,
                                                         const DrainSnapshot* previousVisible) {
    // Returns a reference to one of the arguments, which must outlive its use.
    if (latest.processes.empty() && previousVisible != nullptr &&
        !previousVisible->processes.empty()) {
        return *previousVisible;
    }
    return latest;
}

DrainSnapshot snapshotWithStablePowerDetails(const DrainSnapshot& stable,
                                             const DrainSnapshot& latest) {
    DrainSnapshot merged = stable;
    merged.timestamp = latest.timestamp;
    merged.telemetry = latest.telemetry;
    merged.powerContext = latest.powerContext;
    merged.batteryStatus = latest.batteryStatus ? latest.batteryStatus : stable.batteryStatus;
    return merged;
}

std::optional<bool> RefreshState::requestRefresh(bool manual) {
    if (samplingInFlight) {
        pendingRefresh = true;
        // Once forced, a later unforced request cannot undo it.
        pendingForceImmediate = pendingForceImmediate || manual;
        return std::nullopt;
    }
    samplingInFlight = true;
    return manual;
}

bool RefreshState::noteForcedRequest() {
    // When idle, nothing is recorded and no loop is marked as running.
    if (samplingInFlight) {
        pendingRefresh = true;
        pendingForceImmediate = true;
    }
    return samplingInFlight;
}

std::optional<bool> RefreshState::nextCycle() {
    if (pendingRefresh) {
        const bool force = pendingForceImmediate;
        // Cleared before the follow-up runs, so requests made during it earn another cycle.
        pendingRefresh = false;
        pendingForceImmediate = false;
        return force;
    }
    samplingInFlight = false;
    return std::nullopt;
}

} // namespace voltaro::SamplingLoop
