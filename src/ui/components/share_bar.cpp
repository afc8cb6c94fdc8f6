/*
 * Turns a value and its maximum into a fraction, and paints that fraction as a capsule over a
 * faint track. The fraction is stored unchecked; NaN, negative and tiny values are settled only
 * when the fill width is computed at paint time.
 */
#include "ui/components/share_bar.h"

#include "ui/components/palette.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace voltaro {

double shareFraction(double value, double maximum) {
    // Negated so that a NaN maximum gives 0 as well as a zero or negative one.
    if (!(maximum > 0)) {
        return 0;
    }
    const double fraction = value / maximum;
    return fraction > 1 ? 1 : fraction;
}

double energyShareFraction(double totalWh, double maximumWh) {
    return shareFraction(totalWh > 0 ? totalWh : 0, maximumWh);
}

double shareBarFillWidth(double width, double fraction, double minimum) {
    const double fill = width * fraction;
    // A NaN fill fails the comparison and takes the minimum. With width 120, fraction 0.01 and
    // minimum 4, the fill of 1.2 becomes 4.
    return fill >= minimum ? fill : minimum;
}

ShareBar::ShareBar(QColor fillColour, double thickness, QWidget* parent)
    : QWidget(parent), fillColour_(fillColour), thickness_(thickness) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ShareBar::setFraction(double fraction) {
    if (fraction == fraction_) {
        return;
    }
    fraction_ = fraction;
    update();
}

QSize ShareBar::sizeHint() const {
    return {120, static_cast<int>(std::ceil(thickness_))};
}

QSize ShareBar::minimumSizeHint() const {
    return {static_cast<int>(std::ceil(thickness_)), static_cast<int>(std::ceil(thickness_))};
}

void ShareBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double width = this->width();
    const double top = (height() - thickness_) / 2;
    const double radius = thickness_ / 2;
    painter.setBrush(withOpacity(Palette::textTertiary(), 0.1));
    painter.drawRoundedRect(QRectF(0, top, width, thickness_), radius, radius);
    double fill = shareBarFillWidth(width, fraction_, thickness_);
    // A widget narrower than the bar's thickness would otherwise get a stub wider than its track.
    if (fill > width) {
        fill = width;
    }
    painter.setBrush(fillColour_);
    painter.drawRoundedRect(QRectF(0, top, fill, thickness_), radius, radius);
}

} // namespace voltaro
