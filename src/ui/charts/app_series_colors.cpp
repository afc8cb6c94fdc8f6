/*
 * Picks a colour for each charted application and builds the legend entries that pair it with an
 * icon. computeColorMap walks the labels in order, hashes each into a base colour, and lets
 * resolvedDistinctColor turn or replace that colour until it stands clear of those already
 * accepted. Each choice depends on the ones before it, so the same labels in another order can get
 * other colours. legendEntries then looks each label up in the finished map and asks
 * representativeProcess for the process behind it.
 */
#include "ui/charts/app_series_colors.h"

#include "naming/process_display.h"
#include "ui/charts/detail_chart_support.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace voltaro {
namespace {

// In the units of colourDistance. By hue alone it takes 0.31 / 2.2, about 0.141 of a turn, to
// reach it.
constexpr double kMinimumDistance = 0.31;
// Small turns come first, so a colour stays near its base. Against an accepted colour equal to the
// base, a turn of 0.12 gives 0.264 and is refused, while 0.24 gives 0.528 and passes.
constexpr std::array<double, 5> kHueShifts{0.12, -0.12, 0.24, -0.24, 0.36};

// Held to [low, high]; only called on finite values.
double held(double value, double low, double high) {
    return value < low ? low : (value > high ? high : value);
}

} // namespace

bool HsbColor::isReadable() const {
    return std::isfinite(hue) && std::isfinite(saturation) && std::isfinite(brightness);
}

// An unreadable colour becomes an invalid QColor. Hue is clamped, not wrapped: 1.2 and -0.1 both
// end as 0.
QColor HsbColor::toQColor() const {
    if (!isReadable()) {
        return QColor();
    }
    // Qt keeps hue in [0, 1) and treats -1 as "no hue".
    const double h = held(hue, 0.0, 1.0) >= 1.0 ? 0.0 : held(hue, 0.0, 1.0);
    return QColor::fromHsvF(static_cast<float>(h), static_cast<float>(held(saturation, 0, 1)),
                            static_cast<float>(held(brightness, 0, 1)));
}

// The largest channel picks the third of the colour circle and the other two the place within it.
// For (1.0, 0.62, 0.24) delta is 0.76, so hue is 0.38 / 0.76 / 6 = 0.083 and saturation 0.76.
HsbColor hsbFromRgb(double red, double green, double blue) {
    if (!std::isfinite(red) || !std::isfinite(green) || !std::isfinite(blue)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return HsbColor{nan, nan, nan};
    }
    const double maxC = std::max({red, green, blue});
    const double minC = std::min({red, green, blue});
    const double delta = maxC - minC;
    HsbColor out;
    out.brightness = maxC;
    // Black has no largest channel to divide by, and a grey has no delta, so these two tests keep
    // both divisions away from zero.
    out.saturation = maxC > 0 ? delta / maxC : 0.0;
    if (!(delta > 0)) {
        out.hue = 0;
    } else if (maxC == red) {
        out.hue = (green - blue) / delta;
    } else if (maxC == green) {
        out.hue = 2.0 + (blue - red) / delta;
    } else {
        out.hue = 4.0 + (red - green) / delta;
    }
    out.hue /= 6.0;
    // Red with more blue than green comes out negative: (1.0, 0.44, 0.74) gives -0.089, which
    // becomes 0.911.
    if (out.hue < 0) {
        out.hue += 1.0;
    }
    return out;
}

namespace AppSeriesColors {

const std::array<HsbColor, 12>& distinctFallbackColors() {
    static const std::array<HsbColor, 12> colours{
        hsbFromRgb(0.15, 0.58, 1.0),  hsbFromRgb(0.0, 0.75, 0.72),  hsbFromRgb(0.67, 0.48, 1.0),
        hsbFromRgb(1.0, 0.44, 0.74),  hsbFromRgb(1.0, 0.62, 0.24),  hsbFromRgb(0.94, 0.31, 0.31),
        hsbFromRgb(0.56, 0.83, 0.26), hsbFromRgb(0.23, 0.85, 0.49), hsbFromRgb(0.95, 0.55, 0.16),
        hsbFromRgb(0.29, 0.76, 0.98), hsbFromRgb(0.84, 0.39, 0.98), hsbFromRgb(0.98, 0.78, 0.21),
    };
    return colours;
}

HsbColor deterministicSeriesBaseColor(std::string_view name, std::size_t index) {
    // Deliberately not the FNV-1a offset basis: colours already shown depend on this constant.
    std::uint64_t h = 1469598103934665603ULL;
    // The cast keeps bytes above 127 from being sign-extended into the upper bits. The product
    // wraps at 64 bits, as unsigned arithmetic does.
    for (const char c : name) {
        h = (h ^ static_cast<std::uint8_t>(c)) * 1099511628211ULL;
    }
    h ^= static_cast<std::uint64_t>(index) * 31ULL;
    // Hue falls on whole degrees, saturation in 0.62 to 0.79 and brightness in 0.62 to 0.77. These
    // lie inside the limits of normalizedChartColor, which therefore leaves a hashed colour as it
    // is.
    return HsbColor{static_cast<double>(h % 360) / 360.0,
                    0.62 + static_cast<double>((h >> 9) % 18) / 100.0,
                    0.62 + static_cast<double>((h >> 17) & 15) / 100.0};
}

std::optional<HsbColor> normalizedChartColor(const HsbColor& colour) {
    if (!colour.isReadable()) {
        return std::nullopt;
    }
    const double s = colour.saturation;
    const double b = colour.brightness;
    // Pale, very dark or very bright colours are pulled in harder than the rest: saturation 0.1
    // with brightness 0.95 becomes 0.62 and 0.84. Hue is kept in both cases.
    if (s < 0.24 || b < 0.22 || b > 0.9) {
        return HsbColor{colour.hue, s > 0.62 ? s : 0.62, held(b, 0.5, 0.84)};
    }
    return HsbColor{colour.hue, held(s, 0.52, 0.92), held(b, 0.46, 0.86)};
}

std::vector<HsbColor> hueShiftCandidates(const HsbColor& colour) {
    std::vector<HsbColor> out;
    if (!colour.isReadable()) {
        return out;
    }
    out.reserve(kHueShifts.size());
    for (const double shift : kHueShifts) {
        // fmod keeps the sign of its input, so 1 is added and the remainder taken again: 0.05 -
        // 0.12 = -0.07 becomes 0.93.
        const double hue = std::fmod(std::fmod(colour.hue + shift, 1.0) + 1.0, 1.0);
        out.push_back(HsbColor{hue, colour.saturation, colour.brightness});
    }
    return out;
}

double colourDistance(const HsbColor& a, const HsbColor& b) {
    if (!a.isReadable() || !b.isReadable()) {
        // Infinity passes the minimum distance, so an unreadable colour never blocks a candidate.
        return std::numeric_limits<double>::infinity();
    }
    const double dh = std::abs(a.hue - b.hue);
    // Hue is measured the short way round the circle, for hues within 0 to 1: 0.95 and 0.05 are
    // 0.1 apart and add 0.22.
    return std::min(dh, 1.0 - dh) * 2.2 + std::abs(a.saturation - b.saturation) * 1.1 +
           std::abs(a.brightness - b.brightness) * 0.8;
}

HsbColor resolvedDistinctColor(const std::optional<HsbColor>& base, std::size_t index,
                               const std::vector<HsbColor>& accepted) {
    const auto& fallbacks = distinctFallbackColors();
    const HsbColor fallback = fallbacks[index % fallbacks.size()];
    std::optional<HsbColor> primary;
    if (base) {
        primary = normalizedChartColor(*base);
    }
    if (!primary) {
        primary = fallback;
    }
    // Up to eighteen candidates: the primary, five turns and twelve fallbacks. With nothing
    // accepted yet the first one wins.
    std::vector<HsbColor> candidates{*primary};
    const auto shifted = hueShiftCandidates(*primary);
    candidates.insert(candidates.end(), shifted.begin(), shifted.end());
    candidates.insert(candidates.end(), fallbacks.begin(), fallbacks.end());
    for (const auto& candidate : candidates) {
        // The distance is tested on the normalized colour, because that is the one returned and
        // later compared against.
        const HsbColor normalized = normalizedChartColor(candidate).value_or(fallback);
        const bool farFromAll =
            std::all_of(accepted.begin(), accepted.end(), [&](const HsbColor& other) {
                return colourDistance(other, normalized) >= kMinimumDistance;
            });
        if (farFromAll) {
            return normalized;
        }
    }
    // Reached when every candidate is too close. This colour is not normalized and may repeat an
    // accepted one; index 12 starts the fallbacks again from the first.
    return fallback;
}

AppSeriesColorMap computeColorMap(const DetailsPipelineOutput* output) {
    AppSeriesColorMap map;
    if (output == nullptr) {
        return map;
    }
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto* list : {&output->appPowerSeries, &output->appEnergySeries}) {
        for (const auto& series : *list) {
            // A label in both lists keeps the position of its first appearance, and that position
            // feeds both the hash and the fallback.
            if (seen.insert(series.label).second) {
                names.push_back(series.label);
            }
        }
    }
    std::vector<HsbColor> accepted;
    accepted.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const HsbColor chosen =
            resolvedDistinctColor(deterministicSeriesBaseColor(names[i], i), i, accepted);
        accepted.push_back(chosen);
        map[names[i]] = chosen;
    }
    return map;
}

std::optional<ProcessDrain> representativeProcess(std::string_view name,
                                                  const DetailsPipelineOutput* output,
                                                  const DrainSnapshot& liveSnapshot) {
    if (output != nullptr) {
        for (const auto& group : output->processGroups) {
            // Exact names are tried over all groups first, so a group named just like the label
            // beats one that is only its beginning.
            if (group.canonicalName == name) {
                return group.iconProcess;
            }
        }
        // A series of an application that shares its name with another is labelled with what
        // sets it apart: "napper (…/one/bin)" has napper's icon.
        for (const auto& group : output->processGroups) {
            const std::string_view label = name;
            // The length test asks for more than the name and " (": "napper (" has 8 characters,
            // not more than 6 + 2, and is refused.
            if (label.size() > group.canonicalName.size() + 2 &&
                label.starts_with(group.canonicalName) &&
                label.substr(group.canonicalName.size()).starts_with(" (") &&
                label.ends_with(')')) {
                return group.iconProcess;
            }
        }
    }
    // Reached without a read model or without a fitting group. The comparison uses the display
    // name, not a raw process name.
    for (const auto& process : liveSnapshot.processes) {
        if (processDisplayName(process) == name) {
            return process;
        }
    }
    return std::nullopt;
}

std::vector<DetailAppLegendEntry> legendEntries(const std::vector<ChartSeries>& series,
                                                const AppSeriesColorMap& colours,
                                                const DetailsPipelineOutput* output,
                                                const DrainSnapshot& liveSnapshot,
                                                const QColor& missingColour) {
    std::vector<DetailAppLegendEntry> entries;
    entries.reserve(series.size());
    for (const auto& item : series) {
        const auto found = colours.find(item.label);
        entries.push_back(DetailAppLegendEntry{
            item.label, representativeProcess(item.label, output, liveSnapshot),
            found != colours.end() ? found->second.toQColor() : missingColour});
    }
    return entries;
}

} // namespace AppSeriesColors
} // namespace voltaro
