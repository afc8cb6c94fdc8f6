#pragma once

#include <QColor>
#include <QPointer>
#include <QRegion>
#include <QString>
#include <QWidget>

#include <optional>

namespace voltaro {

class AppBackground;

// A card that frames a section: an optional small header (a symbol and a title; no header at
// all without a title), the content, a padded rounded fill and a hairline outline.
class TrackerPanel final : public QWidget {
    Q_OBJECT

public:
    static constexpr int padding = 12;
    static constexpr int spacing = 10;
    static constexpr int headerBottomPadding = 2;
    static constexpr double cornerRadius = 12;

    // The panel takes ownership of `content`. `icon` names a symbol of SystemSymbol;
    // `iconColor` defaults to Palette::textSecondary.
    TrackerPanel(std::optional<QString> title, std::optional<QString> icon,
                 std::optional<QColor> iconColor, QWidget* content, QWidget* parent = nullptr);

    QWidget* content() const { return content_; }
    bool hasHeader() const { return header_ != nullptr; }
    // The header's symbol colour; absent without a drawn symbol.
    std::optional<QColor> headerIconColour() const;
    // Where what lies below a card of `bounds` shows through: the rounded corners and a band
    // along each edge, where the fill does not cover every pixel whole.
    static QRegion rim(const QRect& bounds);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The backdrop widget the card lies over, with nothing painted between them; none when the
    // card lies over anything else.
    const AppBackground* backdropBelow() const;
    // The backdrop the card paints at its rim, found when the card is shown (a card moved
    // elsewhere is hidden and shown again); none: the card is see-through.
    QPointer<const AppBackground> backdrop_;

    QWidget* header_ = nullptr;
    QWidget* content_;
    std::optional<QColor> iconColour_;
};

} // namespace voltaro
