#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QSequentialAnimationGroup;
class QVariantAnimation;

namespace voltaro {

// The ring's fill, held to 0...1; a level that is not a number fills nothing.
double batteryGaugeFillFraction(double levelPercent);
// Green while charging or above 50 %, amber above 20 %, coral otherwise.
QColor batteryGaugeLevelColour(double levelPercent, bool isCharging);
// "Charging", "AC Power" or "On Battery".
QString batteryGaugeSourceLabel(bool isCharging, bool externalPower);

// The battery level as a coloured ring with the percentage in its centre, a bolt while
// charging (when the ring breathes between full and 0.55 opacity), and the power source below.
class BatteryGauge final : public QWidget {
    Q_OBJECT

public:
    static constexpr int ringSide = 84;
    static constexpr double ringWidth = 8;
    static constexpr double pulseLowOpacity = 0.55;
    static constexpr int pulseHalfPeriodMs = 1500;

    BatteryGauge(double levelPercent, bool isCharging, bool externalPower,
                 QWidget* parent = nullptr);

    void setValues(double levelPercent, bool isCharging, bool externalPower);
    double levelPercent() const { return levelPercent_; }
    bool isCharging() const { return isCharging_; }
    double pulseOpacity() const { return pulseOpacity_; }
    bool isPulsing() const;
    // For painting the gauge at a given pulse (and for tests).
    void setPulseOpacity(double opacity);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void startPulse();
    void stopPulse();

    double levelPercent_;
    bool isCharging_;
    bool externalPower_;
    double pulseOpacity_ = 1.0;
    bool shownOnce_ = false;
    QSequentialAnimationGroup* pulse_;
    QVariantAnimation* settle_;
};

} // namespace voltaro
