/*
 * Draws a card in the colour of its kind and lays out a symbol, a title over a description and,
 * for one kind, a button. The kind is fixed at construction and decides which setters have an
 * effect: the restart flag and the machine feed the background-access texts, the message feeds the
 * error texts, and the history-count texts are written once. The two helper setters each store
 * their value and rebuild the helper texts from both, so they may come in either order.
 */
#include "ui/details/details_status_banner.h"

#include "ui/charts/details_texts.h"
#include "ui/components/app_typeface.h"
#include "ui/components/helper_notice_texts.h"
#include "ui/components/palette.h"
#include "ui/components/symbol_view.h"
#include "ui/components/text_line.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace voltaro {
namespace {

QColor tintOf(DetailsStatusBanner::Kind kind) {
    switch (kind) {
    case DetailsStatusBanner::Kind::backgroundAccess:
        return SystemColors::orange();
    case DetailsStatusBanner::Kind::error:
        return SystemColors::red();
    case DetailsStatusBanner::Kind::historyCount:
        return Palette::primary600();
    }
    // Reached only by a value outside the enumeration, which then takes the error colour; symbolOf
    // falls back to the error symbol in the same way.
    return SystemColors::red();
}

QString symbolOf(DetailsStatusBanner::Kind kind) {
    switch (kind) {
    case DetailsStatusBanner::Kind::backgroundAccess:
        return QStringLiteral("exclamationmark.shield.fill");
    case DetailsStatusBanner::Kind::error:
        return QStringLiteral("xmark.octagon.fill");
    case DetailsStatusBanner::Kind::historyCount:
        return QStringLiteral("clock.fill");
    }
    return QStringLiteral("xmark.octagon.fill");
}

} // namespace

DetailsStatusBanner::DetailsStatusBanner(Kind kind, QWidget* parent)
    : QWidget(parent), kind_(kind), tint_(tintOf(kind)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    row->addWidget(new SymbolView(symbolOf(kind), 18, tint_, this), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title_ = new TextLine(QString(), systemFont(13, QFont::Bold, FontDesign::display),
                          Palette::textPrimary(), Qt::ElideRight, this);
    // A long message wraps rather than being cut; it is outside text, so never rich text.
    description_ = new QLabel(this);
    description_->setTextFormat(Qt::PlainText);
    description_->setWordWrap(true);
    description_->setFont(systemFont(11, QFont::Medium, FontDesign::display));
    QPalette palette = description_->palette();
    palette.setColor(QPalette::WindowText, Palette::textSecondary());
    description_->setPalette(palette);
    texts->addWidget(title_);
    texts->addWidget(description_);
    row->addLayout(texts, 1);
    if (kind == Kind::backgroundAccess) {
        button_ = new QPushButton(this);
        button_->setDefault(true);
        button_->setCursor(Qt::PointingHandCursor);
        button_->setFont(systemFont(13, QFont::DemiBold, FontDesign::display));
        // The prominent style: the accent colour filled in a rounded button.
        const QColor accent = Palette::primary600();
        button_->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                           " border-radius: 6px; padding: 4px 14px; }"
                           "QPushButton:pressed { background: %2; }")
                .arg(accent.name(), accent.darker(120).name()));
        // The press looks at action_ when it happens, so setAction may come after construction or
        // replace an earlier action. With no action set, a press does nothing.
        connect(button_, &QPushButton::clicked, this, [this] {
            if (action_) {
                action_();
            }
        });
        row->addWidget(button_, 0, Qt::AlignVCenter);
        // Fills in the helper texts for the first time. It must come after the button is made,
        // because showHelperTexts writes to button_.
        setRestartRequired(false);
    } else if (kind == Kind::historyCount) {
        title_->setText(QStringLiteral("Counting Stored History"));
        description_->setText(QStringLiteral(
            "This period's energy and charts appear once the stored history is counted."));
    } else {
        setMessage(QString());
    }
}

void DetailsStatusBanner::setRestartRequired(bool restartRequired) {
    restartRequired_ = restartRequired;
    showHelperTexts();
}

void DetailsStatusBanner::setMachine(const MachineDescription& machine) {
    machine_ = machine;
    showHelperTexts();
}

// Rebuilds title, description and button from the stored flag and machine. The check of the kind
// also protects button_, which stays null for the other kinds.
void DetailsStatusBanner::showHelperTexts() {
    if (kind_ != Kind::backgroundAccess) {
        return;
    }
    const auto texts = helperNoticeTexts(restartRequired_, machine_);
    title_->setText(QString::fromStdString(texts.title));
    description_->setText(QString::fromStdString(texts.explanation));
    button_->setText(QString::fromStdString(texts.button));
    // An empty button text means there is nothing to press, so the button goes and the texts take
    // its room in the row.
    button_->setVisible(!texts.button.empty());
}

void DetailsStatusBanner::setMessage(const QString& message) {
    if (kind_ != Kind::error) {
        return;
    }
    title_->setText(QString::fromStdString(DetailsTexts::errorBannerTitle(message.toStdString())));
    description_->setText(message);
}

void DetailsStatusBanner::setAction(std::function<void()> action) {
    action_ = std::move(action);
}

QString DetailsStatusBanner::titleText() const {
    return title_->text();
}

QString DetailsStatusBanner::descriptionText() const {
    return description_->text();
}

QString DetailsStatusBanner::buttonText() const {
    return button_ != nullptr ? button_->text() : QString();
}

// Paints the card under the child widgets.
void DetailsStatusBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen 1 wide is centred on its path, so half of it falls outside. With the inset, a card 200
    // wide has its path from 0.5 to 199.5 and the border covers 0 to 200, not cut at the edges.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(withOpacity(tint_, 0.1));
    painter.setPen(QPen(withOpacity(tint_, kind_ == Kind::backgroundAccess ? 0.2 : 0.25), 1));
    painter.drawRoundedRect(bounds, 14, 14);
}

} // namespace voltaro
