#include "ui/components/focus_ring.h"

#include "ui/components/palette.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>

#include <algorithm>

namespace voltaro {
namespace {

constexpr int ringMargin = 3;

constexpr char ringOnlyWhenTabbedProperty[] = "voltaroRingOnlyWhenTabbed";

bool isTabKey(const QEvent* event) {
    const auto* key = static_cast<const QKeyEvent*>(event);
    // With Ctrl or Alt held, Tab is another key: widgets do not move the focus for it.
    return (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) &&
           (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) == 0;
}

bool isTabReason(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason;
}

// Every focus change that has a widget to leave tells it first, so the last one told says how
// the change that follows came about; a change from no widget at all follows a key press only.
class FocusChangeWatch final : public QObject {
public:
    explicit FocusChangeWatch(QObject* parent) : QObject(parent) { qApp->installEventFilter(this); }
    ~FocusChangeWatch() override {
        if (qApp != nullptr) {
            qApp->removeEventFilter(this);
        }
    }

    bool fell() const { return fell_; }
    bool movedByTab() const { return movedByTab_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
            if (isTabKey(event)) {
                // Its handling moves the focus on from where it is now, if anywhere.
                tabPending_ = true;
                tabFrom_ = QApplication::focusWidget();
                movedByTab_ = tabFrom_ == nullptr;
            } else {
                forgetTab();
            }
            break;
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
            forgetTab();
            break;
        case QEvent::FocusOut: {
            // Qt tells the widget's style of the change as well: that is not another change.
            const auto* widget = qobject_cast<QWidget*>(watched);
            if (widget == nullptr) {
                break;
            }
            // A widget on its way out is still marked visible itself while an ancestor is
            // hidden; what is hidden up to its window is not.
            fell_ = !widget->isWindow() &&
                    (!widget->isVisibleTo(widget->window()) || !widget->isEnabled());
            movedByTab_ = tabPending_ && widget == tabFrom_ && !fell_ &&
                          isTabReason(static_cast<QFocusEvent*>(event)->reason());
            tabPending_ = false;
            break;
        }
        default:
            break;
        }
        return false;
    }

private:
    void forgetTab() {
        tabPending_ = false;
        movedByTab_ = false;
    }

    bool fell_ = false;
    // A Tab was pressed and has not moved the focus yet.
    bool tabPending_ = false;
    QPointer<QWidget> tabFrom_;
    bool movedByTab_ = false;
};

FocusChangeWatch* focusChangeWatch() {
    static QPointer<FocusChangeWatch> watch;
    if (!watch && qApp != nullptr) {
        watch = new FocusChangeWatch(qApp);
    }
    return watch.data();
}

} // namespace

void watchFocusChanges() {
    focusChangeWatch();
}

bool focusFellFromLeavingWidget() {
    const auto* watch = focusChangeWatch();
    return watch != nullptr && watch->fell();
}

bool focusMovedByTabKey() {
    const auto* watch = focusChangeWatch();
    return watch != nullptr && watch->movedByTab();
}

void showRingOnlyWhenTabbedTo(QWidget* widget) {
    widget->setProperty(ringOnlyWhenTabbedProperty, true);
}

FocusRing::FocusRing(QWidget* window) : QWidget(window) {
    watchFocusChanges();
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
    // Focus that fell from a widget being hidden or disabled was not moved by the user: no ring.
    const bool tabbed = isTabReason(reason);
    const bool onlyWhenTabbed = widget->property(ringOnlyWhenTabbedProperty).toBool();
    const bool byKeyboard =
        tabbed && (onlyWhenTabbed ? focusMovedByTabKey() : !focusFellFromLeavingWidget());
    const bool back =
        reason == Qt::ActiveWindowFocusReason && widget == resting_ && !onlyWhenTabbed;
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
