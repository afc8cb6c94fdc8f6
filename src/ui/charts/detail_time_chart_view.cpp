/*
 * Shows values over time in a Qt chart that draws only the series and the horizontal grid lines;
 * value labels, clock labels, gap shading and the hover readout are painted over them in
 * drawForeground. setDomain and setValueAxis store the scale and pass it to the two axes, while
 * layOutPlot turns the width of the value labels into the chart's left margin. The plot area that
 * results is what positions on screen are computed from. Mouse moves, leaving and refreshHover
 * meet in pointerAt, which derives the hover state from the pointer, the gaps and the sample
 * times. Series points are seconds from the domain's start, so the points and the domain have to
 * be replaced together.
 */
#include "ui/charts/detail_time_chart_view.h"

#include "ui/charts/details_painting.h"
#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"

#include <QAbstractSeries>
#include <QChart>
#include <QFontMetricsF>
#include <QGraphicsLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QValueAxis>

#include <cmath>

namespace voltaro {
namespace {

constexpr double kPlotTop = 8;
// The clock labels start 4 below the plot, which leaves 14 of these pixels for their text.
constexpr double kPlotBottomMargin = 18;
constexpr double kPlotRightMargin = 10;
// Space between the right edge of the value labels and the plot.
constexpr double kLabelGap = 6;
// Clock labels are spaced at least this far apart.
constexpr double kTimeLabelSpacing = 110;
// How far a point may lie from where it is drawn before the chart is drawn again, in pixels.
constexpr double kUnseenShift = 0.25;

// Rounds down: a plot 500 wide asks for 4 labels. The minimum of 1 covers narrow plots and the
// empty frame, whose width is 0.
int timeLabelCount(const QRectF& plot) {
    return std::max(1, static_cast<int>(plot.width() / kTimeLabelSpacing));
}

} // namespace

DetailTimeChartView::DetailTimeChartView(int height, QWidget* parent)
    : QChartView(new QChart(), parent), axisX_(new QValueAxis()), axisY_(new QValueAxis()),
      valueFont_(systemFont(9, QFont::Bold, FontDesign::data)),
      timeFont_(systemFont(9, QFont::Medium, FontDesign::display)) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(160);
    setFrameShape(QFrame::NoFrame);
    setRenderHint(QPainter::Antialiasing);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setBackgroundBrush(Qt::NoBrush);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    // Without tracking, Qt reports moves only while a button is held, and the hover would not
    // follow a free pointer.
    viewport()->setMouseTracking(true);
    setMouseTracking(true);
    setRubberBand(QChartView::NoRubberBand);

    QChart* c = chart();
    c->setBackgroundVisible(false);
    c->setPlotAreaBackgroundVisible(false);
    c->setBackgroundRoundness(0);
    c->setMargins(QMargins(0, 0, 0, 0));
    c->layout()->setContentsMargins(0, 0, 0, 0);
    c->legend()->setVisible(false);
    c->setAnimationOptions(QChart::NoAnimation);

    for (QValueAxis* axis : {axisX_, axisY_}) {
        axis->setLabelsVisible(false);
        axis->setLineVisible(false);
        axis->setMinorGridLineVisible(false);
        axis->setTitleVisible(false);
    }
    // Only the value axis has grid lines; the clock ticks show as labels alone.
    axisX_->setGridLineVisible(false);
    axisX_->setRange(0, 1);
    QColor grid = Palette::border();
    // Raises the border colour's opacity by 40 percent, so 0.5 becomes 0.7, and stops at fully
    // opaque.
    grid.setAlphaF(std::min(1.0F, grid.alphaF() * 1.4F));
    axisY_->setGridLinePen(QPen(grid, 0.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    // Dynamic ticks lie at the anchor plus multiples of the interval. The lines therefore meet the
    // painted labels when the ticks given to setValueAxis are evenly spaced multiples counted from
    // 0.
    axisY_->setTickType(QValueAxis::TicksDynamic);
    axisY_->setTickAnchor(0);
    axisY_->setTickInterval(1);
    axisY_->setRange(0, 1);
    c->addAxis(axisX_, Qt::AlignBottom);
    c->addAxis(axisY_, Qt::AlignLeft);
}

void DetailTimeChartView::addSeries(QAbstractSeries* series) {
    // A series can attach only to axes of the chart it is already in, so this comes first; the
    // constructor has added the axes by then.
    chart()->addSeries(series);
    series->attachAxis(axisX_);
    series->attachAxis(axisY_);
}

// Counts from the domain set last: points converted before setDomain are offsets from the old
// start.
double DetailTimeChartView::xValue(Date t) const {
    return t.secondsSince(domain_.start);
}

void DetailTimeChartView::setDomain(const ChartTimeDomain& domain) {
    if (domain == domain_) {
        return;
    }
    domain_ = domain;
    const double span = domain.spanSeconds();
    // A domain without length still gets a range of one second, since an axis from 0 to 0 has no
    // scale.
    axisX_->setRange(0, span > 0 ? span : 1);
    viewport()->update();
}

void DetailTimeChartView::setValueAxis(double top, std::vector<double> ticks,
                                       std::function<QString(double)> label,
                                       const QFont& labelFont) {
    // yPosition divides by the top, so zero, negative, infinite and not-a-number tops all become
    // 1.
    const double newTop = std::isfinite(top) && top > 0 ? top : 1;
    // Functions cannot be compared, so the new one is taken before the check. On its own it causes
    // neither a layout nor a repaint; a change of top, ticks or font does.
    tickText_ = std::move(label);
    if (newTop == valueTop_ && ticks == ticks_ && labelFont == valueFont_) {
        return;
    }
    valueTop_ = newTop;
    ticks_ = std::move(ticks);
    valueFont_ = labelFont;
    // Qt lays out a grid line per tick on every change: never let a small interval meet a
    // large range on the way (0…400 Wh at an interval of 0.2 would lay out 2000 lines).
    const double interval = ticks_.size() >= 2 ? ticks_[1] - ticks_[0] : valueTop_;
    // From 0…1 at 0.2 to 0…400 at 100, the interval grows first and the range follows. On the way
    // back the range shrinks to 1 before the interval drops to 0.2.
    if (interval >= axisY_->tickInterval()) {
        axisY_->setTickInterval(interval);
        axisY_->setRange(0, valueTop_);
    } else {
        axisY_->setRange(0, valueTop_);
        axisY_->setTickInterval(interval);
    }
    // New ticks or a new font can change the widest label, and with it the left margin.
    layOutPlot();
    viewport()->update();
}

// The shading is painted in the foreground, so new gaps need a repaint but no layout.
void DetailTimeChartView::setGaps(std::vector<NoDataGap> gaps, double shadingTop) {
    gaps_ = std::move(gaps);
    shadingTop_ = shadingTop;
    viewport()->update();
}

// Neither repaints nor touches the hover: the new times count from the next pointerAt or
// refreshHover.
void DetailTimeChartView::setSampleTimes(std::vector<Date> times) {
    sampleTimes_ = std::move(times);
}

// Gives a null rectangle until the plot has both a width and a height, so callers need test only
// isEmpty().
QRectF DetailTimeChartView::plotFrame() const {
    const QRectF area = chart()->plotArea();
    return area.width() > 0 && area.height() > 0 ? area : QRectF();
}

// The left margin is the widest label plus 8, rounded up: a label 20.3 wide gives 29.
void DetailTimeChartView::layOutPlot() {
    double labelWidth = 0;
    const QFontMetricsF metrics(valueFont_);
    for (const double tick : ticks_) {
        // The tolerance keeps a tick that passes the top by rounding alone, such as 0.1 * 3 under
        // a top of 0.3. paintLabels applies the same test, so the labels measured here are the
        // ones drawn.
        if (tick <= valueTop_ + 1e-9 && tickText_) {
            labelWidth = std::max(labelWidth, metrics.horizontalAdvance(tickText_(tick)));
        }
    }
    // The axes draw no labels, so the margins alone make the plot frame: room for our value
    // labels on the left and the clock labels below. Qt lays out the grid and series in it.
    const QMargins margins(static_cast<int>(std::ceil(labelWidth + kLabelGap + 2)),
                           static_cast<int>(kPlotTop), static_cast<int>(kPlotRightMargin),
                           static_cast<int>(kPlotBottomMargin));
    if (chart()->margins() != margins) {
        chart()->setMargins(margins);
    }
}

// Compares with the picture on screen, not with the previous data. As long as the caller replaces
// the shown points only when this returns false, small shifts add up against the same picture and
// a redraw follows once they pass the limit.
bool DetailTimeChartView::drawnAlike(const QList<QPointF>& shown, const QList<QPointF>& next,
                                     const ChartTimeDomain& domain, double top,
                                     const std::vector<double>& ticks,
                                     const std::vector<NoDataGap>& gaps) const {
    const QRectF plot = plotFrame();
    const double shownSpan = domain_.spanSeconds();
    const double span = domain.spanSeconds();
    const double nextTop = std::isfinite(top) && top > 0 ? top : 1;
    // The sizes must match before the loops below index both sides together. Writing !(span > 0)
    // also turns away a span that is not a number.
    if (plot.isEmpty() || !(shownSpan > 0) || !(span > 0) || nextTop != valueTop_ ||
        ticks != ticks_ || shown.size() != next.size() || gaps.size() != gaps_.size()) {
        return false;
    }
    // On a plot 600 wide showing 86400 seconds, a second is about 0.007 pixels: a shift of 30
    // seconds (0.21) passes, one of 40 (0.28) does not.
    const double xScale = plot.width() / span;
    const double shownXScale = plot.width() / shownSpan;
    const double yScale = plot.height() / valueTop_;
    // Each x is scaled by its own domain's span, so a change of period length counts as movement
    // too.
    const auto near = [&](double x, double shownX) {
        return std::abs(x * xScale - shownX * shownXScale) <= kUnseenShift;
    };
    // Both tests ask whether the distance is within the limit and negate the answer, so a
    // coordinate that is not a number leads to a redraw.
    for (qsizetype i = 0; i < next.size(); ++i) {
        if (!near(next[i].x(), shown[i].x()) ||
            !(std::abs(next[i].y() - shown[i].y()) * yScale <= kUnseenShift)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        if (!near(gaps[i].start.secondsSince(domain.start),
                  gaps_[i].start.secondsSince(domain_.start)) ||
            !near(gaps[i].end.secondsSince(domain.start),
                  gaps_[i].end.secondsSince(domain_.start))) {
            return false;
        }
    }
    // The same clock labels: ticks that move with the points, none that comes or goes.
    const auto& shownTicks = clockTicks(domain_, timeLabelCount(plot)).ticks;
    // Both references point into the two-slot cache. This request can write only to the slot that
    // shownTicks is not in; a third one for another domain could overwrite it.
    const auto& nextTicks = clockTicks(domain, timeLabelCount(plot)).ticks;
    return shownTicks.ticks == nextTicks.ticks && shownTicks.stepSeconds == nextTicks.stepSeconds;
}

// A cache of two entries, keyed by domain and count. An unused slot has a count of -1, which
// timeLabelCount never returns, so it cannot match.
DetailTimeChartView::ClockTicks& DetailTimeChartView::clockTicks(const ChartTimeDomain& domain,
                                                                 int count) const {
    for (std::size_t i = 0; i < clockTicks_.size(); ++i) {
        if (clockTicks_[i].count == count && clockTicks_[i].domain == domain) {
            // A hit also marks its slot as the latest, so the next miss replaces the other one.
            lastClockTicks_ = i;
            return clockTicks_[i];
        }
    }
    // The other slot: the ticks just asked for stay valid for the caller's next question.
    lastClockTicks_ = 1 - lastClockTicks_;
    ClockTicks& made = clockTicks_[lastClockTicks_];
    made.domain = domain;
    made.count = count;
    made.ticks = DetailChartSupport::timeTicks(domain, count);
    // The slot may still hold the labels of its former domain, and labelledClockTicks fills them
    // in only when there are none.
    made.labels.reset();
    return made;
}

// On return the labels are set, one per tick in the same order; paintLabels and timeLabels
// dereference them without a check.
const DetailTimeChartView::ClockTicks&
DetailTimeChartView::labelledClockTicks(const ChartTimeDomain& domain, int count) const {
    // Only a domain that is drawn needs its labels; most compared ones never are.
    ClockTicks& clock = clockTicks(domain, count);
    if (!clock.labels) {
        clock.labels.emplace();
        for (const Date tick : clock.ticks.ticks) {
            clock.labels->push_back(
                DetailChartSupport::timeTickLabel(tick, clock.ticks.stepSeconds));
        }
    }
    return clock;
}

// The view's y grows downwards: with a top of 400 and a plot from 8 to 208, the value 100 lies at
// 158. Values above the top land above the plot, as nothing is clamped here.
double DetailTimeChartView::yPosition(double value) const {
    const QRectF plot = plotFrame();
    return plot.bottom() - value / valueTop_ * plot.height();
}

// A time for which the scale has no position falls on the plot's left edge.
double DetailTimeChartView::xPosition(Date t) const {
    const QRectF plot = plotFrame();
    const auto x = ChartTimeScale{domain_, plot.width()}.positionOf(t);
    return plot.left() + x.value_or(0);
}

void DetailTimeChartView::resizeEvent(QResizeEvent* event) {
    QChartView::resizeEvent(event);
    layOutPlot();
}

void DetailTimeChartView::pointerAt(std::optional<QPointF> position) {
    // Kept even while the plot is empty, so that refreshHover can replay it once there is a plot.
    pointer_ = position;
    const QRectF plot = plotFrame();
    if (plot.isEmpty()) {
        setHover({});
        return;
    }
    std::optional<double> plotX;
    if (position) {
        plotX = position->x() - plot.left();
    }
    // The former hover state goes in as well, so the result may depend on it and not on the
    // position alone.
    setHover(DetailChartSupport::updatedHover(hover_, plotX, ChartTimeScale{domain_, plot.width()},
                                              gaps_, sampleTimes_));
}

// Call this after the domain, gaps and sample times are set, since it replays the pointer against
// the current ones. With no pointer, a hover left over is cleared.
void DetailTimeChartView::refreshHover() {
    if (pointer_) {
        pointerAt(pointer_);
    } else if (!hover_.isIdle()) {
        setHover({});
    }
}

// A move that leaves the state equal costs no repaint.
void DetailTimeChartView::setHover(const ChartHoverState& state) {
    if (state == hover_) {
        return;
    }
    hover_ = state;
    viewport()->update();
}

void DetailTimeChartView::mouseMoveEvent(QMouseEvent* event) {
    pointerAt(event->position());
    event->accept();
}

// An ignored event goes on to the parent widget. The base class is not called, so its own press
// handling does not start.
void DetailTimeChartView::mousePressEvent(QMouseEvent* event) {
    event->ignore();
}

void DetailTimeChartView::mouseReleaseEvent(QMouseEvent* event) {
    event->ignore();
}

void DetailTimeChartView::wheelEvent(QWheelEvent* event) {
    // The window's scroll area scrolls; the chart itself never does.
    event->ignore();
}

bool DetailTimeChartView::viewportEvent(QEvent* event) {
    // No mouse handler reports that the pointer has gone; without this the last readout would stay
    // on screen.
    if (event->type() == QEvent::Leave) {
        pointerAt(std::nullopt);
    }
    return QChartView::viewportEvent(event);
}

std::vector<QString> DetailTimeChartView::timeLabels() const {
    // Asks with the same domain and count as paintLabels, so both share one cache entry.
    return *labelledClockTicks(domain_, timeLabelCount(plotFrame())).labels;
}

void DetailTimeChartView::drawForeground(QPainter* painter, const QRectF&) {
    const QRectF plot = plotFrame();
    if (plot.isEmpty()) {
        return;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The order is the stacking: shading over the series, labels over the shading, the readout on
    // top.
    paintGaps(*painter, plot);
    paintLabels(*painter, plot);
    paintHover(*painter, plot);
    painter->restore();
}

void DetailTimeChartView::paintGaps(QPainter& painter, const QRectF& plot) {
    const QColor fill = withOpacity(Palette::textTertiary(), 0.1);
    QPen rule(withOpacity(Palette::textTertiary(), 0.45), 1, Qt::CustomDashLine, Qt::FlatCap,
              Qt::MiterJoin);
    // Dash lengths count in pen widths; at a width of 1 they are 4 long and 4 apart.
    rule.setDashPattern({4, 4});
    // Since y grows downwards, the larger value is the lower one: shading meant to reach beyond
    // the value scale stops at the plot's top.
    const double shadeTop = std::max(plot.top(), yPosition(shadingTop_));
    for (const auto& gap : gaps_) {
        // A gap that runs past the domain is cut off at the plot's edge.
        const double x0 = std::clamp(xPosition(gap.start), plot.left(), plot.right());
        const double x1 = std::clamp(xPosition(gap.end), plot.left(), plot.right());
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRect(QRectF(QPointF(x0, shadeTop), QPointF(x1, plot.bottom())));
        painter.setPen(rule);
        // The rules mark both ends of the gap over the full height, however low the shading stops.
        for (const double x : {x0, x1}) {
            painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        }
    }
}

void DetailTimeChartView::paintLabels(QPainter& painter, const QRectF& plot) {
    painter.setPen(Palette::textSecondary());
    // Value labels, right-aligned against the plot.
    painter.setFont(valueFont_);
    const QFontMetricsF valueMetrics(valueFont_);
    for (const double tick : ticks_) {
        if (tick > valueTop_ + 1e-9 || !tickText_) {
            continue;
        }
        const QString text = tickText_(tick);
        // An empty text leaves the tick its grid line without a label.
        if (text.isEmpty()) {
            continue;
        }
        const double y = yPosition(tick);
        const double h = valueMetrics.height();
        // Keeps the outermost labels whole: one 20 high, centred on a plot top of 8, would start
        // at -2 and is moved to 0.
        const double top = std::clamp(y - h / 2, 0.0, height() - h);
        painter.drawText(QRectF(0, top, plot.left() - kLabelGap, h),
                         Qt::AlignRight | Qt::AlignVCenter, text);
    }
    // Clock labels, centred under their ticks, kept inside the chart and apart from each other.
    painter.setFont(timeFont_);
    const QFontMetricsF timeMetrics(timeFont_);
    const ClockTicks& clock = labelledClockTicks(domain_, timeLabelCount(plot));
    const auto& ticks = clock.ticks.ticks;
    const auto& labels = *clock.labels;
    // Far enough left that the first label is always drawn.
    double lastRight = -1e9;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const Date tick = ticks[i];
        const QString& text = labels[i];
        const double w = timeMetrics.horizontalAdvance(text);
        const double left = std::clamp(xPosition(tick) - w / 2, 0.0, width() - w);
        // After a label that ends at 100, one starting at 107 is left out and one at 108 is drawn.
        // A skipped label does not move lastRight, so the next is measured from the last one
        // drawn.
        if (left < lastRight + 8) {
            continue;
        }
        painter.drawText(QRectF(left, plot.bottom() + 4, w + 1, timeMetrics.height()),
                         Qt::AlignLeft | Qt::AlignTop, text);
        lastRight = left + w;
    }
}

void paintHoverRule(QPainter& painter, double x, const QRectF& plot) {
    QPen pen(withOpacity(Palette::textSecondary(), 0.75), 1, Qt::CustomDashLine, Qt::FlatCap);
    pen.setDashPattern({4, 4});
    painter.setPen(pen);
    painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
}

// Measures with the font paintNoDataTooltip draws in; the two must stay the same for the text to
// fit. The padding is 10 on each side and 6 above and below.
QRectF noDataTooltipRect(const QPointF& centre) {
    const QFontMetricsF metrics(systemFont(11, QFont::Bold, FontDesign::display));
    const QSizeF size(metrics.horizontalAdvance(QStringLiteral("No Data")) + 20,
                      metrics.height() + 12);
    return QRectF(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(),
                  size.height());
}

void paintNoDataTooltip(QPainter& painter, const QPointF& centre) {
    const QRectF box = noDataTooltipRect(centre);
    paintFloatingCard(painter, box, FloatingCardStyle{8, 0.72, 0.15, 0.8, 0.25, 6, 3});
    painter.setFont(systemFont(11, QFont::Bold, FontDesign::display));
    painter.setPen(Palette::textTertiary());
    painter.drawText(box, Qt::AlignCenter, QStringLiteral("No Data"));
}

// A true result tells paintHover that the card stands in for its own readout. The card follows the
// pointer sideways but stays at the plot's mid-height.
bool DetailTimeChartView::paintNoDataHover(QPainter& painter, const QRectF& plot) {
    const auto& hover = hoverState();
    if (!hover.hoveringNoData || !hover.hoveredPlotX) {
        return false;
    }
    const double cx =
        DetailChartSupport::noDataTooltipCenterX(plot.left(), plot.right(), *hover.hoveredPlotX);
    paintNoDataTooltip(painter, QPointF(cx, plot.center().y()));
    return true;
}

} // namespace voltaro
