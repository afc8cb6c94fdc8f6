#pragma once

#include "runtime/component_profiler.h"

#include <cstdint>
#include <string>

namespace voltaro::testing {

// Services of a profiler that records nothing and opens no trace file: for components that need
// a profiler in a test or benchmark but are not tested for their spans.
inline ComponentProfilerServices quietProfilerServices() {
    ComponentProfilerServices services;
    services.processID = [] { return 4242; };
    services.isMainThread = [] { return true; };
    services.threadLabel = [] { return std::string("main"); };
    services.queueLabel = [] { return std::string(); };
    services.setCurrentQueueLabel = [](const std::string&) {};
    services.isFeatureEnabled = [] { return false; };
    services.unixTimeMs = [] { return 0.0; };
    services.uptimeNanoseconds = [] { return std::uint64_t{0}; };
    return services;
}

} // namespace voltaro::testing
