/*
 * Draws a button as bare text on top of QAbstractButton, which supplies the clicking and the
 * pressed state; the size hint is measured from the current text and font.
 */
#include "ui/components/text_button.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace voltaro {

TextButton::TextButton(const QString& text, const QFont& font, const QColor& colour,
                       QWidget* parent)
    : QAbstractButton(parent), colour_(colour) {
    setText(text);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TextButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    // The advance is rounded up and given two spare pixels: 40.3 becomes 43.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) + 2,
            static_cast<int>(std::ceil(metrics.height()))};
}

void TextButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QColor colour = colour_;
    if (isDown()) {
        // Scales the colour's own alpha, so 0.5 becomes 0.3 while pressed.
        colour.setAlphaF(colour.alphaF() * 0.6f);
    }
    painter.setPen(colour);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

} // namespace voltaro
