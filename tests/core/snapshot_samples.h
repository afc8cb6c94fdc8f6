/*
 * Builds the two snapshots that tests use as fixtures, one filled in and one as small as possible.
 * Both are returned by value, so a test can change its copy without touching another's. The
 * functions are inline because the header may be included by several test sources linked into one
 * program. Designated initializers must follow the order in which the fields are declared.
 */
#pragma once

#include <cstdint>
#include <limits>

#include "core/drain_snapshot.h"

namespace voltaro::testing {

// A snapshot with every optional field present and values that stress the JSON form:
// fractional dates and watts, negative and extreme integers, non-ASCII text.
inline DrainSnapshot fullSnapshot() {
    // The drain has 17 significant digits, so a codec that rounds its output fails the round trip.
    ProcessDrain mail{
        .pid = 412,
        .parentPID = 1,
        .name = "/Applications/Mail.app/Contents/MacOS/Mail",
        .bundleID = "com.example.mail",
        .displayName = "Mail",
        .canonicalName = "Mail",
        .processGroupKey = "bundle:com.example.mail",
        .drainW = 1.2345678901234567,
        .energyShare = 0.1,
        .rawCPUPercent = 143.5,
        .cpuCapacityFraction = 0.25,
        .cpuAttributedW = 0.9,
        .ramAttributedW = 0.3,
        .sourceFlags = {"live_cpu_package", "responsibility_grouped"},
        .startTimeTicks = 4242424,
    };
    // Leaves its optional fields unset, so one encoded list holds a row with them and a row
    // without. The name is UTF-8 with two-byte and three-byte characters. Note that -0.0 == 0.0,
    // so comparing with == does not show whether the sign was kept.
    ProcessDrain grouped{
        .pid = -1000123,
        .name = "Notes \xC3\xA9t\xC3\xA9 \xE2\x9C\x93",
        .drainW = 0.0,
        .energyShare = -0.0,
        .sourceFlags = {},
    };
    BatteryStatusSample battery{
        .levelPercent = 57.5,
        .remainingWh = 31.25,
        .isCharging = false,
        .externalPowerConnected = true,
        .systemTimeRemainingMinutes = 245,
        .dischargeWatts = 7.75,
        .cycleCount = 312,
        .voltageMV = 12450,
        .amperageMa = -1830,
        .temperatureCentiC = 3012,
        .designCapacityMah = 6075,
        .maxCapacityMah = 5400,
        .currentCapacityMah = 3105,
        .nominalChargeCapacityMah = 5500,
        .designCycleCount = 1000,
        .serialNumber = "F5D12345",
        .deviceName = "bq40z651",
        .fullyCharged = false,
        .isACPowered = true,
        .adapterWatts = std::numeric_limits<std::int64_t>::max(),
        .adapterName = "96W USB-C",
    };
    // The telemetry count is the lowest std::int64_t and the adapter wattage above is the highest,
    // so an integer that passes through a double or a narrower type is caught.
    return DrainSnapshot{
        .timestamp = Date(725846400.123456),
        .totalDischargeW = 12.5,
        .processes = {mail, grouped},
        .hidden = {{HiddenDrainKind::dockerContainer, "web", 0.75},
                   {HiddenDrainKind::launchdService, "com.example.agent", 0.01}},
        .components = {3.5, 1.25, 4.0, 1.5, 0.0, 0.4, 0.2, 0.6, 0.05, 0.875},
        .unattributedW = 0.333,
        .telemetry = SourceTelemetry{true, std::numeric_limits<std::int64_t>::min(), true, false,
                                     true, true, false},
        .powerContext = PowerUsageContext{true, 57.5},
        .batteryStatus = battery,
    };
}

// A snapshot with no optional record and no optional field.
inline DrainSnapshot minimalSnapshot() {
    // The codec tests build on this shape: they index processes[0], expect no startTimeTicks in
    // the bytes, and need a "pid" to insert before. The row's 1 W of the 4 W total matches its
    // share of 0.25. The date is negative, so it lies before the reference point.
    return DrainSnapshot{
        .timestamp = Date(-12.5),
        .totalDischargeW = 4.0,
        .processes = {{.pid = 7, .name = "node", .drainW = 1.0, .energyShare = 0.25}},
        .hidden = {},
        .components = {},
        .unattributedW = 0.0,
    };
}

} // namespace voltaro::testing
