#include "core/graph_types.h"

#include <utility>

#include "core/text.h"

namespace voltaro {

ChartSeries::ChartSeries(std::string label, std::vector<ChartPoint> points)
    : label(std::move(label)), points(std::move(points)), id_(text::lowercased(this->label)) {}

ProcessGroup::ProcessGroup(std::string canonicalName, double totalDrainW, double totalEnergyWh,
                           ProcessDrain iconProcess, std::vector<ProcessDrain> processes)
    : canonicalName(std::move(canonicalName)), totalDrainW(totalDrainW),
      totalEnergyWh(totalEnergyWh), iconProcess(std::move(iconProcess)),
      processes(std::move(processes)), id_(text::lowercased(this->canonicalName)) {}

} // namespace voltaro
