#include "ui/details/details_window.h"

#include "ui/components/focus_ring.h"
#include "ui/components/return_key_activation.h"

#include "ui/charts/detail_app_chart_panel.h"
#include "ui/charts/detail_chart_data.h"
#include "ui/charts/detail_power_distribution_panel.h"
#include "ui/charts/detail_trend_chart_panel.h"
#include "ui/charts/details_painting.h"
#include "ui/components/app_background.h"
#include "ui/components/palette.h"
#include "ui/components/power_text.h"
#include "ui/details/details_battery_health_section.h"
#include "ui/details/details_header.h"
#include "ui/details/details_hero_row.h"
#include "ui/details/details_status_banner.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace voltaro {
namespace {

const std::vector<ChartSeries> kNoSeries;

// Holds one widget at most `maximumWidth` wide, centred: it fills a narrower width and stands in
// the middle of a wider one. Heights follow the widget's height for that width.
class CentredColumnLayout final : public QLayout {
public:
    CentredColumnLayout(QWidget* parent, int maximumWidth)
        : QLayout(parent), maximumWidth_(maximumWidth) {
        setContentsMargins(0, 0, 0, 0);
    }
    ~CentredColumnLayout() override { delete item_; }

    void addItem(QLayoutItem* item) override {
        delete item_;
        item_ = item;
    }
    int count() const override { return item_ != nullptr ? 1 : 0; }
    QLayoutItem* itemAt(int index) const override { return index == 0 ? item_ : nullptr; }
    QLayoutItem* takeAt(int index) override {
        if (index != 0) {
            return nullptr;
        }
        QLayoutItem* item = item_;
        item_ = nullptr;
        return item;
    }
    QSize sizeHint() const override { return item_ != nullptr ? item_->sizeHint() : QSize(); }
    QSize minimumSize() const override { return item_ != nullptr ? item_->minimumSize() : QSize(); }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    // Always answered, so the scroll area sizes the column to its preferred height (and not
    // to its minimum, which would squeeze the process list).
    bool hasHeightForWidth() const override { return item_ != nullptr; }
    int heightForWidth(int width) const override {
        const int w = std::min(width, maximumWidth_);
        return item_->hasHeightForWidth() ? item_->heightForWidth(w) : item_->sizeHint().height();
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        if (item_ == nullptr) {
            return;
        }
        const int width = std::min(rect.width(), maximumWidth_);
        item_->setGeometry(
            QRect(rect.x() + (rect.width() - width) / 2, rect.y(), width, rect.height()));
    }

private:
    QLayoutItem* item_ = nullptr;
    int maximumWidth_;
};

} // namespace

DetailsWindow::DetailsWindow(QWidget* parent, ProcessIconResolver* resolver)
    : QWidget(parent), live_(DetailsLiveRenderState::empty()) {
    setMinimumSize(640, 480);
    backdrop_ = new AppBackground(this);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    styleSlimScrollBar(scroll_->verticalScrollBar());

    auto* host = new QWidget();
    host->setAutoFillBackground(false);
    auto* centring = new CentredColumnLayout(host, maximumColumnWidth);
    column_ = new QWidget(host);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centring->addWidget(column_);

    auto* sections = new QVBoxLayout(column_);
    sections->setContentsMargins(22, 22, 22, 22);
    sections->setSpacing(18);

    header_ = new DetailsHeader(column_);
    sections->addWidget(header_);
    helperBanner_ = new DetailsStatusBanner(DetailsStatusBanner::Kind::backgroundAccess, column_);
    helperBanner_->setAction([this] {
        // The live state at the moment of the press decides.
        const auto& callback = live_.helperRestartRequired ? callbacks_.onRestartApplication
                                                           : callbacks_.onOpenHelperApproval;
        if (callback) {
            callback();
        }
    });
    sections->addWidget(helperBanner_);
    errorBanner_ = new DetailsStatusBanner(DetailsStatusBanner::Kind::error, column_);
    sections->addWidget(errorBanner_);
    historyBanner_ = new DetailsStatusBanner(DetailsStatusBanner::Kind::historyCount, column_);
    historyBanner_->setVisible(false);
    sections->addWidget(historyBanner_);
    hero_ = new DetailsHeroRow(column_);
    sections->addWidget(hero_);
    batteryChart_ = new DetailBatteryLevelChartPanel(column_);
    sections->addWidget(batteryChart_);
    processPanel_ = new DetailsProcessPanel(column_, resolver);
    sections->addWidget(processPanel_);
    distribution_ = new DetailPowerDistributionPanel(column_);
    sections->addWidget(distribution_);
    sections->addWidget(new SectionDivider(QStringLiteral("REAL-TIME POWER"),
                                           QStringLiteral("bolt.fill"), Palette::primary600(),
                                           column_));
    auto* powerCharts = new QWidget(column_);
    auto* powerColumn = new QVBoxLayout(powerCharts);
    powerColumn->setContentsMargins(0, 0, 0, 0);
    powerColumn->setSpacing(14);
    systemChart_ = new DetailSystemPowerChartPanel(powerCharts);
    powerColumn->addWidget(systemChart_);
    appPowerChart_ = new DetailAppPowerChartPanel(powerCharts, resolver);
    powerColumn->addWidget(appPowerChart_);
    sections->addWidget(powerCharts);
    sections->addWidget(new SectionDivider(QStringLiteral("ENERGY CONSUMPTION"),
                                           QStringLiteral("flame.fill"), Palette::accent600(),
                                           column_));
    appEnergyChart_ = new DetailAppEnergyChartPanel(column_, resolver);
    sections->addWidget(appEnergyChart_);
    health_ = new DetailsBatteryHealthSection(column_);
    sections->addWidget(health_);
    nerdStats_ = new DetailsNerdStatsSection(column_);
    sections->addWidget(nerdStats_);
    sections->addStretch(1);

    scroll_->setWidget(host);
    // The scroll area fills its widget's background; the backdrop shows through instead.
    host->setAutoFillBackground(false);
    // Keys typed while nothing else takes them go to the search (keyPressEvent); the window
    // takes the focus when nothing inside it has it, so that it hears them.
    setFocusPolicy(Qt::StrongFocus);
    focusRing_ = new FocusRing(this);
    new ReturnKeyActivation(this);
    // Escape and Ctrl+W close the window (the frame it sits in, in the application).
    for (const QKeySequence& keys :
         {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { window()->close(); });
    }

    header_->periodSelector()->setOnPeriodChosen([this](TimePeriod period) {
        setPeriod(period);
        if (callbacks_.onPeriodChanged) {
            callbacks_.onPeriodChanged(period);
        }
    });
    connect(header_->settingsButton(), &QAbstractButton::clicked, this, [this] {
        if (callbacks_.onOpenSettings) {
            callbacks_.onOpenSettings();
        }
    });
    DetailsProcessPanelCallbacks processCallbacks;
    processCallbacks.onSearchChanged = [this](const std::string& text) {
        if (callbacks_.onSearchChanged) {
            callbacks_.onSearchChanged(text);
        }
    };
    processCallbacks.onSortChanged = [this](ProcessSortOption option) {
        if (callbacks_.onSortChanged) {
            callbacks_.onSortChanged(option);
        }
    };
    processCallbacks.onHoverBegan = [this](const std::string& id) {
        if (callbacks_.onProcessHoverBegan) {
            callbacks_.onProcessHoverBegan(id);
        }
    };
    processCallbacks.onHoverEnded = [this](const std::string& id) {
        if (callbacks_.onProcessHoverEnded) {
            callbacks_.onProcessHoverEnded(id);
        }
    };
    processCallbacks.onTerminate = [this](const ProcessDrain& process,
                                          const std::vector<ProcessDrain>& members) {
        if (callbacks_.onTerminate) {
            callbacks_.onTerminate(process, members);
        }
    };
    processPanel_->setCallbacks(std::move(processCallbacks));

    refreshLive();
    refreshCharts();
}

DetailsWindow::~DetailsWindow() = default;

void DetailsWindow::setCallbacks(DetailsWindowCallbacks callbacks) {
    callbacks_ = std::move(callbacks);
}

void DetailsWindow::setPeriod(TimePeriod period) {
    header_->periodSelector()->setPeriod(period);
    if (period == period_) {
        return;
    }
    period_ = period;
    refreshHistoryBanner();
    refreshCharts();
}

void DetailsWindow::setPipelineOutput(std::shared_ptr<const DetailsPipelineOutput> output) {
    if (output == output_) {
        return;
    }
    output_ = std::move(output);
    colours_ = AppSeriesColors::computeColorMap(output_.get());
    refreshCharts();
    nerdStats_->setInputs(live_.batteryRuntimeInfo, output_.get());
}

void DetailsWindow::setLiveState(const DetailsLiveRenderState& state) {
    live_ = state;
    refreshLive();
    if (output_ == nullptr) {
        // Without a read model the charts are anchored at the live snapshot.
        if (chartDomain() != chartedDomain_) {
            refreshCharts();
        }
    } else {
        refreshLegends();
    }
}

void DetailsWindow::setProcessList(DetailsProcessList list) {
    processPanel_->setList(std::move(list));
}

void DetailsWindow::setProcessControls(const std::string& search, ProcessSortOption sort) {
    processPanel_->setSearchText(QString::fromStdString(search));
    processPanel_->setSortOption(sort);
}

ChartTimeDomain DetailsWindow::chartDomain() const {
    const Date anchor = DetailChartData::chartAnchorTimestamp(output_.get(), live_.snapshot);
    return ChartTimeDomain{anchor.addingSeconds(-periodSeconds(period_)), anchor};
}

void DetailsWindow::refreshCharts() {
    const ChartTimeDomain domain = chartDomain();
    const auto budget = static_cast<std::size_t>(graphMaxPoints(period_));
    const DetailsPipelineOutput* output = output_.get();
    const bool onBattery =
        live_.snapshot.powerContext && live_.snapshot.powerContext->onBatteryPower;
    batteryChart_->setInputs(
        DetailChartData::thinned(DetailChartData::batteryLevelPoints(output), budget), domain);
    systemChart_->setInputs(
        DetailChartData::thinned(DetailChartData::systemPowerPoints(output, onBattery), budget),
        domain);
    const auto& powerSeries = output != nullptr ? output->appPowerSeries : kNoSeries;
    const auto& energySeries = output != nullptr ? output->appEnergySeries : kNoSeries;
    powerPoints_ = DetailChartData::flattenAppPoints(DetailChartData::thinned(powerSeries, budget));
    energyPoints_ =
        DetailChartData::flattenAppPoints(DetailChartData::thinned(energySeries, budget));
    const QColor missing = Palette::primary600();
    powerLegend_ =
        AppSeriesColors::legendEntries(powerSeries, colours_, output, live_.snapshot, missing);
    energyLegend_ =
        AppSeriesColors::legendEntries(energySeries, colours_, output, live_.snapshot, missing);
    appPowerChart_->setInputs(powerPoints_, powerLegend_, domain);
    appEnergyChart_->setInputs(energyPoints_, energyLegend_, domain);
    chartedDomain_ = domain;
}

void DetailsWindow::refreshLegends() {
    // The legends' icons follow the live snapshot where the read model names no group.
    const DetailsPipelineOutput* output = output_.get();
    const QColor missing = Palette::primary600();
    auto power = AppSeriesColors::legendEntries(output->appPowerSeries, colours_, output,
                                                live_.snapshot, missing);
    auto energy = AppSeriesColors::legendEntries(output->appEnergySeries, colours_, output,
                                                 live_.snapshot, missing);
    const ChartTimeDomain domain = chartedDomain_.value_or(chartDomain());
    if (power != powerLegend_) {
        powerLegend_ = std::move(power);
        appPowerChart_->setInputs(powerPoints_, powerLegend_, domain);
    }
    if (energy != energyLegend_) {
        energyLegend_ = std::move(energy);
        appEnergyChart_->setInputs(energyPoints_, energyLegend_, domain);
    }
}

void DetailsWindow::refreshLive() {
    helperBanner_->setVisible(live_.helperRequiresApproval);
    helperBanner_->setUserIsAdministrator(live_.helperServesUser);
    helperBanner_->setMeasured(live_.energyCounters,
                               live_.batteryRuntimeInfo.has_value() || !live_.batteryChecked);
    helperBanner_->setRestartRequired(live_.helperRestartRequired);
    errorBanner_->setVisible(live_.collectionErrorMessage.has_value());
    if (live_.collectionErrorMessage) {
        errorBanner_->setMessage(QString::fromStdString(*live_.collectionErrorMessage));
    }
    refreshHistoryBanner();
    hero_->setLive(live_.batteryRuntimeInfo, live_.currentSystemTotalW, live_.totalMeasured(),
                   live_.energyCounters, live_.batteryChecked);
    const auto& components = live_.snapshot.components;
    distribution_->setInputs(
        DetailChartData::liveComponentAverages(live_.snapshot, live_.currentSystemTotalW,
                                               live_.displayEstimateW, live_.usbEstimateW),
        components.dramW, components.memoryFabricW,
        PowerDistribution::sources(live_.energyCounters, live_.wholeMachineMeasured,
                                   live_.batteryRuntimeInfo.has_value(), components.dramW));
    systemChart_->setNotMeasured(
        live_.totalMeasured()
            ? std::nullopt
            : std::optional<QString>(QString::fromStdString(totalNotMeasuredToolTip(
                  live_.batteryRuntimeInfo.has_value(), live_.energyCounters))));
    const auto processesWhy = live_.processPowerMeasured()
                                  ? std::nullopt
                                  : std::optional<QString>(QString::fromStdString(
                                        processNotMeasuredToolTip(live_.energyCounters)));
    appPowerChart_->setNotMeasured(processesWhy);
    appEnergyChart_->setNotMeasured(processesWhy);
    batteryChart_->setNoBattery(live_.batteryChecked && !live_.batteryRuntimeInfo);
    health_->setBattery(live_.batteryRuntimeInfo);
    nerdStats_->setInputs(live_.batteryRuntimeInfo, output_.get());
}

void DetailsWindow::refreshHistoryBanner() {
    historyBanner_->setVisible(live_.periodAwaitsHistoryCount(periodSeconds(period_)));
}

void DetailsWindow::keyPressEvent(QKeyEvent* event) {
    const QString typed = event->text();
    const bool command =
        (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
    QLineEdit* search = processPanel_->searchField();
    // Backspace edits the search as typing does, once there is a search to edit.
    const bool editing = (!typed.isEmpty() && typed.at(0).isPrint()) ||
                         (event->key() == Qt::Key_Backspace && !search->text().isEmpty());
    if (!command && editing && search->isVisible() && !search->hasFocus()) {
        // Not a Tab or shortcut focus, which would select the text the keys then replace.
        search->setFocus(Qt::OtherFocusReason);
        search->deselect();
        search->end(false);
        QCoreApplication::sendEvent(search, event);
        return;
    }
    QWidget::keyPressEvent(event);
}

void DetailsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (focusWidget() == nullptr) {
        setFocus(Qt::OtherFocusReason);
    }
    if (callbacks_.onVisibilityChanged) {
        callbacks_.onVisibilityChanged(true);
    }
}

void DetailsWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (callbacks_.onVisibilityChanged) {
        callbacks_.onVisibilityChanged(false);
    }
}

void DetailsWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    backdrop_->setGeometry(rect());
    scroll_->setGeometry(rect());
}

} // namespace voltaro
