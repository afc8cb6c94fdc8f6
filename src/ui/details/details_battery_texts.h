#pragma once

#include "core/graph_types.h"
#include "sampling/render_states.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The battery figures of the details window as texts: the hero cards, the health card and the
// statistics rows. Pure; every rule is computed from the battery information alone.
namespace voltaro::DetailsBatteryTexts {

// The hero cards. Charging wins over external power, which wins over discharging.
std::string batteryLevelPrimary(const std::optional<BatteryRuntimeInfo>& info);
std::string batteryStatusText(const std::optional<BatteryRuntimeInfo>& info);
std::string timeRemainingPrimary(const std::optional<BatteryRuntimeInfo>& info);
std::string timeRemainingSecondary(const std::optional<BatteryRuntimeInfo>& info);

// The capacity card: present watt-hours at the measured voltage over design watt-hours at the
// nominal voltage of the pack's cell count (rounded, halves away from zero). Absent without
// the three figures or with a design capacity or voltage below 1.
struct CapacityFigures {
    double presentWh = 0;
    double designWh = 0;
};
std::optional<CapacityFigures> capacityFigures(const std::optional<BatteryRuntimeInfo>& info);
// 7200 mV below 9000, 11500 mV up to 12999, the measured voltage from 13000.
std::int64_t nominalVoltageMV(std::int64_t voltageMV);

// Maximum over design capacity in percent, capped at 100; absent without both or with a design
// below 1.
std::optional<double> healthPercent(const BatteryRuntimeInfo& info);
enum class Tone { green, orange, red };
// Green from 80, orange from 60, red below (the gauge and the condition dot).
Tone healthTone(double percent);
// Green up to 35 °C, orange up to 40 °C, red above.
Tone temperatureTone(double celsius);
// "Normal", "Warm" or "Hot".
std::string temperatureWord(double celsius);
// "35.5°C".
std::string temperatureText(double celsius);
// The gauge's centre: the health percent cut to an integer, "--" without one.
std::string gaugeCentreText(const BatteryRuntimeInfo& info);
// "5200 / 5000 mAh", when both capacities are present.
std::optional<std::string> capacityLine(const BatteryRuntimeInfo& info);

// The five stat cells under the gauge.
struct StatCell {
    std::string label;
    std::string value;
    std::string icon;
};
std::vector<StatCell> statCells(const BatteryRuntimeInfo& info);

// The statistics rows, key and value, in display order; the pipeline's two rows only with a
// read model.
std::vector<std::pair<std::string, std::string>> nerdRows(const BatteryRuntimeInfo& info,
                                                          const DetailsPipelineOutput* output);

} // namespace voltaro::DetailsBatteryTexts
