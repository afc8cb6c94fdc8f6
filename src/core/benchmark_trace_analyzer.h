#pragma once

#include "core/component_profile_event.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace voltaro {

// The cost of one span name.
struct BenchmarkTraceAggregate {
    std::string component;
    std::int64_t count = 0;
    double totalDurationMs = 0;
    double averageDurationMs = 0;
    double maxDurationMs = 0;

    friend bool operator==(const BenchmarkTraceAggregate&,
                           const BenchmarkTraceAggregate&) = default;
};

// The cost of one source function (a record's functionCostLabel).
struct BenchmarkFunctionTraceAggregate {
    std::string function;
    std::int64_t count = 0;
    double totalDurationMs = 0;
    double selfDurationMs = 0;
    double averageSelfDurationMs = 0;
    double maxDurationMs = 0;
    double mainThreadSelfDurationMs = 0;

    friend bool operator==(const BenchmarkFunctionTraceAggregate&,
                           const BenchmarkFunctionTraceAggregate&) = default;
};

struct BenchmarkTraceSummary {
    std::string path;
    std::int64_t eventCount = 0;
    // Records with a positive duration that block the interface thread.
    std::int64_t mainThreadEventCount = 0;
    // Records with a positive duration marked "syncCall" = "1".
    std::int64_t syncCallCount = 0;
    std::vector<BenchmarkTraceAggregate> topMainThreadBlockers;
    std::vector<BenchmarkTraceAggregate> topSyncCalls;
    std::vector<BenchmarkFunctionTraceAggregate> topBlockingFunctions;
    std::vector<BenchmarkFunctionTraceAggregate> topFunctionSelfCost;

    static BenchmarkTraceSummary empty(std::string path);

    friend bool operator==(const BenchmarkTraceSummary&, const BenchmarkTraceSummary&) = default;
};

// A trace that could not be read (decoding failures raise JsonDecodingError).
class BenchmarkTraceReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Condenses a profiler trace offline: which spans block the interface thread, which synchronous
// calls cost most, and which functions carry the most time of their own.
struct BenchmarkTraceAnalyzer {
    BenchmarkTraceAnalyzer() = delete;

    // The records in file order; a missing file is an empty trace. Throws
    // BenchmarkTraceReadError when the file cannot be read or is not UTF-8, and
    // JsonDecodingError for the first line that is not a record (no partial result).
    static std::vector<ComponentProfileEvent> loadEvents(const std::string& path);

    // Each record's duration minus those of the spans nested directly inside it (per
    // correlation id and thread), at least 0; in trace order.
    static std::vector<double> selfDurations(const std::vector<ComponentProfileEvent>& events);

    // Each top list holds at most `topCount` entries, and at least one when there is data.
    static BenchmarkTraceSummary summarize(const std::vector<ComponentProfileEvent>& events,
                                           const std::string& path, std::int64_t topCount);
    static BenchmarkTraceSummary summarize(const std::string& path, std::int64_t topCount);
};

} // namespace voltaro
