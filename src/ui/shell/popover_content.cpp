#include "ui/shell/popover_content.h"

#include "naming/apple_process_detector.h"
#include "naming/process_display.h"
#include "naming/process_termination_target_resolver.h"
#include "ui/components/app_typeface.h"
#include "ui/components/helper_notice_texts.h"
#include "ui/components/palette.h"
#include "ui/components/popover_texts.h"
#include "ui/components/power_text.h"
#include "ui/components/shell_widgets.h"
#include "ui/components/symbol_view.h"
#include "ui/components/text_line.h"
#include "ui/icons/process_icon_view.h"
#include "ui/rows/process_row.h"
#include "ui/rows/process_terminate_button.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <deque>

namespace voltaro {
namespace {

constexpr int cardRadius = 12;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

TextLine* line(const QString& text, double size, QFont::Weight weight, FontDesign design,
               const QColor& colour, QWidget* parent, Qt::TextElideMode elide = Qt::ElideNone) {
    return new TextLine(text, systemFont(size, weight, design), colour, elide, parent);
}

// A thin rounded bar: the separator between the battery part and the time tile.
class VerticalRule final : public QWidget {
public:
    explicit VerticalRule(QWidget* parent) : QWidget(parent) { setFixedSize(1, 32); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::border());
        painter.drawRoundedRect(QRectF(rect()), 0.5, 0.5);
    }
};

// The neutral look of a row that has not arrived yet.
class PlaceholderRow final : public QWidget {
public:
    explicit PlaceholderRow(QWidget* parent) : QWidget(parent) {
        setFixedHeight(32);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds(rect());
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::surfaceElevated());
        painter.drawRoundedRect(bounds, 6, 6);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Palette::border(), 0.5));
        painter.drawRoundedRect(bounds.adjusted(0.25, 0.25, -0.25, -0.25), 6, 6);
        // Redacted content: an icon square and two text bars in a faint ink.
        const QColor ink = withOpacity(Palette::textTertiary(), 0.18);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        painter.drawRoundedRect(QRectF(6, 5, 22, 22), 5, 5);
        painter.drawRoundedRect(QRectF(38, 9, std::max(0.0, bounds.width() * 0.38), 6), 3, 3);
        painter.drawRoundedRect(QRectF(38, 19, std::max(0.0, bounds.width() * 0.22), 4), 2, 2);
        painter.drawRoundedRect(QRectF(bounds.width() - 62, 11, 34, 8), 3, 3);
    }
};

// What sets a row apart is a few parts joined by " · " (the user, the application, the end of
// the program's folder), each starting with what tells it from the others of its name: the
// folder's end starts at the first folder that differs. Too long for the line, each part keeps
// its start and is cut at its own end: first each gets its head (a folder end's first folder,
// a few letters of the rest), then the room left is shared evenly, a short part kept whole.
// Without room for every head, the last parts are left out (an ellipsis says so) rather than
// each cut to a stub that tells nothing; the line's tooltip holds the whole text.
QString elideEachPartsEnd(const QString& text, const QFontMetricsF& metrics, qreal width) {
    static const QString separator = QStringLiteral(" · ");
    static const QString folderEnd = QStringLiteral("…/");
    static const QString leftOut = QStringLiteral(" · …");
    constexpr qsizetype headLetters = 8;
    const QStringList parts = text.split(separator);
    const auto count = static_cast<std::size_t>(parts.size());
    const auto at = [](std::size_t i) { return static_cast<qsizetype>(i); };
    std::vector<qreal> needed(count);
    std::vector<qreal> head(count);
    qreal heads = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const QString& part = parts[at(i)];
        needed[i] = metrics.horizontalAdvance(part);
        qsizetype headLength = std::min(part.size(), headLetters);
        if (part.startsWith(folderEnd)) {
            const auto slash = part.indexOf(QLatin1Char('/'), folderEnd.size());
            headLength = slash < 0 ? part.size() : slash;
        }
        head[i] = headLength >= part.size()
                      ? needed[i]
                      : std::min(needed[i], metrics.horizontalAdvance(part.left(headLength) +
                                                                      QStringLiteral("…")) +
                                                1);
        heads += head[i];
    }
    qreal left = width - metrics.horizontalAdvance(separator) * static_cast<qreal>(count - 1);
    if (heads > left && count > 1) {
        const qreal room = width - metrics.horizontalAdvance(leftOut);
        const qreal separatorWidth = metrics.horizontalAdvance(separator);
        std::size_t kept = count - 1;
        qreal keptHeads = heads - head[count - 1];
        while (kept > 1 && keptHeads + separatorWidth * static_cast<qreal>(kept - 1) > room) {
            --kept;
            keptHeads -= head[kept];
        }
        const QString fewer = QStringList(parts.begin(), parts.begin() + at(kept)).join(separator);
        return (metrics.horizontalAdvance(fewer) <= room
                    ? fewer
                    : elideEachPartsEnd(fewer, metrics, room)) +
               leftOut;
    }
    // A single part without room for its head is cut where the line ends.
    std::vector<qreal> room(count, 0);
    if (heads <= left) {
        room = head;
        left -= heads;
    }
    std::vector<bool> whole(count, false);
    std::size_t open = count;
    for (bool settled = false; !settled && open > 0;) {
        settled = true;
        const qreal share = left / static_cast<qreal>(open);
        for (std::size_t i = 0; i < count; ++i) {
            if (!whole[i] && needed[i] - room[i] <= share) {
                left -= needed[i] - room[i];
                room[i] = needed[i];
                whole[i] = true;
                --open;
                settled = false;
            }
        }
    }
    const qreal share = open > 0 ? std::max<qreal>(0, left / static_cast<qreal>(open)) : 0;
    QStringList shown;
    for (std::size_t i = 0; i < count; ++i) {
        const QString& part = parts[at(i)];
        shown << (whole[i] ? part : metrics.elidedText(part, Qt::ElideRight, room[i] + share));
    }
    return shown.join(separator);
}

} // namespace

// Card -------------------------------------------------------------------------------------

PopoverCard::PopoverCard(QColor fill, std::optional<QColor> outline, QWidget* parent)
    : QWidget(parent), fill_(std::move(fill)), outline_(std::move(outline)) {}

void PopoverCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    painter.drawRoundedRect(bounds, cardRadius, cardRadius);
    if (outline_) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(*outline_, 0.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        painter.drawRoundedRect(bounds.adjusted(0.25, 0.25, -0.25, -0.25), cardRadius, cardRadius);
    }
}

QLabel* makeWrappingText(const QString& text, const QFont& font, const QColor& colour,
                         QWidget* parent) {
    auto* label = plainLabel(text, font, colour, parent, true);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    return label;
}

// Image view -------------------------------------------------------------------------------

ImageView::ImageView(QSize box, QWidget* parent) : QWidget(parent), box_(box) {
    setFixedSize(box);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ImageView::setImage(const QImage& image) {
    image_ = image;
    update();
}

void ImageView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) {
        return;
    }
    const QSizeF size = image_.deviceIndependentSize().scaled(QSizeF(box_), Qt::KeepAspectRatio);
    const QRectF target((box_.width() - size.width()) / 2, (box_.height() - size.height()) / 2,
                        size.width(), size.height());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(target, image_);
}

// Breakdown column -------------------------------------------------------------------------

PowerBreakdownColumn::PowerBreakdownColumn(const QString& icon, const QColor& colour,
                                           const QString& label, QWidget* parent)
    : QWidget(parent) {
    setMinimumWidth(40);
    auto* layout = stackColumn(this, 3);
    auto* symbol = new SymbolView(icon, 14, colour, this);
    auto* symbolBox = new QWidget(this);
    symbolBox->setFixedHeight(18);
    auto* symbolRow = stackRow(symbolBox, 0);
    symbolRow->addWidget(symbol, 0, Qt::AlignCenter);
    layout->addWidget(symbolBox);
    watts_ =
        line(QStringLiteral("0W"), 11, QFont::Bold, FontDesign::data, Palette::textPrimary(), this);
    layout->addWidget(watts_, 0, Qt::AlignHCenter);
    layout->addWidget(
        line(label, 9, QFont::Medium, FontDesign::display, Palette::textTertiary(), this), 0,
        Qt::AlignHCenter);
}

void PowerBreakdownColumn::setWatts(double watts) {
    watts_->setText(qs(PopoverText::formatCompactWatts(watts)));
    setToolTip(QString());
}

void PowerBreakdownColumn::setNotMeasured(const QString& why) {
    watts_->setText(QString::fromUtf8(kNotMeasuredText));
    setToolTip(why);
}

QString PowerBreakdownColumn::wattsText() const {
    return watts_->text();
}

// Header card ------------------------------------------------------------------------------

PopoverHeaderCard::PopoverHeaderCard(QWidget* parent)
    : PopoverCard(Palette::surfaceElevated(), Palette::border(), parent) {
    auto* layout = stackColumn(this, 10);
    layout->setContentsMargins(14, 12, 14, 12);

    // Row 1 with battery figures: the battery part and the time tile share the width.
    batteryRow_ = new QWidget(this);
    auto* batteryLayout = stackRow(batteryRow_, 0);
    auto* batteryPart = new QWidget(batteryRow_);
    auto* batteryPartLayout = stackRow(batteryPart, 8);
    glyph_ = new ImageView(QSize(30, 19), batteryPart);
    glyphSymbol_ =
        new SymbolView(QStringLiteral("battery.100"), 20, Palette::textPrimary(), batteryPart);
    glyphSymbol_->hide();
    batteryPartLayout->addWidget(glyph_, 0, Qt::AlignVCenter);
    batteryPartLayout->addWidget(glyphSymbol_, 0, Qt::AlignVCenter);
    auto* levelColumn = new QWidget(batteryPart);
    auto* levelLayout = stackColumn(levelColumn, 1);
    level_ =
        line(QString(), 20, QFont::Bold, FontDesign::display, Palette::textPrimary(), levelColumn);
    powerState_ = line(QString(), 10, QFont::Medium, FontDesign::display, Palette::textTertiary(),
                       levelColumn, Qt::ElideRight);
    levelLayout->addWidget(level_);
    levelLayout->addWidget(powerState_);
    batteryPartLayout->addWidget(levelColumn, 1, Qt::AlignVCenter);
    batteryLayout->addWidget(batteryPart, 1);

    auto* rule = new VerticalRule(batteryRow_);
    batteryLayout->addSpacing(4);
    batteryLayout->addWidget(rule, 0, Qt::AlignVCenter);
    batteryLayout->addSpacing(4);

    auto* tile = new QWidget(batteryRow_);
    auto* tileLayout = stackColumn(tile, 1);
    auto* tileHeader = new QWidget(tile);
    auto* tileHeaderLayout = stackRow(tileHeader, 4);
    tileHeaderLayout->addWidget(
        new SymbolView(QStringLiteral("clock.fill"), 9, Palette::textTertiary(), tileHeader), 0,
        Qt::AlignVCenter);
    timeTitle_ = line(QString(), 10, QFont::Bold, FontDesign::display, Palette::textTertiary(),
                      tileHeader, Qt::ElideRight);
    tileHeaderLayout->addWidget(timeTitle_, 1, Qt::AlignVCenter);
    tileLayout->addWidget(tileHeader);
    timePrimary_ = line(QString(), 18, QFont::Bold, FontDesign::display, Palette::textPrimary(),
                        tile, Qt::ElideRight);
    timeSecondary_ = line(QString(), 9, QFont::Medium, FontDesign::display, Palette::textTertiary(),
                          tile, Qt::ElideRight);
    tileLayout->addWidget(timePrimary_);
    tileLayout->addWidget(timeSecondary_);
    batteryLayout->addWidget(tile, 1);
    layout->addWidget(batteryRow_);

    // Row 1 without battery figures.
    detectingRow_ = new QWidget(this);
    auto* detectingLayout = stackRow(detectingRow_, 6);
    detectingLayout->addWidget(
        new SymbolView(QStringLiteral("battery.0"), 18, Palette::textTertiary(), detectingRow_), 0,
        Qt::AlignVCenter);
    detectingText_ =
        line(QStringLiteral("Detecting battery..."), 12, QFont::Medium, FontDesign::display,
             Palette::textTertiary(), detectingRow_, Qt::ElideRight);
    detectingLayout->addWidget(detectingText_, 1, Qt::AlignVCenter);
    layout->addWidget(detectingRow_);

    // Row 2: the total and the breakdown, centred.
    auto* figures = new QWidget(this);
    auto* figuresLayout = stackRow(figures, 8);
    figuresLayout->addStretch(1);
    auto* totalColumn = new QWidget(figures);
    totalColumn_ = totalColumn;
    auto* totalLayout = stackColumn(totalColumn, 0);
    auto* totalFigure = new QWidget(totalColumn);
    auto* totalFigureLayout = stackRow(totalFigure, 4);
    total_ = line(QStringLiteral("0.0"), 14, QFont::Bold, FontDesign::display,
                  Palette::textPrimary(), totalFigure);
    totalFigureLayout->addWidget(total_, 0, Qt::AlignBaseline);
    totalUnit_ = line(QStringLiteral("W"), 14, QFont::Bold, FontDesign::display,
                      Palette::textSecondary(), totalFigure);
    totalFigureLayout->addWidget(totalUnit_, 0, Qt::AlignBaseline);
    totalLayout->addWidget(totalFigure, 0, Qt::AlignHCenter);
    totalLayout->addSpacing(4);
    totalLabel_ = line(QStringLiteral("Total"), 9, QFont::Medium, FontDesign::display,
                       Palette::textTertiary(), totalColumn);
    totalLayout->addWidget(totalLabel_, 0, Qt::AlignHCenter);
    figuresLayout->addWidget(totalColumn, 0, Qt::AlignVCenter);

    auto* breakdown = new QWidget(figures);
    auto* breakdownLayout = stackRow(breakdown, 14);
    const struct {
        const char* icon;
        QColor colour;
        const char* label;
    } columns[] = {
        {"square.stack.3d.up", QColor::fromRgbF(0.35f, 0.76f, 0.45f), "Package"},
        {"memorychip", QColor::fromRgbF(0.22f, 0.74f, 0.66f), "RAM"},
        {"display", QColor::fromRgbF(0.33f, 0.55f, 0.96f), "Display"},
        {"cable.connector", QColor::fromRgbF(0.82f, 0.42f, 0.72f), "USB"},
    };
    for (const auto& c : columns) {
        auto* columnWidget = new PowerBreakdownColumn(QString::fromLatin1(c.icon), c.colour,
                                                      QString::fromLatin1(c.label), breakdown);
        breakdownLayout->addWidget(columnWidget);
        columns_.push_back(columnWidget);
    }
    figuresLayout->addWidget(breakdown, 0, Qt::AlignVCenter);
    figuresLayout->addStretch(1);
    layout->addWidget(figures);
}

void PopoverHeaderCard::setState(const PopoverRenderState& state,
                                 const StatusBarImageRenderer::Environment& glyph) {
    const auto& info = state.batteryRuntimeInfo;
    batteryRow_->setVisible(info.has_value());
    detectingRow_->setVisible(!info.has_value());
    // Once a reading has found no battery, there is none to wait for.
    detectingText_->setText(state.machine.batteryChecked()
                                ? QStringLiteral("No battery")
                                : QStringLiteral("Detecting battery..."));
    if (info) {
        const auto image = PopoverText::popoverBatteryOnlyIcon(info, palette(), glyph);
        glyph_->setVisible(image.has_value());
        glyphSymbol_->setVisible(!image.has_value());
        if (image) {
            glyph_->setImage(image->image);
        } else {
            glyph_->setImage({});
            glyphSymbol_->setName(info->isCharging ? QStringLiteral("battery.100.bolt")
                                                   : QStringLiteral("battery.100"));
            glyphSymbol_->setColour(info->isCharging          ? SystemColors::green()
                                    : info->levelPercent < 20 ? SystemColors::red()
                                                              : Palette::textPrimary());
        }
        level_->setText(qs(PopoverText::formatWholeLevel(info->levelPercent)));
        powerState_->setText(qs(PopoverText::powerStateText(*info)));
    }
    const auto texts = PopoverText::timeTileTexts(info);
    timeTitle_->setText(qs(texts.title));
    timePrimary_->setText(qs(texts.primary));
    timeSecondary_->setText(qs(texts.secondary));

    // A total nothing measures is not 0 W: a dash, and why as its tooltip. Before the first
    // reading it waits.
    const bool read = state.machine.batteryChecked();
    total_->setText(!read ? QStringLiteral("--")
                    : state.totalMeasured()
                        ? qs(PopoverText::formatTotalWatts(state.currentSystemTotalW))
                        : QString::fromUtf8(kNotMeasuredText));
    totalUnit_->setVisible(read && state.totalMeasured());
    const TotalTexts totalWords = totalTexts(state.machine);
    totalLabel_->setText(qs(totalWords.label));
    totalColumn_->setToolTip(qs(totalWords.toolTip));
    const double watts[] = {state.componentPackageW, state.componentRamW, state.componentScreenW,
                            state.componentUSBW};
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        columns_[i]->setWatts(watts[i]);
    }
    // The package and RAM are read from the energy counters: without them both say so. With
    // them, RAM only where it reads some (a DRAM zone many machines lack); display and USB only
    // while they read some.
    const bool counters = state.processPowerMeasured();
    if (!counters) {
        const QString why = qs(componentNotMeasuredToolTip(state.machine));
        columns_[0]->setNotMeasured(why);
        columns_[1]->setNotMeasured(why);
    }
    columns_[0]->setVisible(true);
    columns_[1]->setVisible(!counters || watts[1] > 0.01);
    for (std::size_t i = 2; i < columns_.size(); ++i) {
        columns_[i]->setVisible(watts[i] > 0.01);
    }
}

bool PopoverHeaderCard::showsBattery() const {
    return !batteryRow_->isHidden();
}
QString PopoverHeaderCard::levelText() const {
    return level_->text();
}
QString PopoverHeaderCard::powerStateText() const {
    return powerState_->text();
}
QStringList PopoverHeaderCard::timeTileTexts() const {
    return {timeTitle_->text(), timePrimary_->text(), timeSecondary_->text()};
}
QString PopoverHeaderCard::totalText() const {
    return total_->text();
}
QString PopoverHeaderCard::totalLabelText() const {
    return totalLabel_->text();
}
QString PopoverHeaderCard::totalToolTip() const {
    return totalColumn_->toolTip();
}
QString PopoverHeaderCard::batteryAbsentText() const {
    return detectingRow_->isHidden() ? QString() : detectingText_->text();
}
QStringList PopoverHeaderCard::breakdownTexts() const {
    QStringList texts;
    for (const auto* c : columns_) {
        if (!c->isHidden()) {
            texts << c->wattsText();
        }
    }
    return texts;
}
const QImage& PopoverHeaderCard::glyphImage() const {
    return glyph_->image();
}
QString PopoverHeaderCard::fallbackSymbolName() const {
    return glyphSymbol_->isHidden() ? QString() : glyphSymbol_->name();
}

// Notice cards -----------------------------------------------------------------------------

HelperNoticeCard::HelperNoticeCard(std::function<void()> openHelperSettings,
                                   std::function<void()> restartApplication, QWidget* parent)
    : PopoverCard(withOpacity(SystemColors::orange(), 0.1), std::nullopt, parent),
      openHelperSettings_(std::move(openHelperSettings)),
      restartApplication_(std::move(restartApplication)) {
    auto* layout = stackRow(this, 10);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(new SymbolView(QStringLiteral("exclamationmark.shield.fill"), 13,
                                     SystemColors::orange(), this),
                      0, Qt::AlignTop);
    auto* texts = new QWidget(this);
    auto* textsLayout = stackColumn(texts, 2);
    title_ = line(QString(), 12, QFont::Bold, FontDesign::display, Palette::textPrimary(), texts,
                  Qt::ElideRight);
    explanation_ = makeWrappingText(QString(), systemFont(11, QFont::Medium, FontDesign::display),
                                    Palette::textSecondary(), texts);
    textsLayout->addWidget(title_);
    textsLayout->addWidget(explanation_);
    layout->addWidget(texts, 1, Qt::AlignTop);
    button_ = new QPushButton(this);
    button_->setFont(systemFont(11, QFont::Medium));
    button_->setFocusPolicy(Qt::TabFocus);
    button_->setCursor(Qt::PointingHandCursor);
    layout->addWidget(button_, 0, Qt::AlignTop);
    connect(button_, &QPushButton::clicked, this, [this] {
        const auto& action = restartRequired_ ? restartApplication_ : openHelperSettings_;
        if (action) {
            action();
        }
    });
    setRestartRequired(false);
}

void HelperNoticeCard::setRestartRequired(bool restartRequired) {
    restartRequired_ = restartRequired;
    showTexts();
}

void HelperNoticeCard::setMachine(const MachineDescription& machine) {
    machine_ = machine;
    showTexts();
}

void HelperNoticeCard::showTexts() {
    const auto texts = helperNoticeTexts(restartRequired_, machine_);
    title_->setText(QString::fromStdString(texts.title));
    explanation_->setText(QString::fromStdString(texts.explanation));
    button_->setText(QString::fromStdString(texts.button));
    button_->setVisible(!texts.button.empty());
    fitButton();
}

void HelperNoticeCard::fitButton() {
    // A small bordered button: as wide as its title and a little padding.
    const QFontMetrics metrics(button_->font());
    button_->setFixedSize(metrics.horizontalAdvance(button_->text()) + 18, 22);
}

QString HelperNoticeCard::title() const {
    return title_->text();
}
QString HelperNoticeCard::explanation() const {
    return explanation_->text();
}

namespace {

// The label wraps only where the line-breaking rules allow, and cuts a long token it may not
// break (a path or a file name with a date: no break is allowed between a hyphen and a digit).
// A zero-width space after each separator of a long token, and every few characters of a long
// run without one, lets it break there; ordinary words are left alone, and the text reads the
// same.
QString breakableAnywhere(const QString& text) {
    static const QRegularExpression longToken(QStringLiteral("\\S{16,}"));
    static const QString separators = QStringLiteral("/\\-_.:=,;@+");
    constexpr int longestRun = 12;
    QString out;
    out.reserve(text.size() * 2);
    qsizetype copied = 0;
    auto matches = longToken.globalMatch(text);
    while (matches.hasNext()) {
        const auto match = matches.next();
        out += text.mid(copied, match.capturedStart() - copied);
        const QString token = match.captured();
        int run = 0;
        for (qsizetype i = 0; i < token.size(); ++i) {
            const QChar c = token[i];
            out += c;
            if (c.isHighSurrogate() || i + 1 == token.size()) {
                continue;
            }
            run = separators.contains(c) ? longestRun : run + 1;
            if (run >= longestRun) {
                out += QChar(0x200B);
                run = 0;
            }
        }
        copied = match.capturedEnd();
    }
    out += text.mid(copied);
    return out;
}

} // namespace

CollectionErrorCard::CollectionErrorCard(QWidget* parent)
    : PopoverCard(withOpacity(SystemColors::red(), 0.12), std::nullopt, parent) {
    auto* layout = stackRow(this, 8);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(
        new SymbolView(QStringLiteral("xmark.octagon.fill"), 13, SystemColors::red(), this), 0,
        Qt::AlignTop);
    message_ = makeWrappingText(QString(), systemFont(11, QFont::Bold, FontDesign::display),
                                Palette::textPrimary(), this);
    layout->addWidget(message_, 1, Qt::AlignTop);
}

void CollectionErrorCard::setMessage(const QString& message) {
    if (message == text_) {
        return;
    }
    text_ = message;
    message_->setText(breakableAnywhere(message));
}

QString CollectionErrorCard::message() const {
    return text_;
}

// Top-process row --------------------------------------------------------------------------

TopProcessRow::TopProcessRow(const PopoverTopProcessState& item, bool hovered, Callbacks callbacks,
                             ProcessIconResolver* resolver, QWidget* parent)
    : QWidget(parent), item_(item), hovered_(hovered), callbacks_(std::move(callbacks)) {
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = stackRow(this, 10);
    layout->setContentsMargins(6, 4, 6, 4);
    icon_ = new ProcessIconView(item.process, 22, this, resolver, 5);
    icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(icon_, 0, Qt::AlignVCenter);

    auto* names = new QWidget(this);
    names->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* namesLayout = stackColumn(names, 0);
    name_ = line(QString(), 12, QFont::DemiBold, FontDesign::display, Palette::textPrimary(), names,
                 Qt::ElideRight);
    // Under the name: what sets the row apart, each of its parts cut at its end where it must
    // be (their starts tell rows apart), then the group's size in the room left.
    details_ = new QWidget(names);
    auto* detailsLayout = stackRow(details_, 0);
    distinction_ = line(QString(), 9, QFont::Medium, FontDesign::display, Palette::textTertiary(),
                        details_, Qt::ElideMiddle);
    distinction_->setElider(elideEachPartsEnd);
    subprocesses_ = line(QString(), 9, QFont::Medium, FontDesign::display, Palette::textTertiary(),
                         details_, Qt::ElideRight);
    subprocesses_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    detailsLayout->addWidget(distinction_);
    detailsLayout->addWidget(subprocesses_, 1);
    namesLayout->addWidget(name_);
    namesLayout->addWidget(details_);
    layout->addWidget(names, 1, Qt::AlignVCenter);

    auto* trailing = new QWidget(this);
    auto* trailingLayout = stackRow(trailing, 10);
    auto* figures = new QWidget(trailing);
    figures->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* figuresLayout = stackColumn(figures, 1);
    power_ = line(QString(), 12, QFont::Bold, FontDesign::data, Palette::textPrimary(), figures);
    energy_ = line(QString(), 9, QFont::Bold, FontDesign::data, Palette::textTertiary(), figures);
    power_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    energy_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    figuresLayout->addWidget(power_, 0, Qt::AlignRight);
    figuresLayout->addWidget(energy_, 0, Qt::AlignRight);
    trailingLayout->addWidget(figures, 0, Qt::AlignVCenter);
    slot_ = new QWidget(trailing);
    slot_->setFixedSize(ProcessTerminateButton::side, ProcessTerminateButton::side);
    stackRow(slot_, 0);
    trailingLayout->addWidget(slot_, 0, Qt::AlignVCenter);
    layout->addWidget(trailing, 0, Qt::AlignVCenter);
    setItem(item, hovered);
}

void TopProcessRow::setItem(const PopoverTopProcessState& item, bool hovered) {
    item_ = item;
    if (hovered != hovered_) {
        hovered_ = hovered;
        update();
    }
    icon_->setProcess(item.process);
    name_->setText(qs(processDisplayName(item.process)));
    name_->setToolTip(plainToolTip(name_->text()));
    // Under the name: what sets the row apart from another of that name, and its group's size.
    const QString distinction = qs(item.distinction);
    QString count;
    if (!item.subprocesses.empty()) {
        count = QString::fromStdString(groupCountText(item.subprocesses.size()));
        if (!distinction.isEmpty()) {
            count.prepend(QStringLiteral(" · "));
        }
    }
    distinction_->setText(distinction);
    distinction_->setToolTip(distinction.isEmpty() ? QString() : plainToolTip(distinction));
    distinction_->setVisible(!distinction.isEmpty());
    subprocesses_->setText(count);
    subprocesses_->setVisible(!count.isEmpty());
    details_->setVisible(!distinction.isEmpty() || !count.isEmpty());
    // Without the energy counters no process's power is measured: the row says so rather than
    // claim 0 W; an hour that holds energy measured earlier still shows it.
    const bool energyMeasured = item.powerMeasured() || item.hourlyEnergyWh > 0.0;
    power_->setText(item.powerMeasured() ? qs(PopoverText::formatPower(item.process.drainW))
                                         : QString::fromUtf8(kNotMeasuredText));
    energy_->setText(energyMeasured ? qs(PopoverText::formatHourlyEnergy(item.hourlyEnergyWh))
                                    : QString::fromUtf8(kNotMeasuredText));
    // The figures let the pointer through to the row, which carries the reason.
    setToolTip(item.powerMeasured() ? QString() : qs(processNotMeasuredToolTip(item.machine)));
    updateTerminateSlot();
}

void TopProcessRow::updateTerminateSlot() {
    // The row that folds the operating system's processes can not be terminated; its empty
    // slot keeps the figures in line with the other rows.
    const bool folded = item_.process.bundleID &&
                        *item_.process.bundleID == AppleProcessDetector::systemProcessesBundleID;
    if (folded) {
        delete terminate_;
        terminate_ = nullptr;
        return;
    }
    const QString name = name_->text();
    if (terminate_ == nullptr) {
        terminate_ = new ProcessTerminateButton(name, item_.isTerminating, {}, slot_);
        slot_->layout()->addWidget(terminate_);
    }
    terminate_->setProcessName(name);
    terminate_->setIdentity(ProcessTerminationTargetResolver::shownProcessesIdentity(
        item_.process, item_.subprocesses));
    terminate_->setDistinction(qs(item_.distinction));
    terminate_->setProcessCount(static_cast<int>(item_.subprocesses.size()) + 1);
    terminate_->setBusy(item_.isTerminating);
    terminate_->setAction([this, item = item_] {
        if (callbacks_.onTerminate) {
            callbacks_.onTerminate(item);
        }
    });
}

QString TopProcessRow::nameText() const {
    return name_->text();
}
QString TopProcessRow::subprocessText() const {
    return distinction_->text() + subprocesses_->text();
}
QString TopProcessRow::powerText() const {
    return power_->text();
}
QString TopProcessRow::energyText() const {
    return energy_->text();
}

void TopProcessRow::paintEvent(QPaintEvent*) {
    if (!hovered_) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4);
    painter.setBrush(QColor(255, 255, 255, 20));
    painter.setPen(QPen(QColor(255, 255, 255, 46), 0.8));
    painter.drawRoundedRect(bounds, 10, 10);
}

void TopProcessRow::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (callbacks_.onHover) {
        callbacks_.onHover(item_.id(), true);
    }
}

void TopProcessRow::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (callbacks_.onHover) {
        callbacks_.onHover(item_.id(), false);
    }
}

// Top-process list -------------------------------------------------------------------------

TopProcessList::TopProcessList(TopProcessRow::Callbacks callbacks, ProcessIconResolver* resolver,
                               QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)), resolver_(resolver) {
    setMinimumHeight(minimumHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    layout_ = stackColumn(this, 2);
    placeholders_ = new QWidget(this);
    auto* placeholderLayout = stackColumn(placeholders_, 8);
    for (int i = 0; i < placeholderCount; ++i) {
        placeholderLayout->addWidget(new PlaceholderRow(placeholders_));
    }
    layout_->addWidget(placeholders_);
    layout_->addStretch(1);
}

bool TopProcessList::showsPlaceholders() const {
    return !placeholders_->isHidden();
}

void TopProcessList::setItems(const std::vector<PopoverTopProcessState>& items,
                              const std::optional<std::string>& hoveredID) {
    // A copy: the caller's list may be the hover freeze's, which a hover during the update can
    // drop. A row shown or hidden under the pointer gets its enter or leave event at once, and
    // a hover can ask for another update; that one runs after this one, never inside it.
    pending_.emplace(items, hoveredID);
    if (updating_) {
        return;
    }
    updating_ = true;
    // Each further pass follows a change of the hover state, which settles within a few.
    for (int pass = 0; pending_ && pass < 8; ++pass) {
        const auto next = std::move(*pending_);
        pending_.reset();
        apply(next.first, next.second);
    }
    updating_ = false;
    if (pending_) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (pending_ && !updating_) {
                    auto next = std::move(*pending_);
                    pending_.reset();
                    setItems(next.first, next.second);
                }
            },
            Qt::QueuedConnection);
    }
}

void TopProcessList::apply(const std::vector<PopoverTopProcessState>& items,
                           const std::optional<std::string>& hoveredID) {
    // The rows shown now by identity, in display order; each item takes the first unused row of
    // its identity, so a repeated identity gets (and later gives back) a row of its own.
    std::map<std::string, std::deque<TopProcessRow*>> existing;
    for (auto* rowWidget : rows_) {
        existing[rowWidget->item().id()].push_back(rowWidget);
    }
    std::vector<TopProcessRow*> ordered;
    std::vector<TopProcessRow*> created;
    ordered.reserve(items.size());
    for (const auto& item : items) {
        const std::string id = item.id();
        const bool hovered = hoveredID && *hoveredID == id;
        auto found = existing.find(id);
        if (found != existing.end() && !found->second.empty()) {
            auto* rowWidget = found->second.front();
            found->second.pop_front();
            rowWidget->setItem(item, hovered);
            ordered.push_back(rowWidget);
        } else {
            auto* rowWidget = new TopProcessRow(item, hovered, callbacks_, resolver_, this);
            // Until the layout has placed it: a new row shown where it was made (the top of
            // the list) would take the pointer's enter event for the row that lies there.
            rowWidget->setAttribute(Qt::WA_TransparentForMouseEvents);
            ordered.push_back(rowWidget);
            created.push_back(rowWidget);
        }
    }
    std::vector<TopProcessRow*> removed;
    for (auto& [id, unused] : existing) {
        removed.insert(removed.end(), unused.begin(), unused.end());
    }
    const bool reordered = ordered != rows_;
    // Set before anything is shown or hidden, so that every event sees the new rows.
    rows_ = ordered;
    for (auto* rowWidget : removed) {
        // Hiding the row that holds the focus would hand it to the next row's × as if Tab had
        // been pressed; the list keeps it instead, and the next Tab starts from there.
        if (QWidget* focused = QApplication::focusWidget();
            focused != nullptr && rowWidget->isAncestorOf(focused)) {
            setFocus(Qt::OtherFocusReason);
        }
        layout_->removeWidget(rowWidget);
        rowWidget->hide();
        rowWidget->deleteLater();
    }
    // Lay the rows out in display order, after the placeholders' slot; the usual update, the
    // same rows in the same order, leaves the layout alone.
    if (reordered) {
        for (auto* rowWidget : ordered) {
            layout_->removeWidget(rowWidget);
        }
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            layout_->insertWidget(static_cast<int>(i) + 1, ordered[i]);
        }
    }
    placeholders_->setVisible(ordered.empty());
    for (auto* rowWidget : ordered) {
        rowWidget->show();
    }
    if (!created.empty()) {
        layout_->activate();
        for (auto* rowWidget : created) {
            rowWidget->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        }
    }
}

} // namespace voltaro
