#include "ui/components/app_background.h"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QtMath>

#include <algorithm>

namespace voltaro {

AppBackground::AppBackground(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QColor AppBackground::baseColour() {
    return {0x26, 0x27, 0x2b};
}

namespace {

// One stop of the backdrop: the dark fill with the sheen's colour at that stop over it, then
// the black and the white veils. Each layer is a blend with fixed weights, so the composite is
// again a gradient along the sheen, and one opaque fill draws what four layered ones did.
QColor layeredStop(const QColor& sheen) {
    const auto over = [](double below, double colour, double alpha) {
        return colour * alpha + below * (1.0 - alpha);
    };
    const QColor base = AppBackground::baseColour();
    const auto channel = [&](int baseValue, int sheenValue) {
        double value = over(baseValue, sheenValue, sheen.alphaF());
        value = over(value, 0.0, qRound(0.12 * 255) / 255.0);
        value = over(value, 255.0, qRound(0.08 * 255) / 255.0);
        return std::clamp(qRound(value), 0, 255);
    };
    return {channel(base.red(), sheen.red()), channel(base.green(), sheen.green()),
            channel(base.blue(), sheen.blue())};
}

} // namespace

void AppBackground::paint(QPainter& painter, const QRectF& rect) {
    static const QGradientStops stops = {
        {0.0, layeredStop(QColor(255, 255, 255, qRound(0.10 * 255)))},
        {0.5, layeredStop(QColor(0, 0, 0, 0))},
        {1.0, layeredStop(QColor(0, 0, 0, qRound(0.22 * 255)))},
    };
    QLinearGradient backdrop(rect.topLeft(), QPointF(rect.center().x(), rect.bottom()));
    backdrop.setStops(stops);
    painter.fillRect(rect, backdrop);
}

void AppBackground::paintRegion(QPainter& painter, const QRegion& region, const QRectF& whole) {
    // Drawn afresh into each exposed rectangle rather than copied from a picture of the whole
    // backdrop, which would hold as much memory as the window itself for as long as it is open.
    // A band of a few dozen device lines at a time: Qt hands a fill over more lines than that
    // to its thread pool, and the hand-offs would cost more than the fill.
    const int deviceLinesPerBand = 48;
    const int band =
        std::max(1, deviceLinesPerBand / std::max(1, qCeil(painter.device()->devicePixelRatioF())));
    painter.save();
    for (const QRect& exposed : region) {
        for (int top = exposed.top(); top <= exposed.bottom(); top += band) {
            painter.setClipRect(QRect(exposed.left(), top, exposed.width(),
                                      std::min(band, exposed.bottom() + 1 - top)));
            paint(painter, whole);
        }
    }
    painter.restore();
}

void AppBackground::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    paintRegion(painter, event->region(), QRectF(rect()));
}

} // namespace voltaro
