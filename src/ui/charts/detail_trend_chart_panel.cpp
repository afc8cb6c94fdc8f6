/*
 * Draws one value over time as a line with a fading fill and a tooltip for the hovered sample,
 * sets it in a titled card with an optional note, and builds the system power and battery level
 * panels on top. What differs between those two is held in a TrendChartStyle, whose functions
 * supply the value scale, ticks and texts. A panel's setInputs passes its points through samplesOf
 * to setSamples, which replaces the picture only when the change would be visible but always
 * updates the samples behind the hover. Each panel's apply() then decides between showing and
 * hiding the note, from inputs that arrive through separate setters.
 */
#include "ui/charts/detail_trend_chart_panel.h"

#include "ui/charts/detail_chart_data.h"
#include "ui/charts/details_painting.h"
#include "ui/charts/details_texts.h"
#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/power_text.h"
#include "ui/components/text_line.h"
#include "ui/components/tracker_panel.h"

#include <QAreaSeries>
#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineSeries>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace voltaro {
namespace {

// Not finite values are not drawn: they sit on the axis.
double drawable(double value) {
    return std::isfinite(value) ? value : 0.0;
}

} // namespace

// The base class is initialised first, so it reads chartHeight before the style is moved from.
// Members follow in the order of their declaration, so upper_ must be declared before area_, which
// is built on it.
DetailTrendChartView::DetailTrendChartView(TrendChartStyle style, QWidget* parent)
    : DetailTimeChartView(style.chartHeight, parent), style_(std::move(style)),
      upper_(new QLineSeries()), area_(new QAreaSeries(upper_)), line_(new QLineSeries()) {
    QLinearGradient gradient(0, 0, 0, 1);
    // The gradient runs from 0 to 1 over the filled shape's own bounding box, so the fade follows
    // the shape whatever its size.
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    gradient.setColorAt(0, withOpacity(style_.colour, 0.24));
    gradient.setColorAt(1, withOpacity(style_.colour, 0.02));
    area_->setBrush(gradient);
    area_->setPen(Qt::NoPen);
    QPen pen(style_.colour, style_.lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    line_->setPen(pen);
    addSeries(area_);
    addSeries(line_);
    // Puts the style's value scale and labels in place before any data arrives.
    setSamples({}, {});
}

DetailTrendChartView::~DetailTrendChartView() {
    // The chart owns the series it shows; an area's boundary lines are ours to delete after it.
    chart()->removeAllSeries();
    delete upper_;
}

void DetailTrendChartView::setSamples(std::vector<TrendSample> samples,
                                      const ChartTimeDomain& domain) {
    samples_ = std::move(samples);
    QList<QPointF> top;
    top.reserve(static_cast<qsizetype>(samples_.size()));
    std::vector<double> values;
    std::vector<Date> times;
    values.reserve(samples_.size());
    times.reserve(samples_.size());
    for (const auto& sample : samples_) {
        // Counts from the new domain's start and not through xValue(), because the view must keep
        // its old domain until drawnAlike has compared the two.
        const double x = sample.timestamp.secondsSince(domain.start);
        // A sample without a usable time is left out of the line, the scale and the gaps, though
        // it remains in samples_.
        if (!std::isfinite(x)) {
            continue;
        }
        // Only the drawn point is made finite. The scale function and the tooltip receive the
        // value as it came, so the style's functions have to cope with values that are not finite.
        top.append(QPointF(x, drawable(sample.value)));
        values.push_back(sample.value);
        times.push_back(sample.timestamp);
    }
    const double valueTop = style_.top(values);
    auto ticks = style_.ticks(valueTop);
    auto gaps = DetailChartSupport::noDataGaps(domain, times);
    // The readout always shows the new samples.
    setSampleTimes(DetailChartSupport::uniqueSortedTimes(times));
    // When the picture stands, the domain, points, scale and gaps all stay at their old values
    // together. Updating just one of them would set the points against a scale they were not made
    // for.
    if (!drawnAlike(upper_->points(), top, domain, valueTop, ticks, gaps)) {
        setDomain(domain);
        // The fill's upper edge and the line are separate series and must get the same points to
        // coincide.
        upper_->replace(top);
        line_->replace(top);
        setValueAxis(valueTop, std::move(ticks), style_.tickLabel, style_.tickFont);
        setGaps(std::move(gaps), valueTop);
    }
    // Needed even when the picture stands: a resting pointer may now be nearest to another sample.
    refreshHover();
}

std::optional<TrendSample> DetailTrendChartView::hoveredSample() const {
    const auto& hover = hoverState();
    if (!hover.hoveredTimestamp || samples_.empty()) {
        return std::nullopt;
    }
    // Times are taken from every sample in the same order, so an index into them is also an index
    // into samples_.
    std::vector<Date> times;
    times.reserve(samples_.size());
    for (const auto& sample : samples_) {
        times.push_back(sample.timestamp);
    }
    const auto index = DetailChartData::nearestIndex(times, *hover.hoveredTimestamp);
    return samples_[*index];
}

// Gives either nothing or exactly two lines, the time and then the value. tooltipRect and
// paintHover index both, and do so only once a sample is known to be hovered.
QStringList DetailTrendChartView::tooltipLines() const {
    const auto sample = hoveredSample();
    if (!sample) {
        return {};
    }
    return {DetailChartSupport::hoverTimeText(sample->timestamp), style_.valueText(sample->value)};
}

std::optional<QRectF> DetailTrendChartView::tooltipRect() const {
    const auto& hover = hoverState();
    const QRectF plot = plotFrame();
    // While this returns a rectangle, hoveredPlotX is set and a sample is hovered; paintHover
    // relies on both.
    if (plot.isEmpty() || hover.hoveringNoData || !hover.hoveredPlotX || !hoveredSample()) {
        return std::nullopt;
    }
    const QStringList lines = tooltipLines();
    const QFontMetricsF timeMetrics(chartTooltipTimeFont());
    const QFontMetricsF valueMetrics(systemFont(11, QFont::Bold, FontDesign::data));
    const double w = std::max(timeMetrics.horizontalAdvance(lines[0]),
                              valueMetrics.horizontalAdvance(lines[1])) +
                     2 * kChartTooltipPaddingX;
    // The two lines are 3 apart; paintHover places the value line with the same 3.
    const double h = timeMetrics.height() + 3 + valueMetrics.height() + 2 * kChartTooltipPaddingY;
    const double cx =
        DetailChartSupport::trendTooltipCenterX(plot.left(), plot.right(), *hover.hoveredPlotX);
    // The card follows the pointer sideways only: with the plot's top at 8 its centre stays at 50,
    // whatever the sample's value.
    const double cy = plot.top() + 42;
    return QRectF(cx - w / 2, cy - h / 2, w, h);
}

void DetailTrendChartView::paintHover(QPainter& painter, const QRectF& plot) {
    // Over a gap the "No Data" card takes the place of the rule and the tooltip.
    if (paintNoDataHover(painter, plot)) {
        return;
    }
    const auto& hover = hoverState();
    const auto box = tooltipRect();
    if (!box) {
        return;
    }
    // hoveredPlotX is measured from the plot's left edge, so that edge is added to reach view
    // coordinates.
    paintHoverRule(painter, plot.left() + *hover.hoveredPlotX, plot);
    paintFloatingCard(painter, *box, FloatingCardStyle{});
    const QStringList lines = tooltipLines();
    const QFont timeFont = chartTooltipTimeFont();
    // The fonts must match those tooltipRect measures with, or the lines will not fit the box.
    const QFont valueFont = systemFont(11, QFont::Bold, FontDesign::data);
    const double timeHeight = QFontMetricsF(timeFont).height();
    painter.setPen(Palette::textPrimary());
    painter.setFont(timeFont);
    const QRectF inner = box->adjusted(kChartTooltipPaddingX, kChartTooltipPaddingY,
                                       -kChartTooltipPaddingX, -kChartTooltipPaddingY);
    painter.drawText(QRectF(inner.left(), inner.top(), inner.width(), timeHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, lines[0]);
    painter.setFont(valueFont);
    painter.drawText(QRectF(inner.left(), inner.top() + timeHeight + 3, inner.width(),
                            inner.bottom() - inner.top() - timeHeight - 3),
                     Qt::AlignLeft | Qt::AlignVCenter, lines[1]);
}

DetailTrendChartPanel::DetailTrendChartPanel(TrendChartStyle style, QWidget* parent)
    : QWidget(parent) {
    // Copied out before the style is moved into the chart, because the card needs them afterwards.
    const QString title = style.title;
    const QString icon = style.icon;
    const QColor colour = style.colour;
    chart_ = new DetailTrendChartView(std::move(style));
    card_ = new TrackerPanel(title, icon, colour, chart_, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(card_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    note_ = makeChartNote(chart_);
    // The note lies over the chart outside any layout, so the panel watches the chart's resizing
    // to keep it in place.
    chart_->installEventFilter(this);
}

QString DetailTrendChartPanel::noteText() const {
    // isHidden() is about the note alone; isVisible() would also be false while the window is not
    // yet shown.
    return note_->isHidden() ? QString() : note_->text();
}

// An empty text hides the note. Both text and tooltip are replaced on each call, so nothing stays
// from an earlier note.
void DetailTrendChartPanel::setNote(const QString& text, const QString& toolTip) {
    note_->setText(text);
    note_->setToolTip(toolTip.isEmpty() ? QString() : plainToolTip(toolTip));
    note_->setVisible(!text.isEmpty());
    placeNote();
}

void DetailTrendChartPanel::placeNote() {
    // Covers the chart's full height and leaves 24 free on each side, so a chart 300 wide gives a
    // note of 252.
    note_->setGeometry(chart_->rect().adjusted(24, 0, -24, 0));
    note_->raise();
}

bool DetailTrendChartPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == chart_ && event->type() == QEvent::Resize) {
        placeNote();
    }
    // The resize is only observed; the chart still handles it itself.
    return QWidget::eventFilter(watched, event);
}

namespace {

// Works for any point type with a timestamp; `value` picks the number to draw. Order and count are
// kept, and no points give no samples.
template <typename Point, typename Value>
std::vector<TrendSample> samplesOf(const std::vector<Point>& points, Value value) {
    std::vector<TrendSample> samples;
    samples.reserve(points.size());
    for (const auto& point : points) {
        samples.push_back({point.timestamp, value(point)});
    }
    return samples;
}

TrendChartStyle systemPowerStyle() {
    TrendChartStyle style;
    style.title = QStringLiteral("SYSTEM POWER (W)");
    style.icon = QStringLiteral("bolt.fill");
    style.colour = SystemColors::orange();
    style.lineWidth = 2.5;
    style.chartHeight = 180;
    // The top is worked out from the samples, so this chart's scale can change with each update.
    style.top = [](const std::vector<double>& values) {
        return DetailChartSupport::systemPowerYMax(values);
    };
    style.ticks = [](double top) { return DetailChartSupport::niceTicks(top); };
    style.tickLabel = [](double v) {
        return QString::fromStdString(DetailChartSupport::tickLabel(v));
    };
    style.tickFont = systemFont(9, QFont::Bold, FontDesign::data);
    style.valueText = [](double v) {
        return QString::fromStdString(DetailsTexts::systemPowerTooltipValue(v));
    };
    return style;
}

TrendChartStyle batteryLevelStyle() {
    TrendChartStyle style;
    style.title = QStringLiteral("BATTERY LEVEL");
    style.icon = QStringLiteral("battery.100");
    style.colour = SystemColors::green();
    style.lineWidth = 3.0;
    style.chartHeight = 200;
    // A fixed scale: the level always reads against 0 to 100, and new samples never move the grid.
    style.top = [](const std::vector<double>&) { return 100.0; };
    style.ticks = [](double) { return std::vector<double>{0, 25, 50, 75, 100}; };
    style.tickLabel = [](double v) {
        // Only whole ticks are labelled.
        return v == std::floor(v) ? QString::number(static_cast<int>(v)) + QLatin1Char('%')
                                  : QString();
    };
    style.tickFont = systemFont(10, QFont::Bold, FontDesign::data);
    style.valueText = [](double v) {
        return QString::fromStdString(DetailsTexts::batteryLevelTooltipValue(v));
    };
    return style;
}

} // namespace

DetailSystemPowerChartPanel::DetailSystemPowerChartPanel(QWidget* parent)
    : DetailTrendChartPanel(systemPowerStyle(), parent) {}

void DetailSystemPowerChartPanel::setInputs(const std::vector<PowerTrendPoint>& points,
                                            const ChartTimeDomain& domain) {
    // Both are kept because setNotMeasured can call apply() later, without new points.
    points_ = points;
    domain_ = domain;
    apply();
}

void DetailSystemPowerChartPanel::setNotMeasured(std::optional<QString> why) {
    if (why == notMeasured_) {
        return;
    }
    notMeasured_ = std::move(why);
    apply();
}

void DetailSystemPowerChartPanel::apply() {
    // Power measured earlier in the period (on battery, say) is still drawn; a period of
    // nothing but zeros on a machine that measures nothing is no reading at all.
    const bool measuredSome =
        std::any_of(points_.begin(), points_.end(), [](const auto& p) { return p.totalW > 0.01; });
    // With a reason set, readings of 0 and 0.01 W still count as unmeasured, while a single 0.02 W
    // brings the line back and hides the note.
    const bool unmeasured = notMeasured_.has_value() && !measuredSome;
    // Even without samples the domain is passed on, so the clock labels keep showing the chosen
    // period.
    chartView()->setSamples(unmeasured ? std::vector<TrendSample>{}
                                       : samplesOf(points_, [](const auto& p) { return p.totalW; }),
                            domain_);
    if (unmeasured) {
        // The reason can be dereferenced here because `unmeasured` is true only when there is one.
        setNote(QStringLiteral("System power is not measured on this machine"), *notMeasured_);
    } else {
        setNote(QString());
    }
}

DetailBatteryLevelChartPanel::DetailBatteryLevelChartPanel(QWidget* parent)
    : DetailTrendChartPanel(batteryLevelStyle(), parent) {}

void DetailBatteryLevelChartPanel::setInputs(const std::vector<BatteryLevelPoint>& points,
                                             const ChartTimeDomain& domain) {
    chartView()->setSamples(samplesOf(points, [](const auto& p) { return p.levelPercent; }),
                            domain);
    // The points themselves go to the chart; only whether there were any is kept, as the note
    // depends on it.
    empty_ = points.empty();
    apply();
}

void DetailBatteryLevelChartPanel::setNoBattery(bool noBattery) {
    if (noBattery == noBattery_) {
        return;
    }
    noBattery_ = noBattery;
    apply();
}

// Called from both setters, so the note comes out the same whichever of the two inputs arrives
// first.
void DetailBatteryLevelChartPanel::apply() {
    // Levels stored before (another battery, since removed) are still drawn.
    setNote(noBattery_ && empty_ ? QStringLiteral("This machine has no battery") : QString());
}

} // namespace voltaro
