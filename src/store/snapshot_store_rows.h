#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/drain_snapshot.h"

// Decoded rows of the store's own queries; nothing outside src/store/ and its tests uses them.
namespace voltaro {

// The newest row of `snapshots`, for the near-duplicate check and the default window anchor.
struct LatestSnapshotSummaryRow {
    std::int64_t id = 0;
    double timestamp = 0.0; // Unix seconds
    double totalWatts = 0.0;
    double processTotalWatts = 0.0;

    friend bool operator==(const LatestSnapshotSummaryRow&,
                           const LatestSnapshotSummaryRow&) = default;
};

// One decoded row of `snapshots`.
struct SnapshotHeaderRow {
    std::int64_t id = 0;
    double timestamp = 0.0; // Unix seconds
    double totalWatts = 0.0;
    double processTotalWatts = 0.0;
    double trackerTotalWatts = 0.0;
    std::optional<bool> onBatteryPower;
    std::optional<double> batteryLevelPercent;
    std::optional<SourceTelemetry> telemetry;
    double screenWatts = 0.0;
    double usbWatts = 0.0;
    double cpuWatts = 0.0;
    double gpuWatts = 0.0;
    double aneWatts = 0.0;
    double ramWatts = 0.0;
    double pciWatts = 0.0;
    std::optional<double> componentsConfidence;
    double unattributedWatts = 0.0;

    friend bool operator==(const SnapshotHeaderRow&, const SnapshotHeaderRow&) = default;
};

enum class SnapshotFetchOrder {
    // The newest rows, newest first.
    newestFirst,
    // The newest rows, oldest first.
    chronological,
};

// The chart figures of one stored snapshot.
struct WindowSnapshotRow {
    std::int64_t id = 0;
    double timestamp = 0.0; // Unix seconds
    double totalWatts = 0.0;
    double processTotalWatts = 0.0;
    double trackerTotalWatts = 0.0;
    std::optional<bool> onBatteryPower;
    std::optional<double> batteryLevelPercent;
    double screenWatts = 0.0;
    double usbWatts = 0.0;
    double unattributedWatts = 0.0;

    friend bool operator==(const WindowSnapshotRow&, const WindowSnapshotRow&) = default;
};

// The energy figures of one window (Wh, except the two hour counts).
struct DetailsWindowSummaryRow {
    double totalWh = 0.0;
    double batteryWh = 0.0;
    double trackerWh = 0.0;
    double trackedHours = 0.0;
    double sampleHours = 0.0;
    double processWh = 0.0;
    double screenWh = 0.0;
    double usbWh = 0.0;
    double cpuWh = 0.0;
    double gpuWh = 0.0;
    double aneWh = 0.0;
    double ramWh = 0.0;
    double pciWh = 0.0;
    double unattributedWh = 0.0;

    friend bool operator==(const DetailsWindowSummaryRow&,
                           const DetailsWindowSummaryRow&) = default;
};

// One process group's summed power in one snapshot.
struct GroupedProcessWindowRow {
    double timestamp = 0.0; // Unix seconds
    std::string groupKey;
    std::string canonicalName;
    double groupWatts = 0.0;

    friend bool operator==(const GroupedProcessWindowRow&,
                           const GroupedProcessWindowRow&) = default;
};

// One hidden workload's summed power in one snapshot.
struct GroupedHiddenWindowRow {
    double timestamp = 0.0; // Unix seconds
    std::string hiddenID;   // HiddenDrain::id() of kind and identifier
    HiddenDrainKind kind = HiddenDrainKind::dockerContainer;
    std::string identifier;
    double drainWatts = 0.0;

    friend bool operator==(const GroupedHiddenWindowRow&, const GroupedHiddenWindowRow&) = default;
};

} // namespace voltaro
