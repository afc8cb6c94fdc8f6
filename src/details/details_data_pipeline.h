#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

#include "core/drain_snapshot.h"
#include "core/graph_types.h"

namespace voltaro {

// The details window's read model of one period, rebuilt from scratch on every call: window
// filter, naming, energy aggregation and chart build, each timed (and profiled when a context is
// given). Holds no state; any number of rebuilds may run at once on different threads.
namespace DetailsDataPipeline {

// `sourceRaw` in any order (usually ascending); the window ends at its newest snapshot and
// reaches back `windowSeconds`. `maxChartPoints` absent means 300; 0 or less counts as 1. An
// empty input gives an output built around `fallbackSnapshot`. A stop requested through
// `stopToken` is checked before each stage and within the aggregation, and returns the cancelled
// output: empty series, the fallback as range snapshot, windowStart = windowEnd = its time.
DetailsPipelineOutput rebuild(std::span<const DrainSnapshot> sourceRaw,
                              const DrainSnapshot& fallbackSnapshot, double windowSeconds,
                              std::optional<std::int64_t> maxChartPoints = std::nullopt,
                              const std::optional<GraphProfilingContext>& profiling = std::nullopt,
                              std::stop_token stopToken = {});

// A `coveredSeconds` entry for a reading that is drawn but counts no energy: its time is already
// in an averaged snapshot's energy.
inline constexpr double kDrawnOnlySeconds = -1.0;

// The same, where some snapshots stand for a span of sampled time rather than one reading (the
// averaged buckets of the rolling aggregation): `coveredSeconds[i]` > 0 is the seconds snapshot i
// stands for, and its energy is its own power over those seconds; 0 (or a missing entry) is an
// ordinary reading, whose interval from the reading before it counts when that one is ordinary
// too; kDrawnOnlySeconds (any negative value) is drawn only. Snapshots with energy of their own
// are never folded into a near neighbour.
DetailsPipelineOutput rebuild(std::span<const DrainSnapshot> sourceRaw,
                              std::span<const double> coveredSeconds,
                              const DrainSnapshot& fallbackSnapshot, double windowSeconds,
                              std::optional<std::int64_t> maxChartPoints = std::nullopt);

} // namespace DetailsDataPipeline
} // namespace voltaro
