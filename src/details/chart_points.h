#pragma once

#include "core/graph_types.h"
#include "details/chart_math.h"

namespace voltaro::chart_points {

// A chart point at `timestamp`, placed in seconds after the chart's reference time.
inline ChartPoint at(Date timestamp, Date reference, double value) {
    return ChartPoint{timestamp, chart_math::toChartFloat(timestamp.secondsSince(reference)),
                      chart_math::toChartFloat(value)};
}

// One point of a smoothed power trend on each of the four power charts.
inline void appendPowerPoint(DetailsPipelineOutput& output, const PowerTrendPoint& point,
                             Date reference) {
    output.systemPowerPoints.push_back(at(point.timestamp, reference, point.totalW));
    output.processPowerPoints.push_back(at(point.timestamp, reference, point.processW));
    output.componentPowerPoints.push_back(at(point.timestamp, reference, point.componentW));
    output.unattributedPowerPoints.push_back(at(point.timestamp, reference, point.unattributedW));
}

} // namespace voltaro::chart_points
