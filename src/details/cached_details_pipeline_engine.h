#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <stop_token>

#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "details/graph_build_records.h"

namespace voltaro {

// The incremental details pipeline for one owner (a details window, say): keeps one build cache
// for its whole life and runs one rebuild at a time on it. Calling it again with the same input
// plus newer snapshots appended prepares only those. Thread-safe; a rebuild runs on the caller's
// thread, and a second caller waits for the first.
class CachedDetailsPipelineEngine final {
public:
    CachedDetailsPipelineEngine() = default;
    CachedDetailsPipelineEngine(const CachedDetailsPipelineEngine&) = delete;
    CachedDetailsPipelineEngine& operator=(const CachedDetailsPipelineEngine&) = delete;

    // GraphBuildEngine::rebuildDetailsOutput with this engine's cache. A stop requested through
    // `stopToken` before or between its stages returns the cancelled output (empty series, the
    // fallback as range snapshot); the cache then stays consistent for the next call.
    DetailsPipelineOutput
    rebuild(std::span<const DrainSnapshot> sourceRaw, const DrainSnapshot& fallbackSnapshot,
            const GraphPeriodSpec& period,
            const std::optional<GraphProfilingContext>& profiling = std::nullopt,
            std::stop_token stopToken = {});

private:
    std::mutex mutex_;
    GraphBuildCacheState cacheState_;
};

} // namespace voltaro
