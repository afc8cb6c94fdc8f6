/*
 * Builds process rows and single snapshots from a few values, so that a test states just the
 * fields its expectation depends on.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/drain_snapshot.h"

namespace voltaro::testing {

// An application's main program, inside its bundle.
inline const std::string kEditor = "/Applications/Editor.app/Contents/MacOS/Editor";

inline ProcessDrain process(std::int64_t pid, std::string name,
                            std::optional<std::string> bundleID = std::nullopt,
                            std::optional<std::int64_t> parentPID = std::nullopt,
                            double drainW = 0.0) {
    // Fields that are not set here, such as displayName and canonicalName, keep the defaults of
    // ProcessDrain; tests that need them assign them afterwards.
    ProcessDrain p;
    p.pid = pid;
    p.parentPID = parentPID;
    p.name = std::move(name);
    p.bundleID = std::move(bundleID);
    p.drainW = drainW;
    return p;
}

inline DrainSnapshot snapshotOf(std::vector<ProcessDrain> processes, double timestamp = 0.0) {
    DrainSnapshot s;
    s.timestamp = Date(timestamp);
    s.processes = std::move(processes);
    return s;
}

} // namespace voltaro::testing
