#include "ui/components/tracker_panel.h"

#include "ui/components/app_background.h"
#include "ui/components/app_typeface.h"
#include "ui/components/card_painting.h"
#include "ui/components/palette.h"
#include "ui/components/symbol_view.h"
#include "ui/components/text_line.h"

#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace voltaro {

TrackerPanel::TrackerPanel(std::optional<QString> title, std::optional<QString> icon,
                           std::optional<QColor> iconColor, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    if (title) {
        header_ = new QWidget(this);
        auto* header = new QHBoxLayout(header_);
        header->setContentsMargins(0, 0, 0, headerBottomPadding);
        header->setSpacing(6);
        if (icon) {
            iconColour_ = iconColor.value_or(Palette::textSecondary());
            header->addWidget(new SymbolView(*icon, 11, *iconColour_, header_), 0,
                              Qt::AlignVCenter);
        }
        header->addWidget(new TextLine(*title, systemFont(11, QFont::Bold, FontDesign::display),
                                       Palette::textSecondary(), Qt::ElideRight, header_),
                          1, Qt::AlignVCenter);
        layout->addWidget(header_);
    }
    if (content_ != nullptr) {
        content_->setParent(this);
        layout->addWidget(content_, 0, Qt::AlignLeft | Qt::AlignTop);
        // A content that expands fills the card's width instead.
        if (content_->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag) {
            layout->setAlignment(content_, Qt::AlignTop);
        }
    }
    layout->addStretch(1);
}

std::optional<QColor> TrackerPanel::headerIconColour() const {
    return iconColour_;
}

const AppBackground* TrackerPanel::backdropBelow() const {
    // Only a card whose fill hides what lies below it can stand in for it.
    if (Palette::surfaceElevated().alpha() != 255) {
        return nullptr;
    }
    for (const QWidget* above = parentWidget(); above != nullptr; above = above->parentWidget()) {
        if (const auto* backdrop = qobject_cast<const AppBackground*>(above)) {
            return backdrop;
        }
        if (above->isWindow()) {
            break;
        }
    }
    return nullptr;
}

QRegion TrackerPanel::rim(const QRect& bounds) {
    const int corner = static_cast<int>(std::ceil(cornerRadius)) + 1;
    const int edge = 2;
    return QRegion(bounds) - QRegion(bounds.adjusted(corner, edge, -corner, -edge)) -
           QRegion(bounds.adjusted(edge, corner, -edge, -corner));
}

void TrackerPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Over the window's backdrop the card paints the little of it that shows at its corners and
    // edges, so the backdrop's gradient is not filled again under the whole card each time a row
    // or a chart inside it changes.
    backdrop_ = backdropBelow();
    setAttribute(Qt::WA_OpaquePaintEvent, backdrop_ != nullptr);
}

void TrackerPanel::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    if (backdrop_ != nullptr) {
        if (const QRegion shown = rim(rect()) & event->region(); !shown.isEmpty()) {
            const QPoint at = mapTo(backdrop_, QPoint(0, 0));
            painter.save();
            painter.translate(-at);
            AppBackground::paintRegion(painter, shown.translated(at), QRectF(backdrop_->rect()));
            painter.restore();
        }
    }
    // A hairline of 0.5: inset by a quarter so the whole line stays on the card.
    CardPainting::draw(painter, QRectF(rect()),
                       CardStyle{cornerRadius, Palette::surfaceElevated(), Palette::border(), 0.5,
                                 0.25, Qt::FlatCap, Qt::MiterJoin});
}

} // namespace voltaro
