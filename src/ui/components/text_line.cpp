#include "ui/components/text_line.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextDocument>

#include <cmath>

namespace voltaro {

QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) {
        return text;
    }
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

void setToolTipIfChanged(QWidget* widget, const QString& tip) {
    if (widget->toolTip() != tip) {
        widget->setToolTip(tip);
    }
}

TextLine::TextLine(const QString& text, const QFont& font, const QColor& colour,
                   Qt::TextElideMode elideMode, QWidget* parent)
    : QWidget(parent), text_(text), colour_(colour), elideMode_(elideMode) {
    setFont(font);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(elideMode == Qt::ElideNone ? QSizePolicy::Fixed : QSizePolicy::Preferred,
                  QSizePolicy::Fixed);
    hint_ = measuredHint();
}

void TextLine::setText(const QString& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    shownValid_ = false;
    // A new figure of the same width leaves the layout alone.
    if (const QSize hint = measuredHint(); hint != hint_) {
        hint_ = hint;
        updateGeometry();
    }
    update();
}

void TextLine::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        shownValid_ = false;
        hint_ = measuredHint();
        updateGeometry();
    }
}

void TextLine::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

void TextLine::setElider(Elider elider) {
    elider_ = std::move(elider);
    shownValid_ = false;
    update();
}

void TextLine::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

QString TextLine::displayedText() const {
    if (shownValid_ && shownWidth_ == width()) {
        return shown_;
    }
    // Line breaks inside outside text would draw a second line; show them as spaces.
    QString single = text_;
    single.replace(QLatin1Char('\n'), QLatin1Char(' '))
        .replace(QLatin1Char('\r'), QLatin1Char(' '));
    if (elider_) {
        const QFontMetricsF metrics(font());
        if (metrics.horizontalAdvance(single) > width()) {
            single = elider_(single, metrics, width());
        }
    } else if (elideMode_ != Qt::ElideNone) {
        single = QFontMetricsF(font()).elidedText(single, elideMode_, width());
    }
    shown_ = single;
    shownWidth_ = width();
    shownValid_ = true;
    return single;
}

QSize TextLine::measuredHint() const {
    const QFontMetricsF metrics(font());
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))),
            static_cast<int>(std::ceil(metrics.height()))};
}

QSize TextLine::sizeHint() const {
    return hint_;
}

QSize TextLine::minimumSizeHint() const {
    if (elideMode_ == Qt::ElideNone) {
        return sizeHint();
    }
    const QFontMetricsF metrics(font());
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("W…")))),
            static_cast<int>(std::ceil(metrics.height()))};
}

void TextLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(colour_);
    painter.setFont(font());
    painter.drawText(rect(), static_cast<int>(alignment_ | Qt::TextSingleLine), displayedText());
}

} // namespace voltaro
