#pragma once

#include "core/graph_types.h"
#include "ui/charts/detail_chart_data.h"
#include "ui/charts/detail_time_chart_view.h"

#include <QAbstractButton>
#include <QWidget>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;

class QAreaSeries;
class QLineSeries;

namespace voltaro {

class DetailFlowWrapLayout;
class ProcessIconResolver;
class ProcessIconView;
class TrackerPanel;

enum class AppChartKind { power, energy };

// The stacked areas of the top applications: each application one area in its colour, stacked
// by hand at every sample time, hidden applications left out of the stack, the no-data shading
// over them, and a readout snapped to the nearest sample listing the four largest values.
class DetailAppChartView final : public DetailTimeChartView {
    Q_OBJECT

public:
    explicit DetailAppChartView(AppChartKind kind, QWidget* parent = nullptr);
    ~DetailAppChartView() override;

    // New inputs; series are updated in place, and the hidden applications and the hover
    // survive.
    void setInputs(std::vector<AppPowerPoint> points, std::vector<DetailAppLegendEntry> legend,
                   const ChartTimeDomain& domain);
    void setHiddenSeries(std::set<std::string> hidden);
    const std::set<std::string>& hiddenSeries() const { return hidden_; }

    const DetailChartData::StackedAreas& stacked() const { return stacked_; }
    // The rows the tooltip lists (at most four are drawn).
    std::vector<DetailChartData::AppHoverValue> hoverValues() const;
    // The height of the no-data shading.
    double noDataTop() const { return noDataTop_; }
    // The area series of an application, if it has one.
    QAreaSeries* areaOf(const std::string& name) const;
    std::optional<QRectF> tooltipRect() const;

protected:
    void paintHover(QPainter& painter, const QRectF& plot) override;

private:
    struct Band {
        QLineSeries* upper;
        QLineSeries* lower;
        QAreaSeries* area;
    };

    void rebuild();
    std::string unit() const;

    AppChartKind kind_;
    std::vector<AppPowerPoint> points_;
    std::vector<AppPowerPoint> visible_;
    std::vector<DetailAppLegendEntry> legend_;
    std::map<std::string, QColor> colours_;
    std::set<std::string> hidden_;
    DetailChartData::StackedAreas stacked_;
    double noDataTop_ = 0;
    std::vector<Band> slots_;
};

// One legend chip: the application's icon, its name and an eye that shows whether its series is
// drawn; a click hides or shows the series.
class LegendChip final : public QAbstractButton {
    Q_OBJECT

public:
    LegendChip(const DetailAppLegendEntry& entry, bool shown, QWidget* parent = nullptr,
               ProcessIconResolver* resolver = nullptr);
    void setEntry(const DetailAppLegendEntry& entry, bool shown);
    const std::string& name() const { return entry_.name; }
    bool isShown() const { return shown_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void apply();

    DetailAppLegendEntry entry_;
    bool shown_;
    ProcessIconResolver* resolver_;
    ProcessIconView* icon_ = nullptr;
};

// "APP POWER DRAW (W)" and "APP ENERGY CONSUMED (Wh)": the stacked chart and its legend in one
// card.
class DetailAppChartPanel : public QWidget {
    Q_OBJECT

public:
    DetailAppChartPanel(AppChartKind kind, QWidget* parent, ProcessIconResolver* resolver);

    // `points` reach the chart as given: the caller thins them to the period's budget.
    void setInputs(std::vector<AppPowerPoint> points, std::vector<DetailAppLegendEntry> legend,
                   const ChartTimeDomain& domain);
    // What a click on a chip does: hides a shown application, shows a hidden one.
    void toggleSeries(const std::string& name);
    // Where no process's power is measured, an empty chart says so instead of standing blank;
    // `why` is the reason its tooltip gives. nullopt: measured.
    void setNotMeasured(std::optional<QString> why);
    QString noteText() const;

    DetailAppChartView* chartView() const { return chart_; }
    std::vector<LegendChip*> chips() const { return chips_; }
    QWidget* legend() const { return legend_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void syncChips();
    void applyNote();

    DetailAppChartView* chart_;
    QLabel* note_ = nullptr;
    std::optional<QString> notMeasured_;
    QWidget* legend_;
    DetailFlowWrapLayout* legendLayout_;
    std::vector<LegendChip*> chips_;
    std::vector<DetailAppLegendEntry> entries_;
    ProcessIconResolver* resolver_;
};

class DetailAppPowerChartPanel final : public DetailAppChartPanel {
    Q_OBJECT

public:
    explicit DetailAppPowerChartPanel(QWidget* parent = nullptr,
                                      ProcessIconResolver* resolver = nullptr)
        : DetailAppChartPanel(AppChartKind::power, parent, resolver) {}
};

class DetailAppEnergyChartPanel final : public DetailAppChartPanel {
    Q_OBJECT

public:
    explicit DetailAppEnergyChartPanel(QWidget* parent = nullptr,
                                       ProcessIconResolver* resolver = nullptr)
        : DetailAppChartPanel(AppChartKind::energy, parent, resolver) {}
};

} // namespace voltaro
