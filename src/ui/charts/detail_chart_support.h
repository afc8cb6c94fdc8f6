#pragma once

// Qt first: moc cannot read <compare>, which core/date.h pulls in, before Qt's own headers.
#include <QColor>
#include <QString>

#include "core/date.h"
#include "core/drain_snapshot.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What the details window's four time charts share: their time domain and its linear x scale,
// the stretches without data, the hover rules, the tooltip placements and the legend's wrapping
// layout. Everything but the clock text is plain arithmetic, testable without a display.
namespace voltaro {

// The x range of a chart: the selected period ending at the chart's anchor time.
struct ChartTimeDomain {
    Date start{};
    Date end{};

    double spanSeconds() const { return end.secondsSince(start); }

    friend bool operator==(const ChartTimeDomain&, const ChartTimeDomain&) = default;
};

// A stretch at an edge of the domain without samples.
struct NoDataGap {
    int id = 0;
    Date start{};
    Date end{};

    bool contains(Date t) const { return start <= t && t <= end; }

    friend bool operator==(const NoDataGap&, const NoDataGap&) = default;
};

// One chip of a per-application legend. Entries are equal by name and icon process: a change
// of colour alone leaves them equal.
struct DetailAppLegendEntry {
    std::string name;
    std::optional<ProcessDrain> iconProcess;
    QColor color;

    friend bool operator==(const DetailAppLegendEntry& a, const DetailAppLegendEntry& b) {
        return a.name == b.name && a.iconProcess == b.iconProcess;
    }
};

// The x scale of a chart: the domain mapped linearly onto the plot's width.
struct ChartTimeScale {
    ChartTimeDomain domain;
    double plotWidth = 0;

    // The time at `x` points from the plot's left edge; none without a plot width.
    std::optional<Date> dateAt(double x) const;
    // The x of `t` from the plot's left edge; none for an empty domain.
    std::optional<double> positionOf(Date t) const;
};

// The hover state every chart panel keeps: idle, over data (snapped to a sample) or over a
// stretch without data (following the pointer).
struct ChartHoverState {
    std::optional<Date> hoveredTimestamp;
    // From the plot's left edge.
    std::optional<double> hoveredPlotX;
    bool hoveringNoData = false;

    bool isIdle() const { return !hoveredTimestamp && !hoveredPlotX && !hoveringNoData; }

    friend bool operator==(const ChartHoverState&, const ChartHoverState&) = default;
};

namespace DetailChartSupport {

// The leading and trailing stretches without samples, each longer than 2 % of the domain; the
// whole domain when there are no samples. Pauses inside the data are never gaps.
std::vector<NoDataGap> noDataGaps(const ChartTimeDomain& domain,
                                  const std::vector<Date>& timestamps);
// The date of `dates` closest to `target`; the first of equally close dates; none when empty.
std::optional<Date> nearestDate(Date target, const std::vector<Date>& dates);
// Distinct timestamps, ascending.
std::vector<Date> uniqueSortedTimes(std::vector<Date> timestamps);
// The clock time of a hover readout: the user's locale, short time, local time zone, no date.
QString hoverTimeText(Date timestamp);

// One pointer event: `plotX` measured from the plot's left edge, none when the pointer left the
// chart. Over data the state snaps to the nearest of `sampleTimes` (ascending) and rewrites the
// position only when it moves by more than half a point; over a gap it follows the pointer.
ChartHoverState updatedHover(const ChartHoverState& current, std::optional<double> plotX,
                             const ChartTimeScale& scale, const std::vector<NoDataGap>& gaps,
                             const std::vector<Date>& sampleTimes);

// Where the tooltips go, in the chart's coordinates, from the plot's horizontal edges and the
// hovered x (from the plot's left edge).
double noDataTooltipCenterX(double plotMinX, double plotMaxX, double hoveredPlotX);
double trendTooltipCenterX(double plotMinX, double plotMaxX, double hoveredPlotX);
inline constexpr double appTooltipWidth = 220;
double appTooltipLeft(double plotMinX, double plotMaxX, double hoveredPlotX);

// The top of the system power chart: 1.25 × the largest value, at least 8 W; 10 W without
// values. Values that are not finite are not plotted and do not count.
double systemPowerYMax(const std::vector<double>& values);
// The height of a per-application chart's no-data shading: 1.25 × the largest visible value,
// at least `floor`; 1.25 × `floor` without visible values.
double appChartYMax(const std::vector<double>& visibleValues, double floor);

// Tick values of an automatic value axis from 0: round steps (1, 2, 2.5 or 5 × 10^k), about
// `targetCount` of them, the last at or above `maximum`.
std::vector<double> niceTicks(double maximum, int targetCount = 4);
// A tick value as the axis writes it: no trailing zeros, "." as the decimal separator.
std::string tickLabel(double value);

// Tick times of a time axis: round local clock times (minutes, hours, days) inside the domain,
// the shortest step at which at most `maxCount` fit.
struct TimeTicks {
    std::vector<Date> ticks;
    double stepSeconds = 0;
};
TimeTicks timeTicks(const ChartTimeDomain& domain, int maxCount);
// A time tick's label: the clock time; the weekday at midnight; weekday and day for daily steps.
QString timeTickLabel(Date tick, double stepSeconds);
// A clock format without its seconds: each run of "s" with the ":" or "." before it.
QString clockFormatWithoutSeconds(const QString& format);

} // namespace DetailChartSupport

// The measure and place passes of the legend's wrapping layout, apart from any widget.
namespace FlowWrap {

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// The size of the children laid out in rows no wider than `availableWidth` (one row when none is
// given). A child wider than the width stands alone on its row.
Size measure(const std::vector<Size>& children, std::optional<double> availableWidth,
             double horizontalSpacing, double verticalSpacing);
// The top-left corner of each child, rows starting at (minX, minY) and wrapping at maxX.
std::vector<Point> place(const std::vector<Size>& children, double minX, double minY, double maxX,
                         double horizontalSpacing, double verticalSpacing);

} // namespace FlowWrap
} // namespace voltaro
