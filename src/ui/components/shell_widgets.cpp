/*
 * Builds margin-free layouts, single-colour labels and a one-pixel divider, and provides a window
 * base that drops its native resources after hiding. The layouts are installed on the owner, which
 * must not have one already.
 */
#include "ui/components/shell_widgets.h"

#include "ui/components/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace voltaro {

QVBoxLayout* stackColumn(QWidget* owner, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QHBoxLayout* stackRow(QWidget* owner, int spacing) {
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent,
                   bool wrap) {
    auto* label = new QLabel(parent);
    // Fixed before the text is set, so markup in it appears as typed and is never guessed to be
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(wrap);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    label->setText(text);
    return label;
}

HorizontalDivider::HorizontalDivider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HorizontalDivider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), SystemColors::separator());
}

void ReleasedWhenHiddenWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Later, not inside the hide: Qt is still working with the window here.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The window may have been shown again before the queued call runs; destroying it then
            // would take away a window in use.
            if (!isVisible()) {
                destroy();
            }
        },
        Qt::QueuedConnection);
}

} // namespace voltaro
