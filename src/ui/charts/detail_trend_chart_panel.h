#pragma once

#include "core/graph_types.h"
#include "ui/charts/detail_time_chart_view.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QAreaSeries;
class QLabel;
class QLineSeries;

namespace voltaro {

class TrackerPanel;

// One sample of a single-series chart.
struct TrendSample {
    Date timestamp{};
    double value = 0;
};

// What tells the system power and the battery level charts apart.
struct TrendChartStyle {
    QString title;
    QString icon;
    QColor colour;
    double lineWidth = 2.5;
    int chartHeight = 180;
    // The value scale: from 0 to `top` for the samples, with its ticks and their labels.
    std::function<double(const std::vector<double>&)> top;
    std::function<std::vector<double>(double)> ticks;
    std::function<QString(double)> tickLabel;
    QFont tickFont;
    // The value line of the tooltip.
    std::function<QString(double)> valueText;
};

// The chart of a single series: a line over a gradient area, the no-data shading, and a readout
// snapped to the nearest sample (rule and a card with its time and value).
class DetailTrendChartView final : public DetailTimeChartView {
    Q_OBJECT

public:
    explicit DetailTrendChartView(TrendChartStyle style, QWidget* parent = nullptr);
    ~DetailTrendChartView() override;

    // New samples (drawn in list order) and domain; the series are updated in place and the hover
    // survives.
    void setSamples(std::vector<TrendSample> samples, const ChartTimeDomain& domain);
    const std::vector<TrendSample>& samples() const { return samples_; }
    // The sample the readout shows: the nearest to the hovered time, the first of equally near.
    std::optional<TrendSample> hoveredSample() const;
    QLineSeries* lineSeries() const { return line_; }
    // The tooltip's rectangle while a readout shows.
    std::optional<QRectF> tooltipRect() const;

protected:
    void paintHover(QPainter& painter, const QRectF& plot) override;

private:
    QStringList tooltipLines() const;

    TrendChartStyle style_;
    std::vector<TrendSample> samples_;
    // The area reaches down to the value axis' 0 without a line of its own.
    QLineSeries* upper_;
    QAreaSeries* area_;
    // The area's line is not owned by the chart.
    QLineSeries* line_;
};

// A card holding one trend chart.
class DetailTrendChartPanel : public QWidget {
    Q_OBJECT

public:
    DetailTrendChartPanel(TrendChartStyle style, QWidget* parent);
    DetailTrendChartView* chartView() const { return chart_; }
    // The note shown over the plot in place of a series; empty when there is none.
    QString noteText() const;

protected:
    // A note over the plot (with `toolTip`), or none for an empty text.
    void setNote(const QString& text, const QString& toolTip = QString());
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeNote();

    TrackerPanel* card_;
    DetailTrendChartView* chart_;
    QLabel* note_;
};

// "SYSTEM POWER (W)": the machine's total power over the period. Where nothing measures the
// machine's power now and the period holds no measured power either, the chart draws no 0 W
// line but says that the power is not measured, and why.
class DetailSystemPowerChartPanel final : public DetailTrendChartPanel {
    Q_OBJECT

public:
    explicit DetailSystemPowerChartPanel(QWidget* parent = nullptr);
    void setInputs(const std::vector<PowerTrendPoint>& points, const ChartTimeDomain& domain);
    // Why the total is not measured now; absent when it is.
    void setNotMeasured(std::optional<QString> why);
    // The note shown in place of the line; empty when the line is drawn.
    QString notMeasuredText() const { return noteText(); }

private:
    void apply();

    std::vector<PowerTrendPoint> points_;
    ChartTimeDomain domain_{};
    std::optional<QString> notMeasured_;
};

// "BATTERY LEVEL": the charge level over the period, 0 to 100 %.
class DetailBatteryLevelChartPanel final : public DetailTrendChartPanel {
    Q_OBJECT

public:
    explicit DetailBatteryLevelChartPanel(QWidget* parent = nullptr);
    void setInputs(const std::vector<BatteryLevelPoint>& points, const ChartTimeDomain& domain);
    // The machine has no battery (a reading found none): a period without levels says so.
    void setNoBattery(bool noBattery);

private:
    void apply();

    bool noBattery_ = false;
    bool empty_ = true;
};

} // namespace voltaro
