/*
 * Paints the card backgrounds the charts share and supplies a tooltip font, a note label and a
 * scroll bar style. The painting functions draw wherever the caller's painter and bounds say, and
 * DetailsCard passes its own rectangle from its paint event. For text that is too wide,
 * fittingScale yields the factor that scaledFont turns into a smaller font.
 */
#include "ui/charts/details_painting.h"

#include "ui/components/app_typeface.h"
#include "ui/components/card_painting.h"
#include "ui/components/palette.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace voltaro {

namespace DetailsColors {
const QColor& blue() {
    static const QColor colour(0x0a, 0x84, 0xff);
    return colour;
}
const QColor& pink() {
    static const QColor colour(0xff, 0x37, 0x5f);
    return colour;
}
} // namespace DetailsColors

void paintDetailsCard(QPainter& painter, const QRectF& bounds, double radius) {
    CardPainting::draw(painter, bounds,
                       CardStyle{radius, Palette::surfaceElevated(), Palette::border(), 0.5, 0.25,
                                 Qt::FlatCap, Qt::MiterJoin});
}

void paintFloatingCard(QPainter& painter, const QRectF& bounds, const FloatingCardStyle& style) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The shadow: rings growing outwards, each faint, summing to about the shadow's opacity at
    // the card's edge and fading over the blur radius.
    const int rings = 6;
    const QRectF shadowBase = bounds.translated(0, style.shadowOffsetY);
    painter.setPen(Qt::NoPen);
    for (int i = rings; i >= 1; --i) {
        // The largest ring is drawn first and smaller ones stack on it, so the shadow darkens
        // towards the card. With a blur of 10, grow falls from 10 to about 1.7, and each side
        // moves out by half of that.
        const double grow = style.shadowBlur * i / rings;
        const double alpha = style.shadowOpacity * 0.5 / rings * (1.0 + (rings - i) * 0.25);
        painter.setBrush(QColor::fromRgbF(0, 0, 0, static_cast<float>(std::min(alpha, 1.0))));
        painter.drawRoundedRect(
            shadowBase.adjusted(-grow * 0.5, -grow * 0.5, grow * 0.5, grow * 0.5),
            style.radius + grow * 0.5, style.radius + grow * 0.5);
    }
    painter.setBrush(QColor::fromRgbF(0, 0, 0, static_cast<float>(style.fillOpacity)));
    painter.drawRoundedRect(bounds, style.radius, style.radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, static_cast<float>(style.borderOpacity)),
                        style.borderWidth));
    // A stroke is centred on its path, so moving the path in by half the pen width keeps the
    // border within the bounds.
    const double inset = style.borderWidth / 2;
    painter.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), style.radius,
                            style.radius);
    painter.restore();
}

double fittingScale(const QString& text, const QFont& font, double width, double minimumScale) {
    const double natural = QFontMetricsF(font).horizontalAdvance(text);
    // Written as a negation so that a NaN width also leaves the text at full size.
    if (!(natural > width) || natural <= 0) {
        return 1.0;
    }
    const double scale = width / natural;
    // Text 120 wide in a space of 90 gives 0.75; with a minimum of 0.8 the result is 0.8 and the
    // text still overflows, which is left to the caller.
    return scale < minimumScale ? minimumScale : scale;
}

QFont scaledFont(const QFont& font, double scale) {
    QFont out = font;
    const double size = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF();
    // Rounding down keeps the text from outgrowing its space: 13 pixels at 0.75 is 9.75 and
    // becomes 9. Qt rejects a pixel size of 0, hence the minimum of 1.
    const int scaled = std::max(1, static_cast<int>(std::floor(size * scale)));
    out.setPixelSize(scaled);
    return out;
}

void styleSlimScrollBar(QScrollBar* bar) {
    bar->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 1px 2px 1px; }"
        "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 56); border-radius: 4px;"
        " min-height: 28px; margin: 0 1px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(255, 255, 255, 92); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
}

DetailsCard::DetailsCard(QWidget* parent, double radius) : QWidget(parent), radius_(radius) {}

void DetailsCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintDetailsCard(painter, QRectF(rect()), radius_);
}

QFont chartTooltipTimeFont() {
    return systemFont(10, QFont::Bold, FontDesign::display);
}

QLabel* makeChartNote(QWidget* chart) {
    auto* note = new QLabel(chart);
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    note->setFont(systemFont(12, QFont::Medium, FontDesign::display));
    QPalette colours = note->palette();
    colours.setColor(QPalette::WindowText, Palette::textTertiary());
    note->setPalette(colours);
    // Without an explicit hide, a child label would appear together with its parent.
    note->hide();
    return note;
}

} // namespace voltaro
