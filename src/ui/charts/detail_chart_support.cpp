/*
 * Turns times and sample values into chart geometry, axis ticks, labels and hover states, using
 * free functions and a small scale struct that keep no state between calls. A pointer position
 * goes through the scale to a time, is tested against the gaps, and otherwise snaps to a sample
 * whose position is mapped back through the same scale. Value axes get their ticks and labels from
 * one pair of functions, time axes from another pair that shares the step length. The wrapping
 * functions at the end split the same row logic into a size pass and a placement pass.
 */
#include "ui/charts/detail_chart_support.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <optional>
#include <utility>

namespace voltaro {

std::optional<Date> ChartTimeScale::dateAt(double x) const {
    // Writing the test as a negated comparison also rejects a NaN width. An x beyond the plot is
    // not clamped and gives a time outside the domain.
    if (!(plotWidth > 0) || !std::isfinite(x)) {
        return std::nullopt;
    }
    return domain.start.addingSeconds(x / plotWidth * domain.spanSeconds());
}

std::optional<double> ChartTimeScale::positionOf(Date t) const {
    const double span = domain.spanSeconds();
    // The span is the divisor below, so an empty, reversed or NaN domain has to leave here. A time
    // outside the domain still gets a position, negative before the start.
    if (!(span > 0) || !std::isfinite(t.secondsSinceReferenceDate)) {
        return std::nullopt;
    }
    return t.secondsSince(domain.start) / span * plotWidth;
}

namespace DetailChartSupport {

std::vector<NoDataGap> noDataGaps(const ChartTimeDomain& domain,
                                  const std::vector<Date>& timestamps) {
    if (timestamps.empty()) {
        return {NoDataGap{0, domain.start, domain.end}};
    }
    // The extremes are searched for, so the timestamps may come in any order.
    const auto [first, last] = std::minmax_element(timestamps.begin(), timestamps.end());
    // For a one-hour domain the threshold is 72 s: a first sample 60 s after the start leaves no
    // gap, one at 90 s does.
    const double threshold = 0.02 * domain.spanSeconds();
    std::vector<NoDataGap> gaps;
    if (first->secondsSince(domain.start) > threshold) {
        gaps.push_back(NoDataGap{0, domain.start, *first});
    }
    if (domain.end.secondsSince(*last) > threshold) {
        // The id is the gap's index in the result: 1 after a leading gap, 0 when the trailing gap
        // is alone.
        gaps.push_back(NoDataGap{static_cast<int>(gaps.size()), *last, domain.end});
    }
    return gaps;
}

std::optional<Date> nearestDate(Date target, const std::vector<Date>& dates) {
    if (dates.empty()) {
        return std::nullopt;
    }
    Date best = dates.front();
    double bestDistance = std::abs(best.secondsSince(target));
    for (std::size_t i = 1; i < dates.size(); ++i) {
        const Date d = dates[i];
        const double distance = std::abs(d.secondsSince(target));
        // The strict comparison keeps the earlier entry on a tie. The scan visits the whole list
        // and does not depend on its order.
        if (distance < bestDistance) {
            best = d;
            bestDistance = distance;
        }
    }
    return best;
}

std::vector<Date> uniqueSortedTimes(std::vector<Date> timestamps) {
    std::sort(timestamps.begin(), timestamps.end());
    // std::unique drops equal neighbours only, which is why the sort has to come first.
    timestamps.erase(std::unique(timestamps.begin(), timestamps.end()), timestamps.end());
    return timestamps;
}

QString hoverTimeText(Date timestamp) {
    const double ms = timestamp.unixSeconds() * 1000.0;
    // The bound keeps the cast to qint64 below in range; NaN and infinity are caught before it.
    if (!std::isfinite(ms) || std::abs(ms) > 1e16) {
        return QStringLiteral("--");
    }
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms));
    return QLocale().toString(local.time(), QLocale::ShortFormat);
}

ChartHoverState updatedHover(const ChartHoverState& current, std::optional<double> plotX,
                             const ChartTimeScale& scale, const std::vector<NoDataGap>& gaps,
                             const std::vector<Date>& sampleTimes) {
    const ChartHoverState cleared{};
    // The negated comparison also turns away a NaN position. Both plot edges, 0 and plotWidth,
    // still count as inside.
    if (!plotX || !(*plotX >= 0) || *plotX > scale.plotWidth) {
        return cleared;
    }
    const auto t = scale.dateAt(*plotX);
    if (!t) {
        return cleared;
    }
    // Gaps are tested before samples. Their ends are inclusive, so a pointer exactly on the sample
    // that bounds a gap gets the no-data state.
    for (const auto& gap : gaps) {
        if (gap.contains(*t)) {
            return ChartHoverState{*t, *plotX, true};
        }
    }
    const auto nearest = nearestDate(*t, sampleTimes);
    if (!nearest) {
        return cleared;
    }
    // Starting from the current state lets the old position survive small moves: with 100.0
    // stored, a new 100.4 is ignored and 100.6 replaces it. The result then compares equal to the
    // current state while the sample stays the same.
    ChartHoverState next = current;
    next.hoveringNoData = false;
    if (next.hoveredTimestamp != nearest) {
        next.hoveredTimestamp = *nearest;
    }
    const auto position = scale.positionOf(*nearest);
    if (position && (!next.hoveredPlotX || std::abs(*next.hoveredPlotX - *position) > 0.5)) {
        next.hoveredPlotX = *position;
    }
    return next;
}

double noDataTooltipCenterX(double plotMinX, double plotMaxX, double hoveredPlotX) {
    // The centre stays 40 inside each edge. The right limit is applied last, so it wins in a plot
    // narrower than 80.
    return std::min(std::max(plotMinX + hoveredPlotX, plotMinX + 40), plotMaxX - 40);
}

double trendTooltipCenterX(double plotMinX, double plotMaxX, double hoveredPlotX) {
    // The centre sits 90 to the right of the hovered x. In a plot from 0 to 400, a hover at 250
    // asks for 340 and is held at 316.
    return std::min(std::max(plotMinX + hoveredPlotX + 90, plotMinX + 84), plotMaxX - 84);
}

double appTooltipLeft(double plotMinX, double plotMaxX, double hoveredPlotX) {
    // This is a left edge, not a centre, so the full tooltip width comes off the right limit: in a
    // plot from 0 to 500 it is at most 272.
    return std::min(std::max(plotMinX + hoveredPlotX + 10, plotMinX + 8),
                    plotMaxX - appTooltipWidth - 8);
}

namespace {

std::optional<double> largestFinite(const std::vector<double>& values) {
    std::optional<double> largest;
    for (const double v : values) {
        if (std::isfinite(v) && (!largest || v > *largest)) {
            largest = v;
        }
    }
    return largest;
}

} // namespace

double systemPowerYMax(const std::vector<double>& values) {
    const auto largest = largestFinite(values);
    if (!largest) {
        return 10.0;
    }
    // A largest value of 20 gives 25; a largest value of 4 gives 5, which is raised to 8.
    return std::max(1.25 * *largest, 8.0);
}

double appChartYMax(const std::vector<double>& visibleValues, double floor) {
    const auto largest = largestFinite(visibleValues);
    if (!largest) {
        return 1.25 * floor;
    }
    return std::max(1.25 * *largest, floor);
}

std::vector<double> niceTicks(double maximum, int targetCount) {
    if (!(maximum > 0) || !std::isfinite(maximum) || targetCount < 1) {
        return {0.0};
    }
    // Example: a maximum of 2.3 with 4 ticks gives a rough step of 0.575, a magnitude of 0.1 and a
    // factor of 10, so the step is 1 and the ticks are 0, 1, 2 and 3.
    const double rough = maximum / targetCount;
    const double exponent = std::floor(std::log10(rough));
    const double magnitude = std::pow(10.0, exponent);
    double factor = 10;
    for (const double f : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (f * magnitude >= rough) {
            factor = f;
            break;
        }
    }
    // Ticks as i × factor scaled by a power of ten: dividing by 10^k keeps 0.6 from becoming
    // 0.6000000000000001.
    const auto tickAt = [&](int i) {
        return exponent < 0 ? i * factor / std::pow(10.0, -exponent) : i * factor * magnitude;
    };
    const double step = factor * magnitude;
    std::vector<double> ticks;
    // The small tolerance keeps rounding noise in the quotient from adding a tick when the maximum
    // is already a multiple of the step.
    const int count = static_cast<int>(std::ceil(maximum / step - 1e-9));
    for (int i = 0; i <= count; ++i) {
        ticks.push_back(tickAt(i));
    }
    return ticks;
}

std::string tickLabel(double value) {
    if (!std::isfinite(value)) {
        return "--";
    }
    std::string text = fmt::format("{:.3f}", value);
    // Three decimals are always written, so the loop stops at the point at the latest and "10.000"
    // keeps the zero of its 10.
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    // A tiny negative value such as -0.0001 is written as "-0.000" and trimmed to "-0".
    return text == "-0" ? "0" : text;
}

namespace {

// Seconds, in ascending order because the first step that fits is taken. Each step shorter than a
// day divides 86400, so its ticks start afresh at every midnight.
constexpr std::array<double, 16> kTimeSteps{
    60,    120,   300,   600,   900,   1800,   3600,   7200,
    10800, 14400, 21600, 43200, 86400, 172800, 345600, 604800,
};

QDateTime localTime(double unixSeconds) {
    // Rounding down rather than toward zero keeps fractional times before 1970 from moving
    // forward.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(unixSeconds * 1000.0)));
}

} // namespace

TimeTicks timeTicks(const ChartTimeDomain& domain, int maxCount) {
    TimeTicks out;
    const double span = domain.spanSeconds();
    const double startUnix = domain.start.unixSeconds();
    const double endUnix = domain.end.unixSeconds();
    if (!(span > 0) || maxCount < 1 || !std::isfinite(startUnix) || !std::isfinite(endUnix) ||
        std::abs(startUnix) > 1e13 || std::abs(endUnix) > 1e13) {
        return out;
    }
    // The longest step stays in force when even it does not fit. Otherwise a span of six hours
    // with a maxCount of 6 gives 3600, since 1800 would need 12 steps.
    out.stepSeconds = kTimeSteps.back();
    for (const double step : kTimeSteps) {
        if (span / step <= maxCount) {
            out.stepSeconds = step;
            break;
        }
    }
    // Round clock times: count from local midnight of the first day, in local wall-clock time.
    QDateTime midnight = localTime(startUnix);
    midnight.setTime(QTime(0, 0));
    if (out.stepSeconds >= 86400) {
        const int days = static_cast<int>(out.stepSeconds / 86400);
        for (QDateTime day = midnight; day.toSecsSinceEpoch() <= endUnix; day = day.addDays(days)) {
            // The first midnight usually lies before the domain's start and is skipped. Multi-day
            // steps are counted from that day, so they shift with the domain's start.
            if (day.toSecsSinceEpoch() >= startUnix) {
                out.ticks.push_back(
                    Date::fromUnixSeconds(static_cast<double>(day.toSecsSinceEpoch())));
            }
        }
        return out;
    }
    const auto step = static_cast<qint64>(out.stepSeconds);
    for (QDateTime day = midnight; day.toSecsSinceEpoch() <= endUnix; day = day.addDays(1)) {
        for (qint64 offset = 0; offset < 86400; offset += step) {
            const QDateTime tick = day.addSecs(offset);
            const double unix = static_cast<double>(tick.toSecsSinceEpoch());
            if (unix >= startUnix && unix <= endUnix) {
                out.ticks.push_back(Date::fromUnixSeconds(unix));
            }
        }
    }
    return out;
}

QString clockFormatWithoutSeconds(const QString& format) {
    QString result;
    result.reserve(format.size());
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] != QLatin1Char('s')) {
            result.append(format[i]);
            continue;
        }
        if (i > 0 && (format[i - 1] == QLatin1Char(':') || format[i - 1] == QLatin1Char('.'))) {
            // The separator was appended in the previous round and is taken back here: "HH:mm:ss"
            // becomes "HH:mm".
            result.chop(1);
        }
        while (i + 1 < format.size() && format[i + 1] == QLatin1Char('s')) {
            ++i;
        }
    }
    return result;
}

QString timeTickLabel(Date tick, double stepSeconds) {
    const double unix = tick.unixSeconds();
    if (!std::isfinite(unix) || std::abs(unix) > 1e13) {
        return QString();
    }
    const QDateTime local = localTime(unix);
    const QLocale locale;
    if (stepSeconds >= 86400) {
        return locale.toString(local, QStringLiteral("ddd d"));
    }
    // With steps under an hour, midnight keeps its clock time.
    if (local.time() == QTime(0, 0) && stepSeconds >= 3600) {
        return locale.toString(local, QStringLiteral("ddd"));
    }
    // Ticks fall on whole minutes: the locale's short clock format without its seconds.
    return locale.toString(local.time(),
                           clockFormatWithoutSeconds(locale.timeFormat(QLocale::ShortFormat)));
}

} // namespace DetailChartSupport

namespace FlowWrap {

Size measure(const std::vector<Size>& children, std::optional<double> availableWidth,
             double horizontalSpacing, double verticalSpacing) {
    const double available = availableWidth.value_or(std::numeric_limits<double>::max());
    double x = 0;
    double rowHeight = 0;
    double totalHeight = 0;
    double widest = 0;
    for (const auto& child : children) {
        // An x of 0 marks the start of a row, where no spacing precedes the child. Widths 50, 60
        // and 40 with spacing 8 and 120 available give a row of 118 and then a row of 40.
        const double candidate = x == 0 ? child.width : x + horizontalSpacing + child.width;
        if (x > 0 && candidate > available) {
            totalHeight += rowHeight + verticalSpacing;
            widest = std::max(widest, x);
            rowHeight = child.height;
            x = child.width;
        } else {
            rowHeight = std::max(rowHeight, child.height);
            x = candidate;
        }
    }
    return Size{std::max(widest, x), totalHeight + rowHeight};
}

std::vector<Point> place(const std::vector<Size>& children, double minX, double minY, double maxX,
                         double horizontalSpacing, double verticalSpacing) {
    std::vector<Point> origins;
    origins.reserve(children.size());
    double x = minX;
    double y = minY;
    double rowHeight = 0;
    for (const auto& child : children) {
        // The x already includes the spacing after the previous child, so this breaks rows where
        // measure does for a width of maxX - minX. Change both together, or the measured height no
        // longer matches the rows.
        if (x > minX && x + child.width > maxX) {
            x = minX;
            y += rowHeight + verticalSpacing;
            rowHeight = 0;
        }
        origins.push_back(Point{x, y});
        x += child.width + horizontalSpacing;
        rowHeight = std::max(rowHeight, child.height);
    }
    return origins;
}

} // namespace FlowWrap
} // namespace voltaro
