/*
 * Builds the row of four cards and refreshes their texts from one reading. Data enters through the
 * row's setLive, which turns the battery, the total power and the machine description into styled
 * pieces of text and hands them to the cards' value rows, with plain strings for the lines
 * underneath. A value row keeps its pieces and works out at paint time how far to shrink them for
 * the width it has. Setters for values and captions do nothing when the content is unchanged, so
 * setLive can be called at every refresh without laying the cards out again.
 */
#include "ui/details/details_hero_row.h"

#include "ui/charts/details_texts.h"
#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/power_text.h"
#include "ui/components/symbol_view.h"
#include "ui/components/text_line.h"
#include "ui/details/details_battery_texts.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace voltaro {

BaselineTextRow::BaselineTextRow(double spacing, double minimumScale, QWidget* parent)
    : QWidget(parent), spacing_(spacing), minimumScale_(minimumScale) {
    // The width comes from the layout, while the height stays at the size hint unless the owner
    // fixes another one, as HeroTile does.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void BaselineTextRow::setPieces(std::vector<Piece> pieces) {
    // The sizes are compared first because std::equal reads as many elements from the old pieces
    // as the new list holds, and would run past their end if the new list were longer.
    const bool sameShape =
        pieces.size() == pieces_.size() &&
        std::equal(pieces.begin(), pieces.end(), pieces_.begin(), [](const auto& a, const auto& b) {
            return a.text == b.text && a.font == b.font && a.colour == b.colour;
        });
    if (sameShape) {
        return;
    }
    pieces_ = std::move(pieces);
    // The size hint is computed from the pieces, so the layout has to ask for it again; the
    // repaint alone would leave the old geometry.
    updateGeometry();
    update();
}

// Only the fonts are scaled; the gaps between pieces keep their full size. Four pieces with a
// spacing of 2 therefore carry 6 points of gaps at any scale.
double BaselineTextRow::naturalWidth(double scale) const {
    double width = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        width +=
            QFontMetricsF(scaledFont(pieces_[i].font, scale)).horizontalAdvance(pieces_[i].text);
        if (i > 0) {
            width += spacing_;
        }
    }
    return width;
}

// Finds the scale by measuring rather than by dividing the widths, because the gaps do not shrink
// with the text. With a floor of 0.8 it tries 1.0, 0.98, 0.96 and so on, and takes the first that
// fits. A row without pieces has no width and stays at 1.0.
double BaselineTextRow::drawnScale() const {
    const double natural = naturalWidth(1.0);
    if (!(natural > width()) || natural <= 0) {
        return 1.0;
    }
    // Font sizes are whole pixels: step down until the row fits or the floor is reached.
    for (double scale = 1.0; scale >= minimumScale_; scale -= 0.02) {
        if (naturalWidth(scale) <= width()) {
            return scale;
        }
    }
    // Even the floor may be too wide; paintEvent then elides what runs over.
    return minimumScale_;
}

// Joins the pieces without the gaps seen on screen: "12" and "W" give "12W".
QString BaselineTextRow::text() const {
    QString all;
    for (const auto& piece : pieces_) {
        all += piece.text;
    }
    return all;
}

// Measured at full scale, not the drawn one, so the hint does not depend on the present width.
// Ascent and descent are maximised separately, since the tallest and the deepest piece need not be
// the same.
QSize BaselineTextRow::sizeHint() const {
    double ascent = 0;
    double descent = 0;
    for (const auto& piece : pieces_) {
        const QFontMetricsF metrics(piece.font);
        ascent = std::max(ascent, metrics.ascent());
        descent = std::max(descent, metrics.descent());
    }
    return QSize(static_cast<int>(std::ceil(naturalWidth(1.0))),
                 static_cast<int>(std::ceil(ascent + descent)));
}

// A minimum width of zero lets the layout make the row narrower than its text, which is what
// brings the shrinking into play.
QSize BaselineTextRow::minimumSizeHint() const {
    return QSize(0, sizeHint().height());
}

void BaselineTextRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double scale = drawnScale();
    // Taken from the unscaled fonts, so the baseline does not move as the row shrinks.
    double descent = 0;
    for (const auto& piece : pieces_) {
        descent = std::max(descent, QFontMetricsF(piece.font).descent());
    }
    // On a common baseline near the bottom, whatever the row's height.
    const double baseline = height() - descent;
    double x = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const QFont font = scaledFont(pieces_[i].font, scale);
        const QFontMetricsF metrics(font);
        QString text = pieces_[i].text;
        const double available = width() - x;
        // A piece that overruns is elided to the width left, and drawing stops once nothing is
        // left for the next one.
        if (metrics.horizontalAdvance(text) > available) {
            text = metrics.elidedText(text, Qt::ElideRight, std::max(0.0, available));
        }
        painter.setFont(font);
        painter.setPen(pieces_[i].colour);
        painter.drawText(QPointF(x, baseline), text);
        x += metrics.horizontalAdvance(text) + spacing_;
        if (x >= width()) {
            break;
        }
    }
}

HeroTile::HeroTile(const QString& icon, const QColor& iconColour, const QString& title,
                   double valueSpacing, double minimumScale, QWidget* parent)
    : DetailsCard(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setMinimumWidth(0);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    auto* header = new QHBoxLayout();
    header->setSpacing(6);
    header->addWidget(new SymbolView(icon, 13, iconColour, this), 0, Qt::AlignVCenter);
    title_ = new TextLine(title, systemFont(12, QFont::Bold, FontDesign::display),
                          Palette::textSecondary(), Qt::ElideRight, this);
    header->addWidget(title_, 1, Qt::AlignVCenter);
    stack->addLayout(header);
    // 36 is the largest size setLive gives a value, so the smaller ones of 32 and 30 fit in the
    // same height.
    value_ = new BaselineTextRow(valueSpacing, minimumScale, this);
    // One value height for every card, so the lines under the values align across the row.
    value_->setFixedHeight(
        static_cast<int>(std::ceil(QFontMetricsF(Font::rounded(36, QFont::Bold)).height())));
    stack->addWidget(value_);
    // The line under the value wraps rather than lose its end where the window is narrow.
    secondary_ = new QLabel(this);
    // Keeps QLabel from guessing that a text is rich text and interpreting markup in it.
    secondary_->setTextFormat(Qt::PlainText);
    secondary_->setWordWrap(true);
    secondary_->setFont(systemFont(11, QFont::Bold, FontDesign::display));
    QPalette palette = secondary_->palette();
    palette.setColor(QPalette::WindowText, Palette::textTertiary());
    secondary_->setPalette(palette);
    stack->addWidget(secondary_);
    // Cards of a row share its height; the content stays at the top.
    stack->addStretch(1);
}

void HeroTile::setTitle(const QString& text) {
    title_->setText(text);
}

QString HeroTile::titleText() const {
    return title_->text();
}

void HeroTile::setSecondary(const QString& text) {
    if (secondary_->text() != text) {
        secondary_->setText(text);
    }
}

QString HeroTile::secondaryText() const {
    return secondary_->text();
}

DetailsHeroRow::DetailsHeroRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    // The order is fixed: the header's accessors and setLive both reach the cards by index.
    // Capacity has the tightest spacing and the lowest floor because it can hold four pieces, its
    // 30-pixel figure going down to about 18.
    tiles_ = {
        new HeroTile(QStringLiteral("battery.100"), SystemColors::green(),
                     QStringLiteral("Battery"), 4, 0.8, this),
        new HeroTile(QStringLiteral("bolt.fill"), SystemColors::orange(),
                     QStringLiteral("Discharge"), 4, 0.8, this),
        new HeroTile(QStringLiteral("clock.fill"), SystemColors::purple(),
                     QStringLiteral("Remaining"), 4, 0.8, this),
        new HeroTile(QStringLiteral("battery.100percent"), SystemColors::green(),
                     QStringLiteral("Capacity"), 2, 0.6, this),
    };
    for (auto* tile : tiles_) {
        // Equal shares of the row, whatever the texts.
        tile->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(tile, 1);
    }
    // Must follow the filling of tiles_, which it indexes; it gives every card a value and a
    // caption before the first reading arrives.
    setLive(std::nullopt, 0);
}

// Tells three states apart: not checked yet, checked without a battery, and battery present. The
// second card depends on the machine rather than the battery, so it is filled in all three.
void DetailsHeroRow::setLive(const std::optional<BatteryRuntimeInfo>& battery,
                             double currentSystemTotalW, const MachineDescription& machine) {
    using namespace DetailsBatteryTexts;
    const auto q = [](const std::string& text) { return QString::fromStdString(text); };
    const QColor primary = Palette::textPrimary();
    const QColor secondary = Palette::textSecondary();
    const QColor tertiary = Palette::textTertiary();

    const QString notMeasured = QString::fromUtf8(kNotMeasuredText);
    const bool batteryChecked = machine.batteryChecked();
    if (batteryChecked && !battery) {
        // A machine without a battery: its tiles say so rather than wait for one.
        tiles_[0]->valueRow()->setPieces({{notMeasured, Font::rounded(36, QFont::Bold), tertiary}});
        tiles_[0]->setSecondary(QStringLiteral("No battery"));
        tiles_[2]->valueRow()->setPieces({{notMeasured, Font::rounded(32, QFont::Bold), tertiary}});
        tiles_[2]->setSecondary(QStringLiteral("no battery"));
        tiles_[3]->valueRow()->setPieces({{notMeasured, Font::rounded(36, QFont::Bold), tertiary}});
        tiles_[3]->setSecondary(QStringLiteral("no battery"));
    }

    // The tile is titled for what its figure is: a discharge only where the battery's is.
    const TotalTexts words = totalTexts(machine);
    tiles_[1]->setTitle(q(words.title));
    if (!batteryChecked) {
        // Nothing is read yet: the figure waits, as the battery's does.
        tiles_[1]->valueRow()->setPieces(
            {{QStringLiteral("--"), Font::rounded(36, QFont::Bold), primary}});
    } else if (machine.totalMeasured()) {
        tiles_[1]->valueRow()->setPieces(
            {{q(DetailsTexts::fixed(currentSystemTotalW, 1)), Font::rounded(36, QFont::Bold),
              primary},
             {QStringLiteral("W"), Font::rounded(18, QFont::Bold), secondary}});
    } else {
        tiles_[1]->valueRow()->setPieces({{notMeasured, Font::rounded(36, QFont::Bold), tertiary}});
    }
    tiles_[1]->setSecondary(q(words.caption));
    setToolTipIfChanged(tiles_[1], q(words.toolTip));
    // The cards were already filled above for a machine without a battery; going on would
    // overwrite them. Past this point the battery may still be empty, when nothing has been
    // checked yet.
    if (batteryChecked && !battery) {
        return;
    }

    // The percent sign belongs to the same piece as the number, so it has the same size and no
    // gap, unlike the separate "W" of the power card.
    tiles_[0]->valueRow()->setPieces({{q(batteryLevelPrimary(battery)) + QLatin1Char('%'),
                                       Font::rounded(36, QFont::Bold), primary}});
    tiles_[0]->setSecondary(q(batteryStatusText(battery)));

    tiles_[2]->valueRow()->setPieces(
        {{q(timeRemainingPrimary(battery)), Font::rounded(32, QFont::Bold), primary}});
    tiles_[2]->setSecondary(q(timeRemainingSecondary(battery)));

    // Without figures the card falls back to a single placeholder in place of the four pieces.
    if (const auto figures = capacityFigures(battery)) {
        tiles_[3]->valueRow()->setPieces(
            {{q(DetailsTexts::fixed(figures->presentWh, 1)), Font::rounded(30, QFont::Bold),
              primary},
             {QStringLiteral("/"), Font::rounded(16, QFont::Bold), tertiary},
             {q(DetailsTexts::fixed(figures->designWh, 1)), Font::rounded(20, QFont::Bold),
              secondary},
             {QStringLiteral("Wh"), Font::rounded(14, QFont::Bold), secondary}});
        tiles_[3]->setSecondary(QStringLiteral("current / design capacity"));
    } else {
        tiles_[3]->valueRow()->setPieces(
            {{QStringLiteral("--"), Font::rounded(36, QFont::Bold), primary}});
        tiles_[3]->setSecondary(QStringLiteral("capacity unavailable"));
    }
}

} // namespace voltaro
