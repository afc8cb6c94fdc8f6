#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

// Small building blocks shared by the popover and the settings window.
namespace voltaro {

// A vertical or horizontal layout on `owner` without margins, with `spacing` between items.
QVBoxLayout* stackColumn(QWidget* owner, int spacing);
QHBoxLayout* stackRow(QWidget* owner, int spacing);

// Plain text (never rich text) in one font and colour; `wrap` lets it take as many lines as it
// needs at its width.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent,
                   bool wrap = false);

// A full-width hairline in the separator colour.
class HorizontalDivider final : public QWidget {
    Q_OBJECT

public:
    explicit HorizontalDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A top-level window that gives back its native window and backing store (a share of memory
// with the display server as large as the window) once hidden: the program spends days in the
// tray between openings. Showing it again creates them anew.
class ReleasedWhenHiddenWindow : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

protected:
    void hideEvent(QHideEvent* event) override;
};

} // namespace voltaro
