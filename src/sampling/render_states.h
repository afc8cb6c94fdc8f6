#pragma once

#include "core/drain_snapshot.h"
#include "core/shared_value.h"
#include "platform/energy_counters.h"
#include "sampling/machine_description.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace voltaro {

// The battery figures shown to the user.
struct BatteryRuntimeInfo {
    double levelPercent = 0.0;
    std::optional<std::int64_t> estimatedMinutesRemaining;
    bool isCharging = false;
    bool externalPowerConnected = false;
    // "system" or "model".
    std::string estimateSource;
    std::optional<std::int64_t> cycleCount;
    std::optional<std::int64_t> voltageMV;
    std::optional<std::int64_t> amperageMa;
    std::optional<std::int64_t> temperatureCentiC;
    std::optional<std::int64_t> designCapacityMah;
    std::optional<std::int64_t> maxCapacityMah;
    std::optional<std::int64_t> currentCapacityMah;
    std::optional<std::int64_t> nominalChargeCapacityMah;
    std::optional<std::int64_t> designCycleCount;
    std::optional<std::string> serialNumber;
    std::optional<std::string> deviceName;
    std::optional<bool> fullyCharged;
    std::optional<std::int64_t> adapterWatts;
    std::optional<std::string> adapterName;
    // The voltage the design capacity is stated at; absent where the battery does not say.
    std::optional<std::int64_t> designVoltageMV{};

    friend bool operator==(const BatteryRuntimeInfo&, const BatteryRuntimeInfo&) = default;
};

// Which data sources are available or in use.
struct TelemetrySourceState {
    bool helperXPC = false;
    bool powermetrics = false;
    bool powermetricsFetching = false;
    bool liveSamplingBusy = false;
    bool directPowerAvailable = false;
    bool processModel = false;
    bool screenModel = false;
    bool usbModel = false;
    bool totalEstimated = false;

    friend bool operator==(const TelemetrySourceState&, const TelemetrySourceState&) = default;
};

// The render states of the four surfaces: immutable values compared field by field (a NaN
// never compares equal, so a state holding one is announced on every update).

struct StatusBarRenderState {
    std::optional<BatteryRuntimeInfo> batteryRuntimeInfo;
    double totalDischargeW = 0.0;
    TelemetrySourceState telemetryState;
    MachineDescription machine{};

    friend bool operator==(const StatusBarRenderState&, const StatusBarRenderState&) = default;
};

struct PopoverTopProcessState {
    ProcessDrain process;
    std::vector<ProcessDrain> subprocesses;
    double hourlyEnergyWh = 0.0;
    bool isTerminating = false;
    // What sets the row apart from another shown row of the same name ("/opt/b", "user bob");
    // empty when its name is its own.
    std::string distinction;
    // What the machine measures: without the energy counters the row's power and energy are not
    // measured (not 0 W), and the reason is told beside them.
    MachineDescription machine{};

    bool powerMeasured() const { return machine.processPowerMeasured(); }
    // The row identity: process.id().
    std::string id() const { return process.id(); }

    friend bool operator==(const PopoverTopProcessState&, const PopoverTopProcessState&) = default;
};

struct PopoverRenderState {
    std::optional<BatteryRuntimeInfo> batteryRuntimeInfo;
    double currentSystemTotalW = 0.0;
    bool helperRequiresApproval = false;
    bool helperRestartRequired = false;
    // What this machine measures and whether the helper can serve here.
    MachineDescription machine;
    std::optional<std::string> collectionErrorMessage;
    // In display order.
    std::vector<PopoverTopProcessState> topProcesses;
    double recentHourPowerWh = 0.0;
    bool liveSamplingBusy = false;
    bool systemLowPowerModeEnabled = false;
    bool togglingSystemLowPowerMode = false;
    double componentPackageW = 0.0;
    double componentScreenW = 0.0;
    double componentUSBW = 0.0;
    double componentRamW = 0.0;

    bool processPowerMeasured() const { return machine.processPowerMeasured(); }
    // Something measures the total: the whole machine, or at least the counters' parts. Otherwise
    // it is not shown as a figure.
    bool totalMeasured() const { return machine.totalMeasured(); }

    // Every figure 0 and every flag false, except the low-power mode as the system reported it
    // at the first call; later calls return that same value.
    static const PopoverRenderState& empty();
    static PopoverRenderState makeEmpty(bool systemLowPowerModeEnabled);

    friend bool operator==(const PopoverRenderState&, const PopoverRenderState&) = default;
};

struct DetailsLiveRenderState {
    // Shared by the window and its background work rather than copied at each refresh.
    SharedValue<DrainSnapshot> snapshot;
    double currentSystemTotalW = 0.0;
    double displayEstimateW = 0.0;
    double usbEstimateW = 0.0;
    std::optional<BatteryRuntimeInfo> batteryRuntimeInfo;
    std::string helperStatusMessage;
    bool helperRequiresApproval = false;
    bool helperRestartRequired = false;
    // As in PopoverRenderState.
    MachineDescription machine;
    // The stored history is still being counted: the energies of the periods longer than
    // `historyCountedSeconds` are not known yet (the shorter ones already hold every stored row).
    bool historyBeingCounted = false;
    double historyCountedSeconds = 0.0;
    // Whether a period of that many seconds still waits for the count.
    bool periodAwaitsHistoryCount(double periodSeconds) const {
        return historyBeingCounted && !(periodSeconds <= historyCountedSeconds);
    }
    std::optional<std::string> collectionErrorMessage;
    bool developerMode = false;
    // Compared regardless of order.
    std::set<std::string> dismissedTerminatedProcessRowIDs;

    bool processPowerMeasured() const { return machine.processPowerMeasured(); }
    bool totalMeasured() const { return machine.totalMeasured(); }

    // An empty snapshot stamped with the moment of the first call, "Initializing helper...",
    // everything else 0, false or absent; later calls return that same value.
    static const DetailsLiveRenderState& empty();
    static DetailsLiveRenderState makeEmpty(Date now);

    friend bool operator==(const DetailsLiveRenderState&, const DetailsLiveRenderState&) = default;
};

struct DetailsHistoryRenderState {
    std::int64_t revision = 0;

    friend bool operator==(const DetailsHistoryRenderState&,
                           const DetailsHistoryRenderState&) = default;
};

} // namespace voltaro
