#include "ui/shell/status_item.h"

#include "ui/components/palette.h"
#include "ui/components/text_line.h"
#include "ui/shell/desktop_color_scheme.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>

#include <algorithm>
#include <cmath>
#include <map>

namespace voltaro {

// Tray ---------------------------------------------------------------------------------------

namespace {

// Reading the panel: a first look once the host has placed the icon, then a few more while it
// has not, and one after each change of the desktop's look.
constexpr int panelFirstLookMs = 400;
constexpr int panelRetryMs = 1500;
constexpr int panelAttempts = 8;

} // namespace

TrayStatusItem::TrayStatusItem(QObject* parent, std::unique_ptr<DesktopColorScheme> scheme)
    : StatusItem(parent), tray_(std::make_unique<QSystemTrayIcon>()),
      scheme_(scheme ? std::move(scheme) : std::make_unique<DesktopColorScheme>(desktopPalette())),
      panelTimer_(new QTimer(this)) {
    connect(scheme_.get(), &DesktopColorScheme::changed, this,
            [this] { Q_EMIT appearanceChanged(); });
    panelTimer_->setSingleShot(true);
    connect(panelTimer_, &QTimer::timeout, this, [this] {
        if (!readPanelColour() && ++panelAttempts_ < panelAttempts) {
            schedulePanelReading(panelRetryMs);
        }
    });
    qApp->installEventFilter(this);
    connect(tray_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A left click arrives as a trigger, a right click as a context request; a
                // double click has sent its trigger already.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) {
                    Q_EMIT clicked();
                }
            });
}

TrayStatusItem::~TrayStatusItem() {
    qApp->removeEventFilter(this);
}

bool TrayStatusItem::eventFilter(QObject* watched, QEvent* event) {
    // The desktop's look changed: the panel may have a new colour.
    if (watched == qApp && (event->type() == QEvent::ThemeChange ||
                            event->type() == QEvent::ApplicationPaletteChange)) {
        panelAttempts_ = 0;
        schedulePanelReading(panelFirstLookMs);
    }
    return StatusItem::eventFilter(watched, event);
}

void TrayStatusItem::schedulePanelReading(int delayMs) {
    panelTimer_->start(delayMs);
}

std::optional<QColor> TrayStatusItem::panelColourIn(const QImage& grab) {
    if (grab.isNull() || grab.width() <= 0 || grab.height() <= 0) {
        return std::nullopt;
    }
    const QImage image = grab.convertToFormat(QImage::Format_RGB32);
    // The glyph is wider than high and centred: a sixth of the rows at the top and at the
    // bottom show the panel. The most common colour (to 4 bits a channel) there is the panel's.
    const int band = std::max(1, image.height() / 6);
    struct Tally {
        int count = 0;
        long long r = 0, g = 0, b = 0;
    };
    std::map<int, Tally> tallies;
    for (int y = 0; y < image.height(); ++y) {
        if (y >= band && y < image.height() - band) {
            continue;
        }
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            const int key = (qRed(pixel) >> 4) << 8 | (qGreen(pixel) >> 4) << 4 | qBlue(pixel) >> 4;
            Tally& tally = tallies[key];
            ++tally.count;
            tally.r += qRed(pixel);
            tally.g += qGreen(pixel);
            tally.b += qBlue(pixel);
        }
    }
    const auto most =
        std::max_element(tallies.begin(), tallies.end(), [](const auto& a, const auto& b) {
            return a.second.count < b.second.count;
        });
    const Tally& t = most->second;
    return QColor(static_cast<int>(t.r / t.count), static_cast<int>(t.g / t.count),
                  static_cast<int>(t.b / t.count));
}

bool TrayStatusItem::readPanelColour() {
    const auto place = geometry();
    if (!place) {
        return false;
    }
    QScreen* screen = QGuiApplication::screenAt(place->center());
    if (screen == nullptr) {
        return false;
    }
    // Where the display server does not let a program read the screen (Wayland), the picture is
    // empty and the desktop's preference stays the guide.
    const QRect local = place->translated(-screen->geometry().topLeft());
    const auto colour = panelColourIn(
        screen->grabWindow(0, local.x(), local.y(), local.width(), local.height()).toImage());
    if (!colour) {
        return false;
    }
    scheme_->setPanelColour(colour);
    return true;
}

QImage TrayStatusItem::squareIcon(const StatusBarImageRenderer::Image& image,
                                  const QPalette& appearance) {
    const QSizeF size = image.pointSize();
    const double side = std::max(size.width(), size.height());
    const double ratio = image.image.devicePixelRatio();
    QImage square(static_cast<int>(std::ceil(side * ratio)),
                  static_cast<int>(std::ceil(side * ratio)), QImage::Format_ARGB32_Premultiplied);
    square.setDevicePixelRatio(ratio);
    square.fill(Qt::transparent);
    // The panel's colour may differ from what the desktop said: a soft edge of the opposite
    // colour keeps the glyph readable on either.
    const bool darkPanel = appearance.color(QPalette::Window).lightness() < 128;
    QImage halo = image.image;
    {
        QPainter tint(&halo);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(QRectF(QPointF(0, 0), size),
                      darkPanel ? QColor(0, 0, 0, 110) : QColor(255, 255, 255, 110));
    }
    const QPointF origin((side - size.width()) / 2, (side - size.height()) / 2);
    QPainter painter(&square);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    constexpr double edge = 0.7;
    for (const QPointF offset :
         {QPointF(-edge, 0), QPointF(edge, 0), QPointF(0, -edge), QPointF(0, edge)}) {
        painter.drawImage(origin + offset, halo);
    }
    painter.drawImage(origin, image.image);
    painter.end();
    return square;
}

void TrayStatusItem::setContent(const StatusItemContent& content) {
    // The compact image carries no figures, so it changes rarely: a tray icon is only replaced
    // when it does.
    const QImage shown = content.compactImage ? content.compactImage->image : QImage();
    if (shown == shownImage_ && !shown.isNull()) {
        if (tray_->toolTip() != content.toolTip) {
            tray_->setToolTip(content.toolTip);
        }
        return;
    }
    shownImage_ = shown;
    if (content.compactImage) {
        const QImage square = squareIcon(*content.compactImage, appearance());
        QIcon icon;
        // Sizes the tray may ask for, drawn from the one image.
        for (const int side : {16, 22, 24, 32, 44, 48}) {
            icon.addPixmap(QPixmap::fromImage(
                square.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        }
        tray_->setIcon(icon);
    } else {
        tray_->setIcon(QIcon());
    }
    tray_->setToolTip(content.toolTip);
}

void TrayStatusItem::show() {
    tray_->show();
    panelAttempts_ = 0;
    schedulePanelReading(panelFirstLookMs);
}

std::optional<QRect> TrayStatusItem::geometry() const {
    const QRect rect = tray_->geometry();
    if (rect.isEmpty()) {
        return std::nullopt;
    }
    return rect;
}

QPalette TrayStatusItem::appearance() const {
    return scheme_->appearance();
}

// Fallback window ----------------------------------------------------------------------------

class FallbackStatusWindow::Chip final : public QWidget {
public:
    explicit Chip(FallbackStatusWindow& owner)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
          owner_(owner) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setWindowTitle(QStringLiteral("Voltaro"));
        setPalette(darkApplicationPalette(palette()));
        setCursor(Qt::PointingHandCursor);
    }

    void setImage(const QImage& image, const QString& toolTip) {
        setToolTipIfChanged(this, toolTip);
        // The same image again (the controller hands back what it drew last) repaints nothing.
        if (placed_ && image.cacheKey() == image_.cacheKey()) {
            return;
        }
        placed_ = true;
        image_ = image;
        const QSizeF size = image.isNull() ? QSizeF(24, 18) : image.deviceIndependentSize();
        const QSize fixed(static_cast<int>(std::ceil(size.width())) + 2 * padding, 24);
        if (fixed != this->size()) {
            setFixedSize(fixed);
            place();
        }
        update();
    }

    void place() {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) {
            return;
        }
        const QRect area = screen->availableGeometry();
        move(area.right() - width() - 8, area.top() + 4);
    }

    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(withOpacity(Qt::white, 0.12), 1));
        painter.setBrush(QColor(28, 25, 23, 235));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        if (!image_.isNull()) {
            const QSizeF size = image_.deviceIndependentSize();
            painter.drawImage(QPointF(padding, (height() - size.height()) / 2), image_);
        }
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        if (rect().contains(event->position().toPoint()) &&
            (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)) {
            Q_EMIT owner_.clicked();
        }
    }

private:
    static constexpr int padding = 8;
    FallbackStatusWindow& owner_;
    QImage image_;
    bool placed_ = false;
};

FallbackStatusWindow::FallbackStatusWindow(QObject* parent)
    : StatusItem(parent), chip_(std::make_unique<Chip>(*this)) {}

FallbackStatusWindow::~FallbackStatusWindow() = default;

void FallbackStatusWindow::setContent(const StatusItemContent& content) {
    chip_->setImage(content.image ? content.image->image : QImage(), content.toolTip);
}

void FallbackStatusWindow::show() {
    chip_->place();
    chip_->show();
}

std::optional<QRect> FallbackStatusWindow::geometry() const {
    if (!chip_->isVisible()) {
        return std::nullopt;
    }
    return chip_->frameGeometry();
}

QPalette FallbackStatusWindow::appearance() const {
    return chip_->palette();
}

QWidget& FallbackStatusWindow::window() const {
    return *chip_;
}

const QImage& FallbackStatusWindow::image() const {
    return chip_->image();
}

} // namespace voltaro
