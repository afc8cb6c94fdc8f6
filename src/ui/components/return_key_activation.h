#pragma once

#include <QObject>

class QWidget;

namespace voltaro {

// Return (or the keypad's Enter) presses the focused button of one window, as Space does:
// keyboard users expect either key to work, and most of our buttons are not push buttons of a
// dialog, which alone take Return by themselves. A child of the window. Main thread.
class ReturnKeyActivation final : public QObject {
    Q_OBJECT

public:
    explicit ReturnKeyActivation(QWidget* window);
    ~ReturnKeyActivation() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window_;
};

} // namespace voltaro
