/*
 * Decides whether a painter maps logical pixels exactly onto device pixels, and prepares pictures
 * at such a scale for copying.
 */
#include "ui/components/device_scale.h"

#include <QPainter>

#include <cmath>

namespace voltaro {

bool isWholePixel(double value) {
    return std::abs(value - std::round(value)) < 1e-6;
}

std::optional<int> wholePixelScale(const QPainter& painter, QPointF at) {
    const QTransform transform = painter.deviceTransform();
    const double scale = transform.m11();
    const QPointF device = transform.map(at);
    // Rotation, shear, unequal axes and mirroring all fail here, as does a fractional scale such
    // as 1.5.
    if (transform.type() > QTransform::TxScale || scale != transform.m22() || scale < 1 ||
        scale > 4 || !isWholePixel(scale) || !isWholePixel(device.x()) ||
        !isWholePixel(device.y()) ||
        painter.compositionMode() != QPainter::CompositionMode_SourceOver) {
        return std::nullopt;
    }
    return static_cast<int>(std::lround(scale));
}

QImage drawnAtScale(QSize size, int scale, const std::function<void(QPainter&)>& paint) {
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, paint works in logical units: a 10 by 10 size at scale 2 covers 20 by 20
    // pixels.
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter);
    painter.end();
    return image;
}

} // namespace voltaro
