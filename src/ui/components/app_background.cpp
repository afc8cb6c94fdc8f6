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

void AppBackground::paint(QPainter& painter, const QRectF& rect) {
    painter.save();
    painter.fillRect(rect, baseColour());
    QLinearGradient sheen(rect.topLeft(), QPointF(rect.center().x(), rect.bottom()));
    sheen.setColorAt(0, QColor(255, 255, 255, qRound(0.10 * 255)));
    sheen.setColorAt(0.5, QColor(0, 0, 0, 0));
    sheen.setColorAt(1, QColor(0, 0, 0, qRound(0.22 * 255)));
    painter.fillRect(rect, sheen);
    painter.fillRect(rect, QColor(0, 0, 0, qRound(0.12 * 255)));
    painter.fillRect(rect, QColor(255, 255, 255, qRound(0.08 * 255)));
    painter.restore();
}

void AppBackground::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRectF whole(rect());
    // Drawn afresh into each exposed rectangle rather than copied from a picture of the whole
    // backdrop, which would hold as much memory as the window itself for as long as it is open.
    // A band of a few dozen device lines at a time: Qt hands a fill over more lines than that
    // to its thread pool, and the hand-offs would cost more than the fill.
    const int deviceLinesPerBand = 48;
    const int band = std::max(1, deviceLinesPerBand / std::max(1, qCeil(devicePixelRatioF())));
    for (const QRect& exposed : event->region()) {
        for (int top = exposed.top(); top <= exposed.bottom(); top += band) {
            painter.setClipRect(QRect(exposed.left(), top, exposed.width(),
                                      std::min(band, exposed.bottom() + 1 - top)));
            paint(painter, whole);
        }
    }
}

} // namespace voltaro
