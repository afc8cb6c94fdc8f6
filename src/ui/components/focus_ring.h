#pragma once

#include <QPointer>
#include <QWidget>

namespace voltaro {

// How the change of the keyboard focus under way came about, for the widget that gains it (valid
// while that widget hears of it). Qt hands the focus on with the Tab reason when the focused
// widget is hidden or disabled, or when code asks for the next widget; only a Tab the user
// pressed moved it. Watching starts with the first call of any of these. Main thread.
void watchFocusChanges();
// The focus left a widget that was being hidden or disabled.
bool focusFellFromLeavingWidget();
// A Tab (or Backtab) key the user pressed moved the focus on from the widget that had it.
bool focusMovedByTabKey();
// For a widget that takes keys only when the user moved the focus to it with Tab: the ring shows
// around it only then, and does not come back to it with its window.
void showRingOnlyWhenTabbedTo(QWidget* widget);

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
