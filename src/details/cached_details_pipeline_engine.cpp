/*
 * Runs the details rebuild against a cache that persists between calls.
 */
#include "details/cached_details_pipeline_engine.h"

#include "details/graph_build_engine.h"

namespace voltaro {

DetailsPipelineOutput CachedDetailsPipelineEngine::rebuild(
    std::span<const DrainSnapshot> sourceRaw, const DrainSnapshot& fallbackSnapshot,
    const GraphPeriodSpec& period, const std::optional<GraphProfilingContext>& profiling,
    std::stop_token stopToken) {
    // Held until the rebuild returns, as it works on the cache through a pointer; a stop request
    // does not cut the wait short.
    const std::lock_guard lock(mutex_);
    return GraphBuildEngine::rebuildDetailsOutput(sourceRaw, fallbackSnapshot, period, &cacheState_,
                                                  profiling, std::move(stopToken));
}

} // namespace voltaro
