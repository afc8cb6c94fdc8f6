#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace voltaro {

class ActivitySpinner;
class TextLine;

// "Fetching..." while loading, "Active" when available, else the unavailable text.
QString sourceStatusText(bool available, bool isLoading, const QString& whenUnavailable);

// The state of one data source as a compact card: a glowing status dot (a spinner while the
// source is fetched), its name and a one-word state.
class SourceStatusChip final : public QWidget {
    Q_OBJECT

public:
    SourceStatusChip(const QString& label, bool available, bool isLoading = false,
                     const QString& whenUnavailable = QStringLiteral("Unavailable"),
                     QWidget* parent = nullptr);

    void setValues(const QString& label, bool available, bool isLoading,
                   const QString& whenUnavailable);
    QString stateText() const;
    // The dot's colour; invalid while the spinner shows.
    QColor dotColour() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class Dot;

    bool available_;
    bool isLoading_;
    Dot* dot_;
    ActivitySpinner* spinner_;
    TextLine* label_;
    TextLine* state_;
};

} // namespace voltaro
