#pragma once

#include <QAbstractButton>
#include <QString>

#include <functional>
#include <string>

namespace voltaro {

class ActivitySpinner;

// The small round button with a cross that asks for a process to be terminated. A press runs
// the owner's action at once (no confirmation); while the owner reports a request in flight it
// shows a spinner and ignores presses. Over an idle button the pointer is a pointing hand.
// It acts only where the user moved to it. A pointer press counts only once the pointer has
// moved over the button: a button whose row slid or appeared under a still pointer is not the
// one the user aimed at. A key (Return, Space) counts only when the user moved the focus to it
// with Tab or Backtab: focus that arrives any other way (a row hidden or replaced, a control
// disabled, the window shown or activated again) arms nothing and shows no live face. Either
// arming holds for the row the button showed when it was armed, and ends when its window is
// hidden or loses the user to another window.
class ProcessTerminateButton final : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int side = 22;

    ProcessTerminateButton(const QString& processName, bool isBusy, std::function<void()> action,
                           QWidget* parent = nullptr);

    void setProcessName(const QString& processName);
    // How many processes a press ends; the help text counts them when more than one.
    void setProcessCount(int count);
    // What sets the row apart from another of its name ("/opt/b"); empty for none.
    void setDistinction(const QString& distinction);
    // "Terminate <name>", with what sets it apart and "<n> processes" for more than one in
    // parentheses after it: "Terminate napper (/opt/b, 3 processes)".
    static QString helpText(const QString& processName, int processCount,
                            const QString& distinction = {});
    // What the row shows now (see shownProcessesIdentity); a change disarms the button.
    void setIdentity(const std::string& identity);
    const std::string& identity() const { return identity_; }
    void setBusy(bool busy);
    void setAction(std::function<void()> action);
    bool isBusy() const { return busy_; }
    bool isHovered() const { return hovered_; }
    // Whether the pointer has moved over the button since it last came under it.
    bool isArmed() const { return armed_; }
    // Whether a key would press it: the user's Tab brought the focus here.
    bool isKeyArmed() const { return keyArmed_ && hasFocus(); }
    // Whether this button has set the pointing-hand cursor and not taken it back yet.
    bool hasPushedCursor() const { return pushedCursor_; }
    // The hover handling, also reached by enter and leave events.
    void setHovered(bool hovering);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    void updateCursor(bool isHovering);
    void popCursor();

    void updateHelp();
    void disarm();

    std::function<void()> action_;
    std::string identity_;
    QString processName_;
    int processCount_ = 1;
    QString distinction_;
    bool busy_;
    bool hovered_ = false;
    bool pushedCursor_ = false;
    bool armed_ = false;
    bool swallowingPress_ = false;
    bool keyArmed_ = false;
    // The click under way comes from an armed pointer press.
    bool pointerPress_ = false;
    ActivitySpinner* spinner_;
};

} // namespace voltaro
