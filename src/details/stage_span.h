#pragma once

#include <chrono>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>

#include "core/graph_types.h"
#include "runtime/component_profiler.h"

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

using StageClock = std::chrono::steady_clock;

inline double millisecondsBetween(StageClock::time_point from, StageClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs one stage of a rebuild inside its span and returns how long it took, in milliseconds.
// `body` does the stage's work and returns the context its span ends with.
template <typename Body>
double timedStage(const std::optional<GraphProfilingContext>& profiling, std::string_view component,
                  Body&& body, std::source_location location = std::source_location::current()) {
    const auto start = StageClock::now();
    StageSpan span(profiling, component, location);
    ProfileContext context = std::forward<Body>(body)();
    const auto end = StageClock::now();
    span.end(context);
    return millisecondsBetween(start, end);
}

} // namespace voltaro
