#pragma once

#include "core/drain_snapshot.h"
#include "core/graph_types.h"

#include <QColor>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One colour per charted application, the same in the power and the energy chart: derived from
// the name and the application's position, and kept apart from the colours given before it.
// All arithmetic is on hue, saturation and brightness in doubles; nothing here needs a display.
namespace voltaro {

struct DetailAppLegendEntry;

// A colour as hue, saturation and brightness, each 0…1, opaque. A colour with a component that
// is not finite cannot be read.
struct HsbColor {
    double hue = 0;
    double saturation = 0;
    double brightness = 0;

    bool isReadable() const;
    QColor toQColor() const;

    friend bool operator==(const HsbColor&, const HsbColor&) = default;
};

// Device RGB components (0…1) read as hue, saturation and brightness.
HsbColor hsbFromRgb(double red, double green, double blue);

// Series label (compared exactly) to colour.
using AppSeriesColorMap = std::map<std::string, HsbColor>;

namespace AppSeriesColors {

// The twelve colours tried last, and the one a late application falls back to.
const std::array<HsbColor, 12>& distinctFallbackColors();

// A colour from a 64-bit hash of the name's UTF-8 bytes and the position.
HsbColor deterministicSeriesBaseColor(std::string_view name, std::size_t index);
// The colour moved into the range that reads well on the dark chart; absent when unreadable.
std::optional<HsbColor> normalizedChartColor(const HsbColor& colour);
// The colour with its hue turned by +0.12, -0.12, +0.24, -0.24 and +0.36; empty when unreadable.
std::vector<HsbColor> hueShiftCandidates(const HsbColor& colour);
// How far apart two colours look (hue weighted most); an unreadable colour is far from all.
double colourDistance(const HsbColor& a, const HsbColor& b);
// The first candidate (the base, its hue shifts, the fallbacks) at least 0.31 from every
// accepted colour; the fallback of `index` when none is.
HsbColor resolvedDistinctColor(const std::optional<HsbColor>& base, std::size_t index,
                               const std::vector<HsbColor>& accepted);

// The colours of every series label of the read model (power series first, then energy), each
// label once; empty without a read model.
AppSeriesColorMap computeColorMap(const DetailsPipelineOutput* output);

// The process whose icon stands for an application: the read model's group of that canonical
// name (or of the name a label that tells same-name applications apart begins with), else the
// first live process shown under that name, else none.
std::optional<ProcessDrain> representativeProcess(std::string_view name,
                                                  const DetailsPipelineOutput* output,
                                                  const DrainSnapshot& liveSnapshot);

// One legend entry per series, in order; a label without a colour takes `missingColour`.
std::vector<DetailAppLegendEntry> legendEntries(const std::vector<ChartSeries>& series,
                                                const AppSeriesColorMap& colours,
                                                const DetailsPipelineOutput* output,
                                                const DrainSnapshot& liveSnapshot,
                                                const QColor& missingColour);

} // namespace AppSeriesColors
} // namespace voltaro
