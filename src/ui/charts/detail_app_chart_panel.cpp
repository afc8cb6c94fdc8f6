/*
 * Draws the stacked chart of power or energy per application, with a hover tooltip and a row of
 * legend chips that hide or show single applications. New inputs go from the panel to the chart,
 * which rebuilds its bands, axis and gaps, and then to the chips. A click on a chip hands the
 * chart a changed set of hidden names and brings the chips into line again. That set is held by
 * the chart alone, so the chips have to be synced after it changes. Points, colours, bands and
 * chips are matched by application name.
 */
#include "ui/charts/detail_app_chart_panel.h"

#include "ui/charts/detail_flow_wrap_layout.h"
#include "ui/charts/details_painting.h"
#include "ui/charts/details_texts.h"
#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/system_symbol.h"
#include "ui/components/text_line.h"
#include "ui/components/tracker_panel.h"
#include "ui/icons/process_icon_view.h"

#include <QAreaSeries>
#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineSeries>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace voltaro {
namespace {

// Applied both when the tooltip is measured and when it is painted. The two have to agree, or rows
// would run out of the card.
constexpr std::size_t kTooltipRows = 4;
constexpr double kTooltipSpacing = 4;

QFont tooltipNameFont() {
    return systemFont(10, QFont::Medium, FontDesign::display);
}
QFont tooltipValueFont() {
    return systemFont(10, QFont::Bold, FontDesign::data);
}

// The 7 is the diameter of the colour dot, so a row is never lower than its dot.
double rowHeight() {
    return std::max({QFontMetricsF(tooltipNameFont()).height(),
                     QFontMetricsF(tooltipValueFont()).height(), 7.0});
}

} // namespace

DetailAppChartView::DetailAppChartView(AppChartKind kind, QWidget* parent)
    : DetailTimeChartView(180, parent), kind_(kind) {
    // One rebuild on empty inputs gives the chart an axis before any data arrives.
    setInputs({}, {}, {});
}

DetailAppChartView::~DetailAppChartView() {
    // The chart owns the areas; their boundary lines are ours to delete after them.
    chart()->removeAllSeries();
    // The lower line of the bottom band is null, which delete accepts.
    for (const Band& band : slots_) {
        delete band.upper;
        delete band.lower;
    }
}

std::string DetailAppChartView::unit() const {
    return kind_ == AppChartKind::power ? "W" : "Wh";
}

// The hidden names are left alone, so an application stays hidden when its data is refreshed. If a
// name comes twice in the legend, the first colour holds.
void DetailAppChartView::setInputs(std::vector<AppPowerPoint> points,
                                   std::vector<DetailAppLegendEntry> legend,
                                   const ChartTimeDomain& domain) {
    points_ = std::move(points);
    legend_ = std::move(legend);
    colours_.clear();
    for (const auto& entry : legend_) {
        colours_.emplace(entry.name, entry.color);
    }
    // The domain has to be set first, because rebuild finds the gaps with it.
    setDomain(domain);
    rebuild();
}

void DetailAppChartView::setHiddenSeries(std::set<std::string> hidden) {
    hidden_ = std::move(hidden);
    rebuild();
}

void DetailAppChartView::rebuild() {
    visible_.clear();
    std::vector<Date> times;
    std::vector<double> values;
    // Hidden points are dropped before anything is computed. Hiding an application can therefore
    // lower the axis, and can open a gap where it alone had samples.
    for (const auto& point : points_) {
        if (!hidden_.contains(point.appName)) {
            visible_.push_back(point);
            times.push_back(point.timestamp);
            values.push_back(point.watts);
        }
    }
    std::vector<std::string> order;
    order.reserve(legend_.size());
    for (const auto& entry : legend_) {
        order.push_back(entry.name);
    }
    stacked_ = DetailChartData::stack(visible_, order);

    const double floor = kind_ == AppChartKind::power ? 4.0 : 0.5;
    noDataTop_ = DetailChartSupport::appChartYMax(values, floor);
    const auto gaps = DetailChartSupport::noDataGaps(domain(), times);
    // The axis starts from the highest stacked total. It is raised to noDataTop_ only when there
    // are gaps, since they are handed that height: with a total of 3 and a noDataTop_ of 4, the
    // top is 4 with gaps and 3 without. With nothing stacked, noDataTop_ stands in, so the axis
    // never has zero height from an empty stack.
    double top = stacked_.maxTotal;
    if (!gaps.empty() && noDataTop_ > top) {
        top = noDataTop_;
    }
    if (!(top > 0)) {
        top = noDataTop_;
    }
    auto ticks = DetailChartSupport::niceTicks(top);
    // The axis ends on its last tick rather than on the raw top. The tick list must not be empty
    // here.
    setValueAxis(
        ticks.back() > 0 ? ticks.back() : top, ticks,
        [](double v) { return QString::fromStdString(DetailChartSupport::tickLabel(v)); },
        systemFont(9, QFont::Bold, FontDesign::data));
    setGaps(gaps, noDataTop_);
    setSampleTimes(DetailChartSupport::uniqueSortedTimes(times));

    // One slot of series per stacked band, bottom first, reused from one update to the next.
    while (slots_.size() < stacked_.bands.size()) {
        Band band{};
        // The lines get no parent, so the destructor deletes them; the area goes to the chart.
        band.upper = new QLineSeries();
        // The bottom band reaches down to 0 on its own; the others rest on the band below.
        band.lower = slots_.empty() ? nullptr : new QLineSeries();
        band.area = new QAreaSeries(band.upper, band.lower);
        band.area->setPen(Qt::NoPen);
        addSeries(band.area);
        slots_.push_back(band);
    }
    for (std::size_t s = 0; s < slots_.size(); ++s) {
        const Band& band = slots_[s];
        // Slots beyond the present bands are emptied and hidden, not deleted: with five slots and
        // three bands, slots 3 and 4 wait for a later update.
        if (s >= stacked_.bands.size()) {
            band.upper->clear();
            if (band.lower != nullptr) {
                band.lower->clear();
            }
            band.area->setVisible(false);
            continue;
        }
        const auto& stackedBand = stacked_.bands[s];
        QList<QPointF> upper;
        QList<QPointF> lower;
        upper.reserve(static_cast<qsizetype>(stacked_.times.size()));
        lower.reserve(static_cast<qsizetype>(stacked_.times.size()));
        // Each band needs one upper and one lower value per entry of stacked_.times, since all are
        // read with the same index.
        for (std::size_t i = 0; i < stacked_.times.size(); ++i) {
            const double x = xValue(stacked_.times[i]);
            upper.append(QPointF(x, stackedBand.upper[i]));
            lower.append(QPointF(x, stackedBand.lower[i]));
        }
        // Swapping the whole list makes the series report one change instead of one for each
        // point.
        band.upper->replace(upper);
        if (band.lower != nullptr) {
            band.lower->replace(lower);
        }
        // A slot may have carried another application before, so colour and name are set on each
        // rebuild.
        const auto colour = colours_.find(stackedBand.name);
        band.area->setBrush(
            withOpacity(colour != colours_.end() ? colour->second : Palette::primary600(), 0.84));
        band.area->setName(QString::fromStdString(stackedBand.name));
        band.area->setVisible(true);
    }
    // Comes after the new sample times and bands are in place, because the hover values are read
    // from them.
    refreshHover();
    viewport()->update();
}

// Slot and band belong together by index, so slots past the last band are not searched. The result
// is null for a name without a band in the present stack.
QAreaSeries* DetailAppChartView::areaOf(const std::string& name) const {
    for (std::size_t s = 0; s < stacked_.bands.size() && s < slots_.size(); ++s) {
        if (stacked_.bands[s].name == name) {
            return slots_[s].area;
        }
    }
    return nullptr;
}

// Reads the visible points, so a hidden application does not show in the tooltip. The substitute
// colour is the one its band gets.
std::vector<DetailChartData::AppHoverValue> DetailAppChartView::hoverValues() const {
    const auto& hover = hoverState();
    if (!hover.hoveredTimestamp || hover.hoveringNoData) {
        return {};
    }
    return DetailChartData::appValues(*hover.hoveredTimestamp, visible_, colours_,
                                      Palette::primary600());
}

// The rectangle exists only when there is a row to show. paintHover relies on this when it reads
// the hover position without testing it.
std::optional<QRectF> DetailAppChartView::tooltipRect() const {
    const auto& hover = hoverState();
    const QRectF plot = plotFrame();
    if (plot.isEmpty() || hover.hoveringNoData || !hover.hoveredPlotX) {
        return std::nullopt;
    }
    const auto rows = hoverValues();
    if (rows.empty()) {
        return std::nullopt;
    }
    const std::size_t shown = std::min(rows.size(), kTooltipRows);
    // Has to follow the steps of paintHover: the time line, then spacing and height for each row.
    // Six values with a row height of 12 give four rows and 4 * (4 + 12) = 64 below the time.
    const double height = 2 * kChartTooltipPaddingY +
                          QFontMetricsF(chartTooltipTimeFont()).height() +
                          static_cast<double>(shown) * (kTooltipSpacing + rowHeight());
    const double left =
        DetailChartSupport::appTooltipLeft(plot.left(), plot.right(), *hover.hoveredPlotX);
    // The centre is fixed, so a tooltip with more rows grows upwards and downwards alike.
    const double centreY = plot.top() + 46;
    return QRectF(left, centreY - height / 2, DetailChartSupport::appTooltipWidth, height);
}

void DetailAppChartView::paintHover(QPainter& painter, const QRectF& plot) {
    // Over a stretch without data its own hover is painted instead, and the tooltip is left out.
    if (paintNoDataHover(painter, plot)) {
        return;
    }
    const auto& hover = hoverState();
    const auto box = tooltipRect();
    if (!box || !hover.hoveredTimestamp) {
        return;
    }
    // The hover position counts from the left edge of the plot. The rule is painted before the
    // card, so the card covers it where they meet.
    paintHoverRule(painter, plot.left() + *hover.hoveredPlotX, plot);
    paintFloatingCard(painter, *box, FloatingCardStyle{});
    const QRectF inner = box->adjusted(kChartTooltipPaddingX, kChartTooltipPaddingY,
                                       -kChartTooltipPaddingX, -kChartTooltipPaddingY);
    double y = inner.top();
    const double timeHeight = QFontMetricsF(chartTooltipTimeFont()).height();
    painter.setFont(chartTooltipTimeFont());
    painter.setPen(Palette::textPrimary());
    painter.drawText(QRectF(inner.left(), y, inner.width(), timeHeight),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     DetailChartSupport::hoverTimeText(*hover.hoveredTimestamp));
    y += timeHeight;
    const double rh = rowHeight();
    const QFontMetricsF nameMetrics(tooltipNameFont());
    const QFontMetricsF valueMetrics(tooltipValueFont());
    const auto rows = hoverValues();
    for (std::size_t i = 0; i < rows.size() && i < kTooltipRows; ++i) {
        y += kTooltipSpacing;
        const auto& row = rows[i];
        painter.setPen(Qt::NoPen);
        painter.setBrush(row.color);
        painter.drawEllipse(QRectF(inner.left(), y + (rh - 7) / 2, 7, 7));
        const QString value =
            QString::fromStdString(DetailsTexts::appTooltipValue(row.value, unit()));
        const double valueWidth = valueMetrics.horizontalAdvance(value);
        const double nameLeft = inner.left() + 7 + 6;
        // The value takes its full width and the name gets the rest: with 150 inside and a value
        // of 40, the name has 150 - 40 - 4 - 13 = 93 before it is elided. The lower limit of zero
        // covers a value wider than the card.
        const double nameWidth = std::max(0.0, inner.right() - valueWidth - 4 - nameLeft);
        painter.setPen(Palette::textSecondary());
        painter.setFont(tooltipNameFont());
        painter.drawText(
            QRectF(nameLeft, y, nameWidth, rh), Qt::AlignLeft | Qt::AlignVCenter,
            nameMetrics.elidedText(QString::fromStdString(row.name), Qt::ElideRight, nameWidth));
        painter.setPen(Palette::textPrimary());
        painter.setFont(tooltipValueFont());
        painter.drawText(QRectF(inner.right() - valueWidth, y, valueWidth + 1, rh),
                         Qt::AlignRight | Qt::AlignVCenter, value);
        y += rh;
    }
}

// Legend chips.

namespace {

// sizeHint and paintEvent both add up these measures, so a change in the order of the parts has to
// be made in both.
constexpr int kChipIcon = 16;
constexpr int kChipPaddingX = 8;
constexpr int kChipPaddingY = 5;
constexpr int kChipSpacing = 6;
constexpr double kEyeSize = 10;

QFont chipFont() {
    return systemFont(11, QFont::Bold, FontDesign::display);
}

} // namespace

LegendChip::LegendChip(const DetailAppLegendEntry& entry, bool shown, QWidget* parent,
                       ProcessIconResolver* resolver)
    : QAbstractButton(parent), entry_(entry), shown_(shown), resolver_(resolver) {
    setCursor(Qt::PointingHandCursor);
    apply();
}

// Runs for each reused chip on every sync. Returning early spares an unchanged chip the new layout
// and repaint that apply asks for.
void LegendChip::setEntry(const DetailAppLegendEntry& entry, bool shown) {
    // Entries compare by name and icon; the colour is compared on its own.
    if (entry == entry_ && entry.color == entry_.color && shown == shown_) {
        return;
    }
    entry_ = entry;
    shown_ = shown;
    apply();
}

void LegendChip::apply() {
    // The icon view is made when a process first needs it, and afterwards only refilled, shown or
    // hidden.
    if (entry_.iconProcess) {
        if (icon_ == nullptr) {
            icon_ = new ProcessIconView(*entry_.iconProcess, kChipIcon, this, resolver_, 4);
            // The icon is a child lying on the button and would otherwise take the clicks meant
            // for it.
            icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
        } else {
            icon_->setProcess(*entry_.iconProcess);
        }
        // Placed by the height the chip asks for, since it may not have been laid out yet.
        icon_->setGeometry(kChipPaddingX, (sizeHint().height() - kChipIcon) / 2, kChipIcon,
                           kChipIcon);
        icon_->show();
    } else if (icon_ != nullptr) {
        icon_->hide();
    }
    setToolTip(plainToolTip(QString::fromStdString(entry_.name)));
    // A new name changes the preferred width, so the layout has to be told.
    updateGeometry();
    update();
}

QSize LegendChip::sizeHint() const {
    const QFontMetricsF metrics(chipFont());
    const double text = metrics.horizontalAdvance(QString::fromStdString(entry_.name));
    const double width = kChipPaddingX * 2 + kChipIcon + kChipSpacing + text + kChipSpacing +
                         SystemSymbol::boxSide(kEyeSize);
    const double height = std::max<double>(kChipIcon, metrics.height()) + 2 * kChipPaddingY;
    // Rounded up, so that a fraction of a pixel does not cause the name to be elided at its
    // preferred size.
    return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

void LegendChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset is half the pen's width of 0.8, which keeps the outline inside the widget.
    const QRectF bounds = QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4);
    const double radius = bounds.height() / 2;
    painter.setPen(QPen(withOpacity(entry_.color, shown_ ? 0.75 : 0.42), 0.8));
    painter.setBrush(withOpacity(entry_.color, shown_ ? 0.3 : 0.14));
    painter.drawRoundedRect(bounds, radius, radius);

    const double midY = height() / 2.0;
    // Painted only without a process; otherwise the child icon occupies this square.
    if (!entry_.iconProcess) {
        SystemSymbol::paint(painter, QStringLiteral("app.fill"),
                            QRectF(kChipPaddingX, midY - kChipIcon / 2.0, kChipIcon, kChipIcon),
                            Palette::textSecondary());
    }
    const double textLeft = kChipPaddingX + kChipIcon + kChipSpacing;
    const double eye = SystemSymbol::boxSide(kEyeSize);
    const double eyeLeft = width() - kChipPaddingX - eye;
    painter.setFont(chipFont());
    painter.setPen(Palette::textSecondary());
    const QFontMetricsF metrics(chipFont());
    // Only the text gives way when the chip is narrower than its size hint; the eye keeps its
    // place at the right edge.
    const double textWidth = std::max(0.0, eyeLeft - kChipSpacing - textLeft);
    painter.drawText(
        QRectF(textLeft, 0, textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
        metrics.elidedText(QString::fromStdString(entry_.name), Qt::ElideRight, textWidth));
    SystemSymbol::paint(
        painter, shown_ ? QStringLiteral("eye.fill") : QStringLiteral("eye.slash.fill"),
        QRectF(eyeLeft, midY - eye / 2, eye, eye), shown_ ? entry_.color : Palette::textTertiary());
}

// The panel.

DetailAppChartPanel::DetailAppChartPanel(AppChartKind kind, QWidget* parent,
                                         ProcessIconResolver* resolver)
    : QWidget(parent), resolver_(resolver) {
    auto* content = new QWidget();
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(TrackerPanel::spacing);
    chart_ = new DetailAppChartView(kind, content);
    column->addWidget(chart_);
    legend_ = new QWidget(content);
    legendLayout_ = new DetailFlowWrapLayout(10, 8, legend_);
    legendLayout_->setContentsMargins(0, 2, 0, 0);
    legend_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Stays hidden until syncChips finds an entry, so an empty legend takes no room in the column.
    legend_->hide();
    column->addWidget(legend_);

    const bool power = kind == AppChartKind::power;
    auto* card = new TrackerPanel(
        power ? QStringLiteral("APP POWER DRAW (W)") : QStringLiteral("APP ENERGY CONSUMED (Wh)"),
        power ? QStringLiteral("app.dashed") : QStringLiteral("leaf.fill"),
        power ? DetailsColors::blue() : SystemColors::green(), content, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(card);
    note_ = makeChartNote(chart_);
    // Installed after the note is made, because the filter uses note_ on a resize.
    chart_->installEventFilter(this);
}

void DetailAppChartPanel::setNotMeasured(std::optional<QString> why) {
    // The same reason again changes nothing. An empty value takes the note away.
    if (why == notMeasured_) {
        return;
    }
    notMeasured_ = std::move(why);
    applyNote();
}

QString DetailAppChartPanel::noteText() const {
    // isHidden asks about the note itself; isVisible would also be false while the window around
    // it is not shown.
    return note_->isHidden() ? QString() : note_->text();
}

void DetailAppChartPanel::applyNote() {
    // Applications measured earlier in the period are still drawn; only a chart with nothing to
    // draw says why.
    const bool show = notMeasured_.has_value() && entries_.empty();
    // The label has fixed words; the particular reason goes into its tooltip.
    note_->setText(show ? QStringLiteral("Power per process is not measured on this machine")
                        : QString());
    note_->setToolTip(show ? plainToolTip(*notMeasured_) : QString());
    note_->setVisible(show);
    // Placed here as well as on a resize, and raised so that the chart's other children do not
    // cover it.
    note_->setGeometry(chart_->rect().adjusted(24, 0, -24, 0));
    note_->raise();
}

// The event is only watched, and the base class's answer is passed on, so the chart still handles
// its own resize.
bool DetailAppChartPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == chart_ && event->type() == QEvent::Resize) {
        note_->setGeometry(chart_->rect().adjusted(24, 0, -24, 0));
    }
    return QWidget::eventFilter(watched, event);
}

void DetailAppChartPanel::setInputs(std::vector<AppPowerPoint> points,
                                    std::vector<DetailAppLegendEntry> legend,
                                    const ChartTimeDomain& domain) {
    // Copied before the legend is moved into the chart, because the chips and the note read this
    // copy.
    entries_ = legend;
    chart_->setInputs(std::move(points), std::move(legend), domain);
    syncChips();
    applyNote();
}

void DetailAppChartPanel::toggleSeries(const std::string& name) {
    auto hidden = chart_->hiddenSeries();
    // erase returns how many names it removed: none means the application was shown, so it is now
    // hidden.
    if (!hidden.erase(name)) {
        hidden.insert(name);
    }
    chart_->setHiddenSeries(std::move(hidden));
    syncChips();
}

void DetailAppChartPanel::syncChips() {
    const auto& hidden = chart_->hiddenSeries();
    // Chips are reused in order; extra ones go, missing ones are made.
    while (chips_.size() > entries_.size()) {
        // Deleting the widget also takes it out of its layout. A toggle leaves the number of
        // entries unchanged, so a chip is not deleted during its own click.
        delete chips_.back();
        chips_.pop_back();
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& entry = entries_[i];
        const bool shown = !hidden.contains(entry.name);
        if (i < chips_.size()) {
            chips_[i]->setEntry(entry, shown);
            continue;
        }
        auto* chip = new LegendChip(entry, shown, legend_, resolver_);
        // The name is read at the click, not stored here, because a reused chip may stand for
        // another application by then.
        connect(chip, &QAbstractButton::clicked, this,
                [this, chip] { toggleSeries(chip->name()); });
        legendLayout_->addWidget(chip);
        chips_.push_back(chip);
    }
    legend_->setVisible(!entries_.empty());
    // Reused chips may have new widths, so the rows have to be worked out again.
    legendLayout_->invalidate();
    updateGeometry();
}

} // namespace voltaro
