/*
 * Opens a profiler span when a profiler is given and closes it at most once; without one, ending
 * does nothing.
 */
#include "details/stage_span.h"

namespace voltaro {

StageSpan::StageSpan(const std::optional<GraphProfilingContext>& profiling,
                     std::string_view component, std::source_location location) {
    if (!profiling || !profiling->profiler) {
        return;
    }
    // A borrowed pointer: the profiler must stay alive until end() is called.
    profiler_ = profiling->profiler.get();
    span_ = profiler_->beginSpan(component, profiling->parentComponent, profiling->correlationID,
                                 {}, location);
}

void StageSpan::end(const ProfileContext& context) {
    if (profiler_ != nullptr) {
        profiler_->endSpan(span_, context);
        profiler_ = nullptr;
    }
}

} // namespace voltaro
