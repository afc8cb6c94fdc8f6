#include "ui/rows/process_terminate_button.h"

#include "ui/components/activity_spinner.h"
#include "ui/components/bounded_cache.h"
#include "ui/components/device_scale.h"
#include "ui/components/focus_ring.h"
#include "ui/components/palette.h"
#include "ui/components/system_symbol.h"
#include "ui/components/text_line.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStringList>

namespace voltaro {

ProcessTerminateButton::ProcessTerminateButton(const QString& processName, bool isBusy,
                                               std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), action_(std::move(action)), busy_(isBusy),
      spinner_(new ActivitySpinner(10, SystemColors::red(), this)) {
    setFixedSize(side, side);
    // Reached by Tab (the window's focus ring shows it); a click leaves the focus where it is.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    // Motion without a pressed button arms the button (see the class comment).
    setMouseTracking(true);
    spinner_->move((side - spinner_->width()) / 2, (side - spinner_->height()) / 2);
    spinner_->setVisible(busy_);
    setProcessName(processName);
    connect(this, &QAbstractButton::clicked, this, [this] {
        // A key acts only on a button the user moved the focus to (see the class comment).
        if (!busy_ && action_ && (keyArmed_ || pointerPress_ || !hasFocus())) {
            action_();
        }
        pointerPress_ = false;
    });
    watchFocusChanges();
    showRingOnlyWhenTabbedTo(this);
}

QSize ProcessTerminateButton::sizeHint() const {
    return {side, side};
}

void ProcessTerminateButton::setProcessName(const QString& processName) {
    if (processName == processName_ && !toolTip().isEmpty()) {
        return;
    }
    processName_ = processName;
    updateHelp();
}

void ProcessTerminateButton::setProcessCount(int count) {
    if (count == processCount_) {
        return;
    }
    processCount_ = count;
    updateHelp();
}

void ProcessTerminateButton::setDistinction(const QString& distinction) {
    if (distinction == distinction_) {
        return;
    }
    distinction_ = distinction;
    updateHelp();
}

QString ProcessTerminateButton::helpText(const QString& processName, int processCount,
                                         const QString& distinction) {
    QStringList details;
    if (!distinction.isEmpty()) {
        details << distinction;
    }
    if (processCount > 1) {
        details << QStringLiteral("%1 processes").arg(processCount);
    }
    QString help = QStringLiteral("Terminate ") + processName;
    if (!details.isEmpty()) {
        help += QStringLiteral(" (") + details.join(QStringLiteral(", ")) + QStringLiteral(")");
    }
    return help;
}

void ProcessTerminateButton::updateHelp() {
    const QString help = helpText(processName_, processCount_, distinction_);
    setToolTip(plainToolTip(help));
    setAccessibleName(help);
}

void ProcessTerminateButton::setIdentity(const std::string& identity) {
    if (identity == identity_) {
        return;
    }
    const bool first = identity_.empty();
    identity_ = identity;
    if (first) {
        return;
    }
    disarm();
    // The focus stays in the row but leaves the ×: a ring there would say a key ends this row.
    if (hasFocus() && parentWidget() != nullptr) {
        parentWidget()->setFocus(Qt::OtherFocusReason);
    }
}

void ProcessTerminateButton::disarm() {
    armed_ = false;
    keyArmed_ = false;
    pointerPress_ = false;
    // A key or a press held down while the row changed ends nothing when let go.
    if (isDown()) {
        setDown(false);
    }
    update();
}

void ProcessTerminateButton::setAction(std::function<void()> action) {
    action_ = std::move(action);
}

void ProcessTerminateButton::setBusy(bool busy) {
    if (busy == busy_) {
        return;
    }
    busy_ = busy;
    // Like a disabled button, a busy one takes no press; it still follows the pointer so
    // that it can show its red look and hand back the cursor.
    setDown(false);
    spinner_->setVisible(busy_);
    update();
}

bool ProcessTerminateButton::hitButton(const QPoint& position) const {
    return !busy_ && QAbstractButton::hitButton(position);
}

void ProcessTerminateButton::setHovered(bool hovering) {
    hovered_ = hovering;
    updateCursor(hovering);
    update();
}

void ProcessTerminateButton::updateCursor(bool isHovering) {
    if (!busy_ && isHovering) {
        if (!pushedCursor_) {
            setCursor(Qt::PointingHandCursor);
            pushedCursor_ = true;
        }
        return;
    }
    popCursor();
}

void ProcessTerminateButton::popCursor() {
    if (pushedCursor_) {
        unsetCursor();
        pushedCursor_ = false;
    }
}

void ProcessTerminateButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    setHovered(true);
}

void ProcessTerminateButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    armed_ = false;
    setHovered(false);
}

void ProcessTerminateButton::hideEvent(QHideEvent* event) {
    // Its window closed, or its row went: whatever is under the pointer or holds the focus when
    // it shows again was not chosen now.
    armed_ = false;
    keyArmed_ = false;
    popCursor();
    QAbstractButton::hideEvent(event);
}

bool ProcessTerminateButton::event(QEvent* event) {
    if (event->type() == QEvent::WindowDeactivate) {
        // Another window took the user's attention; back here, they aim again.
        disarm();
    }
    return QAbstractButton::event(event);
}

void ProcessTerminateButton::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() == Qt::NoButton) {
        armed_ = true;
        // A button that slid under a still pointer heard no enter event: now that a press
        // would count, it looks it.
        if (!hovered_ && rect().contains(event->position().toPoint())) {
            setHovered(true);
        }
    }
    QAbstractButton::mouseMoveEvent(event);
}

void ProcessTerminateButton::mousePressEvent(QMouseEvent* event) {
    if (!armed_) {
        // Taken, so that the row under the button does not treat it as its own press.
        swallowingPress_ = true;
        event->accept();
        return;
    }
    pointerPress_ = true;
    QAbstractButton::mousePressEvent(event);
}

void ProcessTerminateButton::focusInEvent(QFocusEvent* event) {
    // Only a Tab the user pressed: not the focus handed on from a row hidden or a control
    // disabled, nor the focus given back with the window.
    const Qt::FocusReason reason = event->reason();
    keyArmed_ =
        (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && focusMovedByTabKey();
    QAbstractButton::focusInEvent(event);
    update();
}

void ProcessTerminateButton::focusOutEvent(QFocusEvent* event) {
    keyArmed_ = false;
    QAbstractButton::focusOutEvent(event);
    update();
}

void ProcessTerminateButton::mouseReleaseEvent(QMouseEvent* event) {
    if (swallowingPress_) {
        swallowingPress_ = false;
        event->accept();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
    pointerPress_ = false;
}

namespace {

void paintFace(QPainter& painter, const QColor& fill, const QColor& mark, bool busy) {
    const int side = ProcessTerminateButton::side;
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(0, 0, side, side);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(circle);
    if (!busy) {
        const double box = SystemSymbol::boxSide(10) * 0.8;
        SystemSymbol::paint(
            painter, QStringLiteral("xmark"),
            QRectF(circle.center().x() - box / 2, circle.center().y() - box / 2, box, box), mark);
    }
}

// The face of one look at one device scale. Every row has the button and repaints it with its
// figures; an antialiased circle is rasterised in enough pieces that Qt spreads each one over
// its thread pool, while a copy of kept pixels is a plain blend.
QImage drawnFace(const QColor& fill, const QColor& mark, bool busy, int scale) {
    // A handful of looks (plain, hovered, busy) at one or two scales.
    static BoundedCache<QImage> kept(8);
    const std::string key = QStringLiteral("%1 %2 %3 %4")
                                .arg(static_cast<quint64>(fill.rgba64()))
                                .arg(static_cast<quint64>(mark.rgba64()))
                                .arg(busy ? 1 : 0)
                                .arg(scale)
                                .toStdString();
    if (auto image = kept.find(key)) {
        return *image;
    }
    const int side = ProcessTerminateButton::side;
    QImage image = drawnAtScale(QSize(side, side), scale,
                                [&](QPainter& painter) { paintFace(painter, fill, mark, busy); });
    kept.store(key, image);
    return image;
}

} // namespace

void ProcessTerminateButton::paintEvent(QPaintEvent*) {
    // Live under the pointer, and where a key would end the row.
    const bool live = hovered_ || (keyArmed_ && hasFocus());
    const QColor fill =
        live ? withOpacity(SystemColors::red(), 0.12) : withOpacity(Palette::textTertiary(), 0.08);
    const QColor mark = live ? SystemColors::red() : Palette::textTertiary();
    QPainter painter(this);
    if (const auto scale = wholePixelScale(painter)) {
        painter.drawImage(QPointF(0, 0), drawnFace(fill, mark, busy_, *scale));
    } else {
        paintFace(painter, fill, mark, busy_);
    }
}

} // namespace voltaro
