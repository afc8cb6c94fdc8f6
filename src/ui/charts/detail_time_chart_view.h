#pragma once

#include "ui/charts/detail_chart_support.h"

#include <QChartView>
#include <QFont>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

class QAbstractSeries;
class QValueAxis;

namespace voltaro {

// The dashed hover rule over the plot's height at `x`.
void paintHoverRule(QPainter& painter, double x, const QRectF& plot);
// The "No Data" card centred at `centre`.
QRectF noDataTooltipRect(const QPointF& centre);
void paintNoDataTooltip(QPainter& painter, const QPointF& centre);

// The chart shared by the four time panels: a Qt chart whose x scale is the domain mapped
// linearly onto the plot, with our own plot frame (room for the value labels on the left and the
// clock labels below), grid lines at the value ticks, the no-data shading drawn over the series,
// and the pointer hover that snaps to samples. A panel adds its series, feeds the samples and
// gaps, and draws its own readout in paintHover().
class DetailTimeChartView : public QChartView {
    Q_OBJECT

public:
    explicit DetailTimeChartView(int height, QWidget* parent = nullptr);

    // Adds a series on the chart's two axes; the chart owns it.
    void addSeries(QAbstractSeries* series);
    // The x value of `t` in the series' coordinates (seconds from the domain's start).
    double xValue(Date t) const;

    void setDomain(const ChartTimeDomain& domain);
    const ChartTimeDomain& domain() const { return domain_; }
    // The value scale from 0 to `top`, grid lines and labels at `ticks`.
    void setValueAxis(double top, std::vector<double> ticks, std::function<QString(double)> label,
                      const QFont& labelFont);
    double valueTop() const { return valueTop_; }
    const std::vector<double>& valueTicks() const { return ticks_; }
    // Shading of the stretches without samples, up to `shadingTop` on the value scale.
    void setGaps(std::vector<NoDataGap> gaps, double shadingTop);
    const std::vector<NoDataGap>& gaps() const { return gaps_; }
    // The sample times the hover snaps to, ascending and distinct.
    void setSampleTimes(std::vector<Date> times);

    // The plot's rectangle in the view; empty until laid out.
    QRectF plotFrame() const;
    const ChartHoverState& hoverState() const { return hover_; }
    // A pointer at `position` (view coordinates), or gone; what the mouse drives, for tests too.
    void pointerAt(std::optional<QPointF> position);
    // Hover state recomputed for new inputs (the pointer stays where it was).
    void refreshHover();

    // The clock labels of the x axis as drawn, for tests.
    std::vector<QString> timeLabels() const;

protected:
    // Draws the readout over the plot (rule and tooltip); `plot` is the plot frame.
    virtual void paintHover(QPainter& painter, const QRectF& plot) = 0;

    void drawForeground(QPainter* painter, const QRectF& rect) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool viewportEvent(QEvent* event) override;

    // Draws the "No Data" card when the pointer is over a gap; whether it did.
    bool paintNoDataHover(QPainter& painter, const QRectF& plot);
    // Whether `next` (points in seconds from `domain`'s start) on a value scale to `top` with
    // these ticks and gaps would be drawn within a quarter of a pixel of `shown`, the points on
    // screen: then the picture on screen stands. On a long period each rebuild moves the chart
    // by a hundredth of a pixel, and drawing it again costs milliseconds.
    bool drawnAlike(const QList<QPointF>& shown, const QList<QPointF>& next,
                    const ChartTimeDomain& domain, double top, const std::vector<double>& ticks,
                    const std::vector<NoDataGap>& gaps) const;
    // The position of a value in the view.
    double yPosition(double value) const;
    double xPosition(Date t) const;

private:
    // A domain's clock ticks for a label count, and their labels once asked for. Working them
    // out turns each tick into local time, which reads the system's time zone every time; a
    // live chart asks for the same ticks at each compare and paint.
    struct ClockTicks {
        ChartTimeDomain domain;
        int count = -1;
        DetailChartSupport::TimeTicks ticks;
        std::optional<std::vector<QString>> labels;
    };
    ClockTicks& clockTicks(const ChartTimeDomain& domain, int count) const;
    // The same with their labels.
    const ClockTicks& labelledClockTicks(const ChartTimeDomain& domain, int count) const;

    void layOutPlot();
    void paintGaps(QPainter& painter, const QRectF& plot);
    void paintLabels(QPainter& painter, const QRectF& plot);
    void setHover(const ChartHoverState& state);

    QValueAxis* axisX_;
    QValueAxis* axisY_;
    ChartTimeDomain domain_{};
    double valueTop_ = 1;
    std::vector<double> ticks_;
    std::function<QString(double)> tickText_;
    QFont valueFont_;
    QFont timeFont_;
    std::vector<NoDataGap> gaps_;
    double shadingTop_ = 0;
    std::vector<Date> sampleTimes_;
    ChartHoverState hover_;
    std::optional<QPointF> pointer_;
    // The ticks shown and the ticks of the domain compared with them.
    mutable std::array<ClockTicks, 2> clockTicks_;
    mutable std::size_t lastClockTicks_ = 0;
};

} // namespace voltaro
