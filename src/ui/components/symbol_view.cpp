/*
 * Shows one symbol in a fixed square: the constructor sizes the widget once from the point size,
 * and the setters only swap the name or colour and schedule a repaint, which fits the symbol into
 * the widget's rectangle.
 */
#include "ui/components/symbol_view.h"

#include "ui/components/system_symbol.h"

#include <QPainter>

#include <cmath>

namespace voltaro {

SymbolView::SymbolView(const QString& name, double pointSize, const QColor& colour, QWidget* parent)
    : QWidget(parent), name_(name), pointSize_(pointSize), colour_(colour) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
}

QSize SymbolView::sizeHint() const {
    const double box = SystemSymbol::boxSide(pointSize_);
    // Rounded up, so 11.5 gives 12; a box that is not positive, or reaches 512, gives 0.
    const int side = box > 0 && box < 512 ? static_cast<int>(std::ceil(box)) : 0;
    return {side, side};
}

void SymbolView::setName(const QString& name) {
    if (name == name_) {
        return;
    }
    name_ = name;
    update();
}

void SymbolView::setColour(const QColor& colour) {
    if (colour == colour_) {
        return;
    }
    colour_ = colour;
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    SystemSymbol::paint(painter, name_, QRectF(rect()), colour_);
}

} // namespace voltaro
