#include "ui/components/app_background.h"

#include <QLinearGradient>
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

void AppBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()));
}

} // namespace voltaro
