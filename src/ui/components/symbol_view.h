#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace voltaro {

// One drawn symbol (see SystemSymbol) in a fixed square, set like a glyph of `pointSize`.
class SymbolView final : public QWidget {
    Q_OBJECT

public:
    SymbolView(const QString& name, double pointSize, const QColor& colour,
               QWidget* parent = nullptr);

    void setName(const QString& name);
    const QString& name() const { return name_; }
    void setColour(const QColor& colour);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    double pointSize_;
    QColor colour_;
};

} // namespace voltaro
