#include "ui/components/device_scale.h"

#include <QPainter>

#include <cmath>

namespace voltaro {

std::optional<int> wholePixelScale(const QPainter& painter) {
    const QTransform transform = painter.deviceTransform();
    const double scale = transform.m11();
    const QPointF origin = transform.map(QPointF(0, 0));
    if (transform.type() > QTransform::TxScale || scale != transform.m22() || scale < 1 ||
        scale > 4 || scale != std::round(scale) || origin.x() != std::round(origin.x()) ||
        origin.y() != std::round(origin.y())) {
        return std::nullopt;
    }
    return static_cast<int>(scale);
}

} // namespace voltaro
