/*
 * Turns one sample's power figures and process list into a drain snapshot. A first pass over the
 * samples builds the denominators, a second gives each process a CPU part and a memory part, and a
 * third shrinks the CPU parts if together they exceed the package power. Hidden workloads, the
 * unattributed remainder and the energy shares all read the rows' final drain, so they must come
 * after that shrinking. Sorting is left to the end and changes no figure.
 */
#include "sampling/live_attribution_math.h"

#include "sampling/sampling_math.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace voltaro::LiveAttributionMath {
namespace {

// Denominators for cpuFraction, gathered over the whole sample list before any row is made. The
// first two describe the busy capacity of the machine; the two CPU sums stand in for them when
// that capacity is 0.
struct Totals {
    double availableCPUTimeNs = 0.0;
    double cpuCapacityPercent = 0.0;
    double sumCPUPercent = 0.0;
    double sumCPUTimeNs = 0.0;
    std::uint64_t sumResidentBytes = 0;
};

Totals totalsOver(std::span<const ProcessSample> samples, double busy, std::int64_t cpus,
                  double intervalSeconds) {
    Totals totals;
    const auto n = static_cast<double>(cpus);
    // Both capacities are already scaled by the busy fraction. With 8 CPUs, busy 0.5 and a 1 s
    // interval they come to 4e9 ns and 400 percent, so a process at 100 percent takes a quarter of
    // the package power. A busy fraction of 0 makes both 0 and sends cpuFraction to the sums.
    totals.availableCPUTimeNs = nonNegative(busy * (intervalSeconds * 1'000'000'000.0 * n));
    totals.cpuCapacityPercent = busy * (n * 100.0);
    for (const auto& sample : samples) {
        totals.sumCPUPercent += nonNegative(sample.cpuPercent);
        totals.sumCPUTimeNs += static_cast<double>(sample.cpuTimeDeltaNs);
        totals.sumResidentBytes =
            saturatingAdd(totals.sumResidentBytes, sample.residentMemoryBytes);
    }
    return totals;
}

// Tries the CPU percentage first and CPU time only if that gives nothing, each against busy
// capacity and then against the sum over the samples. Different rows can end up on different
// bases, so the fractions of a sample may add up to more than 1; scaledToAvailableCPU deals with
// that.
double cpuFraction(const ProcessSample& sample, const Totals& totals) {
    const double p = nonNegative(sample.cpuPercent);
    double fraction = 0.0;
    if (totals.cpuCapacityPercent > 0.0 && p > 0.0) {
        fraction = std::min(p / totals.cpuCapacityPercent, 1.0);
    } else if (totals.sumCPUPercent > 0.0 && p > 0.0) {
        // Without a known capacity the processes split the package power among themselves: 30 and
        // 10 percent become 0.75 and 0.25.
        fraction = std::min(p / totals.sumCPUPercent, 1.0);
    }
    if (!(fraction > 0.0) && sample.cpuTimeDeltaNs != 0) {
        const auto delta = static_cast<double>(sample.cpuTimeDeltaNs);
        if (totals.availableCPUTimeNs > 0.0) {
            fraction = std::min(delta / totals.availableCPUTimeNs, 1.0);
        } else if (totals.sumCPUTimeNs > 0.0) {
            fraction = std::min(delta / totals.sumCPUTimeNs, 1.0);
        } else {
            fraction = 0.0;
        }
    }
    return fraction;
}

// The flags of a row, in the order the parts are added. Rows share the few lists there are.
const SourceFlags& flagsFor(bool cpu, bool memory, bool grouped) {
    // Built once, on the first call, and kept for the life of the program, so the returned
    // reference stays valid. The index is a bit set that must match the return expression: 1 for
    // CPU, 2 for memory, 4 for grouped, so CPU plus grouped picks list 5.
    static const std::vector<SourceFlags> lists = [] {
        std::vector<SourceFlags> made;
        for (int bits = 0; bits < 8; ++bits) {
            std::vector<std::string> flags;
            if ((bits & 1) != 0) {
                flags.emplace_back(kLiveCPUPackageFlag);
            }
            if ((bits & 2) != 0) {
                flags.emplace_back(kLiveDRAMFlag);
            }
            if ((bits & 4) != 0) {
                flags.emplace_back(kResponsibilityGroupedFlag);
            }
            made.emplace_back(std::move(flags));
        }
        return made;
    }();
    return lists[(cpu ? 1 : 0) | (memory ? 2 : 0) | (grouped ? 4 : 0)];
}

std::optional<ProcessDrain> rowFor(const ProcessSample& sample, const Totals& totals, double c,
                                   double d) {
    const double fraction = cpuFraction(sample, totals);
    const double cpuPart = fraction > 0.0 && c > 0.0 ? fraction * c : 0.0;
    double memoryPart = 0.0;
    // The size is converted to double before the multiplication, so large byte counts can't
    // overflow. A process holding 2 of 8 GiB with 4 W of DRAM power gets 1 W.
    if (d > 0.0 && totals.sumResidentBytes != 0 && sample.residentMemoryBytes != 0) {
        memoryPart = static_cast<double>(sample.residentMemoryBytes) * d /
                     static_cast<double>(totals.sumResidentBytes);
    }
    // A process with neither part gets no row at all; expandWithMemberProcesses later puts a
    // placeholder where its group needs one.
    if (!(cpuPart > 0.0) && !(memoryPart > 0.0)) {
        return std::nullopt;
    }
    ProcessDrain row;
    row.pid = sample.pid;
    row.parentPID = sample.parentPID;
    row.name = sample.name;
    row.bundleID = sample.bundleID;
    row.displayName = sample.displayName;
    row.processGroupKey = sample.groupKey;
    row.startTimeTicks = sample.startTimeTicks;
    row.drainW = cpuPart + memoryPart;
    const double p = nonNegative(sample.cpuPercent);
    // Recorded even when the row exists only for its memory part, unlike the capacity fraction
    // below, which needs a CPU part.
    if (p > 0.0) {
        row.rawCPUPercent = p;
    }
    if (cpuPart > 0.0) {
        row.cpuCapacityFraction = fraction;
        row.cpuAttributedW = cpuPart;
    }
    if (memoryPart > 0.0) {
        row.ramAttributedW = memoryPart;
    }
    const bool grouped = sample.responsiblePID && *sample.responsiblePID != sample.pid;
    row.sourceFlags = flagsFor(cpuPart > 0.0, memoryPart > 0.0, grouped);
    return row;
}

// When the rows' CPU parts add up to more than the package drew, shrink them to fit.
void scaledToAvailableCPU(std::vector<ProcessDrain>& rows, double c) {
    double cpuSum = 0.0;
    for (const auto& row : rows) {
        cpuSum += nonNegative(row.cpuAttributedW.value_or(0.0));
    }
    if (!(c > 0.0) || !(cpuSum > c)) {
        return;
    }
    // With 10 W of package power and CPU parts of 8 and 12 W, k is 0.5 and the parts become 4 and
    // 6 W. The fraction shrinks by the same factor, so fraction times package power still gives
    // the CPU part. Memory parts stay as they were, and the drain is rebuilt from both.
    const double k = c / cpuSum;
    for (auto& row : rows) {
        const double newCPU = k * nonNegative(row.cpuAttributedW.value_or(0.0));
        row.cpuAttributedW = newCPU > 0.0 ? std::optional<double>(newCPU) : std::nullopt;
        if (row.cpuCapacityFraction) {
            *row.cpuCapacityFraction *= k;
        }
        row.drainW = newCPU + nonNegative(row.ramAttributedW.value_or(0.0));
    }
}

std::vector<HiddenDrain> allocateHidden(std::span<const HiddenWorkloadMapping> mappings,
                                        const std::vector<ProcessDrain>& rows) {
    std::vector<HiddenDrain> hidden;
    if (mappings.empty()) {
        return hidden;
    }
    std::unordered_map<std::int64_t, double> drainByPID;
    for (const auto& row : rows) {
        drainByPID[row.pid] += row.drainW;
    }
    hidden.reserve(mappings.size());
    for (const auto& mapping : mappings) {
        double watts = 0.0;
        for (const auto& host : mapping.hostShares) {
            const auto found = drainByPID.find(host.pid);
            watts += nonNegative(host.share) * (found == drainByPID.end() ? 0.0 : found->second);
        }
        hidden.push_back(HiddenDrain{mapping.kind, mapping.identifier, watts});
    }
    return hidden;
}

} // namespace

DrainSnapshot buildSnapshot(const Inputs& in) {
    const double t = nonNegative(in.totalDischargeW);
    const double s = nonNegative(in.screenW);
    const double u = nonNegative(in.usbW);
    const double c = nonNegative(in.cpuPackageW);
    const double d = nonNegative(in.dramW);
    const double gpu = nonNegative(in.gpuW);
    const double ane = nonNegative(in.aneW);
    const double ram = nonNegative(in.ramW);
    const double pci = nonNegative(in.pciW);
    const double busy = unitFraction(in.systemCPUBusyFraction);
    // At least one CPU, so a count of 0 or less can't wipe out the capacity.
    const std::int64_t cpus = std::max<std::int64_t>(in.logicalCPUCount, 1);

    std::vector<ProcessDrain> rows;
    if (!in.processes.empty()) {
        const Totals totals = totalsOver(in.processes, busy, cpus, in.sampleIntervalSeconds);
        rows.reserve(in.processes.size());
        for (const auto& sample : in.processes) {
            if (auto row = rowFor(sample, totals, c, d)) {
                rows.push_back(std::move(*row));
            }
        }
        scaledToAvailableCPU(rows, c);
    }
    double attributed = 0.0;
    double memoryCarried = 0.0;
    for (const auto& row : rows) {
        attributed += row.drainW;
        memoryCarried += nonNegative(row.ramAttributedW.value_or(0.0));
    }

    auto hidden = allocateHidden(in.hiddenMappings, rows);
    // The rows already carry the DRAM power they were given; only the rest of the memory
    // component (the fabric, or DRAM no row took) is subtracted, so nothing counts twice.
    const double memoryLeft = nonNegative(ram - memoryCarried);
    // The package power is not subtracted itself: the rows hold what was handed out, and any part
    // no process took lands here. With 20 W total, 4 screen, 1 USB, 9 attributed and 2.5 for the
    // other components, 3.5 W remain.
    const double unattributed =
        nonNegative(t - s - u - attributed - (gpu + ane + memoryLeft + pci));

    if (t > 0.0) {
        for (auto& row : rows) {
            row.energyShare = row.drainW / t;
        }
    }
    std::optional<double> confidence;
    if (in.developerMode) {
        // The explained part of the total: 3.5 W unattributed out of 20 W gives 0.825. Without a
        // total it is 0, and outside developer mode it stays absent.
        confidence = t > 0.0 ? nonNegative(std::min(1.0 - unattributed / t, 1.0)) : 0.0;
    }

    // Stable, so rows of equal drain keep the order of the input processes.
    std::stable_sort(rows.begin(), rows.end(), [](const ProcessDrain& a, const ProcessDrain& b) {
        return a.drainW > b.drainW;
    });
    std::stable_sort(hidden.begin(), hidden.end(), [](const HiddenDrain& a, const HiddenDrain& b) {
        return a.drainW > b.drainW;
    });

    DrainSnapshot snapshot;
    snapshot.timestamp = in.timestamp;
    snapshot.totalDischargeW = t;
    snapshot.processes = std::move(rows);
    snapshot.hidden = std::move(hidden);
    // The components carry the full input figures; ram here is not reduced by the DRAM power the
    // rows took, so adding components and rows would count power twice.
    snapshot.components =
        ComponentDrain{s, u, c, gpu, ane, d, nonNegative(in.memoryFabricW), ram, pci, confidence};
    snapshot.unattributedW = unattributed;
    return snapshot;
}

} // namespace voltaro::LiveAttributionMath
