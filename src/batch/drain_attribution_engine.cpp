/*
 * Divides one discharge figure in watts into process rows, screen and USB estimates and an
 * unattributed rest. Measured processes are entered first, the others share what is left by
 * weight, and then the signed difference from the total is worked off in a fixed order: move the
 * screen and USB estimates within a cap, shrink the measured rows, shrink the estimates. Hidden
 * workloads are derived from the finished rows, so their watts are a second view of process power
 * and not a further part of the total.
 */
#include "batch/drain_attribution_engine.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace voltaro {

namespace {

// Only the proportions between these weights matter, since the allocation divides by their sum:
// scaling all four by one factor would change no process's share.
constexpr double kCPUWeight = 0.6;
constexpr double kGPUWeight = 0.0015;
constexpr double kDiskWeight = 2.5e-9;
constexpr double kNetworkWeight = 4e-9;

constexpr const char* kFlagPackage = "powermetrics_package";
constexpr const char* kFlagGPUFallback = "powermetrics_package_gpu_fallback";
constexpr const char* kFlagResourceModel = "resource_model";

// Non-finite and negative values count as 0.
double nonNegative(double value) {
    return std::isfinite(value) && value > 0 ? value : 0.0;
}

double finiteOrZero(double value) {
    return std::isfinite(value) ? value : 0.0;
}

// The measured package power of a sample, when it counts as measured.
std::optional<double> measuredPackageW(const ProcessSample& sample) {
    // A reading of 0 does not count as measured, so such a process goes to the resource model
    // instead.
    if (sample.powermetricsPackageW && std::isfinite(*sample.powermetricsPackageW) &&
        *sample.powermetricsPackageW > 0) {
        return *sample.powermetricsPackageW;
    }
    return std::nullopt;
}

// The source flags and the energy share stay unset here: the caller adds the flags, and the share
// has to wait until the watts are final.
ProcessDrain makeRow(const ProcessSample& sample, double drainW) {
    ProcessDrain row;
    row.pid = sample.pid;
    row.parentPID = sample.parentPID;
    row.name = sample.name;
    row.bundleID = sample.bundleID;
    row.drainW = drainW;
    return row;
}

double sumDrain(const std::vector<ProcessDrain>& rows) {
    double sum = 0;
    for (const auto& row : rows) {
        sum += row.drainW;
    }
    return sum;
}

} // namespace

// For example, 50 percent CPU, 200 ms of GPU time and 100,000,000 bytes of disk traffic give 30 +
// 0.3 + 0.25 = 30.55. Each term is cleaned before the sum, so one overflowing term drops out
// without spoiling the others.
double DrainAttributionEngine::resourceWeight(const ProcessSample& sample) {
    const double cpu = kCPUWeight * nonNegative(sample.cpuPercent);
    const double gpu = kGPUWeight * nonNegative(sample.gpuTimeMs);
    const double disk = kDiskWeight * nonNegative(finiteOrZero(sample.diskReadBytes) +
                                                  finiteOrZero(sample.diskWriteBytes));
    const double network = kNetworkWeight * nonNegative(finiteOrZero(sample.networkSentBytes) +
                                                        finiteOrZero(sample.networkRecvBytes));
    return nonNegative(nonNegative(cpu) + nonNegative(gpu) + nonNegative(disk) +
                       nonNegative(network));
}

// Weights of 30 and 10 under a budget of 8 W give 6 W and 2 W. With no budget there are no rows at
// all, so unmeasured processes are then missing from the snapshot rather than listed at 0 W.
std::vector<ProcessDrain> DrainAttributionEngine::allocateResourceModelProcesses(
    const std::vector<const ProcessSample*>& samples, double totalBudgetW) const {
    std::vector<ProcessDrain> rows;
    if (!(totalBudgetW > 0) || samples.empty()) {
        return rows;
    }
    std::vector<double> weights;
    weights.reserve(samples.size());
    double weightSum = 0;
    for (const auto* sample : samples) {
        weights.push_back(resourceWeight(*sample));
        weightSum += weights.back();
    }
    rows.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double drainW = 0;
        if (weightSum > 0) {
            // Divide first so that a huge weight sum cannot overflow the product.
            drainW = std::isfinite(weightSum) ? weights[i] * totalBudgetW / weightSum
                                              : totalBudgetW * (weights[i] / weightSum);
            drainW = nonNegative(drainW);
        } else {
            // No sample shows any activity, so the budget is split evenly: 6 W over three
            // processes is 2 W each. This also avoids dividing by a zero sum.
            drainW = totalBudgetW / static_cast<double>(samples.size());
        }
        ProcessDrain row = makeRow(*samples[i], drainW);
        row.sourceFlags.emplace_back(kFlagResourceModel);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<HiddenDrain>
DrainAttributionEngine::allocateHidden(const std::vector<HiddenWorkloadMapping>& mappings,
                                       const std::vector<ProcessDrain>& processDrains) const {
    std::unordered_map<std::int64_t, double> hostPower;
    // Rows that share a pid are added together, so a host listed twice counts with its whole
    // power.
    for (const auto& row : processDrains) {
        hostPower[row.pid] += row.drainW;
    }
    std::vector<HiddenDrain> hidden;
    hidden.reserve(mappings.size());
    for (const auto& mapping : mappings) {
        double drainW = 0;
        // Half of a 4 W host and a quarter of a 2 W host make 2.5 W. A host without a row adds
        // nothing, and the hosts' own rows are not reduced.
        for (const auto& share : mapping.hostShares) {
            auto it = hostPower.find(share.pid);
            if (it != hostPower.end()) {
                drainW += nonNegative(share.share) * it->second;
            }
        }
        hidden.push_back(HiddenDrain{mapping.kind, mapping.identifier, nonNegative(drainW)});
    }
    return hidden;
}

DrainSnapshot DrainAttributionEngine::attribute(const AttributionInput& input) const {
    DrainSnapshot snapshot;
    snapshot.timestamp = input.timestamp;

    const double total = nonNegative(input.totalDischargeW);
    // Without a positive total there is nothing to split. Leaving here also protects the later
    // divisions by the total.
    if (!(total > 0)) {
        if (input.developerMode) {
            snapshot.components.confidence = 0.0;
        }
        return snapshot;
    }
    double screen = nonNegative(input.screenModelW);
    double usb = nonNegative(input.usbModelW);

    // Measured rows get exactly what powermetrics measured.
    std::vector<ProcessDrain> measuredRows;
    std::unordered_set<std::int64_t> measuredPIDs;
    double measuredSum = 0;
    for (const auto& sample : input.processes) {
        const auto packageW = measuredPackageW(sample);
        if (!packageW) {
            continue;
        }
        ProcessDrain row = makeRow(sample, *packageW);
        row.sourceFlags.emplace_back(kFlagPackage);
        if (sample.powermetricsGPUFallbackAllocated) {
            row.sourceFlags.emplace_back(kFlagGPUFallback);
        }
        measuredSum += *packageW;
        measuredPIDs.insert(sample.pid);
        measuredRows.push_back(std::move(row));
    }

    // This needs a second pass, because a measured sample may come after an unmeasured one with
    // the same pid, and that pid must not be given power twice. The pointers refer to the input,
    // which stays unchanged throughout.
    std::vector<const ProcessSample*> unmeasured;
    for (const auto& sample : input.processes) {
        if (!measuredPIDs.contains(sample.pid)) {
            unmeasured.push_back(&sample);
        }
    }

    // A total of 20 W with 8 W measured, 5 W for the screen and 1 W for USB leaves 6 W. When those
    // parts already exceed the total, the budget is 0.
    const double budget = nonNegative(total - measuredSum - screen - usb);
    std::vector<ProcessDrain> resourceRows = allocateResourceModelProcesses(unmeasured, budget);

    const double attributed = measuredSum + sumDrain(resourceRows);
    // Positive when power is left without a process to take it, negative when the measurements and
    // estimates exceed the total.
    double residual = total - attributed - screen - usb;

    // Let the screen and USB estimates absorb the residual, within the cap.
    const double capFraction = nonNegative(screenResidualCapFraction_);
    // With a total of 20 W and a fraction of 0.1 the estimates may move by 2 W either way, so a
    // residual of 6 W leaves 4 W.
    const double cap = total * capFraction;
    double adjustment = residual;
    if (residual < -cap) {
        adjustment = -cap;
    } else if (residual > cap) {
        adjustment = cap;
    }
    if (adjustment != 0 && screen + usb > 0) {
        const double componentSum = screen + usb;
        // The adjustment is split in proportion to the estimates: 4 W and 1 W raised by 2 W become
        // 5.6 W and 1.4 W. The floor keeps the division from blowing up on tiny estimates.
        const double d = componentSum < 0.001 ? 0.001 : componentSum;
        const double rawScreen = screen + (screen / d) * adjustment;
        const double rawUSB = usb + (usb / d) * adjustment;
        const double newScreen = rawScreen < 0 ? 0.0 : rawScreen;
        const double newUSB = rawUSB < 0 ? 0.0 : rawUSB;
        // When the floor on d or the clamp at 0 kept the estimates from moving by the whole
        // adjustment, take off only what they really absorbed, so no power is lost or invented.
        const bool movedWhole = d == componentSum && rawScreen >= 0 && rawUSB >= 0;
        residual -= movedWhole ? adjustment : (newScreen - screen) + (newUSB - usb);
        screen = newScreen;
        usb = newUSB;
    }

    // More was measured than the total allows: shrink the measured rows by one factor.
    if (residual < 0 && !measuredRows.empty()) {
        // 18 W measured with a residual of -3 W gives a factor of 15/18. An overshoot larger than
        // the measured sum gives 0, which keeps the rows but at 0 W.
        const double shrunk = measuredSum - std::fabs(residual);
        const double factor = shrunk >= 0 && measuredSum > 0 ? shrunk / measuredSum : 0.0;
        for (auto& row : measuredRows) {
            row.drainW *= factor;
        }
        residual = total - (sumDrain(measuredRows) + sumDrain(resourceRows)) - screen - usb;
    }

    // The screen and USB estimates alone may exceed what is left of the total (a display model
    // above a small measured discharge): lower both by one factor, so the parts never add up
    // to more than the total.
    if (residual < 0 && screen + usb > 0) {
        // With no row power, a total of 5 W and estimates of 8 W and 2 W, the factor is 0.5 and
        // they become 4 W and 1 W.
        const double rowsSum = sumDrain(measuredRows) + sumDrain(resourceRows);
        const double room = nonNegative(total - rowsSum);
        const double factor = room / (screen + usb);
        if (factor < 1) {
            screen *= factor;
            usb *= factor;
        }
        residual = total - rowsSum - screen - usb;
    }

    // Measured rows go first, and the stable sort below keeps them ahead of modelled rows with
    // equal power.
    std::vector<ProcessDrain> rows = std::move(measuredRows);
    rows.insert(rows.end(), std::make_move_iterator(resourceRows.begin()),
                std::make_move_iterator(resourceRows.end()));

    std::vector<HiddenDrain> hidden;
    // This must follow the corrections above, or hidden workloads would be given a share of watts
    // their hosts no longer have.
    if (!input.hiddenMappings.empty() && !rows.empty()) {
        hidden = allocateHidden(input.hiddenMappings, rows);
    }

    const double unattributed = residual > 0 ? residual : 0.0;
    for (auto& row : rows) {
        row.energyShare = row.drainW / total;
    }

    if (input.developerMode) {
        std::size_t measuredCount = 0;
        for (const auto& sample : input.processes) {
            if (measuredPackageW(sample)) {
                ++measuredCount;
            }
        }
        const double n = static_cast<double>(std::max<std::size_t>(input.processes.size(), 1));
        double u = unattributed / total;
        if (u > 1) {
            u = 1;
        }
        // The base is 0.35, measured processes add up to 0.5 and a fully attributed total adds
        // 0.15. With two of four processes measured and a tenth unattributed: 0.135 + 0.25 + 0.35
        // = 0.735.
        double confidence = (1 - u) * 0.15 + (static_cast<double>(measuredCount) / n) * 0.5 + 0.35;
        if (confidence > 1) {
            // Written as a negation so that NaN, which fails every comparison, also ends up as 0.
            confidence = 1;
        } else if (!(confidence >= 0)) {
            confidence = 0;
        }
        snapshot.components.confidence = confidence;
    }

    std::stable_sort(rows.begin(), rows.end(), [](const ProcessDrain& a, const ProcessDrain& b) {
        return a.drainW > b.drainW;
    });
    std::stable_sort(hidden.begin(), hidden.end(), [](const HiddenDrain& a, const HiddenDrain& b) {
        return a.drainW > b.drainW;
    });

    snapshot.totalDischargeW = total;
    snapshot.processes = std::move(rows);
    snapshot.hidden = std::move(hidden);
    snapshot.components.screenW = screen;
    snapshot.components.usbW = usb;
    snapshot.unattributedW = unattributed;
    return snapshot;
}

} // namespace voltaro
