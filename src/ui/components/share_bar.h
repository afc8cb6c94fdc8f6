#pragma once

#include <QColor>
#include <QWidget>

namespace voltaro {

// `value` / `maximum` capped at 1 when `maximum` > 0, else 0. There is no lower clamp: a
// negative value gives a negative fraction (drawn as the stub).
double shareFraction(double value, double maximum);
// The energy share: like shareFraction, with a negative or missing (NaN) energy counted as 0.
double energyShareFraction(double totalWh, double maximumWh);
// Width of a bar's fill: width × fraction, at least `minimum` (also for a NaN fraction).
double shareBarFillWidth(double width, double fraction, double minimum);

// A thin bar: a capsule track across the full width and a capsule fill from the leading edge.
class ShareBar final : public QWidget {
    Q_OBJECT

public:
    // `thickness` is the bar's height and the smallest fill.
    ShareBar(QColor fillColour, double thickness, QWidget* parent = nullptr);

    void setFraction(double fraction);
    double fraction() const { return fraction_; }
    const QColor& fillColour() const { return fillColour_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fillColour_;
    double thickness_;
    double fraction_ = 0;
};

} // namespace voltaro
