#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/drain_snapshot.h"
#include "details/graph_build_engine.h"

namespace voltaro::details_testing {

using Snapshots = std::vector<DrainSnapshot>;

// A process row with stored names, as the sampler writes them.
inline ProcessDrain process(std::int64_t pid, std::string name, double drainW,
                            std::optional<std::string> canonicalName = std::nullopt) {
    ProcessDrain row;
    row.pid = pid;
    row.name = std::move(name);
    row.drainW = drainW;
    row.displayName = canonicalName;
    row.canonicalName = std::move(canonicalName);
    return row;
}

// A snapshot at `seconds` with the given total and rows; the unattributed rest is the total less
// the rows.
inline DrainSnapshot snapshot(double seconds, double totalW,
                              std::vector<ProcessDrain> processes = {}) {
    DrainSnapshot s;
    s.timestamp = Date(seconds);
    s.totalDischargeW = totalW;
    double sum = 0.0;
    for (const auto& p : processes) {
        sum += p.drainW;
    }
    s.unattributedW = totalW - sum;
    s.processes = std::move(processes);
    return s;
}

inline DrainSnapshot withBattery(DrainSnapshot s, bool onBattery,
                                 std::optional<double> level = std::nullopt) {
    s.powerContext = PowerUsageContext{onBattery, level};
    return s;
}

inline DrainSnapshot withHidden(DrainSnapshot s, std::vector<HiddenDrain> hidden) {
    s.hidden = std::move(hidden);
    return s;
}

inline HiddenDrain docker(std::string identifier, double drainW) {
    return HiddenDrain{HiddenDrainKind::dockerContainer, std::move(identifier), drainW};
}

// Snapshots every `stepSeconds` from `startSeconds`, each with one process of `watts` (named
// "App", stored names) and that total.
inline std::vector<DrainSnapshot> steadyHistory(std::size_t count, double stepSeconds, double watts,
                                                double startSeconds = 1000.0) {
    std::vector<DrainSnapshot> history;
    history.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        history.push_back(snapshot(startSeconds + static_cast<double>(i) * stepSeconds, watts,
                                   {process(100, "/usr/bin/app", watts, "App")}));
    }
    return history;
}

// The snapshot prepared on its own, with application watts, against an empty naming context.
inline PreparedSnapshot prepared(const DrainSnapshot& s) {
    std::unordered_map<HiddenIdentity, HiddenDrain> latest;
    return GraphBuildEngine::prepareSnapshot(s, ProcessPresentationContext{}, true, latest);
}

} // namespace voltaro::details_testing
