#pragma once

#include <QPointer>
#include <QWidget>

namespace voltaro {

// Whether the last change of the keyboard focus left a widget that was being hidden: Qt then
// hands the focus to the next widget of the chain as if Tab had been pressed, but the user
// moved nothing. Watching starts with the first call of either function. Main thread.
void watchFocusFalls();
bool focusFellFromHiddenWidget();

// The keyboard's place in a window: a ring in the accent colour around the widget that Tab (or
// Shift+Tab) moved the focus to. Focus that a click gives shows no ring. A child of the window,
// drawn above the rest, never taking clicks or focus. Main thread.
class FocusRing final : public QWidget {
    Q_OBJECT

public:
    explicit FocusRing(QWidget* window);
    ~FocusRing() override;

    // The widget the ring is around; none while hidden.
    QWidget* target() const { return isHidden() ? nullptr : target_.data(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void focusEntered(QWidget* widget, Qt::FocusReason reason);
    void follow(QWidget* target);
    void place();

    QPointer<QWidget> target_;
    // The target while its window is not active: the ring comes back with the window.
    QPointer<QWidget> resting_;
};

} // namespace voltaro
