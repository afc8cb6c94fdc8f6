#pragma once

#include <QBasicTimer>
#include <QColor>
#include <QWidget>

namespace voltaro {

// A small indeterminate spinner: eight spokes whose brightness turns around while shown.
class ActivitySpinner final : public QWidget {
    Q_OBJECT

public:
    ActivitySpinner(double side, const QColor& colour, QWidget* parent = nullptr);

    void setColour(const QColor& colour);
    int step() const { return step_; }
    // Draws the spinner into `box` (also used by views that paint it without a widget).
    static void paint(QPainter& painter, const QRectF& box, const QColor& colour, int step);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    double side_;
    QColor colour_;
    QBasicTimer timer_;
    int step_ = 0;
};

} // namespace voltaro
