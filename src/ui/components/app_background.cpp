#include "ui/components/app_background.h"

#include "ui/components/device_scale.h"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>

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
    const auto ratio = wholePixelScale(painter);
    if (!ratio) {
        paint(painter, QRectF(rect()));
        return;
    }
    const QSize pixels = size() * *ratio;
    if (drawn_.size() != pixels || drawn_.devicePixelRatio() != *ratio) {
        // Opaque, so that drawing it is a copy rather than a blend.
        drawn_ = QImage(pixels, QImage::Format_RGB32);
        drawn_.setDevicePixelRatio(*ratio);
        QPainter picture(&drawn_);
        paint(picture, QRectF(rect()));
    }
    // One rectangle of the exposed region at a time: only under a plain rectangular clip does
    // the copy stay a copy.
    for (const QRect& exposed : event->region()) {
        painter.setClipRect(exposed);
        painter.drawImage(QPointF(0, 0), drawn_);
    }
}

void AppBackground::hideEvent(QHideEvent* event) {
    // A closed window keeps no picture of its backdrop.
    drawn_ = QImage();
    QWidget::hideEvent(event);
}

} // namespace voltaro
