#pragma once

#include "core/graph_types.h"
#include "sampling/machine_description.h"

#include <QColor>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QGridLayout;

namespace voltaro {

class TextLine;
class SymbolView;

// One bucket of the current power split.
struct PowerSegment {
    std::string id;
    std::string label;
    std::string icon;
    double watts = 0;
    QColor color;
    QColor glowColor;
    std::optional<std::string> helpText;
    // Why nothing measures this bucket (its column reads "—" and says why, and the bar leaves it
    // out); absent when it is measured.
    std::optional<std::string> notMeasured{};

    friend bool operator==(const PowerSegment&, const PowerSegment&) = default;
};

// What measures the buckets, as the reason each one is not measured; absent where it is.
struct PowerDistributionSources {
    // The energy counters' buckets: CPU, GPU and memory.
    std::optional<std::string> counters;
    // The graphics alone, and the memory alone, where the counters are read but have no such
    // zone.
    std::optional<std::string> graphics;
    std::optional<std::string> memory;
    // The remainder, where nothing measures the whole machine's power beyond the counters.
    std::optional<std::string> total;

    friend bool operator==(const PowerDistributionSources&,
                           const PowerDistributionSources&) = default;
};

namespace PowerDistribution {

// The nine buckets in display order: CPU, GPU, memory, memory controller, neural engine, PCIe,
// display, USB and the remainder ("Other"). A negative or not-a-number input counts as 0; a
// bucket `sources` says is not measured counts as 0 and carries the reason.
std::vector<PowerSegment> segments(const ComponentAverages& averages, double dramW,
                                   double memoryControllerW,
                                   const PowerDistributionSources& sources = {});
// The sources of this machine: the counters' buckets where the counters are read (the graphics
// and the memory where they have such a zone), and the remainder where the whole machine and the
// counters are both measured.
PowerDistributionSources sources(const MachineDescription& machine);
// The buckets that get a column, in order: CPU, GPU, memory and the remainder always (a "—"
// where nothing measures them), the others only while they read above 0.01 W (most machines
// have no source for them).
std::vector<PowerSegment> shownColumns(const std::vector<PowerSegment>& segments);
// The buckets above 0.01 W, in order: the bar's segments.
std::vector<PowerSegment> visibleSegments(const std::vector<PowerSegment>& segments);
// The sum of the visible buckets, at least 0.01.
double barTotal(const std::vector<PowerSegment>& visible);
// Each visible bucket's width in a bar of `barWidth` with 1.5 between neighbours: its share of
// the width, at least 3 (so the row may overrun the bar, which clips it).
std::vector<double> segmentWidths(const std::vector<PowerSegment>& visible, double barWidth);
// Whether a bucket's column is drawn active (above 0.01 W).
bool isActive(const PowerSegment& segment);

} // namespace PowerDistribution

// "CURRENT POWER DISTRIBUTION": the live split of power as one proportional bar and a grid of
// columns (symbol, compact watts, name; the source of the figure as the tooltip), one per
// bucket that has a reading.
class DetailPowerDistributionPanel final : public QWidget {
    Q_OBJECT

public:
    explicit DetailPowerDistributionPanel(QWidget* parent = nullptr);

    void setInputs(const ComponentAverages& averages, double dramW, double memoryControllerW,
                   const PowerDistributionSources& sources = {});
    const std::vector<PowerSegment>& segments() const { return segments_; }
    // The bar's segment rectangles as drawn, for tests.
    std::vector<QRectF> barSegmentRects() const;
    // The watts text of each shown column.
    std::vector<QString> columnTexts() const;

private:
    class Bar;
    class Column;

    std::vector<PowerSegment> segments_;
    Bar* bar_;
    QGridLayout* grid_;
    std::vector<Column*> columns_;
};

} // namespace voltaro
