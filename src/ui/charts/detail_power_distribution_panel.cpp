/*
 * Splits a power reading into nine buckets and shows them as a proportional bar above a grid of
 * columns. New inputs become a list of segments, and an unchanged list stops there. From a changed
 * list the bar gets the segments above the visibility threshold, while the columns also get a
 * fixed set that stays on show when idle or unmeasured. Both filters keep the order of the list,
 * so it decides the order on screen. The widgets are built once and refilled on each change.
 */
#include "ui/charts/detail_power_distribution_panel.h"

#include "ui/charts/details_texts.h"
#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/power_text.h"
#include "ui/components/symbol_view.h"
#include "ui/components/text_line.h"
#include "ui/components/tracker_panel.h"

#include <QGridLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace voltaro {
namespace {

// Watts. A segment must exceed this to be drawn in the bar, and it is also the least total the bar
// divides by.
constexpr double kVisibleThresholdW = 0.01;
constexpr double kSegmentGap = 1.5;
// Keeps a tiny but active segment from shrinking to an invisible sliver.
constexpr double kMinimumSegmentWidth = 3;
constexpr int kBarHeight = 18;
constexpr int kGridColumns = 5;

QColor rgb(double r, double g, double b) {
    return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b));
}

// A value that is not at least 0 (negative, not a number) counts as 0.
double clamped(double watts) {
    return watts >= 0 ? watts : 0.0;
}

} // namespace

namespace PowerDistribution {

PowerDistributionSources sources(const MachineDescription& machine) {
    PowerDistributionSources result;
    if (!machine.processPowerMeasured()) {
        // One reason covers the processor, graphics and memory together, so the separate graphics
        // and memory reasons are looked at only when the counters can be read.
        result.counters = componentNotMeasuredToolTip(machine);
    } else {
        if (!machine.graphicsMeasured()) {
            result.graphics = kGraphicsNotMeasuredToolTip;
        }
        if (!machine.memoryMeasured()) {
            result.memory = kMemoryNotMeasuredToolTip;
        }
    }
    // The remainder is the whole less the counters' parts: without either it is unknown.
    if (!machine.remainderMeasured()) {
        // Set independently of the branches above, so it can accompany any of the other reasons.
        result.total = remainderNotMeasuredToolTip(machine);
    }
    return result;
}

std::vector<PowerSegment> segments(const ComponentAverages& averages, double dramW,
                                   double memoryControllerW,
                                   const PowerDistributionSources& sources) {
    const QColor apps = rgb(0.35, 0.76, 0.45), appsGlow = rgb(0.42, 0.86, 0.53);
    const QColor gpu = rgb(0.95, 0.55, 0.25), gpuGlow = rgb(1.0, 0.65, 0.3);
    const QColor ram = rgb(0.22, 0.74, 0.66), ramGlow = rgb(0.3, 0.84, 0.75);
    const QColor neural = rgb(0.55, 0.48, 0.9), neuralGlow = rgb(0.65, 0.55, 0.98);
    const QColor pcie = rgb(0.68, 0.52, 0.32), pcieGlow = rgb(0.78, 0.62, 0.4);
    const QColor display = rgb(0.33, 0.55, 0.96), displayGlow = rgb(0.43, 0.65, 1.0);
    const QColor usb = rgb(0.82, 0.42, 0.72), usbGlow = rgb(0.9, 0.5, 0.8);
    const QColor other = rgb(0.5, 0.52, 0.58), otherGlow = rgb(0.58, 0.6, 0.66);

    const double cpuW = clamped(averages.cpuW);
    const double gpuW = clamped(averages.gpuW);
    const double memoryW = clamped(dramW);
    const double controllerW = clamped(memoryControllerW);
    const double neuralW = clamped(averages.aneW);
    const double pciW = clamped(averages.pciW);
    const double screenW = clamped(averages.screenW);
    const double usbW = clamped(averages.usbW);
    // With a total of 20 W, 8 for the processor, 2 for graphics, 1 for memory and 3 for the
    // screen, 6 W remain. Parts that add up to more than the total give 0 rather than a negative
    // bucket. This runs before any bucket is marked unmeasured, so it works on the readings as
    // they came in.
    const double remainder = clamped(averages.totalW - cpuW - gpuW - memoryW - controllerW -
                                     screenW - usbW - neuralW - pciW);

    // The figures come from the RAPL energy counters on this platform: the packages less their
    // graphics, the graphics (uncore) and the memory (dram).
    std::vector<PowerSegment> buckets{
        {"cpu", "CPU", "cpu", cpuW, apps, appsGlow,
         "Processor package power, less its graphics, from the RAPL energy counters."},
        {"gpu", "GPU", "cpu.fill", gpuW, gpu, gpuGlow,
         "Integrated graphics power from the RAPL energy counters."},
        {"ram", "Memory", "memorychip.fill", memoryW, ram, ramGlow,
         "DRAM power from the RAPL energy counters."},
        {"memory-controller", "Memory Ctrl", "memorychip", controllerW, ram, ramGlow,
         "Memory fabric and interconnect controller power."},
        {"neural", "Neural Engine", "brain", neuralW, neural, neuralGlow,
         "Neural engine power from the energy counters."},
        {"pcie", "PCIe", "arrow.left.arrow.right", pciW, pcie, pcieGlow,
         "PCIe and related bus power from the energy counters."},
        {"display", "Display", "display", screenW, display, displayGlow,
         "Built-in display and display controller power."},
        {"usb", "USB", "cable.connector", usbW, usb, usbGlow,
         "Estimated USB device and bus power."},
        {"other", "Other", "ellipsis.circle", remainder, other, otherGlow,
         "Residual power not confidently attributed to another bucket."},
    };
    // Zeroes the watts along with setting the reason, so a stray reading cannot reach the bar. An
    // id that matches no bucket is ignored without a sign.
    const auto unmeasured = [&buckets](std::string_view id, const std::string& why) {
        for (auto& bucket : buckets) {
            if (bucket.id == id) {
                bucket.watts = 0;
                bucket.notMeasured = why;
            }
        }
    };
    // The general reason wins: when it is set, the graphics and memory reasons are not consulted.
    if (sources.counters) {
        for (const char* id : {"cpu", "gpu", "ram"}) {
            unmeasured(id, *sources.counters);
        }
    } else {
        if (sources.graphics) {
            unmeasured("gpu", *sources.graphics);
        }
        if (sources.memory) {
            unmeasured("ram", *sources.memory);
        }
    }
    if (sources.total) {
        unmeasured("other", *sources.total);
    }
    return buckets;
}

bool isActive(const PowerSegment& segment) {
    // The comparison is strict, so a bucket at exactly 0.01 W is idle. An unmeasured bucket is
    // never active, whatever its watts.
    return !segment.notMeasured && segment.watts > kVisibleThresholdW;
}

std::vector<PowerSegment> shownColumns(const std::vector<PowerSegment>& segments) {
    // The energy counters read the processor, its graphics and the memory, and the remainder
    // is always there; the other buckets have no reading on most machines, and a steady 0 W
    // column would claim one.
    static const std::array<std::string_view, 4> kAlwaysShown{"cpu", "gpu", "ram", "other"};
    std::vector<PowerSegment> shown;
    for (const auto& segment : segments) {
        // An active bucket is added at its own place in the list, so a lit display appears before
        // "other" and not at the end.
        if (isActive(segment) ||
            std::find(kAlwaysShown.begin(), kAlwaysShown.end(), segment.id) != kAlwaysShown.end()) {
            shown.push_back(segment);
        }
    }
    return shown;
}

std::vector<PowerSegment> visibleSegments(const std::vector<PowerSegment>& segments) {
    std::vector<PowerSegment> visible;
    for (const auto& segment : segments) {
        if (isActive(segment)) {
            visible.push_back(segment);
        }
    }
    return visible;
}

double barTotal(const std::vector<PowerSegment>& visible) {
    double total = 0;
    for (const auto& segment : visible) {
        total += segment.watts;
    }
    // The lower bound matters for an empty list, whose sum of 0 would otherwise be used as a
    // divisor.
    return total < kVisibleThresholdW ? kVisibleThresholdW : total;
}

std::vector<double> segmentWidths(const std::vector<PowerSegment>& visible, double barWidth) {
    // There is one gap fewer than there are segments. Counting at least one segment keeps an empty
    // list from giving a negative gap.
    const double gaps =
        kSegmentGap * (std::max<double>(static_cast<double>(visible.size()), 1) - 1);
    const double available = barWidth - gaps;
    const double total = barTotal(visible);
    std::vector<double> widths;
    widths.reserve(visible.size());
    for (const auto& segment : visible) {
        // Segments of 10, 5 and 5 W in a bar of 303 leave 300 after two gaps and get 150, 75 and
        // 75. A width raised to the minimum is not taken from the others, so the widths and gaps
        // can add up to slightly more than the bar.
        widths.push_back(std::max(segment.watts / total * available, kMinimumSegmentWidth));
    }
    return widths;
}

} // namespace PowerDistribution

// The proportional bar. It stores just the active segments and works out their rectangles from its
// current width whenever they are needed, so a resize needs no bookkeeping.
class DetailPowerDistributionPanel::Bar final : public QWidget {
public:
    explicit Bar(QWidget* parent) : QWidget(parent) {
        setFixedHeight(kBarHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    void setSegments(std::vector<PowerSegment> visible) {
        visible_ = std::move(visible);
        update();
    }

    std::vector<QRectF> segmentRects() const {
        std::vector<QRectF> rects;
        double x = 0;
        for (const double w : PowerDistribution::segmentWidths(visible_, width())) {
            // One rectangle for each stored segment, in the same order; paintEvent relies on this
            // to pick the colours by index.
            rects.emplace_back(x, 0, w, height());
            x += w + kSegmentGap;
        }
        return rects;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath track;
        track.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(track, QColor::fromRgbF(1, 1, 1, 0.04F));
        // Set after the track is filled: from here on the segments are cut to its rounded ends, as
        // is anything that runs past the right edge.
        painter.setClipPath(track);
        const auto rects = segmentRects();
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const QRectF& r = rects[i];
            QLinearGradient fill(r.topLeft(), r.bottomLeft());
            fill.setColorAt(0, visible_[i].glowColor);
            fill.setColorAt(1, visible_[i].color);
            QPainterPath shape;
            shape.addRoundedRect(r, 4, 4);
            painter.fillPath(shape, fill);
            // A white sheen over the same shape, gone by half height, so the lower half shows the
            // plain gradient.
            QLinearGradient highlight(r.topLeft(), r.bottomLeft());
            highlight.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.18F));
            highlight.setColorAt(0.5, QColor::fromRgbF(1, 1, 1, 0));
            highlight.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0));
            painter.fillPath(shape, highlight);
        }
    }

private:
    std::vector<PowerSegment> visible_;
};

// One cell of the grid: symbol, watts and label stacked. It is not tied to a bucket; setSegment
// rewrites its texts, colours and tooltip, so the same cell can show another bucket after the next
// change.
class DetailPowerDistributionPanel::Column final : public QWidget {
public:
    explicit Column(QWidget* parent) : QWidget(parent) {
        setMinimumWidth(50);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        // The symbol name is a placeholder until the first setSegment.
        symbol_ = new SymbolView(QStringLiteral("cpu"), 16, Palette::textTertiary(), this);
        // The fixed height keeps the figures of a row on one line even if the symbols differ in
        // height.
        symbolFrame_ = new QWidget(this);
        symbolFrame_->setFixedHeight(22);
        auto* frame = new QVBoxLayout(symbolFrame_);
        frame->setContentsMargins(0, 0, 0, 0);
        frame->addWidget(symbol_, 0, Qt::AlignCenter);
        layout->addWidget(symbolFrame_);
        // The figure is never elided, because a shortened number would mislead; the label below
        // may be.
        watts_ = new TextLine(QString(), systemFont(12, QFont::Bold, FontDesign::data),
                              Palette::textPrimary(), Qt::ElideNone, this);
        watts_->setAlignment(Qt::AlignCenter);
        layout->addWidget(watts_, 0, Qt::AlignHCenter);
        label_ = new TextLine(QString(), systemFont(10, QFont::Medium, FontDesign::display),
                              Palette::textTertiary(), Qt::ElideRight, this);
        label_->setAlignment(Qt::AlignCenter);
        layout->addWidget(label_);
    }

    void setSegment(const PowerSegment& segment) {
        const bool active = PowerDistribution::isActive(segment);
        // An idle column is drawn at 60 %: folded into each colour. A column nothing measures
        // keeps its words readable: its dash and tooltip say why.
        const double dim = active || segment.notMeasured ? 1.0 : 0.6;
        symbol_->setName(QString::fromStdString(segment.icon));
        // The symbol's opacity is 1 when active, 0.3 when unmeasured and 0.3 × 0.6 = 0.18 when
        // idle.
        symbol_->setColour(withOpacity(segment.color, (active ? 1.0 : 0.3) * dim));
        watts_->setText(segment.notMeasured ? QString::fromUtf8(kNotMeasuredText)
                                            : QString::fromStdString(
                                                  DetailsTexts::formatCompactWatts(segment.watts)));
        // Three cases: the primary colour when active, the full tertiary colour for the unmeasured
        // text, and tertiary at 0.5 × 0.6 = 0.3 when idle.
        watts_->setColour(active || segment.notMeasured
                              ? (active ? Palette::textPrimary() : Palette::textTertiary())
                              : withOpacity(Palette::textTertiary(), 0.5 * dim));
        label_->setText(QString::fromStdString(segment.label));
        // The label follows the same order with 1, 0.7 and 0.4 × 0.6 = 0.24.
        label_->setColour(withOpacity(Palette::textTertiary(), (active                ? 1.0
                                                                : segment.notMeasured ? 0.7
                                                                                      : 0.4) *
                                                                   dim));
        // The reason for a missing measurement comes before the help text, and the label stands in
        // when there is neither.
        setToolTip(plainToolTip(QString::fromStdString(
            segment.notMeasured.value_or(segment.helpText.value_or(segment.label)))));
    }

    QString wattsText() const { return watts_->text(); }

private:
    QWidget* symbolFrame_;
    SymbolView* symbol_;
    TextLine* watts_;
    TextLine* label_;
};

DetailPowerDistributionPanel::DetailPowerDistributionPanel(QWidget* parent) : QWidget(parent) {
    auto* content = new QWidget();
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 4, 0, 0);
    stack->setSpacing(16);
    bar_ = new Bar(content);
    stack->addWidget(bar_);
    grid_ = new QGridLayout();
    grid_->setHorizontalSpacing(8);
    grid_->setVerticalSpacing(12);
    // One column for each bucket, filled row by row: index 7 goes to row 1, column 2. With five to
    // a row, nine make a row of five and a row of four.
    for (int i = 0; i < 9; ++i) {
        auto* column = new Column(content);
        grid_->addWidget(column, i / kGridColumns, i % kGridColumns);
        columns_.push_back(column);
    }
    stack->addLayout(grid_);

    auto* card =
        new TrackerPanel(QStringLiteral("CURRENT POWER DISTRIBUTION"),
                         QStringLiteral("chart.bar.fill"), Palette::primary500(), content, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(card);
    // Has to come last, since it uses the bar, the grid and the columns. The stored list is still
    // empty, so the comparison in setInputs lets this first fill through.
    setInputs(ComponentAverages::zero, 0, 0);
}

void DetailPowerDistributionPanel::setInputs(const ComponentAverages& averages, double dramW,
                                             double memoryControllerW,
                                             const PowerDistributionSources& sources) {
    auto next = PowerDistribution::segments(averages, dramW, memoryControllerW, sources);
    // Equal segments mean an equal picture, so repeated readings cause neither a repaint nor a new
    // layout.
    if (next == segments_) {
        return;
    }
    segments_ = std::move(next);
    bar_->setSegments(PowerDistribution::visibleSegments(segments_));
    const auto shown = PowerDistribution::shownColumns(segments_);
    // Buckets are dealt to the cells by position, which closes the holes left by buckets not
    // shown. The leftover cells are hidden and keep their old content until they are needed again.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        columns_[i]->setVisible(i < shown.size());
        if (i < shown.size()) {
            columns_[i]->setSegment(shown[i]);
        }
    }
    // The shown columns share the card's width.
    const int used = static_cast<int>(std::min<std::size_t>(shown.size(), kGridColumns));
    for (int c = 0; c < kGridColumns; ++c) {
        // Unused grid columns are reset explicitly, because a stretch or minimum width set for an
        // earlier, longer list would go on reserving space.
        grid_->setColumnStretch(c, c < used ? 1 : 0);
        grid_->setColumnMinimumWidth(c, c < used ? 10 : 0);
    }
}

std::vector<QRectF> DetailPowerDistributionPanel::barSegmentRects() const {
    // The rectangles are in the bar's own coordinates, not the panel's.
    return bar_->segmentRects();
}

std::vector<QString> DetailPowerDistributionPanel::columnTexts() const {
    std::vector<QString> texts;
    for (const auto* column : columns_) {
        // isHidden reflects the explicit setVisible of setInputs, so the texts can be read before
        // the panel itself is on screen; isVisible would be false until then.
        if (!column->isHidden()) {
            texts.push_back(column->wattsText());
        }
    }
    return texts;
}

} // namespace voltaro
