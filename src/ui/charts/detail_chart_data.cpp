/*
 * Copies the read model's samples into point lists, thins long lists to a budget and stacks
 * application samples into bands. The functions share no state: each reads its arguments and
 * returns new values. For applications the types lead from ChartSeries through the series overload
 * of thinned to flattenAppPoints and then stack, so thinning has to come before flattening. The
 * thinned overloads all choose their points with shapeKeepingIndices, which reads values through
 * plotted just as stack does, so a bad reading weighs as 0 in both. appValues works on the
 * unstacked points and passes their readings on unaltered.
 */
#include "ui/charts/detail_chart_data.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_map>

namespace voltaro::DetailChartData {
namespace {

// Plotted as given when finite and above 0, else 0.
double plotted(double value) {
    return std::isfinite(value) && value > 0 ? value : 0.0;
}

// NaN fails the comparison and so becomes 0. Unlike plotted, this lets positive infinity through.
double nonNegative(double value) {
    return value >= 0 ? value : 0.0;
}

// Fixed notation without a precision makes to_chars write the fewest digits that read back to the
// same double, so no exponent can appear in a point id. 12 becomes "12.0" and 12.5 stays "12.5".
std::string shortestSeconds(double seconds) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    std::string text(buffer, result.ec == std::errc() ? result.ptr : buffer);
    if (text.find('.') == std::string::npos && std::isfinite(seconds)) {
        text += ".0";
    }
    return text;
}

// Splits the points into parallel time and value arrays for shapeKeepingIndices, then copies the
// chosen points whole. Ids given before thinning are kept, so they can have gaps afterwards.
// `value` picks the number whose shape decides which points stay.
template <typename Point, typename Value>
std::vector<Point> thinnedBy(const std::vector<Point>& points, std::size_t budget, Value value) {
    if (points.size() <= budget) {
        return points;
    }
    std::vector<double> xs;
    std::vector<double> ys;
    xs.reserve(points.size());
    ys.reserve(points.size());
    for (const auto& point : points) {
        xs.push_back(point.timestamp.secondsSinceReferenceDate);
        ys.push_back(value(point));
    }
    std::vector<Point> out;
    for (const auto index : shapeKeepingIndices(xs, ys, budget)) {
        out.push_back(points[index]);
    }
    return out;
}

} // namespace

std::vector<PowerTrendPoint> systemPowerPoints(const DetailsPipelineOutput* output,
                                               bool onBatteryPower) {
    std::vector<PowerTrendPoint> points;
    if (output == nullptr) {
        return points;
    }
    points.reserve(output->systemPowerPoints.size());
    std::int64_t id = 0;
    for (const auto& point : output->systemPowerPoints) {
        points.push_back(PowerTrendPoint{id++, point.timestamp, static_cast<double>(point.y), 0, 0,
                                         0, onBatteryPower});
    }
    return points;
}

std::vector<BatteryLevelPoint> batteryLevelPoints(const DetailsPipelineOutput* output) {
    std::vector<BatteryLevelPoint> points;
    if (output == nullptr) {
        return points;
    }
    points.reserve(output->batteryLevelPoints.size());
    std::int64_t id = 0;
    for (const auto& point : output->batteryLevelPoints) {
        points.push_back(BatteryLevelPoint{id++, point.timestamp, static_cast<double>(point.y)});
    }
    return points;
}

// Only the label travels on as the application name, and stack groups by that name. Two series
// with the same label therefore end up in one band, even if their ids differ.
std::vector<AppPowerPoint> flattenAppPoints(const std::vector<ChartSeries>& series) {
    std::vector<AppPowerPoint> points;
    for (const auto& item : series) {
        for (const auto& point : item.points) {
            points.push_back(
                AppPowerPoint{item.id() + "-" + shortestSeconds(point.timestamp.unixSeconds()),
                              point.timestamp, item.label, static_cast<double>(point.y)});
        }
    }
    return points;
}

Date chartAnchorTimestamp(const DetailsPipelineOutput* output, const DrainSnapshot& liveSnapshot) {
    return output != nullptr ? output->windowEnd : liveSnapshot.timestamp;
}

ComponentAverages liveComponentAverages(const DrainSnapshot& snapshot, double currentSystemTotalW,
                                        double displayEstimateW, double usbEstimateW) {
    ComponentAverages averages;
    averages.totalW = nonNegative(currentSystemTotalW);
    for (const auto& process : snapshot.processes) {
        averages.processW += nonNegative(process.drainW);
    }
    averages.screenW = nonNegative(displayEstimateW);
    averages.usbW = nonNegative(usbEstimateW);
    averages.cpuW = nonNegative(snapshot.components.cpuW);
    averages.gpuW = nonNegative(snapshot.components.gpuW);
    averages.aneW = nonNegative(snapshot.components.aneW);
    averages.ramW = nonNegative(snapshot.components.ramW);
    averages.pciW = nonNegative(snapshot.components.pciW);
    // The inputs are clamped before the subtraction, so a negative reading cannot enlarge the
    // remainder. With a total of 20, processes 10, screen 3 and CPU 2, 5 is left over. With a
    // total of 8 the remainder is 0, and the parts then add up to more than the total.
    averages.unattributedW =
        nonNegative(averages.totalW - averages.processW - averages.screenW - averages.usbW -
                    averages.cpuW - averages.gpuW - averages.aneW - averages.ramW - averages.pciW);
    return averages;
}

std::vector<std::size_t> shapeKeepingIndices(const std::vector<double>& times,
                                             const std::vector<double>& values,
                                             std::size_t budget) {
    const std::size_t n = std::min(times.size(), values.size());
    std::vector<std::size_t> out;
    // This also catches empty input, so n is at least 1 below and n - 1 cannot wrap around.
    if (budget >= n) {
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(i);
        }
        return out;
    }
    if (budget == 0) {
        return out;
    }
    // The bucket width divides by budget - 2, so budgets of 1 and 2 are settled here. A budget of
    // 1 keeps the first point only.
    if (budget < 3) {
        out.push_back(0);
        if (budget == 2) {
            out.push_back(n - 1);
        }
        return out;
    }
    const auto y = [&](std::size_t i) { return plotted(values[i]); };
    // The inner points are shared out evenly among budget - 2 buckets. For n = 10 and budget = 5
    // the width is 8 / 3, giving the index ranges 1-2, 3-5 and 6-8 between the fixed ends 0 and 9.
    // As budget is below n, the width exceeds 1 and no bucket is empty.
    const double every = static_cast<double>(n - 2) / static_cast<double>(budget - 2);
    std::size_t a = 0;
    out.push_back(0);
    for (std::size_t bucket = 0; bucket + 2 < budget; ++bucket) {
        // The third corner of the triangle is the mean of the bucket after this one. For the final
        // bucket that is the last point by itself.
        const auto avgStart = static_cast<std::size_t>((bucket + 1) * every) + 1;
        const auto avgEnd = std::min(static_cast<std::size_t>((bucket + 2) * every) + 1, n);
        double avgX = 0;
        double avgY = 0;
        for (std::size_t i = avgStart; i < avgEnd; ++i) {
            avgX += times[i];
            avgY += y(i);
        }
        const double count = static_cast<double>(std::max<std::size_t>(avgEnd - avgStart, 1));
        avgX = avgEnd > avgStart ? avgX / count : times[n - 1];
        avgY = avgEnd > avgStart ? avgY / count : y(n - 1);
        const auto rangeStart = static_cast<std::size_t>(bucket * every) + 1;
        const auto rangeEnd = std::min(static_cast<std::size_t>((bucket + 1) * every) + 1, n - 1);
        std::size_t chosen = rangeStart;
        double largest = -1;
        for (std::size_t i = rangeStart; i < rangeEnd; ++i) {
            // This is twice the triangle's area, which is enough for comparing. On a flat stretch
            // every area is 0, and the strict comparison keeps the first index of the bucket.
            const double area =
                std::abs((times[a] - avgX) * (y(i) - y(a)) - (times[a] - times[i]) * (avgY - y(a)));
            if (area > largest) {
                largest = area;
                chosen = i;
            }
        }
        out.push_back(chosen);
        // The chosen point is the first corner for the next bucket, so the buckets must be handled
        // from left to right.
        a = chosen;
    }
    out.push_back(n - 1);
    return out;
}

std::vector<PowerTrendPoint> thinned(const std::vector<PowerTrendPoint>& points,
                                     std::size_t budget) {
    return thinnedBy(points, budget, [](const PowerTrendPoint& p) { return p.totalW; });
}

std::vector<BatteryLevelPoint> thinned(const std::vector<BatteryLevelPoint>& points,
                                       std::size_t budget) {
    return thinnedBy(points, budget, [](const BatteryLevelPoint& p) { return p.levelPercent; });
}

// One set of times is chosen for all series together, so they stay aligned for stacking. Thinning
// each series alone could keep different times in each.
std::vector<ChartSeries> thinned(const std::vector<ChartSeries>& series, std::size_t budget) {
    std::map<double, double> totalByTime;
    for (const auto& item : series) {
        for (const auto& point : item.points) {
            // A NaN key would break the ordering the map relies on.
            if (std::isfinite(point.timestamp.secondsSinceReferenceDate)) {
                totalByTime[point.timestamp.secondsSinceReferenceDate] += plotted(point.y);
            }
        }
    }
    // The budget counts distinct times, not points: three series sharing 100 times pass a budget
    // of 100 unchanged with 300 points.
    if (totalByTime.size() <= budget) {
        return series;
    }
    std::vector<double> xs;
    std::vector<double> ys;
    xs.reserve(totalByTime.size());
    ys.reserve(totalByTime.size());
    for (const auto& [time, total] : totalByTime) {
        xs.push_back(time);
        ys.push_back(total);
    }
    std::set<double> kept;
    for (const auto index : shapeKeepingIndices(xs, ys, budget)) {
        kept.insert(xs[index]);
    }
    std::vector<ChartSeries> out;
    out.reserve(series.size());
    for (const auto& item : series) {
        std::vector<ChartPoint> points;
        for (const auto& point : item.points) {
            // Exact comparison of doubles works here because the kept times are copies of the
            // points' own values.
            if (kept.contains(point.timestamp.secondsSinceReferenceDate)) {
                points.push_back(point);
            }
        }
        out.emplace_back(item.label, std::move(points));
    }
    return out;
}

StackedAreas stack(const std::vector<AppPowerPoint>& points,
                   const std::vector<std::string>& order) {
    StackedAreas out;
    std::vector<std::string> names;
    std::unordered_map<std::string, std::size_t> indexByName;
    // Gives a name its position on first sight and returns the same one afterwards, so a name
    // repeated in `order` keeps its lowest place. The position also indexes `samples`, which has
    // to grow along with `names`.
    const auto nameIndex = [&](const std::string& name) {
        const auto [it, inserted] = indexByName.emplace(name, names.size());
        if (inserted) {
            names.push_back(name);
        }
        return it->second;
    };
    for (const auto& name : order) {
        nameIndex(name);
    }
    // Each series' own samples, by time (equal times add up).
    std::vector<std::map<double, double>> samples(names.size());
    std::set<double> allTimes;
    for (const auto& point : points) {
        const double t = point.timestamp.secondsSinceReferenceDate;
        // A time that cannot be placed on the axis is not drawn.
        if (!std::isfinite(t)) {
            continue;
        }
        const std::size_t index = nameIndex(point.appName);
        if (index >= samples.size()) {
            samples.resize(index + 1);
        }
        samples[index][t] += plotted(point.watts);
        allTimes.insert(t);
    }
    for (const double t : allTimes) {
        out.times.push_back(Date(t));
    }
    std::vector<double> running(out.times.size(), 0.0);
    for (std::size_t s = 0; s < names.size(); ++s) {
        // A name from `order` without any drawable sample gets no band, so bands can be fewer than
        // the names asked for.
        if (s >= samples.size() || samples[s].empty()) {
            continue;
        }
        const auto& own = samples[s];
        // Both edges start at the top of the bands below, and only the upper one is then raised.
        // With values 3 and 5 at one time, the first band spans 0 to 3 and the second 3 to 8.
        StackedBand band{names[s], running, running};
        for (std::size_t i = 0; i < out.times.size(); ++i) {
            const double t = out.times[i].secondsSinceReferenceDate;
            double value = 0;
            const auto after = own.lower_bound(t);
            if (after != own.end() && after->first == t) {
                value = after->second;
            } else if (after != own.end() && after != own.begin()) {
                const auto before = std::prev(after);
                const double f = (t - before->first) / (after->first - before->first);
                value = before->second + f * (after->second - before->second);
            }
            band.upper[i] += value;
            running[i] = band.upper[i];
        }
        out.bands.push_back(std::move(band));
    }
    // After the last band `running` holds the full totals, and since no value is negative these
    // are the highest edges.
    for (const double total : running) {
        out.maxTotal = std::max(out.maxTotal, total);
    }
    return out;
}

// Rows carry the reading as given, so a negative value is listed as such although stack draws it
// as 0. An application with two points inside the time window gets two rows.
std::vector<AppHoverValue> appValues(Date at, const std::vector<AppPowerPoint>& points,
                                     const std::map<std::string, QColor>& colours,
                                     const QColor& missingColour) {
    std::vector<AppHoverValue> rows;
    for (const auto& point : points) {
        if (std::abs(point.timestamp.secondsSince(at)) < 0.5) {
            const auto found = colours.find(point.appName);
            rows.push_back(AppHoverValue{point.appName, point.watts,
                                         found != colours.end() ? found->second : missingColour});
        }
    }
    // NaN sorts last, so the order stays well defined.
    std::stable_sort(rows.begin(), rows.end(), [](const AppHoverValue& a, const AppHoverValue& b) {
        if (std::isnan(a.value) || std::isnan(b.value)) {
            return !std::isnan(a.value) && std::isnan(b.value);
        }
        return a.value > b.value;
    });
    return rows;
}

// Scans the whole list, so the timestamps need not be sorted. The strict comparison settles ties:
// for times 10 and 20 and t = 15 the result is index 0.
std::optional<std::size_t> nearestIndex(const std::vector<Date>& timestamps, Date t) {
    if (timestamps.empty()) {
        return std::nullopt;
    }
    std::size_t best = 0;
    double bestDistance = std::abs(timestamps[0].secondsSince(t));
    for (std::size_t i = 1; i < timestamps.size(); ++i) {
        const double distance = std::abs(timestamps[i].secondsSince(t));
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace voltaro::DetailChartData
