#pragma once

#include "core/graph_types.h"
#include "detailswindow/details_enumerations.h"
#include "sampling/render_states.h"
#include "ui/charts/app_series_colors.h"
#include "ui/charts/detail_chart_support.h"
#include "ui/details/details_process_panel.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace voltaro {

class DetailAppChartPanel;
class DetailAppEnergyChartPanel;
class FocusRing;
class DetailAppPowerChartPanel;
class DetailBatteryLevelChartPanel;
class DetailPowerDistributionPanel;
class DetailSystemPowerChartPanel;
class DetailsBatteryHealthSection;
class DetailsHeader;
class DetailsHeroRow;
class DetailsNerdStatsSection;
class DetailsStatusBanner;
class ProcessIconResolver;
class SectionDivider;

// What the window reports back to its controller. Every callback runs on the GUI thread; an
// absent one makes the event a no-op.
struct DetailsWindowCallbacks {
    // The user picked another period (the selector already shows it).
    std::function<void(TimePeriod)> onPeriodChanged;
    // The search text as typed, at each keystroke.
    std::function<void(const std::string&)> onSearchChanged;
    std::function<void(ProcessSortOption)> onSortChanged;
    // The pointer entered or left the process row of this id.
    std::function<void(const std::string&)> onProcessHoverBegan;
    std::function<void(const std::string&)> onProcessHoverEnded;
    // A row's terminate button, one turn of the event loop after the press.
    std::function<void(const ProcessDrain&, const std::vector<ProcessDrain>&)> onTerminate;
    std::function<void()> onOpenSettings;
    // The background-access banner's button, chosen by the live state at the moment of the press.
    std::function<void()> onOpenHelperApproval;
    std::function<void()> onRestartApplication;
    // The window was shown (true) or hidden (false).
    std::function<void(bool)> onVisibilityChanged;
};

// The details window's content over its backdrop: one scrolling column, at most 1400 wide and
// centred, of the header, the banners, the hero cards, the battery level chart, the process card,
// the power distribution, the power and energy charts and the battery sections. It holds no
// model state: the controller hands it the period, the read model, the live state and the
// process list, and hears back through the callbacks. Every series is thinned to the period's
// point budget before it reaches a chart; new inputs update the charts' series in place.
// Escape and Ctrl+W close the window it sits in.
class DetailsWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int maximumColumnWidth = 1400;

    explicit DetailsWindow(QWidget* parent = nullptr, ProcessIconResolver* resolver = nullptr);
    ~DetailsWindow() override;

    void setCallbacks(DetailsWindowCallbacks callbacks);

    void setPeriod(TimePeriod period);
    TimePeriod period() const { return period_; }
    // Applies a read model (none before the first rebuild): the charts take its series and the
    // application colours are worked out again.
    void setPipelineOutput(std::shared_ptr<const DetailsPipelineOutput> output);
    const DetailsPipelineOutput* pipelineOutput() const { return output_.get(); }
    void setLiveState(const DetailsLiveRenderState& state);
    const DetailsLiveRenderState& liveState() const { return live_; }
    void setProcessList(DetailsProcessList list);
    // The process controls' values, set without calling back.
    void setProcessControls(const std::string& search, ProcessSortOption sort);

    // The colour of each charted application, fixed at each applied read model.
    const AppSeriesColorMap& appSeriesColorMap() const { return colours_; }
    // The time domain every chart shows.
    ChartTimeDomain chartDomain() const;

    // The sections, for tests and the controller's own checks.
    DetailsHeader* header() const { return header_; }
    DetailsStatusBanner* helperBanner() const { return helperBanner_; }
    DetailsStatusBanner* errorBanner() const { return errorBanner_; }
    DetailsStatusBanner* historyCountBanner() const { return historyBanner_; }
    DetailsHeroRow* heroRow() const { return hero_; }
    DetailBatteryLevelChartPanel* batteryLevelChart() const { return batteryChart_; }
    DetailsProcessPanel* processPanel() const { return processPanel_; }
    DetailPowerDistributionPanel* powerDistribution() const { return distribution_; }
    DetailSystemPowerChartPanel* systemPowerChart() const { return systemChart_; }
    DetailAppPowerChartPanel* appPowerChart() const { return appPowerChart_; }
    DetailAppEnergyChartPanel* appEnergyChart() const { return appEnergyChart_; }
    DetailsBatteryHealthSection* batteryHealth() const { return health_; }
    DetailsNerdStatsSection* nerdStats() const { return nerdStats_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QWidget* column() const { return column_; }
    FocusRing* focusRing() const { return focusRing_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The sections that can lie below the fold. One scrolled out of view is brought up to date
    // when it comes back into view rather than at every change: the charts are rebuilt every
    // few seconds and the live figures every second, and most of the column is seldom seen.
    enum class Section : unsigned {
        batteryChart = 1U << 0U,
        systemChart = 1U << 1U,
        appPowerChart = 1U << 2U,
        appEnergyChart = 1U << 3U,
        distribution = 1U << 4U,
        health = 1U << 5U,
        nerdStats = 1U << 6U,
    };
    QWidget* sectionWidget(Section section) const;
    bool inView(const QWidget* section) const;
    void sectionChanged(Section section);
    void refreshSection(Section section);
    void refreshSectionsInView();

    void refreshCharts();
    // Hands a per-application chart its thinned points and legend, kept for later legend changes.
    void refreshAppChart(DetailAppChartPanel* panel, const std::vector<ChartSeries>& series,
                         std::vector<AppPowerPoint>& points,
                         std::vector<DetailAppLegendEntry>& legend);
    void refreshLegends();
    void refreshLive();
    // Shown while the chosen period waits for the stored history to be counted.
    void refreshHistoryBanner();
    // The read model the charts draw: the one handed for the period shown, and none while that
    // period waits for the stored history to be counted (a model from before would show another
    // period's data, or a part of this one's, on its time axis).
    const DetailsPipelineOutput* chartedOutput() const;

    DetailsWindowCallbacks callbacks_;
    TimePeriod period_ = TimePeriod::hour1;
    std::shared_ptr<const DetailsPipelineOutput> output_;
    // The period shown when `output_` was handed: the period it was built for.
    TimePeriod outputPeriod_ = TimePeriod::hour1;
    // The read model of the last chart refresh.
    std::shared_ptr<const DetailsPipelineOutput> chartedOutput_;
    DetailsLiveRenderState live_;
    AppSeriesColorMap colours_;
    std::vector<DetailAppLegendEntry> powerLegend_;
    std::vector<DetailAppLegendEntry> energyLegend_;
    std::vector<AppPowerPoint> powerPoints_;
    std::vector<AppPowerPoint> energyPoints_;
    // The domain of the last chart refresh (the constructor makes one).
    ChartTimeDomain chartedDomain_;
    // Sections (bits of Section) changed while out of view.
    unsigned outdated_ = 0;

    QWidget* backdrop_;
    QScrollArea* scroll_;
    QWidget* column_;
    DetailsHeader* header_;
    DetailsStatusBanner* helperBanner_;
    DetailsStatusBanner* errorBanner_;
    DetailsStatusBanner* historyBanner_;
    DetailsHeroRow* hero_;
    DetailBatteryLevelChartPanel* batteryChart_;
    DetailsProcessPanel* processPanel_;
    DetailPowerDistributionPanel* distribution_;
    DetailSystemPowerChartPanel* systemChart_;
    DetailAppPowerChartPanel* appPowerChart_;
    DetailAppEnergyChartPanel* appEnergyChart_;
    DetailsBatteryHealthSection* health_;
    DetailsNerdStatsSection* nerdStats_;
    FocusRing* focusRing_ = nullptr;
};

} // namespace voltaro
