/*
 * Builds two cards about the battery and refreshes them in place. The constructors create the
 * child widgets and end with a call that has no battery, which hides the section; later calls of
 * setBattery and setInputs show it and write new texts into the same widgets. DetailsBatteryTexts
 * turns the reading into words, tones and rows, and the code here maps tones to colours and
 * decides which lines are visible. The health section has a fixed set of lines and cells, while
 * the statistics section adds row widgets as needed and reuses them. The text getters read back
 * what the widgets hold.
 */
#include "ui/details/details_battery_health_section.h"

#include "ui/charts/details_painting.h"
#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/symbol_view.h"
#include "ui/components/text_line.h"
#include "ui/details/details_battery_texts.h"
#include "viewmodel/battery_runtime_info.h"

#include <QConicalGradient>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace voltaro {
namespace {

const QColor& toneColourOf(DetailsBatteryTexts::Tone tone) {
    switch (tone) {
    case DetailsBatteryTexts::Tone::green:
        return SystemColors::green();
    case DetailsBatteryTexts::Tone::orange:
        return SystemColors::orange();
    case DetailsBatteryTexts::Tone::red:
        return SystemColors::red();
    }
    return SystemColors::green();
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// An eight-pixel disc that fills its widget; a new colour only needs a repaint, since the size is
// fixed.
class Dot final : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
    void setColour(const QColor& colour) {
        colour_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour_);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    QColor colour_;
};

// A line one pixel thick, filled over its whole rectangle. Horizontal rules stretch to the width
// they are given, while vertical ones are fixed at 36 high and do not follow the height of the
// cells they separate.
class Rule final : public QWidget {
public:
    Rule(Qt::Orientation orientation, const QColor& colour, QWidget* parent)
        : QWidget(parent), colour_(colour) {
        if (orientation == Qt::Horizontal) {
            setFixedHeight(1);
            setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        } else {
            setFixedSize(1, 36);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour_); }

private:
    QColor colour_;
};

} // namespace

// The title keeps its full width and the rule has the only stretch, so the line fills whatever
// space the symbol and title leave.
SectionDivider::SectionDivider(const QString& title, const QString& icon, const QColor& colour,
                               QWidget* parent)
    : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 8, 0, 0);
    row->setSpacing(8);
    row->addWidget(new SymbolView(icon, 11, colour, this), 0, Qt::AlignVCenter);
    title_ = new TextLine(title, systemFont(11, QFont::Bold, FontDesign::display),
                          Palette::textSecondary(), Qt::ElideNone, this);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addWidget(new Rule(Qt::Horizontal, Palette::border(), this), 1, Qt::AlignVCenter);
}

QString SectionDivider::title() const {
    return title_->text();
}

HealthGauge::HealthGauge(QWidget* parent) : QWidget(parent), tone_(SystemColors::green()) {
    // The 72-point circle and the half of its 6-point stroke outside it.
    setFixedSize(78, 78);
}

// An absent percentage counts as 100, giving a full ring in the tone of that value. The ring's
// share is clamped, so 85 gives 0.85 and 104 gives 1, and a value that is not finite gives 0 and
// no arc. The tone is chosen from the unclamped value, and the centre text is the caller's,
// independent of the arc.
void HealthGauge::setPercent(std::optional<double> percent, const QString& centreText) {
    const double value = percent.value_or(100);
    fraction_ = std::isfinite(value) ? std::clamp(value / 100.0, 0.0, 1.0) : 0.0;
    tone_ = toneColourOf(DetailsBatteryTexts::healthTone(value));
    centre_ = centreText;
    update();
}

void HealthGauge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset of 3 is half the stroke, so the ring's outer edge runs from 0 to 78 and the widget
    // does not cut it off.
    const QRectF circle(3, 3, 72, 72);
    painter.setPen(QPen(Palette::border(), 6, Qt::SolidLine, Qt::FlatCap));
    painter.drawEllipse(circle);
    if (fraction_ > 0) {
        // Qt's conical gradient runs counter-clockwise from its angle; the arc runs clockwise from
        // the top, so its light start sits at 1 and its full colour at 1 - fraction.
        QConicalGradient gradient(circle.center(), 90);
        gradient.setColorAt(1.0, withOpacity(tone_, 0.6));
        // At a fraction of 0.75 the full colour is reached at 0.25, three quarters of the way
        // round clockwise. The stop at 0 holds it from there on, which also covers the round cap
        // past the arc's end.
        gradient.setColorAt(std::max(0.0, 1.0 - fraction_), tone_);
        gradient.setColorAt(0.0, tone_);
        painter.setPen(QPen(QBrush(gradient), 6, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock: 90
        // * 16 is the top, and a negative span runs clockwise. A fraction of 0.75 gives a span of
        // -4320.
        painter.drawArc(circle, 90 * 16, -static_cast<int>(std::lround(fraction_ * 360 * 16)));
    }
    const QFont number = Font::rounded(20, QFont::Bold);
    const QFont percent = Font::rounded(10, QFont::Bold);
    const QFontMetricsF numberMetrics(number);
    const QFontMetricsF percentMetrics(percent);
    // Number and percent sign are centred as one block, so the number sits a little above the
    // circle's centre. Both text boxes span the widget's width of 78, whose middle is the circle's
    // centre at 39.
    const double total = numberMetrics.height() + percentMetrics.height();
    const double top = circle.center().y() - total / 2;
    painter.setFont(number);
    painter.setPen(Palette::textPrimary());
    painter.drawText(QRectF(0, top, width(), numberMetrics.height()), Qt::AlignCenter, centre_);
    painter.setFont(percent);
    painter.setPen(Palette::textSecondary());
    painter.drawText(QRectF(0, top + numberMetrics.height(), width(), percentMetrics.height()),
                     Qt::AlignCenter, QStringLiteral("%"));
}

class DetailsBatteryHealthSection::Card final : public DetailsCard {
public:
    explicit Card(QWidget* parent) : DetailsCard(parent) {}
};

// One column of the statistics strip: symbol, value and label, with both texts empty until set is
// called.
class DetailsBatteryHealthSection::StatCellView final : public QWidget {
public:
    StatCellView(const QString& icon, const QColor& colour, QWidget* parent) : QWidget(parent) {
        // The width hint is ignored, so with the equal stretch given to each cell the strip
        // divides evenly; otherwise a long value would widen its cell at the others' expense
        // instead of being elided.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(4, 0, 4, 0);
        column->setSpacing(4);
        column->addWidget(new SymbolView(icon, 12, colour, this), 0, Qt::AlignHCenter);
        value_ = new TextLine(QString(), Font::rounded(12, QFont::Bold), Palette::textPrimary(),
                              Qt::ElideRight, this);
        value_->setAlignment(Qt::AlignCenter);
        column->addWidget(value_);
        label_ = new TextLine(QString(), Font::rounded(9, QFont::Medium), Palette::textTertiary(),
                              Qt::ElideRight, this);
        label_->setAlignment(Qt::AlignCenter);
        column->addWidget(label_);
    }

    void set(const QString& label, const QString& value) {
        label_->setText(label);
        value_->setText(value);
    }
    QString value() const { return value_->text(); }

private:
    TextLine* value_;
    TextLine* label_;
};

// Builds the whole tree once. Widgets for figures that a reading may lack are kept as members, so
// that setBattery can hide them without rebuilding the layout.
DetailsBatteryHealthSection::DetailsBatteryHealthSection(QWidget* parent) : QWidget(parent) {
    auto* section = new QVBoxLayout(this);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(18);
    section->addWidget(new SectionDivider(QStringLiteral("BATTERY HEALTH"),
                                          QStringLiteral("heart.fill"), DetailsColors::pink(),
                                          this));
    auto* card = new Card(this);
    section->addWidget(card);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* top = new QHBoxLayout();
    top->setContentsMargins(16, 16, 16, 16);
    top->setSpacing(20);
    gauge_ = new HealthGauge(card);
    top->addWidget(gauge_, 0, Qt::AlignVCenter);

    auto* info = new QVBoxLayout();
    info->setSpacing(8);
    auto* conditionRow = new QHBoxLayout();
    conditionRow->setSpacing(6);
    auto* dot = new Dot(card);
    // Dot is local to this source file, so the member holds it as a base type; setBattery casts it
    // back and relies on nothing else being stored here.
    conditionDot_ = dot;
    conditionRow->addWidget(dot, 0, Qt::AlignVCenter);
    condition_ = new TextLine(QString(), Font::rounded(14, QFont::Bold), Palette::textPrimary(),
                              Qt::ElideRight, card);
    conditionRow->addWidget(condition_, 1, Qt::AlignVCenter);
    info->addLayout(conditionRow);
    capacity_ = new TextLine(QString(), Font::rounded(12, QFont::Medium), Palette::textSecondary(),
                             Qt::ElideRight, card);
    info->addWidget(capacity_);
    // Count and rating share a container so that one call hides both. cyclesOnly_ is the
    // alternative for a count without a design figure, and setBattery shows at most one of the
    // two.
    cycleRow_ = new QWidget(card);
    auto* cycles = new QHBoxLayout(cycleRow_);
    cycles->setContentsMargins(0, 0, 0, 0);
    cycles->setSpacing(4);
    cycleCount_ = new TextLine(QString(), Font::rounded(12, QFont::Bold), Palette::textPrimary(),
                               Qt::ElideNone, cycleRow_);
    cycleRating_ = new TextLine(QString(), Font::rounded(12, QFont::Medium),
                                Palette::textSecondary(), Qt::ElideRight, cycleRow_);
    cycles->addWidget(cycleCount_);
    cycles->addWidget(cycleRating_, 1);
    info->addWidget(cycleRow_);
    cyclesOnly_ = new TextLine(QString(), Font::rounded(12, QFont::Medium),
                               Palette::textSecondary(), Qt::ElideRight, card);
    info->addWidget(cyclesOnly_);
    top->addLayout(info, 1);

    temperature_ = new QWidget(card);
    temperature_->setMinimumWidth(60);
    auto* temperature = new QVBoxLayout(temperature_);
    temperature->setContentsMargins(0, 0, 0, 0);
    temperature->setSpacing(4);
    thermometer_ = new SymbolView(QStringLiteral("thermometer.medium"), 18, SystemColors::green(),
                                  temperature_);
    temperature->addWidget(thermometer_, 0, Qt::AlignHCenter);
    temperatureValue_ = new TextLine(QString(), Font::rounded(14, QFont::Bold),
                                     Palette::textPrimary(), Qt::ElideNone, temperature_);
    temperatureValue_->setAlignment(Qt::AlignCenter);
    temperature->addWidget(temperatureValue_, 0, Qt::AlignHCenter);
    temperatureWord_ = new TextLine(QString(), Font::rounded(10, QFont::Medium),
                                    Palette::textSecondary(), Qt::ElideNone, temperature_);
    temperatureWord_->setAlignment(Qt::AlignCenter);
    temperature->addWidget(temperatureWord_, 0, Qt::AlignHCenter);
    top->addWidget(temperature_, 0, Qt::AlignVCenter);
    column->addLayout(top);

    auto* divider = new QHBoxLayout();
    divider->setContentsMargins(16, 0, 16, 0);
    divider->addWidget(new Rule(Qt::Horizontal, withOpacity(SystemColors::separator(), 0.3), card));
    column->addLayout(divider);

    auto* stats = new QHBoxLayout();
    stats->setContentsMargins(0, 12, 0, 12);
    stats->setSpacing(0);
    // setBattery fills these cells by index from statCells, so the order here and the order there
    // must change together, or a value lands under the wrong symbol.
    const std::pair<const char*, QColor> cells[] = {
        {"battery.75percent", SystemColors::green()},
        {"bolt.fill", SystemColors::orange()},
        {"powerplug.fill", SystemColors::purple()},
        {"arrow.down.circle.fill", SystemColors::cyan()},
        {"cable.connector", DetailsColors::blue()},
    };
    for (std::size_t i = 0; i < std::size(cells); ++i) {
        if (i > 0) {
            stats->addWidget(new Rule(Qt::Vertical, Palette::border(), card), 0, Qt::AlignVCenter);
        }
        auto* cell = new StatCellView(QString::fromLatin1(cells[i].first), cells[i].second, card);
        stats->addWidget(cell, 1);
        cells_.push_back(cell);
    }
    column->addLayout(stats);
    // Hides the section until the first reading; an explicit hide also keeps it hidden when its
    // parent is shown.
    setBattery(std::nullopt);
}

// Refreshes the section from one reading. Without a battery it only hides the section: the early
// return leaves the former texts in the hidden widgets.
void DetailsBatteryHealthSection::setBattery(const std::optional<BatteryRuntimeInfo>& battery) {
    setVisible(battery.has_value());
    if (!battery) {
        return;
    }
    using namespace DetailsBatteryTexts;
    const auto& info = *battery;
    const auto health = healthPercent(info);
    gauge_->setPercent(health, q(gaugeCentreText(info)));
    // The default of 100 matches the one in setPercent, so dot and ring have the same tone when
    // the health is unknown.
    static_cast<Dot*>(conditionDot_)->setColour(toneColourOf(healthTone(health.value_or(100))));
    condition_->setText(q(conditionLabel(info)));
    const auto capacity = capacityLine(info);
    capacity_->setText(capacity ? q(*capacity) : QString());
    capacity_->setVisible(capacity.has_value());
    const bool hasCycles = info.cycleCount.has_value();
    // A rating needs both figures: 120 with a design figure of 1000 gives "120 of 1000 cycles",
    // 120 alone gives "120 cycles", and a design figure without a count shows neither line.
    const bool hasRating = hasCycles && info.designCycleCount.has_value();
    cycleRow_->setVisible(hasRating);
    cyclesOnly_->setVisible(hasCycles && !hasRating);
    if (hasRating) {
        cycleCount_->setText(QString::number(*info.cycleCount));
        cycleRating_->setText(QStringLiteral("of %1 cycles").arg(*info.designCycleCount));
    } else if (hasCycles) {
        cyclesOnly_->setText(QStringLiteral("%1 cycles").arg(*info.cycleCount));
    }
    temperature_->setVisible(info.temperatureCentiC.has_value());
    if (info.temperatureCentiC) {
        // Hundredths of a degree become degrees before the tone and texts are chosen; dividing by
        // a double keeps the fraction, so 3150 gives 31.5.
        const double celsius = static_cast<double>(*info.temperatureCentiC) / 100.0;
        thermometer_->setColour(toneColourOf(temperatureTone(celsius)));
        temperatureValue_->setText(q(temperatureText(celsius)));
        temperatureWord_->setText(q(temperatureWord(celsius)));
    }
    const auto values = statCells(info);
    // Stops at the shorter list: a surplus value is dropped, and a cell without a value keeps its
    // former text.
    for (std::size_t i = 0; i < cells_.size() && i < values.size(); ++i) {
        cells_[i]->set(q(values[i].label), q(values[i].value));
    }
}

QString DetailsBatteryHealthSection::conditionText() const {
    return condition_->text();
}

std::vector<QString> DetailsBatteryHealthSection::infoLines() const {
    std::vector<QString> lines{condition_->text()};
    // isVisibleTo asks whether the line would show if the section did, so the result does not
    // depend on the window being open; isVisible would be false for every line while it is closed.
    if (capacity_->isVisibleTo(this)) {
        lines.push_back(capacity_->text());
    }
    if (cycleRow_->isVisibleTo(this)) {
        lines.push_back(cycleCount_->text() + QLatin1Char(' ') + cycleRating_->text());
    }
    if (cyclesOnly_->isVisibleTo(this)) {
        lines.push_back(cyclesOnly_->text());
    }
    return lines;
}

std::vector<QString> DetailsBatteryHealthSection::temperatureTexts() const {
    if (!temperature_->isVisibleTo(this)) {
        return {};
    }
    return {temperatureValue_->text(), temperatureWord_->text()};
}

std::vector<QString> DetailsBatteryHealthSection::cellValues() const {
    std::vector<QString> values;
    for (const auto* cell : cells_) {
        values.push_back(cell->value());
    }
    return values;
}

// The statistics card clips its rows to its rounded shape.
class DetailsNerdStatsSection::Card final : public QWidget {
public:
    explicit Card(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintDetailsCard(painter, QRectF(rect()));
    }
};

DetailsNerdStatsSection::DetailsNerdStatsSection(QWidget* parent) : QWidget(parent) {
    auto* section = new QVBoxLayout(this);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(18);
    section->addWidget(new SectionDivider(QStringLiteral("NERD STATS"), QStringLiteral("cpu"),
                                          Palette::textSecondary(), this));
    card_ = new Card(this);
    section->addWidget(card_);
    rowsLayout_ = new QVBoxLayout(card_);
    // The rows sit inside the card's rounded corners.
    rowsLayout_->setContentsMargins(0, 4, 0, 4);
    rowsLayout_->setSpacing(1);
    setInputs(std::nullopt, nullptr);
}

// Row widgets form a pool that grows to the largest row count seen and never shrinks: ten rows
// followed by seven leave three hidden widgets, ready for reuse. Without a battery the section is
// hidden and its rows stay as they were.
void DetailsNerdStatsSection::setInputs(const std::optional<BatteryRuntimeInfo>& battery,
                                        const DetailsPipelineOutput* output) {
    setVisible(battery.has_value());
    if (!battery) {
        return;
    }
    const auto rows = DetailsBatteryTexts::nerdRows(*battery, output);
    while (rows_.size() < rows.size()) {
        auto* widget = new QWidget(card_);
        auto* line = new QHBoxLayout(widget);
        line->setContentsMargins(16, 8, 16, 8);
        auto* key = new TextLine(QString(), Font::rounded(12, QFont::Medium),
                                 Palette::textSecondary(), Qt::ElideRight, widget);
        auto* value = new QLabel(widget);
        // Outside text (serial numbers, names): plain, selectable for copying.
        value->setTextFormat(Qt::PlainText);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setFont(systemFont(12, QFont::Medium, FontDesign::data));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // QLabel draws plain text in the WindowText role, so the colour goes through the palette;
        // changing a copy leaves the other roles as they were.
        QPalette palette = value->palette();
        palette.setColor(QPalette::WindowText, Palette::textPrimary());
        value->setPalette(palette);
        line->addWidget(key, 1);
        line->addWidget(value, 0);
        rowsLayout_->addWidget(widget);
        rows_.push_back({widget, key, value});
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const bool used = i < rows.size();
        rows_[i].widget->setVisible(used);
        if (used) {
            rows_[i].key->setText(q(rows[i].first));
            rows_[i].value->setText(q(rows[i].second));
        }
    }
    // rows_ may hold hidden spares, so the number in use is kept for rows() to leave out their old
    // texts.
    shown_ = rows.size();
}

std::vector<std::pair<QString, QString>> DetailsNerdStatsSection::rows() const {
    std::vector<std::pair<QString, QString>> out;
    for (std::size_t i = 0; i < shown_ && i < rows_.size(); ++i) {
        out.emplace_back(rows_[i].key->text(), rows_[i].value->text());
    }
    return out;
}

} // namespace voltaro
