#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace voltaro {

// A rounded card: a filled rounded rectangle with an outline drawn inside it.
struct CardStyle {
    double radius = 0;
    QColor fill;
    QColor stroke;
    double lineWidth = 0;
    // How far the outline's rectangle lies inside the card's.
    double strokeInset = 0;
    Qt::PenCapStyle cap = Qt::SquareCap;
    Qt::PenJoinStyle join = Qt::BevelJoin;

    friend bool operator==(const CardStyle&, const CardStyle&) = default;
};

namespace CardPainting {

// Draws the card over `bounds` with the painter's own paths (antialiased).
void drawDirect(QPainter& painter, const QRectF& bounds, const CardStyle& style);

// Draws the same card from a small kept drawing of its corners: the corners are copied, the
// edges and the inside stretched from one line of pixels. Cards are drawn for every row on every
// refresh, and a path stroked by Qt is costly (large ones are even spread over its thread pool);
// copying pixels is not. Falls back to drawDirect where the painter does not map `bounds` onto
// whole device pixels or the card is too small to have straight edges.
void draw(QPainter& painter, const QRectF& bounds, const CardStyle& style);

// Drawings kept so far, for tests.
std::size_t keptCount();

} // namespace CardPainting

} // namespace voltaro
