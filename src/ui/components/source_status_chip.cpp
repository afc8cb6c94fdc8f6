/*
 * Shows a data source as a small card whose dot or spinner sits beside a name and a state line.
 * The constructor builds the children empty and then goes through setValues, which is also the
 * path for later changes, so the texts, colour and visibility are decided in one place. Painting
 * covers only the card behind the children, which draw themselves.
 */
#include "ui/components/source_status_chip.h"

#include "ui/components/activity_spinner.h"
#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/text_line.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QRadialGradient>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace voltaro {

QString sourceStatusText(bool available, bool isLoading, const QString& whenUnavailable) {
    // Loading wins over availability, so a source being fetched again reads as fetching whether or
    // not it was available before.
    if (isLoading) {
        return QStringLiteral("Fetching...");
    }
    return available ? QStringLiteral("Active") : whenUnavailable;
}

// An 8-point dot with a soft glow of its own colour; the glow needs a little room around it.
class SourceStatusChip::Dot final : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) {
        setFixedSize(12, 12);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setColour(const QColor& colour) {
        colour_ = colour;
        update();
    }
    const QColor& colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF centre = QRectF(rect()).center();
        QRadialGradient glow(centre, 6);
        // The stop at 0.55 lies 3.3 from the centre, hidden under the solid dot of radius 4. Only
        // the outer ring from 4 to 6 shows the glow, fading from about 0.22 opacity to none at the
        // widget's edge.
        glow.setColorAt(0.55, withOpacity(colour_, 0.3));
        glow.setColorAt(1, withOpacity(colour_, 0));
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(centre, 6, 6);
        painter.setBrush(colour_);
        painter.drawEllipse(centre, 4, 4);
    }

private:
    QColor colour_;
};

SourceStatusChip::SourceStatusChip(const QString& label, bool available, bool isLoading,
                                   const QString& whenUnavailable, QWidget* parent)
    : QWidget(parent), available_(available), isLoading_(isLoading) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    // The dot's glow takes 2 of the 10 points of leading padding.
    layout->setContentsMargins(8, 8, 10, 8);
    layout->setSpacing(6);
    auto* indicator = new QWidget(this);
    indicator->setFixedSize(12, 12);
    auto* stack = new QStackedLayout(indicator);
    // Both indicators share the same 12 by 12 place. StackAll leaves their visibility to
    // setValues, where the default mode would show just the current one.
    stack->setStackingMode(QStackedLayout::StackAll);
    dot_ = new Dot(indicator);
    spinner_ = new ActivitySpinner(10, Palette::textSecondary(), indicator);
    stack->addWidget(dot_);
    stack->addWidget(spinner_);
    layout->addWidget(indicator, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    label_ = new TextLine({}, systemFont(11, QFont::Bold, FontDesign::display),
                          Palette::textPrimary(), Qt::ElideNone, this);
    state_ = new TextLine({}, systemFont(9, QFont::Medium, FontDesign::display),
                          Palette::textSecondary(), Qt::ElideNone, this);
    column->addWidget(label_);
    column->addWidget(state_);
    layout->addLayout(column);
    // Must come last, since it uses the dot, the spinner and both text lines.
    setValues(label, available, isLoading, whenUnavailable);
}

void SourceStatusChip::setValues(const QString& label, bool available, bool isLoading,
                                 const QString& whenUnavailable) {
    available_ = available;
    isLoading_ = isLoading;
    label_->setText(label);
    state_->setText(sourceStatusText(available, isLoading, whenUnavailable));
    // Set even while the dot is hidden, so it has the right colour whenever it comes back.
    dot_->setColour(available ? Palette::green() : Palette::coral());
    dot_->setVisible(!isLoading);
    spinner_->setVisible(isLoading);
    // The size policy is fixed, so the chip follows its size hint; the parent layout has to be
    // told that new texts may have changed it.
    updateGeometry();
}

QString SourceStatusChip::stateText() const {
    return state_->text();
}

QColor SourceStatusChip::dotColour() const {
    // The dot keeps a colour while it is hidden, so the loading flag decides here, not the dot.
    return isLoading_ ? QColor() : dot_->colour();
}

void SourceStatusChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::surfaceElevated());
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Palette::border(), 0.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    // Moving the rectangle in by half the 0.5 pen width keeps the whole stroke inside the widget
    // instead of losing its outer half.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 10, 10);
}

} // namespace voltaro
