#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>

namespace voltaro {

// A plain button that is only its text, in one colour (the accent for actions).
class TextButton final : public QAbstractButton {
    Q_OBJECT

public:
    TextButton(const QString& text, const QFont& font, const QColor& colour,
               QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
};

} // namespace voltaro
