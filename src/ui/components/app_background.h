#pragma once

#include <QWidget>

namespace voltaro {

// The darkened backdrop under the popover's and the details window's content. Linux
// compositors offer no behind-window blur to an application, so the tint layers (a soft
// diagonal sheen, a black and a white veil) lie over a dark fill instead.
class AppBackground final : public QWidget {
    Q_OBJECT

public:
    explicit AppBackground(QWidget* parent = nullptr);

    // The dark fill under the tints.
    static QColor baseColour();
    // Paints the backdrop into `rect` (for windows that draw it themselves).
    static void paint(QPainter& painter, const QRectF& rect);
    // Paints the part of the backdrop of `whole` that lies in `region`, in the painter's
    // coordinates.
    static void paintRegion(QPainter& painter, const QRegion& region, const QRectF& whole);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace voltaro
