#pragma once

#include "sampling/render_states.h"
#include "ui/charts/details_painting.h"

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;

namespace voltaro {

class SymbolView;
class TextLine;

// Texts set side by side on one baseline; when they do not fit, all shrink together down to
// `minimumScale` of their size and the row is then cut at its end.
class BaselineTextRow final : public QWidget {
    Q_OBJECT

public:
    struct Piece {
        QString text;
        QFont font;
        QColor colour;
    };

    BaselineTextRow(double spacing, double minimumScale, QWidget* parent = nullptr);
    void setPieces(std::vector<Piece> pieces);
    const std::vector<Piece>& pieces() const { return pieces_; }
    // The scale the row is drawn at in its present width.
    double drawnScale() const;
    QString text() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double naturalWidth(double scale) const;

    double spacing_;
    double minimumScale_;
    std::vector<Piece> pieces_;
};

// One hero card: the symbol and title, the big value (with an optional suffix), and a line
// under it.
class HeroTile final : public DetailsCard {
    Q_OBJECT

public:
    // The value's texts stand `valueSpacing` apart and shrink to `minimumScale` of their size
    // before they are cut.
    HeroTile(const QString& icon, const QColor& iconColour, const QString& title,
             double valueSpacing, double minimumScale, QWidget* parent = nullptr);
    BaselineTextRow* valueRow() const { return value_; }
    void setTitle(const QString& text);
    QString titleText() const;
    void setSecondary(const QString& text);
    QString secondaryText() const;

private:
    TextLine* title_;
    BaselineTextRow* value_;
    QLabel* secondary_;
};

// The four cards under the header: battery level, system power, time remaining, capacity.
class DetailsHeroRow final : public QWidget {
    Q_OBJECT

public:
    explicit DetailsHeroRow(QWidget* parent = nullptr);
    // `machine` says what measures the total (the tile's title and words follow it) and
    // whether a reading has found no battery.
    void setLive(const std::optional<BatteryRuntimeInfo>& battery, double currentSystemTotalW,
                 const MachineDescription& machine = {});

    HeroTile* battery() const { return tiles_[0]; }
    HeroTile* discharge() const { return tiles_[1]; }
    HeroTile* remaining() const { return tiles_[2]; }
    HeroTile* capacity() const { return tiles_[3]; }

private:
    std::vector<HeroTile*> tiles_;
};

} // namespace voltaro
