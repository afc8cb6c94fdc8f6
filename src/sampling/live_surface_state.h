#pragma once

#include "collectors/process_cpu_reader.h"
#include "core/date.h"
#include "core/drain_snapshot.h"
#include "platform/energy_counters.h"
#include "sampling/machine_description.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voltaro {

// One visible group of the live surfaces: the group's row and its member rows.
struct LiveProcessGroupRow {
    ProcessDrain process;
    std::vector<ProcessDrain> subprocesses;

    // The row identity: process.id().
    std::string id() const { return process.id(); }

    friend bool operator==(const LiveProcessGroupRow&, const LiveProcessGroupRow&) = default;
};

// The live figures of one sample.
struct LiveSurfaceState {
    Date timestamp{};
    double currentSystemTotalW = 0.0;
    double displayEstimateW = 0.0;
    double usbEstimateW = 0.0;
    // At most five groups, highest drain first.
    std::vector<LiveProcessGroupRow> topProcesses;
    // Set by the view model while its sampling cycle runs; the coordinator builds it false.
    bool liveSamplingBusy = false;
    // Filled by the view model; the coordinator builds it absent.
    std::optional<std::string> collectionErrorMessage;

    // Stamped with the distant past, every figure 0, no rows.
    static const LiveSurfaceState& empty();

    friend bool operator==(const LiveSurfaceState&, const LiveSurfaceState&) = default;
};

// What one sample hands back to the view model.
struct SamplingOutput {
    // Annotated, and expanded to one row per member process.
    DrainSnapshot snapshot;
    LiveSurfaceState liveSurfaceState;
    bool usedDaemonSnapshot = true;
    bool helperXPCAvailable = false;
    // Whether the energy counters were read this cycle (directly or through the helper), and if
    // not, why.
    EnergyCounterAccess energyCounters = EnergyCounterAccess::absent;
    bool powermetricsAvailable() const { return energyCounters == EnergyCounterAccess::readable; }
    // The total discharge was estimated rather than measured.
    bool totalEstimated = false;
    // What this reading found the machine to measure: its battery, the total's source and the
    // counters (the helper and the platform profile are the view model's to add).
    MachineDescription machine;
    bool screenModelAvailable = true;
    bool usbModelAvailable = true;
    std::optional<std::string> collectionErrorMessage;
};

// The two steps that shape a sample's output. Pure; any thread.
namespace LiveSurface {

// Marks a row that stands for a group that attribution gave no row.
inline constexpr std::string_view kLiveZeroPlaceholderFlag = "live_zero_placeholder";

// One row per member process instead of one per group: each group's CPU part split by the
// members' CPU percentages and its memory part by their resident sizes. Rows of no group follow.
DrainSnapshot expandWithMemberProcesses(const DrainSnapshot& snapshot,
                                        std::span<const ProcessCPUGroup> groups);
// The same, moving the snapshot's rows instead of copying them.
DrainSnapshot expandWithMemberProcesses(DrainSnapshot&& snapshot,
                                        std::span<const ProcessCPUGroup> groups);

// The rows of the groups that can reach the live surface: every row of each collector group key
// with a row above 0 W, in their order.
std::vector<ProcessDrain> rowsThatCanShow(std::span<const ProcessDrain> processes);

// At most five visible groups of at least 0.01 W, named against the recent snapshots; negative
// or NaN figures show as 0.
LiveSurfaceState buildLiveSurfaceState(const DrainSnapshot& snapshot,
                                       std::span<const DrainSnapshot> recentSnapshots,
                                       double currentSystemTotalW, double displayEstimateW,
                                       double usbEstimateW);

} // namespace LiveSurface
} // namespace voltaro
