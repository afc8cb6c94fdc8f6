#include "ui/components/focus_ring.h"

#include "ui/components/palette.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPainter>

#include <algorithm>

namespace voltaro {
namespace {

constexpr int ringMargin = 3;

// Every focus change that has a widget to leave tells it first, so the last one told says how
// the change that follows came about.
class FocusFallWatch final : public QObject {
public:
    explicit FocusFallWatch(QObject* parent) : QObject(parent) { qApp->installEventFilter(this); }
    ~FocusFallWatch() override {
        if (qApp != nullptr) {
            qApp->removeEventFilter(this);
        }
    }

    bool fell() const { return fell_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusOut) {
            const auto* widget = qobject_cast<QWidget*>(watched);
            // A widget on its way out is still marked visible itself while an ancestor is
            // hidden; what is hidden up to its window is not.
            fell_ =
                widget != nullptr && !widget->isWindow() && !widget->isVisibleTo(widget->window());
        }
        return false;
    }

private:
    bool fell_ = false;
};

FocusFallWatch* focusFallWatch() {
    static QPointer<FocusFallWatch> watch;
    if (!watch && qApp != nullptr) {
        watch = new FocusFallWatch(qApp);
    }
    return watch.data();
}

} // namespace

void watchFocusFalls() {
    focusFallWatch();
}

bool focusFellFromHiddenWidget() {
    const auto* watch = focusFallWatch();
    return watch != nullptr && watch->fell();
}

FocusRing::FocusRing(QWidget* window) : QWidget(window) {
    watchFocusFalls();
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
        // Another window became active: the focus stays here and comes back with this one.
        resting_ = static_cast<QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason
                       ? target_
                       : nullptr;
        follow(nullptr);
        break;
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
    // Focus that fell from a widget being hidden was not moved by the user: no ring.
    const bool byKeyboard = (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) &&
                            !focusFellFromHiddenWidget();
    const bool back = reason == Qt::ActiveWindowFocusReason && widget == resting_;
    resting_ = nullptr;
    follow(byKeyboard || back ? widget : nullptr);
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
