#pragma once

#include <optional>
#include <source_location>
#include <string_view>

#include "runtime/component_profiler.h"
#include "core/graph_types.h"

namespace voltaro {

// One profiler span around a stage of a chart rebuild; nothing at all without a profiling
// context. End it once, with the context the span's record carries.
class StageSpan {
public:
    StageSpan(const std::optional<GraphProfilingContext>& profiling, std::string_view component,
              std::source_location location = std::source_location::current());

    void end(const ProfileContext& context = {});

private:
    ComponentProfiler* profiler_ = nullptr;
    std::optional<ComponentProfileSpan> span_{};
};

} // namespace voltaro
