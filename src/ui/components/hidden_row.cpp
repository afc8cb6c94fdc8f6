/*
 * Draws the card of one background workload and works out the title, subtitle, symbol and colour
 * that its kind calls for. Service identifiers are first split into an optional user ID and a unit
 * name, and both the title and the subtitle are made from that split. The constructor lays out
 * empty child widgets and then hands over to setValues, which is also the way to refresh an
 * existing card. Each refresh stores the figures first and then pushes texts and bar fractions to
 * the children, because the fractions are computed from the stored members.
 */
#include "ui/components/hidden_row.h"

#include "core/text.h"
#include "naming/row_distinction.h"
#include "platform/user_names.h"
#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/power_text.h"
#include "ui/components/share_bar.h"
#include "ui/components/system_symbol.h"
#include "ui/components/text_line.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <charconv>

namespace voltaro {

namespace {

// A user's service is named after its manager's unit: "user@1000.service/dbus.service".
struct ServiceName {
    // Absent when the identifier does not have the form of a user manager's service.
    std::optional<std::uint32_t> userID;
    // A view into the identifier passed to serviceName, so that string must outlive this struct.
    std::string_view unit;
};

ServiceName serviceName(std::string_view identifier) {
    static constexpr std::string_view kManager = "user@";
    static constexpr std::string_view kManagerEnd = ".service/";
    if (identifier.starts_with(kManager)) {
        // The prefix holds no dot, so a match cannot start before position 5 and the length
        // computed below cannot wrap around.
        const auto end = identifier.find(kManagerEnd);
        const std::string_view digits =
            end == std::string_view::npos
                ? std::string_view()
                : identifier.substr(kManager.size(), end - kManager.size());
        std::uint32_t uid = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
        // The whole stretch must be a number that fits 32 bits, and a unit must follow the slash.
        // The test for empty digits comes first: with no end marker found, end is npos and the sum
        // in the last test would wrap.
        if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size() &&
            end + kManagerEnd.size() < identifier.size()) {
            return {uid, identifier.substr(end + kManagerEnd.size())};
        }
    }
    // Whatever does not fit the pattern in full is kept whole as the unit name, so a malformed
    // identifier still shows something.
    return {std::nullopt, identifier};
}

} // namespace

std::string hiddenDrainDisplayTitle(const HiddenDrain& drain) {
    if (drain.kind != HiddenDrainKind::launchdService) {
        return drain.identifier;
    }
    const std::string_view unit = serviceName(drain.identifier).unit;
    // A systemd unit reads as its name: "cups.service" is "cups".
    static constexpr std::string_view kUnitSuffix = ".service";
    // The strict size comparison keeps a unit named just ".service" from turning into an empty
    // title.
    if (unit.size() > kUnitSuffix.size() && unit.ends_with(kUnitSuffix)) {
        return std::string(unit.substr(0, unit.size() - kUnitSuffix.size()));
    }
    // Other units show their last part: "a.b.c" gives "c". A name made of dots alone has no parts
    // and is shown as it is.
    const auto pieces = text::nonEmptyPieces(unit, '.');
    return pieces.empty() ? std::string(unit) : std::string(pieces.back());
}

HiddenKindStyle hiddenKindStyle(const HiddenDrain& drain) {
    switch (drain.kind) {
    case HiddenDrainKind::dockerContainer:
        return {QStringLiteral("shippingbox.fill"), withOpacity(SystemColors::orange(), 0.9),
                "Docker container"};
    case HiddenDrainKind::cloudflaredTunnel:
        return {QStringLiteral("cloud.fill"), Palette::cyan(), "Cloudflare tunnel"};
    case HiddenDrainKind::launchdService: {
        // The system's and each user's manager may run a service of one name: the user's
        // says whose it is.
        const ServiceName service = serviceName(drain.identifier);
        // The user's label goes between the manager and the unit, so two services of one name can
        // be told apart here even though their titles are equal.
        std::string subtitle = "systemd · ";
        if (service.userID) {
            subtitle += userLabel(*service.userID, userNameOf) + " · ";
        }
        subtitle += service.unit;
        return {QStringLiteral("gearshape.2.fill"), Palette::green(), std::move(subtitle)};
    }
    }
    return {};
}

// The 32-point tile: a gentle gradient of the kind's colour under its white symbol.
class HiddenRow::Tile final : public QWidget {
public:
    explicit Tile(QWidget* parent) : QWidget(parent) {
        setFixedSize(32, 32);
        // Lets mouse events pass through the tile to the row beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    void setStyle(HiddenKindStyle style) {
        style_ = std::move(style);
        // Schedules a repaint; the new style is drawn when the event loop delivers the paint
        // event.
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 8, 8);
        // The gradient fills the plain rectangle below, so this clip is what rounds the corners.
        painter.setClipPath(clip);
        QLinearGradient gradient(0, 0, 0, height());
        // Qt reads these factors as percentages: the top is 18 percent brighter than the kind's
        // colour, and the bottom is its brightness divided by 1.08.
        gradient.setColorAt(0, style_.tileColour.lighter(118));
        gradient.setColorAt(1, style_.tileColour.darker(108));
        painter.fillRect(rect(), gradient);
        // Centred in the 32-point tile, the symbol's box starts at (32 - 15) / 2 = 8.5 on both
        // axes.
        const double box = 15;
        SystemSymbol::paint(painter, style_.symbol,
                            QRectF((width() - box) / 2, (height() - box) / 2, box, box), Qt::white);
    }

private:
    HiddenKindStyle style_;
};

HiddenRow::HiddenRow(const HiddenDrain& item, std::optional<double> totalWh, double maxWh,
                     double maxW, QWidget* parent)
    : QWidget(parent), item_(item), totalWh_(totalWh), maxWh_(maxWh), maxW_(maxW) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(12);
    tile_ = new Tile(this);
    layout->addWidget(tile_, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(6);
    title_ = new TextLine({}, systemFont(13, QFont::Bold, FontDesign::display),
                          Palette::textPrimary(), Qt::ElideRight, this);
    power_ = new TextLine({}, systemFont(11, QFont::Bold, FontDesign::data), Palette::textPrimary(),
                          Qt::ElideNone, this);
    // The stretch gives spare width to the title, which is elided when space runs short, while the
    // power figure is not elided. The subtitle and energy line below follows the same scheme.
    titleLine->addWidget(title_, 1);
    titleLine->addWidget(power_);
    column->addLayout(titleLine);

    auto* subtitleLine = new QHBoxLayout;
    subtitleLine->setSpacing(6);
    subtitle_ = new TextLine({}, systemFont(10, QFont::Medium, FontDesign::display),
                             Palette::textTertiary(), Qt::ElideRight, this);
    energy_ = new TextLine({}, systemFont(10, QFont::Bold, FontDesign::data),
                           Palette::textSecondary(), Qt::ElideNone, this);
    subtitleLine->addWidget(subtitle_, 1);
    subtitleLine->addWidget(energy_);
    column->addLayout(subtitleLine);

    column->addSpacing(4);
    powerBar_ = new ShareBar(withOpacity(SystemColors::orange(), 0.95), 3, this);
    energyBar_ = new ShareBar(withOpacity(SystemColors::green(), 0.8), 3, this);
    auto* bars = new QVBoxLayout;
    bars->setSpacing(3);
    bars->addWidget(powerBar_);
    bars->addWidget(energyBar_);
    column->addLayout(bars);
    layout->addLayout(column, 1);

    // Has to come last, since setValues uses the tile, the text lines and both bars.
    setValues(item, totalWh, maxWh, maxW);
}

void HiddenRow::setValues(const HiddenDrain& item, std::optional<double> totalWh, double maxWh,
                          double maxW) {
    item_ = item;
    totalWh_ = totalWh;
    maxWh_ = maxWh;
    maxW_ = maxW;
    const HiddenKindStyle style = hiddenKindStyle(item_);
    // The style is passed as a copy because its subtitle is still needed further down.
    tile_->setStyle(style);
    title_->setText(QString::fromStdString(hiddenDrainDisplayTitle(item_)));
    power_->setText(QString::fromStdString(formatWatts(item_.drainW)));
    subtitle_->setText(QString::fromStdString(style.subtitle));
    energy_->setText(totalWh_ ? QString::fromStdString(formatWh(*totalWh_)) : QString());
    // Without a total the energy label is hidden, but the energy bar keeps its place at fraction
    // 0.
    energy_->setVisible(totalWh_.has_value());
    powerBar_->setFraction(powerFraction());
    energyBar_->setFraction(energyFraction());
    // The title may be shortened, so the tooltip carries the full identifier.
    setToolTip(plainToolTip(QString::fromStdString(item_.identifier)));
}

double HiddenRow::powerFraction() const {
    return shareFraction(item_.drainW, maxW_);
}

double HiddenRow::energyFraction() const {
    return totalWh_ ? shareFraction(*totalWh_, maxWh_) : 0;
}

QString HiddenRow::titleText() const {
    return title_->text();
}
QString HiddenRow::subtitleText() const {
    return subtitle_->text();
}
QString HiddenRow::powerText() const {
    return power_->text();
}
QString HiddenRow::energyText() const {
    // Asks whether the label would be visible if the row were, so the text can be read before the
    // row itself is on screen.
    return energy_->isVisibleTo(this) ? energy_->text() : QString();
}

void HiddenRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::surfaceElevated());
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Palette::border(), 0.5));
    // The outline is 0.5 wide and centred on its path, so insetting by half of that, 0.25, keeps
    // the stroke inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 12, 12);
}

} // namespace voltaro
