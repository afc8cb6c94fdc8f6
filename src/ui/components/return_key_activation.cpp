/*
 * Watches key events across the application and turns an unmodified Return or Enter into a click
 * on the focused, enabled, visible button inside one window. Other events pass through untouched.
 */
#include "ui/components/return_key_activation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>

namespace voltaro {

ReturnKeyActivation::ReturnKeyActivation(QWidget* window) : QObject(window), window_(window) {
    // Key events go to the focused widget; the application sees them first.
    qApp->installEventFilter(this);
}

ReturnKeyActivation::~ReturnKeyActivation() {
    qApp->removeEventFilter(this);
}

bool ReturnKeyActivation::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) {
        return false;
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    // The keypad's Enter carries the keypad modifier, so that one is masked out; Ctrl+Return is
    // left alone.
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        return false;
    }
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (button == nullptr || !button->hasFocus() || !button->isEnabled() || !button->isVisible() ||
        !window_->isAncestorOf(button)) {
        return false;
    }
    // A held key clicks once; its repeats are still consumed.
    if (!key->isAutoRepeat()) {
        button->click();
    }
    return true;
}

} // namespace voltaro
