#pragma once

#include "core/drain_snapshot.h"
#include "core/process_sample.h"

#include <vector>

namespace voltaro {

// Splits one measured discharge among processes, hidden workloads and the screen and USB
// estimates. A pure computation: no state between calls, no clock, no I/O; any thread may call
// it. Non-finite numbers in the input count as 0, so one bad row cannot skew the others.
class DrainAttributionEngine {
public:
    // The largest share of the total by which the screen and USB estimates may move to absorb
    // what is left over; 0 leaves them as they are.
    explicit DrainAttributionEngine(double screenResidualCapFraction)
        : screenResidualCapFraction_(screenResidualCapFraction) {}

    double screenResidualCapFraction() const { return screenResidualCapFraction_; }

    DrainSnapshot attribute(const AttributionInput& input) const;

    // The resource-model weight of one sample: CPU, GPU, disk and network activity.
    static double resourceWeight(const ProcessSample& sample);

private:
    std::vector<ProcessDrain>
    allocateResourceModelProcesses(const std::vector<const ProcessSample*>& samples,
                                   double totalBudgetW) const;
    std::vector<HiddenDrain> allocateHidden(const std::vector<HiddenWorkloadMapping>& mappings,
                                            const std::vector<ProcessDrain>& processDrains) const;

    double screenResidualCapFraction_;
};

} // namespace voltaro
