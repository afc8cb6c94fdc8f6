/*
 * Builds the top row of the details window: two title lines, a period selector and a round
 * settings button. The selector paints all its labels itself and lays unpainted child buttons over
 * them, which supply keyboard focus, clicks from the keyboard and accessible names. Mouse presses
 * reach the selector directly, and both routes end in choose(), which updates the selection and
 * then calls the registered callback. Painting, hit testing, button placement and the size hint
 * all take their geometry from buttonRects(), so they stay in step. The settings button animates a
 * single progress value that its painting turns into scale and colour.
 */
#include "ui/details/details_header.h"

#include "runtime/app_configuration.h"
#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/system_symbol.h"
#include "ui/components/text_line.h"

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace voltaro {
namespace {

constexpr double kTrackPadding = 2;
constexpr double kButtonPaddingX = 12;
constexpr double kButtonPaddingY = 6;

// Shared by buttonRects(), which measures the labels, and paintEvent(), which draws them. With
// different fonts the text would no longer fit its rectangle.
QFont periodFont() {
    return systemFont(11, QFont::Bold, FontDesign::display);
}

} // namespace

// The label is never painted by the button; it serves as its text and accessible name.
PeriodButton::PeriodButton(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setText(label);
    setAccessibleName(label);
    // Reached by Tab and the arrows; a click goes to the selector and leaves the focus alone.
    setFocusPolicy(Qt::TabFocus);
    // Mouse events pass through to the selector below, whose mousePressEvent does the hit testing.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

void PeriodButton::paintEvent(QPaintEvent*) {
    // The selector draws the buttons; the window's focus ring shows which one has the focus.
}

// An arrow moves the focus and leaves the selected period as it is. Choosing takes a click, which
// Space triggers through the base class.
void PeriodButton::keyPressEvent(QKeyEvent* event) {
    const bool back = event->key() == Qt::Key_Left || event->key() == Qt::Key_Up;
    const bool forth = event->key() == Qt::Key_Right || event->key() == Qt::Key_Down;
    if ((!back && !forth) || event->modifiers() != Qt::NoModifier) {
        QAbstractButton::keyPressEvent(event);
        return;
    }
    // The children come in the order the selector created them, which is the order of the periods,
    // so one index up or down is the neighbour on screen. Creating the buttons in another order
    // would break this.
    const auto siblings = parentWidget()->findChildren<PeriodButton*>(Qt::FindDirectChildrenOnly);
    const auto at = siblings.indexOf(this);
    const auto next = at + (back ? -1 : 1);
    // At either end the focus stays, as in a group of radio buttons.
    if (at >= 0 && next >= 0 && next < siblings.size()) {
        // A Tab reason marks the move as made from the keyboard, not by a mouse click.
        siblings[next]->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    }
    // Accepted at either end too, so that an arrow with nowhere to go does not travel on to the
    // parent widget.
    event->accept();
}

PeriodSelector::PeriodSelector(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        const TimePeriod period = allTimePeriods()[i];
        // The text is read up to its terminating null, so the raw values of the periods must be
        // null-terminated. The selector is the parent and deletes the buttons.
        buttons_[i] = new PeriodButton(QString::fromUtf8(rawValue(period).data()), this);
        // The period is captured by value because the loop variable is gone by the time a click
        // arrives.
        connect(buttons_[i], &QAbstractButton::clicked, this, [this, period] { choose(period); });
    }
    placeButtons();
}

// Gives null for a period that is not in the list, so callers must check.
QAbstractButton* PeriodSelector::button(TimePeriod period) const {
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        if (allTimePeriods()[i] == period) {
            return buttons_[i];
        }
    }
    return nullptr;
}

// The rectangles depend on the font and the labels, not on the size of the widget, so extra width
// is left empty at the right.
void PeriodSelector::placeButtons() {
    const auto rects = buttonRects();
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        buttons_[i]->setGeometry(rects[i].toAlignedRect());
    }
}

void PeriodSelector::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeButtons();
}

// Sets the selection without calling the callback, so code that mirrors a period chosen elsewhere
// cannot set off a loop.
void PeriodSelector::setPeriod(TimePeriod period) {
    if (period_ != period) {
        period_ = period;
        update();
    }
}

// Holds one callback: a second call replaces the first, and an empty function turns the
// notification off.
void PeriodSelector::setOnPeriodChosen(std::function<void(TimePeriod)> onChosen) {
    onChosen_ = std::move(onChosen);
}

// Choosing the current period again does nothing. The selection is stored before the callback
// runs, so a callback that reads it back sees the new period.
void PeriodSelector::choose(TimePeriod period) {
    if (period == period_) {
        return;
    }
    setPeriod(period);
    if (onChosen_) {
        onChosen_(period);
    }
}

// Lays the buttons side by side without gaps. Widths are rounded up so that each starts on a whole
// pixel: a label 20.3 wide takes 20.3 + 24 = 44.3, so 45, and the next button starts at 2 + 45 =
// 47.
std::array<QRectF, 4> PeriodSelector::buttonRects() const {
    std::array<QRectF, 4> rects{};
    const QFontMetricsF metrics(periodFont());
    double x = kTrackPadding;
    const double h = metrics.height() + 2 * kButtonPaddingY;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const double w =
            metrics.horizontalAdvance(QString::fromUtf8(rawValue(allTimePeriods()[i]).data())) +
            2 * kButtonPaddingX;
        rects[i] = QRectF(x, kTrackPadding, std::ceil(w), std::ceil(h));
        x += std::ceil(w);
    }
    return rects;
}

// Gives an empty rectangle for a period that is not in the list.
QRect PeriodSelector::buttonRect(TimePeriod period) const {
    const auto rects = buttonRects();
    for (std::size_t i = 0; i < rects.size(); ++i) {
        if (allTimePeriods()[i] == period) {
            return rects[i].toAlignedRect();
        }
    }
    return {};
}

// The last rectangle alone is enough: it lies furthest right, and all of them share one height.
QSize PeriodSelector::sizeHint() const {
    const auto rects = buttonRects();
    return QSize(static_cast<int>(std::ceil(rects.back().right() + kTrackPadding)),
                 static_cast<int>(std::ceil(rects.back().bottom() + kTrackPadding)));
}

void PeriodSelector::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset is half the pen's width of 0.5, which keeps the whole outline inside the widget
    // instead of cutting it at the edge.
    const QRectF track = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    painter.setBrush(Palette::surfaceElevated());
    painter.setPen(QPen(Palette::border(), 0.5));
    painter.drawRoundedRect(track, 8, 8);
    painter.setFont(periodFont());
    const auto rects = buttonRects();
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const TimePeriod period = allTimePeriods()[i];
        const bool selected = period == period_;
        // The highlight goes down before the label, or it would tint the text. It also switches
        // the pen off, which is why the pen is set again for each label.
        if (selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withOpacity(Palette::primary600(), 0.15));
            painter.drawRoundedRect(rects[i], 6, 6);
        }
        painter.setPen(selected ? Palette::textPrimary() : Palette::textSecondary());
        painter.drawText(rects[i], Qt::AlignCenter, QString::fromUtf8(rawValue(period).data()));
    }
}

void PeriodSelector::mousePressEvent(QMouseEvent* event) {
    const auto rects = buttonRects();
    for (std::size_t i = 0; i < rects.size(); ++i) {
        // Neighbours share an edge and contains() counts edges as inside, so a press exactly on a
        // border goes to the left one.
        if (rects[i].contains(event->position())) {
            choose(allTimePeriods()[i]);
            return;
        }
    }
    // A press on the padding around the buttons hits none of them and gets the default handling.
    QWidget::mousePressEvent(event);
}

SettingsIconButton::SettingsIconButton(QWidget* parent)
    : QAbstractButton(parent), animation_(new QVariantAnimation(this)) {
    setFixedSize(32, 32);
    setToolTip(QStringLiteral("Open Settings"));
    setCursor(Qt::PointingHandCursor);
    animation_->setDuration(120);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    // Each animation step stores the progress, 0 at rest and 1 when pressed, and asks for a
    // repaint.
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress_ = value.toDouble();
        update();
    });
    connect(this, &QAbstractButton::pressed, this, [this] { animateTo(1); });
    connect(this, &QAbstractButton::released, this, [this] { animateTo(0); });
}

QSize SettingsIconButton::sizeHint() const {
    return QSize(32, 32);
}

// Starts from the progress reached so far, not from the opposite end. A release at 0.4 runs from
// 0.4 back to 0 without a jump, still over the full 120 ms.
void SettingsIconButton::animateTo(double target) {
    animation_->stop();
    animation_->setStartValue(progress_);
    animation_->setEndValue(target);
    animation_->start();
}

void SettingsIconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double p = progress_;
    const double scale = 1.0 - 0.04 * p;
    // Moving the origin to the centre and back makes the button shrink around its middle. Fully
    // pressed, the scale is 0.96, so 32 pixels become 30.72.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(scale, scale);
    painter.translate(-width() / 2.0, -height() / 2.0);
    // Blends each channel, alpha included, in a straight line: progress 0 gives the first colour
    // and 1 the second.
    const auto mix = [p](const QColor& a, const QColor& b) {
        return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * p),
                                static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * p),
                                static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * p),
                                static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * p));
    };
    const QColor accent = Palette::primary600();
    // Again half the pen's width, here 0.8, so that the ring is not clipped.
    const QRectF circle = QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4);
    painter.setBrush(mix(Palette::surfaceElevated(), withOpacity(accent, 0.22)));
    painter.setPen(QPen(mix(Palette::border(), withOpacity(accent, 0.6)), 0.8));
    painter.drawEllipse(circle);
    // The symbol's box gets 2 extra pixels and is centred. It is drawn under the same transform,
    // so it shrinks along with the circle.
    const double side = SystemSymbol::boxSide(14) + 2;
    SystemSymbol::paint(painter, QStringLiteral("gearshape.fill"),
                        QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                        Palette::textPrimary());
}

DetailsHeader::DetailsHeader(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(0);
    // The name is passed with its length, so it does not depend on a terminating null.
    titles->addWidget(
        new TextLine(QString::fromUtf8(AppConfiguration::appName.data(),
                                       static_cast<qsizetype>(AppConfiguration::appName.size())),
                     systemFont(24, QFont::Bold, FontDesign::display), Palette::textPrimary(),
                     Qt::ElideRight, this));
    titles->addWidget(
        new TextLine(QStringLiteral("System-wide energy analytics and process attribution"),
                     systemFont(12, QFont::Medium, FontDesign::display), Palette::textSecondary(),
                     Qt::ElideRight, this));
    // The stretch of 1 gives the titles all spare width. In a narrow window they are elided at the
    // right, while the selector and the settings button keep their fixed sizes.
    row->addLayout(titles, 1);
    selector_ = new PeriodSelector(this);
    row->addWidget(selector_, 0, Qt::AlignVCenter);
    settings_ = new SettingsIconButton(this);
    row->addWidget(settings_, 0, Qt::AlignVCenter);
}

} // namespace voltaro
