#pragma once

#include <optional>

class QPainter;

namespace voltaro {

// The painter's scale when it maps its origin onto a whole device pixel at a whole-number scale
// (1 to 4), as a window's own painting does: there a picture kept at that scale is drawn pixel
// for pixel and equals a fresh painting. Nullopt for any other mapping.
std::optional<int> wholePixelScale(const QPainter& painter);

} // namespace voltaro
