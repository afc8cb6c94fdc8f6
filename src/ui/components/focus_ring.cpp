#include "ui/components/focus_ring.h"

#include "ui/components/palette.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPainter>

#include <algorithm>

namespace voltaro {
namespace {

constexpr int ringMargin = 3;

} // namespace

FocusRing::FocusRing(QWidget* window) : QWidget(window) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    // Focus changes of the window's descendants arrive at the application first.
    qApp->installEventFilter(this);
}

FocusRing::~FocusRing() {
    qApp->removeEventFilter(this);
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event) {
    // Every event of the application passes here: the cheap test first.
    const QEvent::Type type = event->type();
    if (type == QEvent::FocusIn) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget != nullptr && widget != this) {
            focusEntered(widget, static_cast<QFocusEvent*>(event)->reason());
        }
        return false;
    }
    if (watched != target_.data() || target_ == nullptr) {
        return false;
    }
    switch (type) {
    case QEvent::FocusOut:
    case QEvent::Hide:
        follow(nullptr);
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Paint:
        // A scrolled or re-laid-out target moves without telling its window.
        place();
        break;
    default:
        break;
    }
    return false;
}

void FocusRing::focusEntered(QWidget* widget, Qt::FocusReason reason) {
    if (!parentWidget()->isAncestorOf(widget)) {
        return;
    }
    const bool byKeyboard = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason;
    follow(byKeyboard ? widget : nullptr);
}

void FocusRing::follow(QWidget* target) {
    target_ = target;
    if (target == nullptr) {
        hide();
        return;
    }
    place();
    show();
    raise();
}

void FocusRing::place() {
    if (!target_) {
        return;
    }
    const QRect area(target_->mapTo(parentWidget(), QPoint(0, 0)), target_->size());
    // Kept inside the window: a row as wide as the window gets its ring just inside the edges.
    const QRect ring = area.adjusted(-ringMargin, -ringMargin, ringMargin, ringMargin)
                           .intersected(parentWidget()->rect().adjusted(2, 2, -2, -2));
    if (ring != geometry()) {
        setGeometry(ring);
    }
}

void FocusRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor accent = Palette::primary600();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(accent, 2));
    const double radius = std::min(8.0, std::min(width(), height()) / 2.0);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius, radius);
}

} // namespace voltaro
