/*
 * Draws a ring of fading spokes and turns it by one spoke per timer tick. The timer runs between
 * the show and hide events; each tick advances step_ and requests a repaint, which passes it to
 * the static paint function. Hiding keeps step_, so the turn resumes where it stopped.
 */
#include "ui/components/activity_spinner.h"

#include <QPainter>
#include <QTimerEvent>

#include <cmath>
#include <numbers>

namespace voltaro {

namespace {
constexpr int kSpokes = 8;
constexpr int kStepMs = 90;
} // namespace

ActivitySpinner::ActivitySpinner(double side, const QColor& colour, QWidget* parent)
    : QWidget(parent), side_(side), colour_(colour) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
}

QSize ActivitySpinner::sizeHint() const {
    // A side that is zero, negative, NaN or at least 256 falls back to 8; 12.5 rounds up to 13.
    const int side = static_cast<int>(std::ceil(side_ > 0 && side_ < 256 ? side_ : 8));
    return {side, side};
}

void ActivitySpinner::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

void ActivitySpinner::paint(QPainter& painter, const QRectF& box, const QColor& colour, int step) {
    const double side = std::min(box.width(), box.height());
    if (!(side > 0)) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center());
    const double outer = side / 2;
    const double inner = outer * 0.45;
    const double width = std::max(1.0, side * 0.13);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at the current step is brightest; the ones behind it fade.
        const int age = ((step - i) % kSpokes + kSpokes) % kSpokes;
        QColor spoke = colour;
        // At step 0, spoke 0 has age 0 and full alpha, while spoke 1 has age 7 and keeps 0.23 of
        // it.
        spoke.setAlphaF(static_cast<float>(colour.alphaF() * (1.0 - age * 0.11)));
        QPen pen(spoke, width, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        // The quarter turn back puts spoke 0 at the top; y grows downwards, so the following
        // spokes run clockwise.
        const double angle = 2 * std::numbers::pi * i / kSpokes - std::numbers::pi / 2;
        const QPointF direction(std::cos(angle), std::sin(angle));
        // The round cap adds half the pen width, so the line stops that much short of the outer
        // radius.
        painter.drawLine(direction * inner, direction * (outer - width / 2));
    }
    painter.restore();
}

void ActivitySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), colour_, step_);
}

void ActivitySpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start(kStepMs, this);
}

void ActivitySpinner::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

void ActivitySpinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    step_ = (step_ + 1) % kSpokes;
    update();
}

} // namespace voltaro
