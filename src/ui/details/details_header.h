#pragma once

#include "detailswindow/details_enumerations.h"

#include <QAbstractButton>
#include <QWidget>

#include <array>
#include <functional>

class QVariantAnimation;

namespace voltaro {

class PeriodButton;

// The four period buttons on one rounded track; the selected one tinted with the accent. Each
// button is a stop of Tab (the arrow keys move between them), chosen with Space or Return.
class PeriodSelector final : public QWidget {
    Q_OBJECT

public:
    explicit PeriodSelector(QWidget* parent = nullptr);

    void setPeriod(TimePeriod period);
    TimePeriod period() const { return period_; }
    // Called when the user picks a period other than the selected one.
    void setOnPeriodChosen(std::function<void(TimePeriod)> onChosen);
    // What a press on a period's button does.
    void choose(TimePeriod period);
    QRect buttonRect(TimePeriod period) const;
    // The button that takes the keyboard focus for a period.
    QAbstractButton* button(TimePeriod period) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::array<QRectF, 4> buttonRects() const;
    void placeButtons();

    TimePeriod period_ = TimePeriod::hour1;
    std::function<void(TimePeriod)> onChosen_;
    std::array<PeriodButton*, 4> buttons_{};
};

// One period of the selector as the keyboard sees it: the selector draws it and takes the
// pointer's presses; the button holds the focus, moves it with the arrow keys and is pressed
// with Space or Return.
class PeriodButton final : public QAbstractButton {
    Q_OBJECT

public:
    PeriodButton(const QString& label, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// The round settings button: the gear in a 32-point circle that takes the accent and shrinks a
// little while pressed.
class SettingsIconButton final : public QAbstractButton {
    Q_OBJECT

public:
    explicit SettingsIconButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // How far the pressed look has come (0 released, 1 pressed).
    double pressProgress() const { return progress_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void animateTo(double target);

    double progress_ = 0;
    QVariantAnimation* animation_;
};

// The header row: the application's name and subtitle, the period selector, the settings button.
class DetailsHeader final : public QWidget {
    Q_OBJECT

public:
    explicit DetailsHeader(QWidget* parent = nullptr);
    PeriodSelector* periodSelector() const { return selector_; }
    SettingsIconButton* settingsButton() const { return settings_; }

private:
    PeriodSelector* selector_;
    SettingsIconButton* settings_;
};

} // namespace voltaro
