/*
 * Stacks the details sections in one scrolling column and redraws a section's data only when it
 * can be seen. Setters store the new state and pass each affected section to sectionChanged, which
 * refreshes it at once if it is in view and otherwise sets its bit in outdated_; scrolling,
 * resizing, showing and moving sections then refresh the marked ones that have come into view. The
 * charts draw from a read model and a time domain fixed together in refreshCharts, so a chart
 * refreshed late still matches the others. What the user does is handed on through callbacks_,
 * which may be empty.
 */
#include "ui/details/details_window.h"

#include "ui/components/focus_ring.h"
#include "ui/components/helper_notice_texts.h"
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
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

namespace voltaro {
namespace {

// Gives the charts an empty series to refer to when there is no read model, so that choosing
// between the two needs no copy of the series.
const std::vector<ChartSeries> kNoSeries;

// Holds one widget at most `maximumWidth` wide, centred: it fills a narrower width and stands in
// the middle of a wider one. Heights follow the widget's height for that width.
class CentredColumnLayout final : public QLayout {
public:
    CentredColumnLayout(QWidget* parent, int maximumWidth)
        : QLayout(parent), maximumWidth_(maximumWidth) {
        setContentsMargins(0, 0, 0, 0);
    }
    // A layout owns its items, and QLayout does not delete them itself. Deleting the item leaves
    // the widget alone, as that belongs to its parent.
    ~CentredColumnLayout() override { delete item_; }

    // There is room for one item: adding a second deletes the first item and takes its place.
    void addItem(QLayoutItem* item) override {
        delete item_;
        item_ = item;
    }
    int count() const override { return item_ != nullptr ? 1 : 0; }
    QLayoutItem* itemAt(int index) const override { return index == 0 ? item_ : nullptr; }
    // Hands the item over to the caller. Clearing item_ keeps the destructor from deleting it too,
    // and makes the usual loop of takeAt(0) until null come to an end.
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
    // Must be asked only while there is an item, which is when hasHeightForWidth says yes. The
    // width is limited first, because text wraps at the column's width and not at that of the
    // wider viewport.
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
        // The spare width is split evenly. With a maximum of 900, a rectangle 1100 wide gives a
        // column of 900 moved right by 100; one 700 wide gives a column of 700 that is not moved.
        item_->setGeometry(
            QRect(rect.x() + (rect.width() - width) / 2, rect.y(), width, rect.height()));
    }

private:
    QLayoutItem* item_ = nullptr;
    int maximumWidth_;
};

} // namespace

// Builds all the sections, connects them and then fills them once. The live state starts as the
// empty one because that first filling already reads it.
DetailsWindow::DetailsWindow(QWidget* parent, ProcessIconResolver* resolver)
    : QWidget(parent), live_(DetailsLiveRenderState::empty()) {
    // Small and scaled screens have little room: the column scrolls, down and where it must
    // across.
    setMinimumSize(320, 240);
    backdrop_ = new AppBackground(this);
    // Inside the backdrop, so that Qt leaves the backdrop unpainted under the cards that cover
    // it.
    scroll_ = new QScrollArea(backdrop_);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The host follows the viewport's width but not below its own minimum; under that the
    // horizontal scroll bar appears.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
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
    // The two power charts share a host with closer spacing than the other sections have.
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
    // A section comes into view by a scroll, by a taller window (resizeEvent), or by the
    // sections above it growing shorter (a shorter process list, a banner that goes).
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { refreshSectionsInView(); });
    // The filter watches the host of the two power charts and not the charts themselves: a
    // widget's position is relative to its parent, so when the host moves, the charts inside get
    // no move event.
    for (QWidget* section :
         {static_cast<QWidget*>(batteryChart_), static_cast<QWidget*>(distribution_), powerCharts,
          static_cast<QWidget*>(appEnergyChart_), static_cast<QWidget*>(health_),
          static_cast<QWidget*>(nerdStats_)}) {
        section->installEventFilter(this);
    }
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
        // Works wherever the focus is inside the same top-level window, so the keys also close it
        // while the user types in the search.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { window()->close(); });
    }

    header_->periodSelector()->setOnPeriodChosen([this](TimePeriod period) {
        // The window changes its own period before it reports it. The charts then stop showing the
        // old period's model at once, and if the callback delivers a new model straight away,
        // setPipelineOutput records it under the new period.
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
    // These handlers look up callbacks_ at each call, so they can be installed once here while
    // setCallbacks later fills, replaces or empties the window's callbacks.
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

    // The window is not shown yet, so inView says yes for each section and all of them are filled
    // now.
    refreshLive();
    refreshCharts();
}

DetailsWindow::~DetailsWindow() = default;

// Replaces the whole set; an empty set silences the window.
void DetailsWindow::setCallbacks(DetailsWindowCallbacks callbacks) {
    callbacks_ = std::move(callbacks);
}

// Choosing another period leaves output_ in place, but its recorded period no longer matches. The
// charts are therefore redrawn without a model until one for the new period arrives.
void DetailsWindow::setPeriod(TimePeriod period) {
    header_->periodSelector()->setPeriod(period);
    if (period == period_) {
        return;
    }
    period_ = period;
    refreshHistoryBanner();
    refreshCharts();
}

// Compares the pointer and not the contents: handing in the same object again changes nothing, not
// even the period recorded for it. A new output is taken to belong to the period shown at this
// moment.
void DetailsWindow::setPipelineOutput(std::shared_ptr<const DetailsPipelineOutput> output) {
    if (output == output_) {
        return;
    }
    output_ = std::move(output);
    outputPeriod_ = period_;
    // Computed before the charts refresh, since their legends read these colours.
    colours_ = AppSeriesColors::computeColorMap(output_.get());
    refreshCharts();
    // The statistics use output_ directly and are not among the charts, so they need their own
    // refresh.
    sectionChanged(Section::nerdStats);
}

// Takes the new state and redraws as little of the charts as it allows: all of them if the model
// to draw from changed or the time range moved, otherwise just the legends that differ. live_ must
// be assigned first, because the tests below read it.
void DetailsWindow::setLiveState(const DetailsLiveRenderState& state) {
    live_ = state;
    refreshLive();
    if (chartedOutput() != chartedOutput_.get()) {
        // The period's wait for the count began or ended.
        refreshCharts();
    } else if (chartedOutput_ == nullptr) {
        // Without a read model the charts are anchored at the live snapshot.
        if (chartDomain() != chartedDomain_) {
            refreshCharts();
        }
    } else {
        refreshLegends();
    }
}

// The model the charts may draw now, or null if there is none, if it was made for another period,
// or if the period still waits for its history count. setLiveState and refreshCharts compare or
// copy this answer into chartedOutput_, which is what the charts were last given.
const DetailsPipelineOutput* DetailsWindow::chartedOutput() const {
    if (output_ == nullptr || outputPeriod_ != period_ ||
        live_.periodAwaitsHistoryCount(periodSeconds(period_))) {
        return nullptr;
    }
    return output_.get();
}

void DetailsWindow::setProcessList(DetailsProcessList list) {
    processPanel_->setList(std::move(list));
}

void DetailsWindow::setProcessControls(const std::string& search, ProcessSortOption sort) {
    processPanel_->setSearchText(QString::fromStdString(search));
    processPanel_->setSortOption(sort);
}

// The range ends at the anchor and reaches back by one period. With a period of 3600 seconds and
// an anchor at second 10000 it runs from 6400 to 10000.
ChartTimeDomain DetailsWindow::chartDomain() const {
    const Date anchor = DetailChartData::chartAnchorTimestamp(chartedOutput(), *live_.snapshot);
    return ChartTimeDomain{anchor.addingSeconds(-periodSeconds(period_)), anchor};
}

QWidget* DetailsWindow::sectionWidget(Section section) const {
    switch (section) {
    case Section::batteryChart:
        return batteryChart_;
    case Section::systemChart:
        return systemChart_;
    case Section::appPowerChart:
        return appPowerChart_;
    case Section::appEnergyChart:
        return appEnergyChart_;
    case Section::distribution:
        return distribution_;
    case Section::health:
        return health_;
    case Section::nerdStats:
        return nerdStats_;
    }
    return nullptr;
}

// Tells whether at least part of a section lies inside the viewport, so that work on unseen
// sections can wait.
bool DetailsWindow::inView(const QWidget* section) const {
    // A window that is not shown takes every change at once: there is nothing to save, and a
    // picture taken of it is whole. So does a section that hides itself (the battery's, without
    // a battery): the change may be what shows it again.
    if (!isVisible() || section->isHidden()) {
        return true;
    }
    const QWidget* viewport = scroll_->viewport();
    // Mapped coordinates are negative for what has scrolled off the top. A section 300 high at y =
    // -350 ends above the viewport and is out of view; at y = -250 its last 50 rows show, so it
    // counts as in view.
    return QRect(section->mapTo(viewport, QPoint(0, 0)), section->size())
        .intersects(viewport->rect());
}

// The one entry for a changed section. Each Section value is a single bit, so outdated_ holds the
// set of sections waiting.
void DetailsWindow::sectionChanged(Section section) {
    const auto bit = static_cast<unsigned>(section);
    if (inView(sectionWidget(section))) {
        // Cleared before the refresh: if the refresh moves or resizes a section, the event filter
        // runs and would otherwise refresh this one again.
        outdated_ &= ~bit;
        refreshSection(section);
    } else {
        // No data is stored with the mark. However many changes come while the section is out of
        // view, it is refreshed once, from the members as they are then.
        outdated_ |= bit;
    }
}

void DetailsWindow::refreshSectionsInView() {
    // Walks the bits 1, 2, 4 and so on up to nerdStats, and stops early once nothing is outdated.
    // nerdStats must stay the highest bit: a section above it would be marked but not refreshed
    // here.
    for (unsigned bit = 1; outdated_ != 0 && bit <= static_cast<unsigned>(Section::nerdStats);
         bit <<= 1U) {
        const auto section = static_cast<Section>(bit);
        if ((outdated_ & bit) != 0 && inView(sectionWidget(section))) {
            outdated_ &= ~bit;
            refreshSection(section);
        }
    }
}

// Qt has already given the widget its new geometry when it sends these events, so inView measures
// the new place. The event is passed on and not consumed.
bool DetailsWindow::eventFilter(QObject* watched, QEvent* event) {
    if (outdated_ != 0 && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        refreshSectionsInView();
    }
    return QWidget::eventFilter(watched, event);
}

// Reads its inputs from the members and takes no data as arguments, which is what allows a refresh
// to be put off.
void DetailsWindow::refreshSection(Section section) {
    // The charts show the domain of the read model they were handed with.
    const ChartTimeDomain& domain = chartedDomain_;
    // Each chart's series are thinned to the point limit of the chosen period.
    const auto budget = static_cast<std::size_t>(graphMaxPoints(period_));
    const DetailsPipelineOutput* charted = chartedOutput_.get();
    const DetailsPipelineOutput* output = output_.get();
    switch (section) {
    case Section::batteryChart:
        batteryChart_->setInputs(
            DetailChartData::thinned(DetailChartData::batteryLevelPoints(charted), budget), domain);
        break;
    case Section::systemChart: {
        // Without a power context the machine counts as not on battery.
        const bool onBattery =
            live_.snapshot->powerContext && live_.snapshot->powerContext->onBatteryPower;
        systemChart_->setInputs(DetailChartData::thinned(
                                    DetailChartData::systemPowerPoints(charted, onBattery), budget),
                                domain);
        break;
    }
    case Section::appPowerChart:
        refreshAppChart(appPowerChart_, charted != nullptr ? charted->appPowerSeries : kNoSeries,
                        powerPoints_, powerLegend_);
        break;
    case Section::appEnergyChart:
        refreshAppChart(appEnergyChart_, charted != nullptr ? charted->appEnergySeries : kNoSeries,
                        energyPoints_, energyLegend_);
        break;
    case Section::distribution: {
        const auto& components = live_.snapshot->components;
        distribution_->setInputs(
            DetailChartData::liveComponentAverages(*live_.snapshot, live_.currentSystemTotalW,
                                                   live_.displayEstimateW, live_.usbEstimateW),
            components.dramW, components.memoryFabricW, PowerDistribution::sources(live_.machine));
        break;
    }
    case Section::health:
        health_->setBattery(live_.batteryRuntimeInfo);
        break;
    case Section::nerdStats:
        // Gets output_ and not the charted model, so the statistics keep their data while the
        // charts wait for the history count.
        nerdStats_->setInputs(live_.batteryRuntimeInfo, output);
        break;
    }
}

// Fixes the model and the time range first and then announces the four charts. A chart out of view
// may be drawn much later, when the live snapshot has moved on, and still gets the same pair as
// the rest.
void DetailsWindow::refreshCharts() {
    // Copies the shared pointer, so the model stays alive as long as the charts draw from it, even
    // after output_ is replaced.
    chartedOutput_ = chartedOutput() != nullptr ? output_ : nullptr;
    chartedDomain_ = chartDomain();
    for (const Section section : {Section::batteryChart, Section::systemChart,
                                  Section::appPowerChart, Section::appEnergyChart}) {
        sectionChanged(section);
    }
}

// Fills `points` and `legend`, which are members of the window, so that refreshLegends can later
// compare the legend and send the same points again.
void DetailsWindow::refreshAppChart(DetailAppChartPanel* panel,
                                    const std::vector<ChartSeries>& series,
                                    std::vector<AppPowerPoint>& points,
                                    std::vector<DetailAppLegendEntry>& legend) {
    const auto budget = static_cast<std::size_t>(graphMaxPoints(period_));
    points = DetailChartData::flattenAppPoints(DetailChartData::thinned(series, budget));
    // The legend is made from the full series, while the points come from the thinned ones.
    legend = AppSeriesColors::legendEntries(series, colours_, chartedOutput_.get(), *live_.snapshot,
                                            Palette::primary600());
    panel->setInputs(points, legend, chartedDomain_);
}

// Needs a charted model: chartedOutput_ is dereferenced below, and setLiveState calls this only
// when it is not null.
void DetailsWindow::refreshLegends() {
    // The legends' icons follow the live snapshot where the read model names no group. A chart
    // out of view takes them with its next refresh.
    const auto refresh = [this](Section section, DetailAppChartPanel* panel,
                                const std::vector<ChartSeries>& series,
                                const std::vector<AppPowerPoint>& points,
                                std::vector<DetailAppLegendEntry>& legend) {
        const auto bit = static_cast<unsigned>(section);
        // A chart already marked gets its legend rebuilt by its full refresh, so building the
        // entries now would be wasted.
        if ((outdated_ & bit) != 0) {
            return;
        }
        if (!inView(panel)) {
            outdated_ |= bit;
            return;
        }
        auto entries = AppSeriesColors::legendEntries(series, colours_, chartedOutput_.get(),
                                                      *live_.snapshot, Palette::primary600());
        // Most of the inputs stay the same from one live state to the next; the chart is handed
        // new inputs only if an entry really differs, with the stored points and range.
        if (entries != legend) {
            legend = std::move(entries);
            panel->setInputs(points, legend, chartedDomain_);
        }
    };
    refresh(Section::appPowerChart, appPowerChart_, chartedOutput_->appPowerSeries, powerPoints_,
            powerLegend_);
    refresh(Section::appEnergyChart, appEnergyChart_, chartedOutput_->appEnergySeries,
            energyPoints_, energyLegend_);
}

// Spreads the live state over the banners, the hero row and the sections. Banners, hero row and
// the charts' notes are set at once, while the distribution, health and statistics go through
// sectionChanged and may wait until they are seen.
void DetailsWindow::refreshLive() {
    helperBanner_->setVisible(helperNoticeShown(live_.helperRequiresApproval, live_.machine));
    helperBanner_->setMachine(live_.machine);
    helperBanner_->setRestartRequired(live_.helperRestartRequired);
    errorBanner_->setVisible(live_.collectionErrorMessage.has_value());
    // Without a message the banner is hidden and keeps its last text unseen.
    if (live_.collectionErrorMessage) {
        errorBanner_->setMessage(QString::fromStdString(*live_.collectionErrorMessage));
    }
    refreshHistoryBanner();
    hero_->setLive(live_.batteryRuntimeInfo, live_.currentSystemTotalW, live_.machine);
    sectionChanged(Section::distribution);
    // An empty optional tells the chart that its values are measured; otherwise it gets the reason
    // as text. The two app charts below share one reason.
    systemChart_->setNotMeasured(live_.totalMeasured()
                                     ? std::nullopt
                                     : std::optional<QString>(QString::fromStdString(
                                           totalNotMeasuredToolTip(live_.machine))));
    const auto processesWhy = live_.processPowerMeasured()
                                  ? std::nullopt
                                  : std::optional<QString>(QString::fromStdString(
                                        processNotMeasuredToolTip(live_.machine)));
    appPowerChart_->setNotMeasured(processesWhy);
    appEnergyChart_->setNotMeasured(processesWhy);
    // Missing battery information alone is not enough: until the machine has been checked for a
    // battery it may just not have arrived yet.
    batteryChart_->setNoBattery(live_.machine.batteryChecked() && !live_.batteryRuntimeInfo);
    sectionChanged(Section::health);
    sectionChanged(Section::nerdStats);
}

void DetailsWindow::refreshHistoryBanner() {
    // The same condition withholds the model in chartedOutput, so the banner shows while the
    // charts are empty for this reason.
    historyBanner_->setVisible(live_.periodAwaitsHistoryCount(periodSeconds(period_)));
}

// Receives the keys that the focused widget inside the window did not accept, and turns typing
// into a search.
void DetailsWindow::keyPressEvent(QKeyEvent* event) {
    const QString typed = event->text();
    const bool command =
        (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
    QLineEdit* search = processPanel_->searchField();
    // Backspace edits the search as typing does, once there is a search to edit.
    const bool editing = (!typed.isEmpty() && typed.at(0).isPrint()) ||
                         (event->key() == Qt::Key_Backspace && !search->text().isEmpty());
    // The focus test also ends the forwarding: a key that the search ignores travels up to this
    // window again, and goes to the base class now that the search has the focus.
    if (!command && editing && search->isVisible() && !search->hasFocus()) {
        // Not a Tab or shortcut focus, which would select the text the keys then replace.
        search->setFocus(Qt::OtherFocusReason);
        search->deselect();
        // Puts the cursor at the end without selecting, so with "fire" in the field a typed "f"
        // gives "firef".
        search->end(false);
        // Delivers the key that started this as well; otherwise the first letter typed would be
        // lost.
        QCoreApplication::sendEvent(search, event);
        return;
    }
    QWidget::keyPressEvent(event);
}

// Takes the focus if nothing in the window has it, then brings up to date what was left marked
// when the window was last hidden, and reports last, when the window is ready for new state.
void DetailsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (focusWidget() == nullptr) {
        setFocus(Qt::OtherFocusReason);
    }
    refreshSectionsInView();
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
    // The backdrop and the scroll area are in no layout, so they are sized here. The scroll area
    // is a child of the backdrop, which starts at the window's corner, so the same rectangle fits
    // both.
    backdrop_->setGeometry(rect());
    scroll_->setGeometry(rect());
    // Comes after the resizing, because inView measures against the viewport's new size.
    refreshSectionsInView();
}

} // namespace voltaro
