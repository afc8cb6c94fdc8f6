#pragma once

#include "core/drain_snapshot.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>

namespace voltaro {

class ShareBar;
class TextLine;

// The title of a hidden workload: a service's unit name without ".service", else its last
// non-empty dot-separated component (the whole identifier when it has none), a user's service
// without its manager ("user@1000.service/dbus.service" is "dbus"); the identifier itself for
// the other kinds.
std::string hiddenDrainDisplayTitle(const HiddenDrain& drain);

// How a hidden workload's kind is shown.
struct HiddenKindStyle {
    QString symbol;
    QColor tileColour;
    std::string subtitle;
};
HiddenKindStyle hiddenKindStyle(const HiddenDrain& drain);

// The card of one hidden workload (a container, a tunnel, a service): a coloured tile with the
// kind's symbol, the title and power, the kind and energy, and the power and energy bars.
class HiddenRow final : public QWidget {
    Q_OBJECT

public:
    explicit HiddenRow(const HiddenDrain& item, std::optional<double> totalWh = std::nullopt,
                       double maxWh = 1, double maxW = 1, QWidget* parent = nullptr);

    void setValues(const HiddenDrain& item, std::optional<double> totalWh, double maxWh,
                   double maxW);
    double powerFraction() const;
    double energyFraction() const;
    // The texts as shown, for tests and accessibility.
    QString titleText() const;
    QString subtitleText() const;
    QString powerText() const;
    // Empty when the row shows no energy.
    QString energyText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class Tile;

    HiddenDrain item_;
    std::optional<double> totalWh_;
    double maxWh_;
    double maxW_;
    Tile* tile_;
    TextLine* title_;
    TextLine* power_;
    TextLine* subtitle_;
    TextLine* energy_;
    ShareBar* powerBar_;
    ShareBar* energyBar_;
};

} // namespace voltaro
