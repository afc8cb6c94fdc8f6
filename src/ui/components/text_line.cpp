/*
 * Draws one line of plain text and does as little as it can on each repaint. A paint asks
 * displayedText for the text fitted to the present width, shapes it into layout_ only when
 * laidOut_ is false, then places and draws the glyphs. The setters and changeEvent drop just the
 * stage they affect: shownValid_ guards the fitted text, laidOut_ the shaped glyphs, and hint_
 * holds the measured size. Two tooltip helpers stand beside the class.
 */
#include "ui/components/text_line.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QTextDocument>

#include <cmath>

namespace voltaro {

QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) {
        return text;
    }
    // The paragraph tag makes Qt take the tip as rich text, so the escapes turn back into the
    // original characters; the pre style keeps line breaks and runs of spaces.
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
    layout_.setCacheEnabled(true);
}

void TextLine::setText(const QString& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    // laidOut_ is left alone here: displayedText clears it only if the newly fitted text differs.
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
        // The glyphs were shaped in the old font, and displayedText would not notice when the
        // fitted text stays the same, so the layout is dropped here.
        laidOut_ = false;
        hint_ = measuredHint();
        updateGeometry();
    } else if (event->type() == QEvent::LayoutDirectionChange) {
        laidOut_ = false;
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
    // Line breaks inside outside text would draw a second line, and a tab is not a stop in
    // one line of text; show them as spaces.
    QString single = text_;
    for (const QChar separator : {QChar(u'\n'), QChar(u'\r'), QChar(u'\t'),
                                  QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator)}) {
        single.replace(separator, QLatin1Char(' '));
    }
    if (elider_) {
        const QFontMetricsF metrics(font());
        // A custom elider is called only for text that is too wide, and its result is drawn
        // without a further cut by the elide mode.
        if (metrics.horizontalAdvance(single) > width()) {
            single = elider_(single, metrics, width());
        }
    } else if (elideMode_ != Qt::ElideNone) {
        single = QFontMetricsF(font()).elidedText(single, elideMode_, width());
    }
    if (single != shown_) {
        shown_ = single;
        laidOut_ = false;
    }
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
    // Room for one wide letter and the ellipsis: an elided line may shrink this far, whatever its
    // text.
    const QFontMetricsF metrics(font());
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("W…")))),
            static_cast<int>(std::ceil(metrics.height()))};
}

void TextLine::paintEvent(QPaintEvent*) {
    const QString shown = displayedText();
    if (!laidOut_) {
        // Laid out as QPainter::drawText lays out one line, so the glyphs land where it puts
        // them; only the shaping is kept between paints.
        layout_.setText(shown);
        layout_.setFont(QFont(font(), this));
        QTextOption option;
        option.setTextDirection(layoutDirection());
        option.setAlignment(Qt::AlignLeft);
        layout_.setTextOption(option);
        layout_.beginLayout();
        if (QTextLine line = layout_.createLine(); line.isValid()) {
            // A width far beyond the widget's keeps the text from wrapping, so the single line
            // created holds it all.
            line.setLineWidth(0x01000000);
            line.setPosition(QPointF(0, 0));
        }
        layout_.endLayout();
        laidOut_ = true;
    }
    if (shown.isEmpty() || layout_.lineCount() == 0) {
        return;
    }
    const QTextLine line = layout_.lineAt(0);
    const Qt::Alignment alignment = QStyle::visualAlignment(layoutDirection(), alignment_);
    const qreal lineHeight = line.ascent() + line.descent();
    QPointF at(0, 0);
    if (alignment & Qt::AlignBottom) {
        at.setY(height() - lineHeight);
    } else if (alignment & Qt::AlignVCenter) {
        at.setY((height() - lineHeight) / 2);
    }
    if (alignment & Qt::AlignRight) {
        at.setX(width() - line.horizontalAdvance());
    } else if (alignment & Qt::AlignHCenter) {
        at.setX((width() - line.horizontalAdvance()) / 2);
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(colour_);
    layout_.draw(&painter, at);
}

} // namespace voltaro
