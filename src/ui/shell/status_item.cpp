#include "ui/shell/status_item.h"

#include "ui/components/palette.h"
#include "ui/shell/desktop_color_scheme.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>

#include <cmath>

namespace voltaro {

// Tray ---------------------------------------------------------------------------------------

TrayStatusItem::TrayStatusItem(QObject* parent, std::unique_ptr<DesktopColorScheme> scheme)
    : StatusItem(parent), tray_(std::make_unique<QSystemTrayIcon>()),
      scheme_(scheme ? std::move(scheme) : std::make_unique<DesktopColorScheme>(desktopPalette())) {
    connect(scheme_.get(), &DesktopColorScheme::changed, this,
            [this] { Q_EMIT appearanceChanged(); });
    connect(tray_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A left click arrives as a trigger, a right click as a context request; a
                // double click has sent its trigger already.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) {
                    Q_EMIT clicked();
                }
            });
}

TrayStatusItem::~TrayStatusItem() = default;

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
        if (toolTip != this->toolTip()) {
            setToolTip(toolTip);
        }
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
