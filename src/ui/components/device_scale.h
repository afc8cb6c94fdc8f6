#pragma once

#include <QImage>
#include <QPointF>
#include <QSize>

#include <functional>
#include <optional>

class QPainter;

namespace voltaro {

// Whether a device coordinate lies on a whole pixel (within rounding).
bool isWholePixel(double value);

// The painter's scale when it maps `at` onto a whole device pixel at a whole-number scale (1 to
// 4) and draws over what is there, as a window's own painting does: there a picture kept at that
// scale is drawn pixel for pixel and equals a fresh painting. Nullopt for any other mapping.
std::optional<int> wholePixelScale(const QPainter& painter, QPointF at = {});

// A transparent picture of `size` (logical) at that scale, painted by `paint`: the kept drawing
// such a painter copies.
QImage drawnAtScale(QSize size, int scale, const std::function<void(QPainter&)>& paint);

} // namespace voltaro
