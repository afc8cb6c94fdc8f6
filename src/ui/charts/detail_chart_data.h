#pragma once

// Qt first: moc cannot read <compare>, which core/date.h pulls in, before Qt's own headers.
#include <QColor>

#include "core/date.h"
#include "core/drain_snapshot.h"
#include "core/graph_types.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The data side of the details charts: the read model turned into the panels' point lists, each
// list thinned to the period's point budget, the per-application areas stacked by hand, and the
// rows of the hover tooltips. No widgets; testable without a display.
namespace voltaro::DetailChartData {

// The chart points of the read model, numbered by position; every system power point carries
// the live snapshot's battery flag.
std::vector<PowerTrendPoint> systemPowerPoints(const DetailsPipelineOutput* output,
                                               bool onBatteryPower);
std::vector<BatteryLevelPoint> batteryLevelPoints(const DetailsPipelineOutput* output);
// Every point of every series, in order; the id is the series id, "-" and the timestamp in Unix
// seconds as the shortest decimal that reads back (always with a fractional part).
std::vector<AppPowerPoint> flattenAppPoints(const std::vector<ChartSeries>& series);
// The end of the charts' time domain: the read model's window end, else the live snapshot's time.
Date chartAnchorTimestamp(const DetailsPipelineOutput* output, const DrainSnapshot& liveSnapshot);
// The live split of power: every input below 0 (or not a number) counts as 0; the remainder is
// what the total leaves after processes, display, USB and the five components, at least 0.
ComponentAverages liveComponentAverages(const DrainSnapshot& snapshot, double currentSystemTotalW,
                                        double displayEstimateW, double usbEstimateW);

// Indices of at most `budget` points of a line that keep its shape (largest triangle, three
// buckets): the first and last always, one point per bucket between them. `times` ascending.
std::vector<std::size_t> shapeKeepingIndices(const std::vector<double>& times,
                                             const std::vector<double>& values, std::size_t budget);
// The lists thinned to `budget` points by shapeKeepingIndices; shorter lists are unchanged.
std::vector<PowerTrendPoint> thinned(const std::vector<PowerTrendPoint>& points,
                                     std::size_t budget);
std::vector<BatteryLevelPoint> thinned(const std::vector<BatteryLevelPoint>& points,
                                       std::size_t budget);
// At most `budget` distinct timestamps, chosen on the stacked total so that the peaks of the sum
// survive; every series keeps its points at the chosen times.
std::vector<ChartSeries> thinned(const std::vector<ChartSeries>& series, std::size_t budget);

// The per-application areas stacked by hand on the union of the series' timestamps. At a time
// where a series has no point it counts the straight line between its neighbouring points inside
// its own span and 0 outside it; values below 0 or not finite count as 0.
struct StackedBand {
    std::string name;
    std::vector<double> lower;
    std::vector<double> upper;
};
struct StackedAreas {
    std::vector<Date> times;
    // Bottom first, in the order asked for.
    std::vector<StackedBand> bands;
    // The largest stacked total; 0 without bands.
    double maxTotal = 0;
};
// `order` lists the names bottom first; names of points not in it follow in order of appearance.
StackedAreas stack(const std::vector<AppPowerPoint>& points, const std::vector<std::string>& order);

// One row of a per-application tooltip.
struct AppHoverValue {
    std::string name;
    double value = 0;
    QColor color;

    friend bool operator==(const AppHoverValue&, const AppHoverValue&) = default;
};
// The points less than 0.5 s from `at`, largest value first (a stable sort: equal values keep
// the points' order); a name without a colour takes `missingColour`.
std::vector<AppHoverValue> appValues(Date at, const std::vector<AppPowerPoint>& points,
                                     const std::map<std::string, QColor>& colours,
                                     const QColor& missingColour);

// The index of the element nearest to `t` (the first of equally near ones); none when empty.
std::optional<std::size_t> nearestIndex(const std::vector<Date>& timestamps, Date t);

} // namespace voltaro::DetailChartData
