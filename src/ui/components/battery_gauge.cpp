/*
 * Paints a battery level as a ring with text and animates the ring while the battery charges. The
 * free functions turn a level and power state into fill, colour and label; paintEvent combines
 * them with the values last stored by the constructor or setValues. Two animations share
 * pulseOpacity_: a looping pulse during charging and a short settling run once charging ends.
 * Neither starts before the first show, after which changes of the charging state switch between
 * them.
 */
#include "ui/components/battery_gauge.h"

#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/power_text.h"
#include "ui/components/system_symbol.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>

#include <cmath>

namespace voltaro {
namespace {

constexpr int kSpacing = 6;

QFont percentFont() {
    return systemFont(22, QFont::ExtraBold);
}
QFont labelFont() {
    return systemFont(10, QFont::DemiBold, FontDesign::display);
}

} // namespace

double batteryGaugeFillFraction(double levelPercent) {
    const double fraction = levelPercent / 100;
    // The negated test also catches NaN, which fails every ordered comparison and would otherwise
    // slip past the upper bound as well. A level of 150 gives 1.5 and is cut to 1.
    if (!(fraction > 0)) {
        return 0;
    }
    return fraction > 1 ? 1 : fraction;
}

QColor batteryGaugeLevelColour(double levelPercent, bool isCharging) {
    // Both limits are exclusive: when not charging, exactly 50 is amber and exactly 20 is coral.
    if (isCharging || levelPercent > 50) {
        return Palette::green();
    }
    if (levelPercent > 20) {
        return Palette::amber();
    }
    return Palette::coral();
}

QString batteryGaugeSourceLabel(bool isCharging, bool externalPower) {
    // Charging is tested first, so it wins whatever externalPower says.
    if (isCharging) {
        return QStringLiteral("Charging");
    }
    return externalPower ? QStringLiteral("AC Power") : QStringLiteral("On Battery");
}

BatteryGauge::BatteryGauge(double levelPercent, bool isCharging, bool externalPower,
                           QWidget* parent)
    : QWidget(parent), levelPercent_(levelPercent), isCharging_(isCharging),
      externalPower_(externalPower), pulse_(new QSequentialAnimationGroup(this)),
      settle_(new QVariantAnimation(this)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    const auto makeLeg = [this](double from, double to) {
        auto* leg = new QVariantAnimation(this);
        leg->setStartValue(from);
        leg->setEndValue(to);
        leg->setDuration(pulseHalfPeriodMs);
        leg->setEasingCurve(QEasingCurve::InOutSine);
        connect(leg, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& value) { setPulseOpacity(value.toDouble()); });
        return leg;
    };
    pulse_->addAnimation(makeLeg(1.0, pulseLowOpacity));
    pulse_->addAnimation(makeLeg(pulseLowOpacity, 1.0));
    // A count of -1 loops until stop() is called; one full breath is two legs of 1500 ms, so 3
    // seconds.
    pulse_->setLoopCount(-1);
    settle_->setDuration(250);
    settle_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(settle_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setPulseOpacity(value.toDouble()); });
}

QSize BatteryGauge::sizeHint() const {
    const QFontMetricsF label(labelFont());
    // The width is measured on a fixed label, so the size hint stays the same when the power
    // source changes.
    const double labelWidth = label.horizontalAdvance(QStringLiteral("On Battery"));
    const int width = std::max(ringSide, static_cast<int>(std::ceil(labelWidth)));
    return {width, ringSide + kSpacing + static_cast<int>(std::ceil(label.height()))};
}

bool BatteryGauge::isPulsing() const {
    return pulse_->state() == QAbstractAnimation::Running;
}

void BatteryGauge::setPulseOpacity(double opacity) {
    pulseOpacity_ = opacity;
    update();
}

void BatteryGauge::startPulse() {
    // Both animations write pulseOpacity_, so the settling one must end before the pulse runs.
    settle_->stop();
    // The breathing starts from wherever the arc is, like an animation to 0.55 that repeats.
    pulse_->stop();
    pulse_->start();
}

void BatteryGauge::stopPulse() {
    pulse_->stop();
    settle_->stop();
    // Starting from the current opacity avoids a jump: stopped at 0.7, the value runs from 0.7 to
    // 1 in 250 ms.
    settle_->setStartValue(pulseOpacity_);
    settle_->setEndValue(1.0);
    settle_->start();
}

void BatteryGauge::setValues(double levelPercent, bool isCharging, bool externalPower) {
    // Compared before isCharging_ is overwritten below. Until the first show the new state is just
    // stored, and showEvent starts the pulse from it; repeated calls with the same state leave a
    // running pulse undisturbed.
    const bool chargingChanged = isCharging != isCharging_;
    levelPercent_ = levelPercent;
    isCharging_ = isCharging;
    externalPower_ = externalPower;
    if (chargingChanged && shownOnce_) {
        if (isCharging_) {
            startPulse();
        } else {
            stopPulse();
        }
    }
    update();
}

void BatteryGauge::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Later shows leave the animations as they are, so showing the widget again does not restart
    // the breath.
    if (!shownOnce_) {
        shownOnce_ = true;
        if (isCharging_) {
            startPulse();
        }
    }
}

void BatteryGauge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double left = (width() - ringSide) / 2.0;
    const QRectF ring(left, 0, ringSide, ringSide);
    // The stroke is centred on the circle's path, so the path sits half a line inside.
    const QRectF path = ring.adjusted(ringWidth / 2, ringWidth / 2, -ringWidth / 2, -ringWidth / 2);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(withOpacity(Palette::primary100(), 0.45), ringWidth, Qt::SolidLine,
                        Qt::FlatCap, Qt::MiterJoin));
    painter.drawEllipse(path);

    const double fraction = batteryGaugeFillFraction(levelPercent_);
    if (fraction > 0) {
        QColor colour = batteryGaugeLevelColour(levelPercent_, isCharging_);
        colour = withOpacity(colour, isCharging_ ? pulseOpacity_ : 1.0);
        painter.setPen(QPen(colour, ringWidth, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin));
        // From the top, clockwise; Qt angles are sixteenths of a degree, counter-clockwise.
        const int span = -static_cast<int>(std::lround(fraction * 360 * 16));
        // At 25 percent the span is -1440, a quarter turn from twelve to three o'clock.
        painter.drawArc(path, 90 * 16, span);
    }

    const QString percent = QString::fromStdString(formatLevelPercent(levelPercent_));
    const QFont font = percentFont();
    const QFontMetricsF metrics(font);
    const double textHeight = metrics.height();
    const double boltBox = isCharging_ ? SystemSymbol::boxSide(9) : 0;
    // Bolt and figure are centred as one stack: with a text height of 28 and a bolt box of 12, it
    // starts at 42 - 20 = 22 and the text at 34. Without a bolt the box is 0 and the figure alone
    // is centred.
    const double top = ring.center().y() - (textHeight + boltBox) / 2;
    if (isCharging_) {
        SystemSymbol::paint(painter, QStringLiteral("bolt.fill"),
                            QRectF(ring.center().x() - boltBox / 2, top, boltBox, boltBox),
                            Palette::accent500());
    }
    painter.setFont(font);
    painter.setPen(Palette::textPrimary());
    // Inside the ring's hole; a very long figure is elided rather than drawn over the ring.
    const double inner = ringSide - 2 * ringWidth - 4;
    const QRectF textBox(ring.center().x() - inner / 2, top + boltBox, inner, textHeight);
    painter.drawText(textBox, Qt::AlignCenter | Qt::TextSingleLine,
                     metrics.elidedText(percent, Qt::ElideRight, inner));

    painter.setFont(labelFont());
    painter.setPen(Palette::textSecondary());
    const QRectF labelBox(0, ringSide + kSpacing, width(), height() - ringSide - kSpacing);
    painter.drawText(labelBox, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                     batteryGaugeSourceLabel(isCharging_, externalPower_));
}

} // namespace voltaro
