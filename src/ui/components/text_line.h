#pragma once

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QString>
#include <QTextLayout>
#include <QWidget>

#include <functional>

namespace voltaro {

// Text from outside (process names, paths, identifiers) as a tooltip that always shows the text
// literally: a text that Qt would take for rich text is escaped.
QString plainToolTip(const QString& text);
// Sets `tip` only when it differs: setting a tooltip sends the widget an event even when the text
// is the one it has, and figures refreshed every second would send one each time.
void setToolTipIfChanged(QWidget* widget, const QString& tip);

// One line of plain text, never rich text, elided when it does not fit. With
// Qt::ElideNone the line keeps its full width (use it for short figures).
class TextLine final : public QWidget {
    Q_OBJECT

public:
    TextLine(const QString& text, const QFont& font, const QColor& colour,
             Qt::TextElideMode elideMode = Qt::ElideRight, QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setColour(const QColor& colour);
    const QColor& colour() const { return colour_; }
    void setAlignment(Qt::Alignment alignment);
    // How a text too wide for the line is shortened, in place of the elide mode's cut (which
    // still decides the size policy); none: the elide mode's.
    using Elider =
        std::function<QString(const QString& text, const QFontMetricsF& metrics, qreal width)>;
    void setElider(Elider elider);
    // The text as drawn at the present width.
    QString displayedText() const;
    bool isElided() const { return displayedText() != text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QSize measuredHint() const;

    QString text_;
    // The size hint of the text and font as they are; measured when either changes.
    QSize hint_;
    // The text last drawn and the width it was fitted to: repaints of an unchanged line skip
    // the fitting.
    mutable QString shown_;
    mutable int shownWidth_ = -1;
    mutable bool shownValid_ = false;
    // The shown text shaped once: a repaint of an unchanged line (a row that moved, a card
    // repainted around it) only draws the glyphs.
    QTextLayout layout_;
    mutable bool laidOut_ = false;
    QColor colour_;
    Qt::TextElideMode elideMode_;
    Elider elider_;
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

} // namespace voltaro
